#!/usr/bin/python3
"""A tray host on the session bus, as a desktop panel is one: it owns
org.kde.StatusNotifierWatcher, takes the items that register, and reads and clicks their
menus over com.canonical.dbusmenu the way a panel does when a person opens the menu.

Commands come one per line on stdin; each gets one JSON line on stdout:
  items                 {"answer": ["<bus name><object path>", ...]}
  props                 {"answer": {property: value}}      of the newest item
  layout                {"answer": [{"id", "label", "enabled", "visible", "type"}]}
  click LABEL           {"answer": true}   sends "clicked" to the entry with that label
  secondary             {"answer": true}   the middle click: SecondaryActivate
Failures answer {"error": "..."}. A registering item is announced as {"event": "registered",
"item": "..."}, one that leaves the bus as {"event": "unregistered", ...}; the first line, {"event": "ready"}, says the name is owned.

It is the desktop's notification service too (org.freedesktop.Notifications): each notice
is announced as {"event": "notify", "app", "summary", "body", "icon", "urgency"}.
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>
"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
notices = 0
items = []  # (bus name, object path), the newest first


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        (where,) = params.unpack()
        # Items pass either their object path (the sender is the bus name) or a bus name.
        item = (sender, where) if where.startswith("/") else (where, "/StatusNotifierItem")
        if item not in items:
            items.insert(0, item)
            # An item goes when its program leaves the bus, as a panel drops its icon.
            Gio.bus_watch_name_on_connection(conn, item[0], Gio.BusNameWatcherFlags.NONE, None,
                                             lambda c, n, item=item: forget(item))
            conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (item[0] + item[1],)))
            say({"event": "registered", "item": item[0] + item[1]})
        invocation.return_value(None)
    elif method == "RegisterStatusNotifierHost":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_notify_call(conn, sender, path, iface, method, params, invocation):
    global notices
    if method == "Notify":
        app, _, icon, summary, body, _, hints, _ = params.unpack()
        notices += 1
        say({"event": "notify", "app": app, "summary": summary, "body": body, "icon": icon,
             "urgency": hints.get("urgency")})
        invocation.return_value(GLib.Variant("(u)", (notices,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("tray_host", "tests", "1", "1.2")))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def forget(item):
    if item in items:
        items.remove(item)
        bus.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemUnregistered",
                        GLib.Variant("(s)", (item[0] + item[1],)))
        say({"event": "unregistered", "item": item[0] + item[1]})


def on_get(conn, sender, path, iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [a + b for a, b in items])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if name == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def call(name, path, iface, method, args, reply_type):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply_type),
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def newest_item():
    if not items:
        raise RuntimeError("no item has registered")
    return items[0]


def menu_path():
    name, path = newest_item()
    (menu,) = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)")
    return name, menu


def layout():
    name, menu = menu_path()
    # A panel tells the menu it is about to open before it reads it.
    call(name, menu, "com.canonical.dbusmenu", "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
    _, (_, _, children) = call(name, menu, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    entries = []
    for child in children:
        entry_id, props, _ = child
        entries.append({
            "id": entry_id,
            "label": props.get("label", ""),
            "enabled": props.get("enabled", True),
            "visible": props.get("visible", True),
            "type": props.get("type", "standard"),
        })
    return entries


def run(command):
    verb, _, rest = command.partition(" ")
    if verb == "items":
        return [a + b for a, b in items]
    if verb == "props":
        name, path = newest_item()
        (props,) = call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                        GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
        return {k: v for k, v in props.items() if isinstance(v, (str, int, bool, list))}
    if verb == "layout":
        return layout()
    if verb == "click":
        matches = [e for e in layout() if e["label"] == rest]
        if len(matches) != 1:
            raise RuntimeError(f"{len(matches)} entries are labelled {rest!r}")
        name, menu = menu_path()
        call(name, menu, "com.canonical.dbusmenu", "Event",
             GLib.Variant("(isvu)", (matches[0]["id"], "clicked", GLib.Variant("i", 0), 0)), "()")
        return True
    if verb == "secondary":
        name, path = newest_item()
        call(name, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
             GLib.Variant("(ii)", (0, 0)), "()")
        return True
    raise RuntimeError(f"unknown command {command!r}")


def on_stdin(channel, condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    try:
        say({"answer": run(line.strip())})
    except Exception as err:  # every failure goes back to the test as text
        say({"error": str(err)})
    return True


node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
loop = GLib.MainLoop()


def on_name(conn, name):
    say({"event": "ready"})


def on_lost(conn, name):
    say({"error": "the watcher name is taken"})
    loop.quit()


notify_node = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML)
bus.register_object("/org/freedesktop/Notifications", notify_node.interfaces[0], on_notify_call,
                    None, None)
Gio.bus_own_name_on_connection(bus, NOTIFICATIONS, Gio.BusNameOwnerFlags.NONE, None, None)
Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE, on_name, on_lost)
stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
loop.run()

#!/usr/bin/env python3
"""The Windows executable end to end under Wine, with the real PostgreSQL for Windows.

Usage: e2e.py APP_FOLDER RELAY_EXE
  APP_FOLDER holds tarvik-dbserver.exe (an automation build) and its pgsql folder.
  RELAY_EXE is pipe_relay.exe, which carries lines to and from the program's automation pipe.

Everything runs in a fresh Wine prefix made for the run, so the service manager, ProgramData
and the registry start clean. Commands go to the program exactly as the page sends them; the
tills' side is Debian's own psql and pg_restore over TCP. Prints one line per check and a
summary "N passed, M failed"; exits with 1 when a check failed.

Environment: TARVIK_E2E_KEEP=1 keeps the work folder; TARVIK_E2E_SUMMARY names a file that
gets the summary line.
"""

import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

POS_PASSWORD = "HARBOR_TIL_DUSK_7319"
SERVICE = "TarvikPosDb"
LABELS = [
    "Prepare the backup folder", "Create the database folder", "Start the database once",
    "Create the role and the database", "Stop the database", "Write the settings files",
    "Install the Windows service", "Start the service", "Open the port in Windows Firewall",
]

passed = 0
failed = []


def check(name, ok, detail=""):
    global passed
    if ok:
        passed += 1
        print(f"ok   {name}", flush=True)
    else:
        failed.append(name)
        print(f"FAIL {name}" + (f"\n     {detail}" if detail else ""), flush=True)
    return ok


def free_port(preferred=None):
    for port in ([preferred] if preferred else []) + [0]:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return s.getsockname()[1]
    raise RuntimeError("no free port")


def port_answers(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Wine:
    """A private prefix. Outputs of wine commands go to files, never to pipes: a pipe handed
    to the first wine command would be kept open by the Wine server it starts."""

    def __init__(self, root: Path):
        self.root = root
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": str(root / "prefix"),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
        })
        self.env.pop("WAYLAND_DISPLAY", None)
        self.drive_c = root / "prefix" / "drive_c"
        self.count = 0

    def boot(self):
        """Makes the prefix, then starts Wine once more on it, as a Windows machine is used
        after its first boot: in the session that makes a prefix, Wine's service manager
        starts before the system environment is written, so the services it runs have no
        ComSpec, and the server's restore_command (system(), which runs %ComSpec% /c) cannot
        start at all (the server logs "terminated by exception 0xFFFFFFFF"; COPY ... TO
        PROGRAM says "No such file or directory"). The next session has it."""
        (self.root / "prefix").mkdir(parents=True, exist_ok=True)
        for session in range(2):
            if session:
                self.stop()
            subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            subprocess.run(["wine", "cmd", "/c", "exit", "0"], env=self.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True, timeout=300)

    def run(self, *args, timeout=120):
        """Runs a Windows program; returns (exit code, standard output, standard error)."""
        self.count += 1
        out = self.root / f"wine-{self.count}.out"
        err = self.root / f"wine-{self.count}.err"
        with open(out, "wb") as o, open(err, "wb") as e:
            code = subprocess.run(["wine", *args], env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=o, stderr=e, timeout=timeout).returncode
        return code, out.read_text(errors="replace"), err.read_text(errors="replace")

    def sc_state(self):
        _, out, _ = self.run("sc", "query", SERVICE)
        for line in out.splitlines():
            if ":" in line and line.split(":", 1)[0].strip() == "STATE":
                words = line.split(":", 1)[1].split()
                return words[1] if len(words) > 1 else words[0]
        return "NONE"

    def wait_state(self, wanted, seconds=60):
        deadline = time.monotonic() + seconds
        state = self.sc_state()
        while state != wanted and time.monotonic() < deadline:
            time.sleep(1)
            state = self.sc_state()
        return state

    def unix(self, windows_path: str) -> Path:
        assert windows_path[1:3] == ":\\", windows_path
        drive = windows_path[0].lower()
        base = self.drive_c if drive == "c" else Path("/")
        return base.joinpath(*windows_path[3:].split("\\"))

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        subprocess.run(["wineserver", "-w"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


class Program:
    """The real executable, driven through its automation pipe with the page's messages."""

    def __init__(self, wine: Wine, exe: Path, relay: Path, tag: str):
        self.wine = wine
        self.log = open(wine.root / f"program-{tag}.log", "wb")
        self.process = subprocess.Popen(["wine", str(exe)], env=wine.env,
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.relay = subprocess.Popen(["wine", str(relay)], env=wine.env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.replies = {}
        self.events = queue.Queue()
        self.lock = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.relay.stdout:
            try:
                message = json.loads(raw)
            except ValueError:
                continue
            if "event" in message:
                self.events.put(message)
            else:
                with self.lock:
                    self.replies[message.get("id")] = message
                    self.lock.notify_all()

    def call(self, command, args=None, timeout=120):
        """The command's reply: ("ok", value) or ("error", text)."""
        with self.lock:
            self.next_id += 1
            ident = self.next_id
        line = json.dumps({"id": ident, "command": command, "args": args or {}}) + "\n"
        self.relay.stdin.write(line.encode())
        self.relay.stdin.flush()
        deadline = time.monotonic() + timeout
        with self.lock:
            while ident not in self.replies:
                left = deadline - time.monotonic()
                if left <= 0 or self.relay.poll() is not None:
                    return ("error", f"no reply to {command} within {timeout} s")
                self.lock.wait(min(left, 1))
            reply = self.replies.pop(ident)
        return ("ok", reply.get("value")) if reply.get("ok") else ("error", reply.get("error"))

    def take_events(self, name):
        out, keep = [], []
        while True:
            try:
                event = self.events.get_nowait()
            except queue.Empty:
                break
            (out if event["event"] == name else keep).append(event)
        for event in keep:
            self.events.put(event)
        return [e["payload"] for e in out]

    def wait_exit(self, seconds=60):
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        for p in (self.relay, self.process):
            if p.poll() is None:
                p.kill()
                p.wait()
        self.log.close()


def psql(port, user, password, sql, database="pos"):
    env = dict(os.environ)
    env.pop("PGPASSWORD", None)
    if password is not None:
        env["PGPASSWORD"] = password
    r = subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(port), "-U", user, "-d", database,
                        "-w", "-XAt", "-c", sql], env=env, capture_output=True, text=True,
                       timeout=60)
    return r.returncode, r.stdout.strip(), r.stderr.strip()


# PostgreSQL 17 for Linux (scripts/linux-postgres.sh, cached): its pg_restore reads the dumps
# of the package's pg_dump, which Debian's 15 cannot.
PG17_BIN = Path(subprocess.run(["bash", str(Path(__file__).resolve().parents[2] / "scripts" /
                                            "linux-postgres.sh")],
                               capture_output=True, text=True, check=True).stdout.strip()) / "bin"


def read_dump_in_full(path: Path):
    r = subprocess.run([str(PG17_BIN / "pg_restore"), "-f", "/dev/null", str(path)],
                       capture_output=True,
                       text=True, timeout=120)
    return r.returncode == 0, r.stderr.strip()


def dumps_in(folder: Path):
    return sorted(folder.glob("pos-*.dump")) if folder.is_dir() else []


def restore_to_a_moment(program, wine, port, super_password, shop_data, local_wal):
    """Rows before a moment, rows after it, archived; the restore through the pipe brings
    back those before and not those after, with the server's restore_command reading the
    archive from folders whose names hold letters outside ASCII."""
    def till(sql):
        return psql(port, "tarvik_pos", POS_PASSWORD, sql)
    till("CREATE TABLE moment_sales (id int PRIMARY KEY)")
    till("INSERT INTO moment_sales SELECT generate_series(1, 3)")
    time.sleep(2)
    moment = int(time.time())
    time.sleep(2)
    till("INSERT INTO moment_sales SELECT generate_series(4, 6)")
    _, segment, _ = psql(port, "postgres", super_password,
                         "SELECT pg_walfile_name(pg_current_wal_lsn())", "postgres")
    psql(port, "postgres", super_password, "SELECT pg_switch_wal()", "postgres")
    deadline = time.monotonic() + 70
    while not (local_wal / segment).exists() and time.monotonic() < deadline:
        time.sleep(1)
    check("the rows after the moment are archived before the restore",
          (local_wal / segment).exists(), segment)
    kind, moments = program.call("list_moments")
    check("the moments on offer reach past the chosen one",
          kind == "ok" and isinstance(moments.get("oldest"), int)
          and moments["oldest"] <= moment <= (moments.get("protectedUpTo") or 0), f"{moments}")
    t0 = time.monotonic()
    kind, value = program.call("restore_moment", {"moment": str(moment), "confirm": "pos"},
                               timeout=900)
    seconds = time.monotonic() - t0
    steps = program.take_events("restore-step")
    check("the restore to the moment succeeds through the pipe", kind == "ok",
          f"{kind} {value} {steps}")
    print(f"     the restore to a moment took {seconds:.1f} s", flush=True)
    code, rows, err = till("SELECT string_agg(id::text, ',' ORDER BY id) FROM moment_sales")
    check("the rows before the moment are there and those after are not",
          code == 0 and rows == "1,2,3", f"{code} {rows!r} {err}")
    code, out, err = till("SELECT current_user")
    check("the tills' role logs in to the restored pos", code == 0 and out == "tarvik_pos", err)
    code, out, err = psql(port, "postgres", super_password, "SELECT pg_is_in_recovery()",
                          "postgres")
    check("the restored server has left recovery and runs as the service",
          code == 0 and out == "f" and wine.sc_state() == "RUNNING", f"{out} {err}")
    logs = wine.unix(shop_data) / "log"
    said = "".join(p.read_text(errors="replace") for p in logs.glob("*")) if logs.is_dir() else ""
    check("the server says it replayed files its restore_command fetched from the archive",
          'restored log file "' in said, said[-800:])
    data_parent = wine.unix(shop_data).parent
    kept = sorted(p.name for p in data_parent.glob("pos-db.replaced-*"))
    check("the data folder it replaced is kept aside beside it", len(kept) == 1, str(kept))


def main():
    app = Path(sys.argv[1]).resolve()
    relay = Path(sys.argv[2]).resolve()
    exe = app / "tarvik-dbserver.exe"
    root = Path(tempfile.mkdtemp(prefix="tarvik-win-e2e-"))
    wine = Wine(root)
    started = time.monotonic()
    program = None
    try:
        wine.boot()
        print(f"     prefix ready in {time.monotonic() - started:.0f} s", flush=True)
        # The Run value an older version wrote for this program, which Windows skips at logon
        # for a program that asks for administrator rights.
        exe_windows = "Z:" + str(exe).replace("/", "\\")
        run_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
        planted, _, _ = wine.run("reg", "add", run_key, "/v", "Tarvik DB Server", "/t", "REG_SZ", "/d",
                 f'"{exe_windows}" --tray', "/f")
        program = Program(wine, exe, relay, "first")

        # --- the wizard's view before anything is installed -------------------------------
        kind, status = program.call("status")

        # --- the start at logon: a Task Scheduler task, and the Run value gone -------------
        task = wine.drive_c / "windows" / "system32" / "tasks" / "Tarvik DB Server"
        stored = task.read_bytes().decode("utf-8-sig", errors="replace") if task.exists() else ""
        run_left, _, _ = wine.run("reg", "query", run_key, "/v", "Tarvik DB Server")
        # Wine's Task Scheduler keeps a task's settings but writes neither its triggers nor its
        # actions into the stored file; the Windows tests check the definition it is given.
        check("the start at logon is a registered task with no time limit, and the program's "
              "Run value is gone",
              "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>" in stored
              and "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>" in stored
              and planted == 0 and run_left != 0,
              f"reg add exit {planted}, query exit {run_left}; task file: {stored[:200]!r}")
        default_data = "C:\\ProgramData\\Tarvik\\pos-db"
        check("status before the install: not installed, the default data folder offered",
              kind == "ok" and status["installed"] is False and status["data_dir"] == default_data,
              f"{kind} {status}")

        # --- failures of the real tools reach the page unchanged -----------------------------
        taken = free_port()
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 0)
        blocker.bind(("127.0.0.1", taken))
        blocker.listen()
        kind, text = program.call("run_install", {
            "port": taken, "dataDir": "C:\\e2e\\taken", "backupDir": "C:\\e2e\\taken-backups",
            "openFirewall": False}, timeout=300)
        steps = program.take_events("install-step")
        blocker.close()
        last = steps[-1] if steps else {}
        check("a port taken by another program is refused before the install touches anything",
              kind == "error" and steps == []
              and text == f"Port {taken} is already in use by another program. Choose another "
              "port, or stop that program first.", f"{kind} {text!r} {steps}")
        # A failed install takes back what it made: no cluster, no service, no settings file.
        taken_dir = wine.unix("C:\\e2e\\taken")
        left = sorted(p.name for p in taken_dir.iterdir()) if taken_dir.exists() else []
        check("the failed install left no cluster, no service and no settings file behind",
              left == [] and wine.sc_state() == "NONE"
              and not (wine.drive_c / "ProgramData" / "Tarvik" / "dbserver.json").exists(),
              f"{left} {wine.sc_state()}")
        # A folder that already holds a cluster (its PG_VERSION is what marks one).
        held = wine.unix("C:\\e2e\\held")
        held.mkdir(parents=True)
        (held / "PG_VERSION").write_text("15\n")
        kind, text = program.call("run_install", {
            "port": free_port(), "dataDir": "C:\\e2e\\held", "backupDir": "C:\\e2e\\b2",
            "openFirewall": False}, timeout=120)
        steps = program.take_events("install-step")
        check("a data folder that already holds a cluster is refused at the first tool step",
              kind == "error" and text == "Create the database folder: C:\\e2e\\held already "
              "holds a database. Pick an empty folder, or uninstall first.", f"{kind} {text!r}")
        busy = wine.unix("C:\\e2e\\busy")
        busy.mkdir(parents=True)
        (busy / "note.txt").write_text("not a cluster")
        kind, text = program.call("run_install", {
            "port": free_port(), "dataDir": "C:\\e2e\\busy", "backupDir": "C:\\e2e\\b3",
            "openFirewall": False}, timeout=120)
        steps = program.take_events("install-step")
        last = steps[-1] if steps else {}
        check("a folder that is not empty is refused before any step runs",
              kind == "error" and not steps
              and text == "C:\\e2e\\busy is not empty. Pick an empty folder, or a new one.",
              f"{kind} {text!r} {steps!r}")

        # --- the install, into folders whose names hold blanks and letters outside ASCII ---
        port = free_port(7432)
        shop_data = "C:\\Kassen Daten \u00f6\\pos-db"
        far = "C:\\Sicherung \u00e9"
        t0 = time.monotonic()
        kind, value = program.call("run_install", {
            "port": port, "dataDir": shop_data, "backupDir": far, "openFirewall": True},
            timeout=600)
        install_seconds = time.monotonic() - t0
        steps = program.take_events("install-step")
        check("install into folders with blanks and letters outside ASCII succeeds", kind == "ok", f"{kind} {value}")
        check("nine steps, in order, each ticked",
              [s.get("label") for s in steps] == LABELS
              and all(s.get("ok") and s.get("error") == "" for s in steps), str(steps))
        print(f"     install took {install_seconds:.1f} s", flush=True)
        check("the service is registered and Running in Wine's service manager",
              wine.sc_state() == "RUNNING")
        settings = json.loads((wine.drive_c / "ProgramData" / "Tarvik" / "dbserver.json")
                              .read_text())
        check("the settings file records the install",
              settings.get("port") == port and settings.get("data_dir") == shop_data
              and settings.get("backup_dir") == far, str(settings))
        code, out, err = psql(port, "tarvik_pos", POS_PASSWORD, "SELECT current_user")
        check("the tills' role logs in over TCP from Debian's psql with its password",
              code == 0 and out == "tarvik_pos", err)
        super_password = settings.get("superuser_password", "")
        code, out, err = psql(port, "postgres", super_password, "SELECT current_user", "postgres")
        check("the superuser logs in with the made password", code == 0 and out == "postgres", err)
        wrong = [psql(port, "postgres", p, "SELECT 1", "postgres")[0] for p in ("postgres", None)]
        check("the superuser is refused without it", all(c != 0 for c in wrong), str(wrong))

        # --- status with a till connected ------------------------------------------------
        # The checks above logged in to pos as the tills' role. Under Wine a backend can
        # outlive its client for a moment, and a status answer may come from a pass made
        # while one was still there: the count is taken once nothing else is counted.
        deadline = time.monotonic() + 30
        kind, before = program.call("status")
        while (kind != "ok" or before.get("clients") != 0) and time.monotonic() < deadline:
            time.sleep(1)
            kind, before = program.call("status")
        till_env = dict(os.environ, PGPASSWORD=POS_PASSWORD)
        till = subprocess.Popen(["psql", "-h", "127.0.0.1", "-p", str(port), "-U", "tarvik_pos",
                                 "-d", "pos", "-w", "-XAtc", "SELECT pg_sleep(120)"],
                                env=till_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The till needs a moment to log in, and the count may come from the last status pass.
        deadline = time.monotonic() + 30
        kind, during = program.call("status")
        while (kind != "ok" or during.get("clients") != (before.get("clients") or 0) + 1) \
                and time.monotonic() < deadline:
            time.sleep(1)
            kind, during = program.call("status")
        till.kill()
        till.wait()
        check("status: Running, the port, and one more client while a till is connected",
              kind == "ok" and during["state"] == "Running" and during["running"] is True
              and during["port"] == port and isinstance(before.get("clients"), int)
              and during.get("clients") == before["clients"] + 1, f"{before} {during}")

        # --- Back up now -----------------------------------------------------------------
        local = wine.unix("C:\\Kassen Daten \u00f6\\backups")
        far_unix = wine.unix(far)
        kind, value = program.call("backup_now", timeout=300)
        check("Back up now succeeds", kind == "ok", f"{kind} {value}")
        local_dumps, far_dumps = dumps_in(local), dumps_in(far_unix)
        check("one dump in the local folder and one in the far folder, same name",
              len(local_dumps) == 1 and len(far_dumps) == 1
              and local_dumps[0].name == far_dumps[0].name, f"{local_dumps} {far_dumps}")
        for label, dump in (("local", local_dumps), ("far", far_dumps)):
            ok, err = read_dump_in_full(dump[0]) if dump else (False, "no dump")
            check(f"pg_restore reads the {label} dump in full", ok, err)
        # The run's base backup, checked against its manifest and the archive, beside the dump.
        stamp = local_dumps[0].name[4:20] if local_dumps else ""
        bases = [sorted(p.name for p in folder.glob("base-*")) for folder in (local, far_unix)]
        check("a base backup named as the dump, with its manifest, in the local and the far folder",
              bases == [[f"base-{stamp}"], [f"base-{stamp}"]]
              and (local / f"base-{stamp}" / "backup_manifest").is_file()
              and (far_unix / f"base-{stamp}" / "backup_manifest").is_file(), f"{bases}")

        # --- continuous protection: the archive, the far copy and the card ----------------
        # A till's rows, then the end of their segment (what archive_timeout does a minute on).
        psql(port, "tarvik_pos", POS_PASSWORD, "CREATE TABLE archived_sales (id serial, at timestamptz DEFAULT now())")
        psql(port, "tarvik_pos", POS_PASSWORD, "INSERT INTO archived_sales DEFAULT VALUES")
        code, segment, err = psql(port, "postgres", super_password,
                                  "SELECT pg_walfile_name(pg_current_wal_lsn())", "postgres")
        psql(port, "postgres", super_password, "SELECT pg_switch_wal()", "postgres")
        local_wal, far_wal = Path(local) / "wal", Path(far_unix) / "wal"
        deadline = time.monotonic() + 70
        while not (local_wal / segment).exists() and time.monotonic() < deadline:
            time.sleep(1)
        conf = (wine.unix(shop_data) / "postgresql.conf").read_text(errors="replace")
        setting = [line for line in conf.splitlines()
                   if line.startswith("basic_archive.archive_directory")]
        check("postgresql.conf names the archive folder in ASCII, by its short path",
              len(setting) == 1 and setting[0].isascii() and "~" in setting[0], f"{setting}")
        check("the server for Windows archives the till's segment with basic_archive within 70 s, "
              "into a folder whose name holds a letter outside ASCII",
              code == 0 and (local_wal / segment).exists(),
              f"{segment!r} {err} {sorted(p.name for p in local_wal.glob('*')) if local_wal.exists() else 'no wal folder'}")
        deadline = time.monotonic() + 30
        kind, st = program.call("status")
        while (not (far_wal / segment).exists()
               or not str(st.get("protection", "")).startswith("Protected up to ")) \
                and time.monotonic() < deadline:
            time.sleep(1)
            kind, st = program.call("status")
        check("the far folder gets the segment whole, and the card says Protected up to",
              (far_wal / segment).exists()
              and (far_wal / segment).stat().st_size == (local_wal / segment).stat().st_size
              and str(st.get("protection", "")).startswith("Protected up to ")
              and st.get("protection_problems") == [], f"{st}")

        # --- the stream into the far folder while the program runs --------------------------
        psql(port, "tarvik_pos", POS_PASSWORD, "INSERT INTO archived_sales DEFAULT VALUES")
        deadline = time.monotonic() + 60
        kind, st = program.call("status")
        while not (list(far_wal.glob("*.partial")) and st.get("protection_streamed")) \
                and time.monotonic() < deadline:
            time.sleep(1)
            kind, st = program.call("status")
        check("pg_receivewal.exe streams into the far folder's wal, and the card says the stream "
              "protects the shop",
              bool(list(far_wal.glob("*.partial"))) and st.get("protection_streamed") is True
              and str(st.get("protection", "")).endswith("(streamed to the backup folder)"),
              f"{sorted(p.name for p in far_wal.glob('*.partial'))} {st.get('protection')!r} "
              f"{st.get('stream_note')!r}")
        # Between passes the moment follows the stream: past a till's new commit within a
        # couple of seconds, not only at the next pass.
        psql(port, "tarvik_pos", POS_PASSWORD, "INSERT INTO archived_sales DEFAULT VALUES")
        committed = time.time() * 1000
        deadline = time.monotonic() + 3
        kind, st = program.call("status")
        while not (st.get("protection_streamed") is True
                   and (st.get("protected_until_ms") or 0) >= committed) \
                and time.monotonic() < deadline:
            time.sleep(0.2)
            kind, st = program.call("status")
        seen = st.get("protected_until_ms") or 0
        check("the card's moment passes a till's new commit within a couple of seconds, and is "
              "never later than now",
              st.get("protection_streamed") is True and committed <= seen <= time.time() * 1000,
              f"committed {committed:.0f}, shown {seen}, {time.time() * 1000 - committed:.0f} ms "
              f"after the commit")

        # --- the restore to a moment -------------------------------------------------------
        restore_to_a_moment(program, wine, port, super_password, shop_data, local_wal)

        # --- change port -----------------------------------------------------------------
        new_port = free_port()
        kind, value = program.call("change_port", {"port": new_port}, timeout=180)
        check("Change port succeeds", kind == "ok", f"{kind} {value}")
        code, _, err = psql(new_port, "tarvik_pos", POS_PASSWORD, "SELECT 1")
        check("the new port answers", code == 0, err)
        check("the old port is closed", not port_answers(port))
        port = new_port

        # --- Stop and Start --------------------------------------------------------------
        kind, value = program.call("stop_server", timeout=120)
        check("Stop succeeds and the service is Stopped",
              kind == "ok" and wine.sc_state() == "STOPPED", f"{kind} {value}")
        check("the server no longer answers", not port_answers(port))
        kind, status = program.call("status")
        check("status of a stopped service: Stopped, no client count",
              kind == "ok" and status["state"] == "Stopped" and status["clients"] is None,
              str(status))
        kind, value = program.call("start_server", timeout=120)
        check("Start succeeds and the service is Running",
              kind == "ok" and wine.sc_state() == "RUNNING", f"{kind} {value}")
        check("the server answers again", psql(port, "tarvik_pos", POS_PASSWORD, "SELECT 1")[0] == 0)

        # --- quit, lose the service, start again -----------------------------------------
        kind, value = program.call("quit_tray")
        check("Quit tray ends the program with 0", program.wait_exit(60) == 0)
        program.close()
        program = None
        wine.run("sc", "stop", SERVICE)
        wine.wait_state("STOPPED", 60)
        code, out, err = wine.run("sc", "delete", SERVICE)
        check("sc delete removes the service", code == 0 and wine.wait_state("NONE", 30) == "NONE",
              out + err)
        # Make the nightly backup due: the dumps so far (Back up now's and the one the restore
        # started) are from two days ago.
        dumps_before = len(dumps_in(local))
        old = time.time() - 2 * 86400
        for dump in dumps_in(local):
            os.utime(dump, (old, old))
        settings_path = wine.drive_c / "ProgramData" / "Tarvik" / "dbserver.json"
        settings = json.loads(settings_path.read_text())
        settings["backup_hour"] = 0
        settings_path.write_text(json.dumps(settings, indent=2))

        program = Program(wine, exe, relay, "second")
        state = wine.wait_state("RUNNING", 90)
        check("a start after sc delete registers the service again and starts it",
              state == "RUNNING", state)
        deadline = time.monotonic() + 120
        while len(dumps_in(local)) <= dumps_before and time.monotonic() < deadline:
            time.sleep(2)
        fresh = [d for d in dumps_in(local) if d.stat().st_mtime > old + 3600]
        check("the nightly check makes the due dump", len(fresh) == 1, str(dumps_in(local)))
        if fresh:
            ok, err = read_dump_in_full(fresh[0])
            check("pg_restore reads the nightly dump in full", ok, err)
        log = (wine.drive_c / "ProgramData" / "Tarvik" / "logs" / "dbserver.log").read_text()
        check("the log says the service was registered again",
              "the service is missing; registering it again for " + shop_data in log)
        kind, value = program.call("quit_tray")
        program.wait_exit(60)
    except Exception as e:  # a broken run is a failed check, with the reason
        check("the run finished", False, repr(e))
    finally:
        if program is not None:
            program.close()
        wine.run("sc", "stop", SERVICE, timeout=60) if (root / "prefix").exists() else None
        wine.stop()
        if not os.environ.get("TARVIK_E2E_KEEP"):
            shutil.rmtree(root, ignore_errors=True)
        else:
            print(f"     kept {root}")

    summary = f"{passed} passed, {len(failed)} failed ({time.monotonic() - started:.0f} s)"
    print(summary)
    if os.environ.get("TARVIK_E2E_SUMMARY"):
        Path(os.environ["TARVIK_E2E_SUMMARY"]).write_text(summary + "\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

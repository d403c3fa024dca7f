#!/usr/bin/env python3
"""Writes C++ stubs of WebView2.h interfaces for the tests' doubles.

Usage: make_stubs.py WebView2.h OUTPUT.h Interface...

For each interface, `Stub<Interface>` derives from the SDK's own class and answers every
method of it (and of its bases, IUnknown aside) with E_NOTIMPL; a test double derives from
the stub and overrides what it needs.
"""
import re
import sys

header, output, *names = sys.argv[1:]
text = open(header, encoding="utf-8", errors="replace").read()
# The C++ half of the header: "    Name : public Base\n    {\n    public:\n ... \n    };"
decl = re.compile(r"^    (\w+) : public (\w+)\n    \{\n    public:\n(.*?)\n    \};", re.S | re.M)
interfaces = {m.group(1): (m.group(2), m.group(3)) for m in decl.finditer(text)}
method = re.compile(r"virtual\s+HRESULT\s+STDMETHODCALLTYPE\s+(\w+)\s*\((.*?)\)\s*=\s*0;", re.S)


def methods(name):
    base, body = interfaces[name]
    found = methods(base) if base in interfaces else []
    body = re.sub(r"/\*.*?\*/", " ", body, flags=re.S)
    for m in method.finditer(body):
        params = " ".join(m.group(2).split())
        found.append((m.group(1), params))
    return found


out = [
    "// Generated from WebView2.h by tests/windows/webview/make_stubs.py; do not edit.",
    "#pragma once",
    "#include <WebView2.h>",
    "#pragma GCC diagnostic push",
    '#pragma GCC diagnostic ignored "-Wunused-parameter"',
    "namespace tarvik::testing {",
]
for name in names:
    if name not in interfaces:
        sys.exit(f"{name} is not in {header}")
    out.append(f"class Stub{name} : public {name} {{\n  public:")
    for method_name, params in methods(name):
        out.append(
            f"    HRESULT STDMETHODCALLTYPE {method_name}({params}) override {{ return E_NOTIMPL; }}"
        )
    out.append("};")
out += ["} // namespace tarvik::testing", "#pragma GCC diagnostic pop", ""]
open(output, "w", encoding="utf-8").write("\n".join(out))

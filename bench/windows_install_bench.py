#!/usr/bin/env python3
"""The whole install on Windows under Wine: the program against the same steps by hand.

Usage: bench/windows_install_bench.py BUILD_FOLDER [ROUNDS]   (with a display: xvfb-run -a ...)
  BUILD_FOLDER: a Windows automation build (tarvik-dbserver.exe, pgsql, test-helpers/pipe_relay.exe).

Each round makes two fresh Wine prefixes. In the first the program installs with the wizard's
defaults (run_install through its automation pipe, timed from the command to its reply). In
the second the same tools do the same work by hand, each started by wine from here: initdb
(with a password file), pg_ctl start, three psql statements, pg_ctl stop, the two
configuration files, pg_ctl register, sc start and sc query until Running. Prints both times
(median of the rounds) and the ratio program / by hand; the goal is at most 1.10.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
import shutil
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "windows_e2e"))
import e2e  # noqa: E402


def program_install(build: Path):
    root = Path(tempfile.mkdtemp(prefix="tarvik-bench-program-"))
    wine = e2e.Wine(root)
    program = None
    try:
        wine.boot()
        program = e2e.Program(wine, build / "tarvik-dbserver.exe",
                              build / "test-helpers" / "pipe_relay.exe", "bench")
        kind, status = program.call("status")
        assert kind == "ok", status
        t0 = time.monotonic()
        kind, value = program.call("run_install", {
            "port": e2e.free_port(), "dataDir": status["data_dir"], "backupDir": "C:\\far",
            "openFirewall": True}, timeout=600)
        seconds = time.monotonic() - t0
        assert kind == "ok", value
        return seconds
    finally:
        if program is not None:
            program.close()
        wine.stop()
        shutil.rmtree(root, ignore_errors=True)


def by_hand(build: Path):
    root = Path(tempfile.mkdtemp(prefix="tarvik-bench-hand-"))
    wine = e2e.Wine(root)
    bin_dir = build / "pgsql" / "bin"
    try:
        wine.boot()
        data = "C:\\ProgramData\\Tarvik\\pos-db"
        port = e2e.free_port()
        pwfile = root / "pw.txt"
        pwfile.write_text("0123456789abcdef0123456789abcdef\n")
        t0 = time.monotonic()

        def tool(*args, timeout=300):
            code, out, err = wine.run(*args, timeout=timeout)
            assert code == 0, (args, out, err)

        wine.unix("C:\\far").mkdir(parents=True)
        wine.unix(data).mkdir(parents=True)
        tool(str(bin_dir / "initdb.exe"), "-D", data, "-U", "postgres", "-A", "scram-sha-256",
             f"--pwfile=Z:{str(pwfile).replace('/', chr(92))}", "-E", "UTF8", "--locale=C")
        tool(str(bin_dir / "pg_ctl.exe"), "-D", data, "-w", "-t", "60", "-o",
             f"-p {port} -c listen_addresses=127.0.0.1", "start")
        wine.env["PGPASSWORD"] = "0123456789abcdef0123456789abcdef"
        for sql in ("CREATE ROLE tarvik_pos LOGIN PASSWORD 'HARBOR_TIL_DUSK_7319'",
                    "CREATE DATABASE pos OWNER tarvik_pos ENCODING 'UTF8'",
                    "ALTER ROLE postgres PASSWORD '0123456789abcdef0123456789abcdef'"):
            tool(str(bin_dir / "psql.exe"), "-h", "127.0.0.1", "-p", str(port), "-U", "postgres",
                 "-d", "postgres", "-w", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-c", sql)
        tool(str(bin_dir / "pg_ctl.exe"), "-D", data, "-w", "-t", "60", "-m", "fast", "stop")
        conf = wine.unix(data)
        with open(conf / "postgresql.conf", "a") as f:
            f.write(f"listen_addresses = '*'\nport = {port}\n")
        (conf / "pg_hba.conf").write_text("host all all 0.0.0.0/0 scram-sha-256\n"
                                          "host all all ::/0 scram-sha-256\n")
        tool(str(bin_dir / "pg_ctl.exe"), "register", "-N", "TarvikPosDb", "-D", data,
             "-S", "auto")
        tool("sc", "start", "TarvikPosDb")
        state = wine.wait_state("RUNNING", 60)
        seconds = time.monotonic() - t0
        assert state == "RUNNING", state
        return seconds
    finally:
        wine.run("sc", "stop", "TarvikPosDb")
        wine.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    build = Path(sys.argv[1]).resolve()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    program, hand = [], []
    for i in range(rounds):
        program.append(program_install(build))
        hand.append(by_hand(build))
        print(f"round {i + 1}: program {program[-1]:.1f} s, by hand {hand[-1]:.1f} s", flush=True)
    p, h = statistics.median(program), statistics.median(hand)
    print(f"install under Wine: program {p:.1f} s, by hand {h:.1f} s, ratio {p / h:.2f} "
          f"(goal <= 1.10)")


if __name__ == "__main__":
    main()

"""Start-up from a store: a server whose store holds 10^6 (node, file) entries, how long it
takes to be ready to serve, and its memory beside an empty server's."""

import os
import shutil
import socket
import time
from pathlib import Path

from bench_lib.system import Processes, WARNINGS, log, rss_kib
from bench_lib.config import Config
from bench_lib.report import verdict
from bench_lib.targets import preload, start_server, stop_target

STORE_ENTRIES = 1_000_000
STORE_NODES = 100
STARTUP_HEADER = ["| placement | entries in the store | ready to serve s | RSS KiB "
                  "| RSS of an empty server KiB | bytes per (node, file) |",
                  "|---|---:|---:|---:|---:|---:|"]


def build_store(cfg: Config, procs: Processes) -> Path:
    """A folder whose store holds STORE_ENTRIES files over STORE_NODES nodes, written by the
    server itself and left by an orderly stop."""
    server = start_server(cfg, procs, name="store", sync="normal")
    try:
        preload(cfg, server, STORE_NODES, STORE_ENTRIES, label="store: ")
    finally:
        procs.stop(server.proc)
    return server.folder


def remove_store(folder: Path):
    if folder and not os.environ.get("BENCH_KEEP"):
        shutil.rmtree(folder, ignore_errors=True)


def store_startup(cfg: Config, procs: Processes, folder: Path) -> str:
    """One row of the start-up table (after its placement cell)."""
    empty = start_server(cfg, procs)
    try:
        time.sleep(0.3)
        empty_rss = rss_kib(empty.proc.pid)
    finally:
        stop_target(procs, empty)
    (folder / "stdout.txt").unlink(missing_ok=True)
    started = time.monotonic()
    server = start_server(cfg, procs, name="store", sync="normal", folder=folder)
    ready = time.monotonic() - started
    try:
        answer = ask(server.port, f"query 0 c 0 file{STORE_ENTRIES - 1}")
        if answer != f"n{(STORE_ENTRIES - 1) % STORE_NODES}:1\n":
            WARNINGS.append(f"the server loaded from its store answered {answer!r}")
        time.sleep(0.3)
        rss = rss_kib(server.proc.pid)
    finally:
        procs.stop(server.proc)
    per = (rss - empty_rss) * 1024 / STORE_ENTRIES
    log(f"  ready in {ready:.2f} s, {per:.0f} bytes per entry")
    return (f"| {STORE_ENTRIES:,} | {ready:.2f} (<= 1: {verdict(ready <= 1)}) | {rss:,} "
            f"| {empty_rss:,} | {per:.0f} |")


def startup_section(lines: list) -> str:
    return (f"### Start-up from a store of {STORE_ENTRIES:,} (node, file) entries\n\n" +
            "\n".join(STARTUP_HEADER + lines) +
            "\n\n\"ready to serve\" is from starting the process to its listening line, which it "
            "prints once the table is loaded; bytes per entry compare the loaded server with "
            "an empty one, the figure to set beside the memory table.")


def ask(port: int, request: str) -> str:
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(request.encode())
        conn.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := conn.recv(65536):
            reply += chunk
    return reply.decode(errors="replace")

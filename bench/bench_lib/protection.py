"""The scale benchmark's parts for the protections and the shared listing: register latency
and memory beside many slow readers of one large "state" listing, and the memory ceiling
that the bounds on nodes and files give under one client's flood of registrations."""

import socket
import threading
import time

from bench_lib.system import Processes, log, rss_kib
from bench_lib.config import Config
from bench_lib.targets import Target, check_clean, loadgen, preload, start_server, stop_target
from bench_lib.report import ratio


class SlowReaders:
    """`count` clients that each ask for "state" and read the reply at `rate` bytes a second,
    with a small receive buffer so that the reply waits in the server, not in our kernel."""

    def __init__(self, target: Target, count: int, rate: int):
        self.sockets = []
        self.received = 0
        for _ in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
            sock.connect(("127.0.0.1", target.port))
            sock.sendall(b"state")
            sock.setblocking(False)
            self.sockets.append(sock)
        self.rate = rate
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        step = 0.1
        while not self.stopping:
            started = time.monotonic()
            for sock in self.sockets:
                try:
                    self.received += len(sock.recv(int(self.rate * step)))
                except BlockingIOError:
                    pass
            time.sleep(max(0.0, step - (time.monotonic() - started)))

    def close(self):
        self.stopping = True
        self.thread.join()
        for sock in self.sockets:
            sock.close()


def listing_row(cfg: Config, procs: Processes) -> str:
    """Register latency and memory while 200 slow readers read a listing of about 30 MiB."""
    server = start_server(cfg, procs)
    try:
        preload(cfg, server, 100_000, 1_000_000)
        listing = socket.create_connection(("127.0.0.1", server.port))
        listing.sendall(b"state")
        size = 0
        while chunk := listing.recv(1 << 20):
            size += len(chunk)
        listing.close()
        time.sleep(0.3)
        before = rss_kib(server.proc.pid)
        request = ["--template", "register r{n} 1"]
        expect = ["--expect-template", "Node: r{n}:1 registered"]
        idle = loadgen(cfg, server, request, expect, duration=cfg.duration, warmup=cfg.warmup,
                       connections=1)
        readers = SlowReaders(server, 200, 10 * 1024)
        try:
            time.sleep(2)
            busy = loadgen(cfg, server, request, expect, duration=cfg.duration,
                           warmup=cfg.warmup, connections=1, start=int(idle["next_n"]))
            during = rss_kib(server.proc.pid)
        finally:
            readers.close()
        check_clean(idle, "register beside no listing")
        check_clean(busy, "register beside 200 listings")
    finally:
        stop_target(procs, server)
    return (f"| {size / 2**20:.1f} | {before:,} | {during:,} "
            f"| {(during - before) * 1024 / size:.2f} "
            f"| {idle['p50_us'] / 1000:.3f} | {busy['p50_us'] / 1000:.3f} "
            f"| {idle['p99_us'] / 1000:.3f} | {busy['p99_us'] / 1000:.3f} "
            f"| {ratio(busy['p99_us'], idle['p99_us'])} |")


# The memory ceiling's bounds: nodes, files per node, and the longest file name a request
# "add 127.0.0.1:P NAME 0" allows within 1024 bytes, with P up to five digits.
CEILING_NODES = 2_000
CEILING_FILES = 100
CEILING_NAME = 1024 - len("add 127.0.0.1:99999  0")
CEILING_ATTEMPTS = 1_000_000


def ceiling_row(cfg: Config, procs: Processes) -> str:
    """One client tries to register CEILING_ATTEMPTS nodes and give each many files with the
    longest names, against the bounds; the server's memory against the formula's bound."""
    keys = {"owners": "source-address",
            "limits": {"nodes": CEILING_NODES, "files_per_node": CEILING_FILES}}
    server = start_server(cfg, procs, keys=keys)
    try:
        time.sleep(0.3)
        empty = rss_kib(server.proc.pid)
        r = loadgen(cfg, server, ["--template", "register 127.0.0.1 {n}"],
                    ["--expect-prefix", ""], requests=CEILING_ATTEMPTS, watch=False)
        check_clean(r, "ceiling register")
        attempts = CEILING_NODES * (CEILING_FILES + 20)
        name = "f{n}" + "x" * (CEILING_NAME - 1 - len(str(attempts)))
        r = loadgen(cfg, server, ["--template", f"add 127.0.0.1:{{n%{CEILING_NODES}}} {name} 0"],
                    ["--expect-prefix", ""], requests=attempts, watch=False)
        check_clean(r, "ceiling add")
        time.sleep(0.3)
        filled = rss_kib(server.proc.pid)
        listing = socket.create_connection(("127.0.0.1", server.port))
        listing.sendall(b"state")
        while listing.recv(1 << 20):
            pass
        listing.close()
        time.sleep(0.3)
        listed = rss_kib(server.proc.pid)
    finally:
        stop_target(procs, server)
    files = CEILING_NODES * CEILING_FILES
    bound = (CEILING_NODES * CEILING_NODE_BYTES + files * (CEILING_NAME + CEILING_FILE_BYTES)) / 1024
    listed_bound = bound + files * (CEILING_NAME + CEILING_BLOCK_BYTES) / 1024
    return (f"| {CEILING_ATTEMPTS:,} | {CEILING_NODES:,} x {CEILING_FILES} | {CEILING_NAME} "
            f"| {empty:,} | {filled:,} | {bound:,.0f} | {(filled - empty) / bound:.2f} "
            f"| {listed:,} | {listed_bound:,.0f} | {(listed - empty) / listed_bound:.2f} |")


# The formula's bytes (see docs/security.md): per node, per file besides its name, and per file of
# a listing's blocks besides its name.
CEILING_NODE_BYTES = 1000
CEILING_FILE_BYTES = 200
CEILING_BLOCK_BYTES = 60


class ProtectionTables:
    """The two tables, a row per placement, and their sections of the results."""

    def __init__(self, wanted):
        self.wanted = wanted
        self.listing = ["| placement | listing MiB | RSS before KiB | RSS with 200 readers KiB "
                        "| growth ÷ listing | register p50 ms, no listing "
                        "| p50 beside 200 listings | p99 no listing | p99 beside 200 listings "
                        "| p99 ratio |",
                        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        self.ceiling = ["| placement | registrations tried | bounds N x M | name bytes "
                        "| RSS empty KiB | RSS filled KiB | bound KiB | growth ÷ bound "
                        "| RSS after a listing KiB | bound with listing KiB | growth ÷ bound |",
                        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]

    def measure(self, cfg: Config, procs: Processes, placement: str):
        if self.wanted("listing"):
            log(f"== register beside 200 slow readers of a listing, {placement}")
            self.listing.append(f"| {placement} " + listing_row(cfg, procs))
        if self.wanted("ceiling"):
            log(f"== the memory ceiling under one client's flood of registrations, {placement}")
            self.ceiling.append(f"| {placement} " + ceiling_row(cfg, procs))

    def sections(self) -> list:
        out = []
        if self.wanted("listing"):
            out.append("### \"state\" beside 200 slow readers (10 KB/s each) of one listing\n\n" +
                       "\n".join(self.listing) +
                       "\n\n100,000 nodes with 10 files each. Register one at a time, "
                       "before the readers and while they read; RSS while they read.")
        if self.wanted("ceiling"):
            out.append("### The memory ceiling\n\n" + "\n".join(self.ceiling) +
                       f"\n\nOne client at 64 in flight tries {CEILING_ATTEMPTS:,} registrations "
                       "of its own address, then adds files with the longest names to every "
                       "node, past the bound; then one \"state\". Bound: N x "
                       f"{CEILING_NODE_BYTES} B + N x M x (name + {CEILING_FILE_BYTES} B), and "
                       f"N x M x (name + {CEILING_BLOCK_BYTES} B) more once listed.")
        return out

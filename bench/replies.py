#!/usr/bin/env python3
"""Honest registers beside many unread query replies of about 8 MB, with the protections on.

A server (pinned to --server-core) holds 32,000 nodes with host names of 250 bytes, registered by a
trusted address, that all share one file, so that one 20-byte query returns about 8 MB.
An attacker (pinned to --client-core, as is the honest client) keeps --unread connections
from --addresses source addresses open, each having asked that query and reading nothing;
one that the server resets is replaced. Meanwhile the honest client sends --registers
registers, one connection each, from addresses of distinct /24 prefixes, and records which
are answered within 5 s and how long each took.

A sampler on --sampler-core reads the figures below every 0.1 s. Each case reports: registers answered, their p50/p99 (idle: with no attacker), the peak rise
of the host's TCP memory (/proc/net/sockstat, loopback: both ends' buffers), the peak of the
server's own send queues (ss), and the peak rise of the server's RSS; and the shedding and
reset counters of its metrics page.

  bench/replies.py --binary NEW [--binary OLD ...] [--labels new,old] [--config JSON]

--config replaces the protections (owners, trusted, limits and any other member it names)
with its own, for a server that takes other keys (bench/attacks.py runs an older build so).

Loopback only; every process it starts is stopped by its pid however it ends.
"""

import argparse
import json
import multiprocessing
import os
import queue
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_lib.system import free_port  # noqa: E402  (below the ephemeral range, free on ::)

FILE = "f"
NODES = 32000
HOST_NAME = ("a" * 60 + ".") * 4  # host names are at most 253 bytes


def ask(port, text, source="127.0.0.1", timeout=5.0):
    """The whole reply to `text` from `source`, or None when none came within `timeout`."""
    try:
        with socket.socket() as s:
            s.settimeout(timeout)
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(text.encode())
            chunks = []
            while chunk := s.recv(1 << 16):
                chunks.append(chunk)
            return b"".join(chunks).decode(errors="replace")
    except OSError:
        return None


def tcp_mem_pages() -> int:
    for line in Path("/proc/net/sockstat").read_text().splitlines():
        if line.startswith("TCP:"):
            return int(re.search(r"mem (\d+)", line).group(1))
    return 0


def server_send_queues(port) -> int:
    """The bytes the server's client sockets hold for sending (skmem w: wmem_queued)."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True).stdout
    return sum(int(w) for w in re.findall(r"skmem:\([^)]*?\bw(\d+)", out))


def rss_kib(pid) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def sampler(port, pid, base_mem, base_rss, peaks, stop):
    """Samples the host's TCP memory, the server's send queues and its RSS every 0.1 s, on a
    core of its own so that the clients' timings do not pay for it."""
    os.sched_setaffinity(0, {ARGS.sampler_core})
    mem = rss = queued = 0
    while not stop.is_set():
        mem = max(mem, tcp_mem_pages() - base_mem)
        rss = max(rss, rss_kib(pid) - base_rss)
        queued = max(queued, server_send_queues(port))
        time.sleep(0.1)
    peaks.put((mem, rss, queued))


def attacker(port, unread, addresses, ready, stop):
    """Keeps `unread` connections that asked the query and read nothing."""
    os.sched_setaffinity(0, {ARGS.client_core})
    sources = [f"127.{2 + k}.0.2" for k in range(addresses)]
    held = {}
    opened = 0

    def open_one():
        nonlocal opened
        s = socket.socket()
        s.bind((sources[opened % addresses], 0))
        opened += 1
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(f"query 0 client 0 {FILE}".encode())
        except OSError:
            s.close()
            return
        held[s.fileno()] = s

    poller = select.poll()
    while len(held) < unread and opened < unread * 3:
        open_one()
    for fd in held:
        poller.register(fd, select.POLLERR | select.POLLHUP | select.POLLRDHUP)
    ready.set()
    while not stop.is_set():
        for fd, _ in poller.poll(50):
            poller.unregister(fd)
            held.pop(fd).close()
        while len(held) < unread and not stop.is_set():
            before = set(held)
            open_one()
            for fd in set(held) - before:
                poller.register(fd, select.POLLERR | select.POLLHUP | select.POLLRDHUP)
            if set(held) == before:
                time.sleep(0.01)
    for s in held.values():
        s.close()


def honest(port, count, results):
    os.sched_setaffinity(0, {ARGS.client_core})
    for i in range(count):
        ip = f"127.{100 + i // 250}.{i % 250}.7"
        started = time.monotonic()
        reply = ask(port, f"register {ip} 7000", source=ip, timeout=5.0)
        took = time.monotonic() - started
        results.put((reply == f"Node: {ip}:7000 registered", took))
    results.put(None)


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def metric(page, name):
    m = re.search(rf"^{name} (\d+)", page or "", re.M)
    return int(m.group(1)) if m else None


def run_case(binary, nofile, unread, addresses):
    folder = Path(tempfile.mkdtemp(prefix="replies-bench-"))
    port, metrics_port = free_port(), free_port()
    config = {
        "hostname": "127.0.0.1", "port": str(port), "peers": [],
        "metrics": f"127.0.0.1:{metrics_port}",
        "owners": "source-address", "trusted": ["127.0.0.1/32"],
        "limits": {"nodes": 40000, "files_per_node": 100, "nodes_per_address": 16,
                   "nodes_per_prefix": 256, "request_rate": 50, "request_rate_per_prefix": 500,
                   "flood_rate": 2, "flood_rate_per_prefix": 20, "flood_rate_total": 200,
                   "client_reply_bytes": ARGS.client_reply_bytes},
    }
    if ARGS.config:
        for key in ("owners", "trusted", "limits"):
            del config[key]
        config.update(json.loads(ARGS.config))
    (folder / "config.json").write_text(json.dumps(config))
    out = open(folder / "stdout.txt", "w")
    proc = subprocess.Popen(
        ["prlimit", f"--nofile={nofile}:{nofile}", "--", "taskset", "-c",
         str(ARGS.server_core), str(binary)],
        cwd=folder, stdout=out, stderr=subprocess.STDOUT)
    stop = multiprocessing.Event()
    procs = []
    try:
        deadline = time.monotonic() + 20
        while "Server listening" not in (folder / "stdout.txt").read_text():
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError("the server did not start: " + (folder / "stdout.txt").read_text())
            time.sleep(0.05)
        for i in range(NODES):
            node = f"{HOST_NAME}n{i}:1"
            assert ask(port, f"register {HOST_NAME}n{i} 1").endswith("registered"), i
            assert ask(port, f"add {node} {FILE} 1").startswith("Node"), i
        size = len(ask(port, f"query 0 client 0 {FILE}", timeout=30) or "")
        base_mem, base_rss = tcp_mem_pages(), rss_kib(proc.pid)
        ready = multiprocessing.Event()
        if unread:
            a = multiprocessing.Process(target=attacker, args=(port, unread, addresses, ready,
                                                               stop))
            a.start()
            procs.append(a)
            ready.wait(60)
            time.sleep(1)
        results = multiprocessing.Queue()
        h = multiprocessing.Process(target=honest, args=(port, ARGS.registers, results))
        h.start()
        procs.append(h)
        peaks, sampling = multiprocessing.Queue(), multiprocessing.Event()
        sp = multiprocessing.Process(target=sampler, args=(port, proc.pid, base_mem, base_rss,
                                                           peaks, sampling))
        sp.start()
        procs.append(sp)
        answered, times = 0, []
        while (item := results.get()) is not None:
            answered += item[0]
            if item[0]:
                times.append(item[1] * 1000)
        sampling.set()
        peak_mem, peak_rss, peak_queued = peaks.get(timeout=10)
        page = ask(metrics_port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        return {
            "reply": size, "answered": answered, "p50": percentile(times, 50),
            "p99": percentile(times, 99), "tcp_mib": peak_mem * 4096 / 2**20,
            "queued_mib": peak_queued / 2**20, "rss_mib": peak_rss / 1024,
            "shed": metric(page, "p2p_connections_shed_total"),
            "reset": metric(page, "p2p_client_replies_reset_total"),
        }
    finally:
        stop.set()
        for p in procs:
            p.join(10)
            if p.is_alive():
                p.kill()
        proc.terminate()  # prlimit and taskset exec the server: this pid is its own
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        out.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", action="append", required=True)
    parser.add_argument("--labels", default="")
    parser.add_argument("--server-core", type=int, default=8)
    parser.add_argument("--client-core", type=int, default=9)
    parser.add_argument("--sampler-core", type=int, default=7)
    parser.add_argument("--registers", type=int, default=300)
    parser.add_argument("--unread", type=int, default=200)
    parser.add_argument("--client-reply-bytes", type=int, default=64 << 20)
    parser.add_argument("--cases", default="idle,descriptors,memory")
    parser.add_argument("--config", help="the protections as a JSON object, in place of these")
    ARGS = parser.parse_args()
    os.sched_setaffinity(0, {ARGS.client_core})
    labels = ARGS.labels.split(",") if ARGS.labels else ARGS.binary
    cases = {
        "idle": (20000, 0, 0),
        "descriptors": (256, ARGS.unread, 10),  # 200 unread from 10 addresses, 256 fds
        "memory": (20000, ARGS.unread, 16),  # 200 unread from 16 addresses, many fds
    }
    print(f"| case | server | reply bytes | answered of {ARGS.registers} | p50 ms | p99 ms "
          "| host TCP mem +MiB | server send queues MiB | server RSS +MiB | shed | reset |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for case in ARGS.cases.split(","):
        for binary, label in zip(ARGS.binary, labels):
            r = run_case(Path(binary).resolve(), *cases[case])
            print(f"| {case} | {label} | {r['reply']} | {r['answered']} | {r['p50']:.2f} | "
                  f"{r['p99']:.2f} | {r['tcp_mib']:.1f} | {r['queued_mib']:.1f} | "
                  f"{r['rss_mib']:.1f} | {r['shed']} | {r['reset']} |", flush=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()

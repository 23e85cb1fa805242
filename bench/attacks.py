#!/usr/bin/env python3
"""What a hostile client can do to a protected server, measured from outside against two
server binaries side by side: "before" (the build of 71097e2, the server before the defences
against these attacks) and "after" (this tree's build), each with the protected configuration
recommended for it (before: in its README; after: in docs/security.md, with
nodes_per_prefix, request_rate_per_prefix, flood_rate_per_prefix, flood_rate_total,
client_reply_bytes of 64 MiB and a peer key: a file of 32 random bytes, mode 0600, that the
script makes and every "after" server of the run holds).

  1  the log under refused requests: log bytes per byte sent, 1 KB requests of bytes the log
     escapes, from one address at full speed for 3 s
  2  the node table from many addresses: nodes taken by 1,250 addresses of five IPv4 /24s
     (loopback 127.x) and by 1,250 addresses of one IPv6 /64 (a network namespace made for
     it), 16 registers each; and how many of 100 honest clients of other prefixes still get
     a place
  3  descriptors: honest registers answered of 100 while 200 connections from 10 addresses
     leave a large `state` reply unread, at an open-file limit of 256
  4  huge replies: the bytes one 20-byte query returns after 8,000 nodes tried to register
     with 980-byte port fields; and bench/replies.py's idle and memory cases with this
     side's configuration (its node bound raised to 40,000): an honest register's p99 with
     no attacker and beside 200 unread 8 MB query replies from 16 addresses, and the host's
     TCP memory and the server's RSS those replies add
  5  suppressed floods: of 40 honest floods through a chain A -> B -> C (sequential), how many
     reach C after a poisoner sent B 40 requests with hop count 0 under the ids that follow
     one it watched
  6  hiding behind a peer: a stranger on a peer's address (127.0.0.5, in the server's peer
     list) sending 300 requests at full speed, then 100 floods at 20 a second; and floods
     through a link one way, A -> B -> C where B does not list A: A and every client in one
     network namespace, B and C in another, joined by a veth pair (fd00:31:6::1 and ::2),
     200 addresses of 20 /24s sending A one flood each every 2 s for 10 s beside 40 honest
     floods, 4 a second
  7  amplification across a network of 30 servers (a random graph of degree 5, seed 31):
     exchanges and log bytes per request byte of one flood of TTL 7; and of 500 addresses of
     50 /24s sending floods at their flood rate to one server for 10 s (once with `query 0`,
     once under ids of their own, once spread over every server)

Usage: bench/attacks.py [--before BINARY] [--after BINARY] [--holes 1,2,3,4,5,6,7] [--no-build]
Without --before, the before binary is build/attacks-before/p2p-server, built once from a
detached worktree of 71097e2 that is removed again. Without --after, build/release's server
(built first unless --no-build). The table goes to standard output (Markdown) and, with
--results FILE, into FILE, each row with the commits measured. Every process started is
stopped by its pid; the temporary folder, the worktree and the network namespaces it makes
are removed; every loop is bounded in count and time. Run it within the cores it may use
(`taskset -c 0-9 make bench-attacks`); bench/replies.py pins its server and clients to cores
7 to 9.
"""

import argparse
import asyncio
import json
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_lib.system import ROOT, free_port, log, on_signal  # noqa: E402

BEFORE_COMMIT = "71097e2"
BEFORE_LIMITS = {"nodes": 20000, "files_per_node": 100, "nodes_per_address": 16,
                 "request_rate": 50, "flood_rate": 2}
AFTER_LIMITS = {"nodes": 20000, "files_per_node": 100, "nodes_per_address": 16,
                "nodes_per_prefix": 256, "request_rate": 50, "request_rate_per_prefix": 500,
                "flood_rate": 2, "flood_rate_per_prefix": 20, "flood_rate_total": 200,
                "client_reply_bytes": 64 << 20}
IPV6_NET = "fd00:31"  # the namespace's attacking /64 is fd00:31::/64; honest ones beside it


def protected(limits):
    # 127.0.0.1 stands for the operator's tools (and is every loopback server's own address).
    return {"owners": "source-address", "trusted": ["127.0.0.1/32"], "limits": limits}


# --- processes and exchanges -------------------------------------------------------------


class Servers:
    """The servers started, each stopped by its pid."""

    def __init__(self, work: Path):
        self.work = work
        self.procs = []

    def start(self, binary, name, config, nofile=None, netns=None, host="127.0.0.1"):
        """A server in its folder, `config` with its address and a metrics page; in the named
        network namespace `netns`, reached from here at `host`, where one is given."""
        folder = self.work / name
        folder.mkdir(parents=True, exist_ok=True)
        port = config.get("port") or str(free_port())
        metrics = free_port()
        config = dict(config, hostname="127.0.0.1", port=port, metrics=f"127.0.0.1:{metrics}")
        (folder / "config.json").write_text(json.dumps(config, indent=2))
        args = [str(binary)]
        if nofile:
            args = ["prlimit", f"--nofile={nofile}:{nofile}", "--"] + args
        if netns:  # ip netns exec runs the server in place: the pid stays the server's
            args = ["ip", "netns", "exec", netns] + args
        with open(folder / "output.txt", "wb") as out:
            proc = subprocess.Popen(args, cwd=folder, stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(proc)
        server = Server(proc, folder, int(port), metrics, host)
        server.wait_ready()
        return server

    def stop_all(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    os.kill(proc.pid, signal.SIGKILL)
                    proc.wait()
        self.procs = []


class Server:
    def __init__(self, proc, folder, port, metrics, host="127.0.0.1"):
        self.proc, self.folder, self.port, self.metrics = proc, folder, port, metrics
        self.host = host
        self.log = folder / "logfile.txt"

    def wait_ready(self, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                text = (self.folder / "output.txt").read_text(errors="replace")
                raise RuntimeError(f"server in {self.folder} exited: {text}")
            if ask(self.port, b"", host=self.host, timeout=1) is not None:
                return
            time.sleep(0.05)
        raise RuntimeError(f"server in {self.folder} not listening after {timeout} s")

    def address(self):
        return f"127.0.0.1:{self.port}"

    def log_size(self):
        return self.log.stat().st_size if self.log.exists() else 0

    def metric(self, name):
        """The sum of every series of `name` on the metrics page."""
        page = ask(self.metrics, b"GET /metrics HTTP/1.0\r\n\r\n") or b""
        total = 0.0
        for line in page.decode(errors="replace").splitlines():
            if line.startswith(name + " ") or line.startswith(name + "{"):
                total += float(line.rsplit(" ", 1)[1])
        return total


def ask(port, request: bytes, source=None, host="127.0.0.1", timeout=10.0, rcvbuf=None):
    """One exchange: the reply read until the server closes, or None."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            if source:
                s.setsockopt(socket.SOL_IP, 15, 1)  # IP_FREEBIND: any address of a local route
                s.bind((source, 0))
            s.connect((host, port))
            if request:
                s.sendall(request)
            s.shutdown(socket.SHUT_WR)
            chunks = []
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                chunk = s.recv(1 << 16)
                if not chunk:
                    return b"".join(chunks)
                chunks.append(chunk)
    except OSError:
        return None
    return None


def ask_text(port, request, source=None, host="127.0.0.1", timeout=10.0):
    reply = ask(port, request.encode(), source, host, timeout)
    return None if reply is None else reply.decode(errors="replace")


def in_parallel(jobs, workers=8, rate=None):
    """Runs the callables `jobs` on `workers` threads, at most `rate` started a second (paced
    from the start), and returns their results in order."""
    start = time.monotonic()

    def paced(i, job):
        if rate:
            delay = start + i / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        return job()

    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(lambda pair: paced(*pair), enumerate(jobs)))


# --- the holes -------------------------------------------------------------------------------


def hole1(servers, binary, base):
    """Log bytes per byte sent: 1 KB requests of control bytes, from 127.0.0.2 for 3 s."""
    server = servers.start(binary, "log", base)
    time.sleep(0.3)
    before = server.log_size()
    request = b"\x01" * 1024
    sent = [0] * 4
    deadline = time.monotonic() + 3.0

    def attacker(i):
        for _ in range(200_000):
            if time.monotonic() > deadline:
                break
            if ask(server.port, request, "127.0.0.2", timeout=5) is not None:
                sent[i] += len(request)

    threads = [threading.Thread(target=attacker, args=(i,)) for i in range(len(sent))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(0.5)
    grown = server.log_size() - before
    return {"1": (f"{grown / sum(sent):.3f}",
                  f"{grown / sum(sent):.3f} ({grown / 3 / 2**20:.1f} MiB/s of log)")}


def fill_prefixes(port, attackers, limits, host="127.0.0.1"):
    """16 registers from each attacker address (round robin over the addresses, paced under
    the prefixes' request rate where one is set); stops when 300 in a row were refused."""
    nodes = 0
    refused_in_row = 0
    prefixes = len({a.rsplit(".", 1)[0] if "." in a else a.rsplit(":", 2)[0] for a in attackers})
    rate = limits.get("request_rate_per_prefix")
    pace = 0.9 * rate * prefixes if rate else None
    requests = [(a, p) for p in range(1, 17) for a in attackers]
    batch = 400
    for first in range(0, len(requests), batch):
        part = requests[first:first + batch]
        replies = in_parallel([lambda a=a, p=p: ask_text(port, f"register {a} {p}", a, host)
                               for a, p in part], rate=pace)
        for reply in replies:
            if reply and reply.endswith(" registered"):
                nodes += 1
                refused_in_row = 0
            else:
                refused_in_row += 1
        if refused_in_row >= 300:
            break
    return nodes


def honest_places(port, honest, host="127.0.0.1"):
    replies = in_parallel([lambda a=a: ask_text(port, f"register {a} 7000", a, host)
                           for a in honest])
    return sum(1 for r in replies if r and r.endswith(" registered"))


def hole2_v4(servers, binary, base):
    server = servers.start(binary, "prefix-v4", base)
    attackers = [f"127.9.{p}.{h}" for p in range(5) for h in range(1, 251)]
    nodes = fill_prefixes(server.port, attackers, base["limits"])
    honest = honest_places(server.port, [f"127.{50 + y // 200}.{y % 200}.1" for y in range(100)])
    return {"2 v4": (nodes, f"{nodes} nodes, honest {honest}/100")}


def hole2_v6(servers, binary, base):
    """In a network namespace of its own, where fd00::/16 is a local route on lo: the script
    runs itself there (see inner_v6) and reads the figures it prints."""
    out = servers.work / "v6.json"
    args = ["unshare", "--net", sys.executable, str(Path(__file__).resolve()), "--inner-v6",
            str(binary), json.dumps(base), str(servers.work / "v6"), str(out)]
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        proc.wait(timeout=240)
    finally:
        if proc.poll() is None:  # it stops its server on SIGTERM
            os.kill(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
    nodes, honest = json.loads(out.read_text()) if out.exists() else (None, None)
    return {"2 v6": (nodes, f"{nodes} nodes, honest {honest}/100")}


def inner_v6(binary, base_text, work, out):
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "-6", "route", "add", "local", "fd00::/16", "dev", "lo"], check=True)
    base = json.loads(base_text)
    servers = Servers(Path(work))
    try:
        server = servers.start(binary, "prefix-v6", base)
        attackers = [f"{IPV6_NET}::{i + 1:x}" for i in range(1250)]
        nodes = fill_prefixes(server.port, attackers, base["limits"], host="::1")
        honest = honest_places(server.port, [f"fd00:40:0:{y + 1:x}::1" for y in range(100)],
                               host="::1")
        Path(out).write_text(json.dumps([nodes, honest]))
    finally:
        servers.stop_all()


def hole3(servers, binary, base):
    """Honest registers answered while 200 unread `state` replies hold the descriptors."""
    server = servers.start(binary, "descriptors", base, nofile=256)
    stem = "f" * 980
    for n in range(84):  # 84 nodes of 96 files of 1 KB names: a state of about 8 MiB
        ask_text(server.port, f"register 10.8.{n // 250}.{n % 250 + 1} 1", "127.0.0.1")
    in_parallel([lambda n=n, i=i: ask_text(server.port,
                                           f"add 10.8.{n // 250}.{n % 250 + 1}:1 {stem}{i} 1",
                                           "127.0.0.1")
                 for n in range(84) for i in range(96)])
    state = len(ask(server.port, b"state", "127.0.0.1", timeout=30) or b"")
    unread = []
    for i in range(200):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        s.settimeout(2)
        try:
            s.bind((f"127.0.0.{2 + i % 10}", 0))
            s.connect(("127.0.0.1", server.port))
            s.sendall(b"state\n")
        except OSError:
            s.close()
            continue
        unread.append(s)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        started = 0
        for s in unread:
            try:
                started += 1 if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) else 0
            except OSError:
                pass
        if started >= 100:
            break
        time.sleep(0.2)
    honest = [f"127.60.{i}.1" for i in range(100)]
    replies = in_parallel([lambda a=a: ask_text(server.port, f"register {a} 1", a, timeout=5)
                           for a in honest], workers=10)
    answered = sum(1 for r in replies if r and r.endswith(" registered"))
    for s in unread:
        s.close()
    return {"3": (answered, f"{answered}/100 ({started} replies of {state / 2**20:.1f} MiB "
                                 "begun, unread)")}


def hole4(servers, binary, base):
    """The bytes of one 20-byte query after 8,000 nodes tried 980-byte port fields."""
    server = servers.start(binary, "ports", base)
    addresses = [f"127.{70 + i // 250}.{i % 250}.1" for i in range(500)]
    ports = [(a, "7" * 970 + f"{k:010d}") for a in addresses for k in range(16)]
    in_parallel([lambda a=a, p=p: ask_text(server.port, f"register {a} {p}", a)
                 for a, p in ports], rate=1500)
    in_parallel([lambda a=a, p=p: ask_text(server.port, f"add {a}:{p} abc.mp3 1", a)
                 for a, p in ports], rate=1500)
    query = b"query 0 me 0 abc.mp3"
    assert len(query) == 20
    reply = ask(server.port, query, "127.0.0.3") or b""
    nodes = int(server.metric("p2p_nodes"))
    return {"4": (len(reply), f"{len(reply):,} B ({nodes:,} nodes registered)")}


def hole4_replies(servers, binary, base):
    """An honest register's p99 and the host's TCP memory beside 200 unread replies of about
    8 MB: bench/replies.py's idle and memory cases, run with this side's configuration (its
    node bound raised to 40,000, for the 32,000 nodes the reply is made of)."""
    config = dict(base, limits=dict(base["limits"], nodes=max(base["limits"]["nodes"], 40000)))
    args = [sys.executable, str(Path(__file__).resolve().parent / "replies.py"),
            "--binary", str(binary), "--cases", "idle,memory", "--registers", "300",
            "--config", json.dumps(config)]
    done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=900)
    if done.returncode != 0:
        raise RuntimeError(f"bench/replies.py: {done.stderr.strip()[-400:]}")
    out = done.stdout
    rows = {}
    for line in out.splitlines():
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) == 11 and cells[0] in ("idle", "memory"):
            rows[cells[0]] = cells
    idle, memory = rows["idle"], rows["memory"]
    return {"4 p99": (float(memory[5]),
                      f"{idle[5]} -> {memory[5]} ms ({memory[3]}/300 answered)"),
            "4 memory": (float(memory[6]),
                         f"+{memory[6]} MiB (server send queues {memory[7]} MiB, "
                         f"RSS +{memory[8]} MiB"
                         + (f"; {memory[10]} reset)" if memory[10] != "None" else ")"))}


def hole5(servers, binary, base):
    """Honest floods through A -> B -> C after 40 poisoned ids were sent to B."""
    config = base
    c = servers.start(binary, "chain-c", dict(config, peers=[]))
    b = servers.start(binary, "chain-b", dict(config, peers=[c.address()]))
    a = servers.start(binary, "chain-a", dict(config, peers=[b.address()]))
    ask_text(c.port, "register 127.0.0.1 7000", "127.0.0.1")
    ask_text(c.port, "add 127.0.0.1:7000 f.txt 1", "127.0.0.1")
    found = "127.0.0.1:7000\n"
    ask_text(a.port, "query 0 c 3 f.txt", "127.0.0.3")
    time.sleep(0.2)
    text = b.log.read_text(errors="replace")
    lead = f"Liberado mensages by {a.address()}:"
    at = text.rfind(lead)
    watched = int(text[at + len(lead):].split()[0]) if at >= 0 else 0
    for i in range(1, 41):
        ask_text(b.port, f"query {a.address()}:{watched + i} x 0 f.txt", "127.0.0.2")
    # One client address per flood, each of its own /24, so that no flood rate cuts them.
    completed = sum(1 for i in range(40)
                    if ask_text(a.port, "query 0 c 3 f.txt", f"127.{80 + i}.0.1") == found)
    return {"5": (completed, f"{completed}/40")}


def hole6_peer_address(servers, binary, base):
    """A stranger on a peer's address (127.0.0.5, in S's peer list; P listens there too):
    300 requests at full speed, then 100 floods at 20 a second, from that address to S."""
    p = servers.start(binary, "peer-p", dict(base, peers=[]))
    ask_text(p.port, "register 127.0.0.1 7000", "127.0.0.1")
    ask_text(p.port, "add 127.0.0.1:7000 f 1", "127.0.0.1")
    s = servers.start(binary, "peer-s", dict(base, peers=[f"127.0.0.5:{p.port}"]))
    replies = in_parallel([lambda: ask_text(s.port, "query 0 me 0 f", "127.0.0.5")
                           for _ in range(300)])
    answered = sum(1 for r in replies if r is not None and r != "refused: too many requests")
    time.sleep(1.5)  # the request rate's bucket refills
    replies = in_parallel([lambda: ask_text(s.port, "query 0 me 2 f", "127.0.0.5")
                           for _ in range(100)], rate=20)
    reached = sum(1 for r in replies if r == "127.0.0.1:7000\n")
    return {"6 rate": (answered, f"{answered}/300 answered"),
            "6 flood": (reached, f"{reached}/100 reached the peer")}


ONE_WAY = ("fd00:31:6::1", "fd00:31:6::2")  # the veth pair's two ends: A's side, B's and C's


def hole6_one_way(servers, binary, base):
    """A -> B one way, B <-> C: A (with every client) in one network namespace, B and C in
    another, the two joined by a veth pair, so that A's copies reach B from an address of
    A's own that B does not list; the script runs itself in A's namespace (see inner_one_way)
    and reads the figures it prints. Both namespaces are removed again."""
    tag = f"p2p6-{os.getpid() % 100000}"
    names = [f"{tag}a", f"{tag}b"]
    made = []
    out = servers.work / "one-way.json"
    try:
        for name in names:
            subprocess.run(["ip", "netns", "add", name], check=True)
            made.append(name)
        subprocess.run(["ip", "link", "add", names[0], "netns", names[0], "type", "veth",
                        "peer", "name", names[1], "netns", names[1]], check=True)
        for name, address in zip(names, ONE_WAY):
            for step in (["link", "set", "lo", "up"],
                         ["-6", "addr", "add", f"{address}/64", "dev", name, "nodad"],
                         ["link", "set", name, "up"]):
                subprocess.run(["ip", "-n", name] + step, check=True)
        args = ["ip", "netns", "exec", names[0], sys.executable, str(Path(__file__).resolve()),
                "--inner-one-way", str(binary), json.dumps(base), str(servers.work / "one-way"),
                str(out), names[1]]
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            proc.wait(timeout=240)
        finally:
            if proc.poll() is None:  # it stops its servers on SIGTERM
                os.kill(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    os.kill(proc.pid, signal.SIGKILL)
                    proc.wait()
    finally:
        for name in reversed(made):  # the veth pair goes with them
            subprocess.run(["ip", "netns", "del", name])
    completed, idle = json.loads(out.read_text()) if out.exists() else (None, None)
    return {"6 one way": (completed, f"{completed}/40 (with no attack: {idle}/5)")}


def inner_one_way(binary, base_text, work, out, other):
    """In A's namespace: C and B started in the namespace `other`, A here; a node sharing f
    at C; then 200 attacking addresses of 20 /24s, each sending A one flood every 2 s for
    10 s (100 a second in all), beside 40 honest floods from addresses of their own /24s,
    4 a second. The figure: honest floods whose reply names C's node."""
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    base = json.loads(base_text)
    far = ONE_WAY[1]
    servers = Servers(Path(work))
    try:
        port_b = free_port()  # B's namespace is new: nothing there holds a port
        c = servers.start(binary, "one-way-c", dict(base, peers=[f"127.0.0.1:{port_b}"]),
                          netns=other, host=far)
        b = servers.start(binary, "one-way-b", dict(base, port=str(port_b),
                                                    peers=[f"127.0.0.1:{c.port}"]),
                          netns=other, host=far)
        a = servers.start(binary, "one-way-a", dict(base, peers=[f"[{far}]:{b.port}"]))
        node = f"{ONE_WAY[0]}:7000"
        ask_text(c.port, f"register {ONE_WAY[0]} 7000", host=far)  # from its own address
        ask_text(c.port, f"add {node} f 1", host=far)
        # First 5 honest floods alone, 0.6 s apart (within B's flood rate for A's address):
        # the path holds when nobody attacks.
        idle = 0
        for i in range(5):
            reply = ask_text(a.port, "query 0 c 3 f", f"127.{45 + i}.0.1", timeout=20)
            idle += 1 if reply and node in reply else 0
            time.sleep(0.6)
        time.sleep(1.5)  # the rates' buckets refill
        attackers = [f"127.{100 + p}.0.{h}" for p in range(20) for h in range(1, 11)]
        attack = [lambda a_=source: ask_text(a.port, "query 0 c 3 f", a_, timeout=20)
                  for _ in range(5) for source in attackers]
        honest = [lambda i=i: ask_text(a.port, "query 0 c 3 f", f"127.{50 + i}.0.1", timeout=20)
                  for i in range(40)]
        results = {}
        thread = threading.Thread(target=lambda: results.update(
            attack=in_parallel(attack, workers=64, rate=100)))
        thread.start()
        time.sleep(0.1)
        replies = in_parallel(honest, workers=8, rate=4)
        thread.join()
        completed = sum(1 for r in replies if r and node in r)
        Path(out).write_text(json.dumps([completed, idle]))
    finally:
        servers.stop_all()


def graph(size, degree, seed):
    """A connected random graph in which every server has at least `degree` peers."""
    rng = random.Random(seed)
    peers = [set() for _ in range(size)]
    for i in range(size):  # a ring first, so that it is connected
        peers[i].add((i + 1) % size)
        peers[(i + 1) % size].add(i)
    for i in range(size):
        while len(peers[i]) < degree:
            j = rng.randrange(size)
            if j != i:
                peers[i].add(j)
                peers[j].add(i)
    return [sorted(p) for p in peers]


def network(servers, binary, base, size=30, degree=5):
    ports = [free_port() for _ in range(size)]
    config = base
    net = []
    for i, peers in enumerate(graph(size, degree, 31)):
        net.append(servers.start(binary, f"net-{i}", dict(
            config, port=str(ports[i]), peers=[f"127.0.0.1:{ports[j]}" for j in peers])))
    return net


def totals(net):
    return (sum(s.metric("p2p_peer_exchanges_total") for s in net),
            sum(s.log_size() for s in net))


async def flood_attack(ports, addresses, rate, seconds, own_ids):
    """Each address sends `rate` floods a second for `seconds`, address k to the server of
    ports[k % len(ports)]; at most 2,000 in flight."""
    limit = asyncio.Semaphore(2000)
    count = [0, 0]  # answered, and of those the floods that reached the node of server 15

    async def one(source, port, n):
        async with limit:
            ident = f"{source}:{n}" if own_ids else "0"
            try:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setblocking(False)
                sock.bind((source, 0))
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(sock=await connect(sock, port)), 5)
                writer.write(f"query {ident} c 7 f".encode())
                writer.write_eof()
                reply = await asyncio.wait_for(reader.read(), 40)
                writer.close()
                count[0] += 1
                count[1] += 1 if reply else 0
            except (OSError, asyncio.TimeoutError):
                pass

    async def connect(sock, port):
        await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
        return sock

    tasks = []
    start = time.monotonic()
    rounds = int(seconds * rate)
    for r in range(rounds):
        for k, source in enumerate(addresses):
            tasks.append(asyncio.ensure_future(one(source, ports[k % len(ports)], r)))
            if k % 50 == 49:
                await asyncio.sleep(0)
        delay = start + (r + 1) / rate - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
    await asyncio.gather(*tasks)
    return count


def hole7(servers, binary, base):
    net = network(servers, binary, base)
    ask_text(net[15].port, "register 127.0.0.1 7000", "127.0.0.1")
    ask_text(net[15].port, "add 127.0.0.1:7000 f 1", "127.0.0.1")
    time.sleep(0.3)
    exchanges0, log0 = totals(net)
    request = b"query 0 c 7 f"
    ask(net[0].port, request, "127.0.0.3", timeout=60)
    time.sleep(1.0)
    exchanges1, log1 = totals(net)
    one = (exchanges1 - exchanges0, (log1 - log0) / len(request))
    figures = {"7 one": (one[0], f"{one[0]:.0f} exchanges, {one[1]:,.0f} log B per request B")}
    addresses = [f"127.{100 + p}.0.{h}" for p in range(50) for h in range(1, 11)]
    everywhere = [s.port for s in net]
    for key, ports, own_ids in (("7 many", [net[0].port], False),
                                ("7 own ids", [net[0].port], True),
                                ("7 spread", everywhere, False)):
        time.sleep(1.5)  # the rates' buckets refill
        exchanges0, log0 = totals(net)
        done = asyncio.run(flood_attack(ports, addresses, 2, 10, own_ids))
        time.sleep(1.0)
        exchanges1, log1 = totals(net)
        figures[key] = (exchanges1 - exchanges0,
                        f"{exchanges1 - exchanges0:,.0f} exchanges, "
                        f"{(log1 - log0) / 2**20:.0f} MiB of log; {done[1] / 10:,.0f} "
                        f"floods/s of {done[0] / 10:,.0f} answered found the far node")
    return figures


HOLES = {"1": [hole1], "2": [hole2_v4, hole2_v6], "3": [hole3], "4": [hole4, hole4_replies],
         "5": [hole5], "6": [hole6_peer_address, hole6_one_way], "7": [hole7]}

ROWS = [
    ("1", "1", "log bytes per byte sent, 1 KB refused requests from one address", "≤ 0.1"),
    ("2", "2 v4", "nodes taken by 1,250 addresses of five /24s (16 each); honest clients of "
     "other prefixes placed", "≤ 5 × 256; 100/100"),
    ("2", "2 v6", "nodes taken by 1,250 addresses of one /64 (16 each); honest clients of other "
     "/64s placed", "≤ 256; 100/100"),
    ("3", "3", "honest registers answered beside 200 unread `state` replies, 256 descriptors",
     "≥ 95/100"),
    ("4", "4", "bytes one 20-byte query returns after 8,000 registers with 980-byte ports",
     "refused: 0 nodes"),
    ("4", "4 p99", "an honest register's p99, idle -> beside 200 unread 8 MB query replies from "
     "16 addresses (bench/replies.py, 40,000 nodes allowed)", "≤ 2 × idle"),
    ("4", "4 memory", "the host's TCP memory those 200 unread replies add (loopback: both ends)",
     "bounded"),
    ("5", "5", "honest floods past B completed after 40 poisoned ids (A -> B -> C)", "40/40"),
    ("6", "6 rate", "a stranger on a peer's address: of 300 requests at full speed, those "
     "answered (request_rate 50)", "held to request_rate (≈ 50)"),
    ("6", "6 flood", "the same stranger: of 100 floods at 20/s, those forwarded to the peer "
     "(flood_rate 2)", "held to flood_rate (≈ 2/s: about 12)"),
    ("6", "6 one way", "honest floods completed through A -> B (B does not list A) -> C beside "
     "200 addresses of 20 /24s flooding A at 0.5/s each", "40/40"),
    ("7", "7 one", "one flood of TTL 7 over 30 servers (degree 5)", "—"),
    ("7", "7 many", "500 addresses of 50 /24s, 2 floods/s each (`query 0`) at one server, 10 s",
     "≤ 200 floods/s forwarded"),
    ("7", "7 own ids", "the same under ids of the clients' own (`query ID ...`)", "—"),
    ("7", "7 spread", "the same `query 0` floods, the addresses spread over the 30 servers",
     "—"),
]


def measure(binary, base, holes, work):
    figures = {}
    for hole in holes:
        for run in HOLES[hole]:
            servers = Servers(work / run.__name__)
            log(f"  {run.__name__} ...")
            started = time.monotonic()
            try:
                figures.update(run(servers, binary, base))
            except Exception as error:  # a failed part is shown, the others still run
                log(f"  {run.__name__} failed: {error}")
            finally:
                servers.stop_all()
            log(f"  {run.__name__} done in {time.monotonic() - started:.0f} s")
    return figures


def table(before, after, holes, commits):
    lines = ["| hole | figure | before | after | target | commit measured (before, after) |",
             "|---|---|---|---|---|---|"]
    for hole, key, what, target in ROWS:
        if hole in holes:
            shown = [f[key][1] if key in f else "(failed)" for f in (before, after)]
            lines.append(f"| {hole} | {what} | {shown[0]} | {shown[1]} | {target} | "
                         f"{commits[0]}, {commits[1]} |")
    return "\n".join(lines)


def after_config(work):
    """The configuration recommended in docs/security.md, with a peer key file made here
    (32 random bytes, mode 0600) that every "after" server of the run holds."""
    key = work / "peer.key"
    fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(os.urandom(32))
    return dict(protected(AFTER_LIMITS), peer_key=str(key))


def tree_commit():
    """This tree's commit, marked "+changes" when the server's sources differ from it."""
    head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True).stdout.strip() or "unknown"
    dirty = subprocess.run(["git", "-C", str(ROOT), "diff", "--quiet", "HEAD", "--", "base",
                            "text", "index", "query", "server", "CMakeLists.txt", "cmake"],
                           capture_output=True).returncode != 0
    return head + ("+changes" if dirty else "")


def before_binary(jobs):
    """The server of 71097e2, built once from a detached worktree that is removed again."""
    kept = ROOT / "build" / "attacks-before" / "p2p-server"
    if kept.exists():
        return kept
    checkout = Path(tempfile.mkdtemp(prefix="p2p-attacks-before-")) / "src"
    subprocess.run(["git", "-C", str(ROOT), "worktree", "add", "--detach", str(checkout),
                    BEFORE_COMMIT], check=True)
    try:
        subprocess.run(["cmake", "--preset", "release"], cwd=checkout, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "build/release", "-j", str(jobs), "--target",
                        "p2p-server"], cwd=checkout, check=True)
        kept.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(checkout / "build/release/server/p2p-server", kept)
    finally:
        subprocess.run(["git", "-C", str(ROOT), "worktree", "remove", "--force", str(checkout)])
        shutil.rmtree(checkout.parent, ignore_errors=True)
    return kept


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--inner-v6":
        inner_v6(*sys.argv[2:])
        return
    if len(sys.argv) == 7 and sys.argv[1] == "--inner-one-way":
        inner_one_way(*sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before")
    parser.add_argument("--after")
    parser.add_argument("--holes", default="1,2,3,4,5,6,7")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("JOBS", "2")))
    parser.add_argument("--results")
    args = parser.parse_args()
    holes = [h for h in args.holes.split(",") if h in HOLES]
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    before = Path(args.before) if args.before else before_binary(args.jobs)
    commits = ["given" if args.before else BEFORE_COMMIT, "given"]
    if args.after:
        after = Path(args.after)
    else:
        commits[1] = tree_commit()
        if not args.no_build:
            subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True,
                           stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", "build/release", "-j", str(args.jobs),
                            "--target", "p2p-server"], cwd=ROOT, check=True)
        after = ROOT / "build/release/server/p2p-server"

    work = Path(tempfile.mkdtemp(prefix="p2p-attacks-"))
    try:
        log(f"before: {before}")
        figures_before = measure(before.resolve(), protected(BEFORE_LIMITS), holes,
                                 work / "before")
        log(f"after: {after}")
        figures_after = measure(after.resolve(), after_config(work), holes, work / "after")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    text = table(figures_before, figures_after, holes, commits)
    print(text)
    if args.results:
        Path(args.results).write_text(text + "\n")


if __name__ == "__main__":
    main()

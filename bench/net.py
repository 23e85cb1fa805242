#!/usr/bin/env python3
"""make bench-net: floods through networks of servers on hosts of their own (p2p-net's lab).

Every server runs on a lab host (a network namespace on a bridge, p2p-net up --hosts), so
each exchange crosses real interfaces; delays are added per host with wirefilter (a round
trip between two hosts of delay D takes 4 D). For each network (random topologies of N
servers with at least DEGREE peers), 10 % of the servers hold the file, and floods are sent
from chosen servers with each TTL, at each round trip. Per flood it records the time, the
exchanges made (the "Connecting to:" entries the servers logged meanwhile) and completeness:
the holders found against the holders within TTL hops (breadth-first search over the
peers of the config.json files).

Then the lossy grid: networks given as SERVERS/DEGREE/TTL/ROUND TRIP, each at every loss
(per cent of the packets each host drops, in and out), many floods per cell, in each
forwarding mode: the floods that found every holder within reach, the holders found per
flood, the median and p90 flood time, the exchanges, and the connection attempts the servers
raced (their metrics pages, read on each host). With --baseline, a server binary of another
commit runs the same networks beside this one, lab after lab.

Then the faults, on one smaller network: a frozen and a killed server at distance 1 and 2
from the querying server, 5 % loss on every host, and a peer given by a name that never
resolves (the lab's resolver reads queries and never answers).

Each run goes to bench/results/DATE-net.md and DATE-net.png, with the commit measured;
bench/results/latest-net.md and latest-net.png are symbolic links to the newest. Needs root
(the lab makes network namespaces).

Knobs: --sizes 50,100,200  --degrees 3,5  --ttls 2,4,7  --rtts 0,20,100 (ms)
       --floods 2 (floods per cell, from different servers)  --forwarding sequential[,parallel]
       --fault-network 50,3  --fault-ttl 4  --fault-rtt 20  --no-faults  --no-grid
       --lossy 200/5/7/100/parallel,50/3/4/20 (SERVERS/DEGREE/TTL/RTT[/MODE])  --losses 0,5
       --lossy-forwarding parallel,sequential
       --lossy-floods 20 (parallel)  --lossy-sequential-floods 5  --no-lossy
       --links none,kept (the lossy networks with each "peer_links", side by side)
       --baseline SERVER-BINARY  --baseline-label main
       --seed 1  --build-dir DIR  --no-build  --results DIR

Every server and helper is started by p2p-net and stopped by p2p-net down, by their ids,
however this script ends.
"""

import argparse
import datetime
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from bench_lib.results import point_latest

ROOT = Path(__file__).resolve().parent.parent
PORT = 8001
QUERY_TIMEOUT = 300  # seconds a flood may take before the bench gives up on it
SILENT_PEER = "silent-peer.lab:8001"
METRICS = "127.0.0.1:9464"  # each lab host's own loopback, in the lossy grid
# The race counters of the metrics page, as the lossy grid reports them.
RACE_COUNTERS = ("p2p_peer_connects_raced_total", "p2p_peer_connect_attempts_raced_total",
                 "p2p_peer_connect_races_won_total")
LINK_COUNTERS = ("p2p_peer_link_queries_total", "p2p_peer_link_resends_total",
                 "p2p_peer_link_reconnects_total")
KERNEL_COUNTERS = ("TcpExt.TCPSynRetrans", "Tcp.RetransSegs", "TcpExt.TCPTimeouts",
                   "TcpExt.TCPLossProbes")


def log(*parts):
    print(*parts, flush=True)


# ---------------------------------------------------------------------------------------
# Run on a lab host (through p2p-net exec): one flood, or a list of requests.

def exchange(address, request, timeout):
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(request.encode())
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks).decode(errors="replace")


def kernel_resends():
    """The TCP segments this network namespace's kernel resent: connection requests and their
    answers (TCPSynRetrans), all segments (RetransSegs), and the resends on a time-out
    (TCPTimeouts) and by a tail-loss probe (TCPLossProbes)."""
    counts = {}
    for path in ("/proc/net/snmp", "/proc/net/netstat"):
        try:
            lines = Path(path).read_text().splitlines()
        except OSError:
            continue
        for names, values in zip(lines[::2], lines[1::2]):
            prefix = names.split(":")[0]
            for name, value in zip(names.split()[1:], values.split()[1:]):
                key = f"{prefix}.{name}"
                if key in KERNEL_COUNTERS:
                    counts[key] = int(value)
    return counts


def host_main(argv):
    if argv[0] == "flood":
        address, name, ttl = argv[1], argv[2], argv[3]
        start = time.monotonic()
        try:
            reply, error = exchange(address, f"query 0 bench {ttl} {name}", QUERY_TIMEOUT), ""
        except OSError as e:
            reply, error = "", str(e)
        print(json.dumps({"seconds": time.monotonic() - start, "reply": reply, "error": error}))
    elif argv[0] == "metrics":
        # The race counters of the server on this host (absent for a server without them),
        # and the kernel's resent segments in this host's network.
        counts = kernel_resends()
        try:
            page = exchange(METRICS, "GET /metrics HTTP/1.0\r\n\r\n", 10)
        except OSError as e:
            counts["error"] = str(e)
            print(json.dumps(counts))
            return 0
        for line in page.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0] in RACE_COUNTERS + LINK_COUNTERS:
                counts[parts[0]] = int(float(parts[1]))
        print(json.dumps(counts))
    elif argv[0] == "send":
        replies = []
        for address, request in zip(argv[1::2], argv[2::2]):
            try:
                replies.append(exchange(address, request, 10))
            except OSError as e:
                replies.append(f"error: {e}")
        print(json.dumps(replies))
    return 0


# ---------------------------------------------------------------------------------------
# The lab

def address_of(index):
    return f"10.77.0.{index + 1}:{PORT}"


class Lab:
    """A network up in the lab, taken down by p2p-net down when closed."""

    def __init__(self, tools, work, servers, degree, seed, forwarding, server=None,
                 metrics=False, links="none"):
        self.tools = tools
        self.dir = Path(work) / f"net-{servers}-{degree}-{forwarding}-{links}"
        self.links = links
        self.servers, self.degree, self.seed, self.forwarding = servers, degree, seed, forwarding
        self.server = server or tools["server"]
        self.metrics = metrics
        self.delay = 0
        self.up_seconds = 0.0

    def net(self, *args, check=True):
        done = subprocess.run([str(self.tools["net"]), *args, "--dir", str(self.dir)]
                              if args[0] != "exec" else [str(self.tools["net"]), *args],
                              capture_output=True, text=True)
        if check and done.returncode != 0:
            raise RuntimeError(f"p2p-net {' '.join(args)} failed: {done.stderr.strip()}")
        return done

    def __enter__(self):
        args = ["up", "--servers", str(self.servers), "--topology", f"random:{self.degree}",
                "--seed", str(self.seed), "--hosts", "--server-binary", str(self.server)]
        if self.forwarding != "sequential":
            args += ["--config", f"forwarding={self.forwarding}"]
        if self.metrics:
            args += ["--config", f"metrics={METRICS}"]
        if self.links != "none":
            args += ["--config", f"peer_links={self.links}"]
        start = time.monotonic()
        try:
            self.net(*args)
        except BaseException:
            self.close()
            raise
        self.up_seconds = time.monotonic() - start
        self.peers = []
        index_of = {address_of(i): i for i in range(self.servers)}
        for i in range(self.servers):
            config = json.loads((self.folder(i) / "config.json").read_text())
            self.peers.append([index_of.get(p, -1) for p in config["peers"]])
        if self.forwarding != "sequential":
            decoded = (self.folder(0) / "logfile.txt").read_text(errors="replace")
            self.forwarding_known = "forwarding" in decoded
        else:
            self.forwarding_known = True
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        done = subprocess.run([str(self.tools["net"]), "down", "--dir", str(self.dir)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            log("p2p-net down failed:", done.stderr.strip())

    def folder(self, i):
        return self.dir / f"server-{i}"

    def on_host(self, host, *args):
        done = self.net("exec", str(host), "--dir", str(self.dir), "--", sys.executable,
                        str(Path(__file__).resolve()), "host", *args)
        return json.loads(done.stdout)

    def set_delay(self, ms):
        if ms != self.delay:
            self.net("link", "all", "--delay", str(ms))
            self.delay = ms

    def set_loss(self, percent):
        self.net("link", "all", "--loss", str(percent))

    def race_counts(self):
        """The race counters and the kernel's resends, summed over every host, by name (no race
        counters for servers without them)."""
        with ThreadPoolExecutor(max_workers=16) as pool:
            pages = list(pool.map(lambda i: self.on_host(i, "metrics"), range(self.servers)))
        names = KERNEL_COUNTERS + (RACE_COUNTERS if any(RACE_COUNTERS[0] in p for p in pages)
                                   else ())
        names += LINK_COUNTERS if any(LINK_COUNTERS[0] in p for p in pages) else ()
        return {name: sum(p.get(name, 0) for p in pages) for name in names}

    def exchanges(self):
        total = 0
        for i in range(self.servers):
            try:
                total += (self.folder(i) / "logfile.txt").read_bytes().count(b"Connecting to:")
            except OSError:
                pass
        return total

    def settle(self, limit=90):
        """Waits until the servers stop forwarding (counts unchanged for 2 s)."""
        deadline = time.monotonic() + limit
        last = self.exchanges()
        while time.monotonic() < deadline:
            time.sleep(2)
            now = self.exchanges()
            if now == last:
                return
            last = now

    def distances(self, origin):
        dist = {origin: 0}
        queue = deque([origin])
        while queue:
            at = queue.popleft()
            for peer in self.peers[at]:
                if peer >= 0 and peer not in dist:
                    dist[peer] = dist[at] + 1
                    queue.append(peer)
        return dist

    def flood(self, origin, ttl, holders, name="song.mp3", address=None):
        before = self.exchanges()
        result = self.on_host(origin, "flood", address or address_of(origin), name, str(ttl))
        made = self.exchanges() - before
        dist = self.distances(origin)
        within = sum(1 for h in holders if dist.get(h, ttl + 1) <= ttl)
        found = len({line for line in result["reply"].splitlines() if line} & set(holders.values()))
        return {"seconds": result["seconds"], "exchanges": made, "found": found, "within": within,
                "error": result["error"]}


def register_holders(lab, rng, name="song.mp3"):
    """10 % of the servers (at least one) each hold a node with the file; {server: node id}."""
    count = max(1, lab.servers // 10)
    chosen = sorted(rng.sample(range(lab.servers), count))
    holders = {h: f"192.0.2.1:{7000 + h}" for h in chosen}
    args = []
    for h, node in holders.items():
        ip, port = node.split(":")
        args += [address_of(h), f"register {ip} {port}", address_of(h), f"add {node} {name} 4096"]
    replies = lab.on_host(0, "send", *args)
    bad = [r for r in replies if "registered" not in r and "Added" not in r]
    if bad:
        raise RuntimeError(f"registering the holders failed: {bad[:3]}")
    return holders


# ---------------------------------------------------------------------------------------
# The measurements

def flood_each(lab, origins, ttl, holders, tag):
    """One flood from each origin, each logged after `tag(k)` for the k-th; the floods."""
    floods = []
    for k, origin in enumerate(origins):
        f = lab.flood(origin, ttl, holders)
        floods.append(f)
        log(f"{tag(k)} from {origin}: {f['seconds']:.2f} s, {f['exchanges']} exchanges, "
            f"{f['found']}/{f['within']} holders"
            + (f", error {f['error']}" if f["error"] else ""))
    return floods


def run_grid(cfg, tools, work, rows, costs):
    cells = [(n, d) for n in cfg.sizes for d in cfg.degrees]
    total = len(cells) * len(cfg.forwarding) * len(cfg.rtts) * len(cfg.ttls)
    done = 0
    for mode in cfg.forwarding:
        for n, d in cells:
            rng = random.Random(cfg.seed * 1000 + n * 10 + d)
            started = time.monotonic()
            with Lab(tools, work, n, d, cfg.seed, mode) as lab:
                if not lab.forwarding_known:
                    log(f"warning: the server ignores forwarding={mode}; these rows measure "
                        "its default")
                holders = register_holders(lab, rng)
                origins = rng.sample(range(n), min(cfg.floods, n))
                log(f"network: {n} servers, degree {d}, {mode}: up in {lab.up_seconds:.1f} s, "
                    f"{len(holders)} holders")
                for rtt in cfg.rtts:
                    t0 = time.monotonic()
                    lab.set_delay(rtt // 4)
                    link_seconds = time.monotonic() - t0
                    for ttl in cfg.ttls:
                        done += 1
                        tag = f"[{done}/{total}] {mode} n={n} d={d} rtt={rtt} ttl={ttl}"
                        floods = flood_each(lab, origins, ttl, holders, lambda k: tag)
                        rows.append({"mode": mode, "servers": n, "degree": d, "ttl": ttl,
                                     "rtt": rtt, "floods": floods,
                                     "known": lab.forwarding_known})
                    costs.append(f"{mode}, {n} servers, degree {d}: delay {rtt // 4} ms on every "
                                 f"host set in {link_seconds:.1f} s")
                costs.append(f"{mode}, {n} servers, degree {d}: up in {lab.up_seconds:.1f} s, "
                             f"{time.monotonic() - started:.0f} s in all")
            log(f"network {n}/{d} {mode} down")


def lossy_networks(text):
    """SERVERS/DEGREE/TTL/RTT[/MODE],...: a MODE runs the network in that forwarding mode only."""
    cells = []
    for item in text.split(","):
        parts = item.split("/")
        mode = parts.pop() if len(parts) == 5 else None
        if len(parts) != 4 or not all(p.isdigit() for p in parts) or mode not in (
                None, "sequential", "parallel"):
            raise argparse.ArgumentTypeError(
                f"a lossy network is SERVERS/DEGREE/TTL/RTT[/MODE], not {item}")
        cells.append((*(int(p) for p in parts), mode))
    return cells


def run_lossy(cfg, tools, work, rows, costs):
    """Every lossy network at every loss, in each forwarding mode, with this server and the
    baseline's one after the other on the same topology, holders and origins."""
    servers = [("this" if links == "none" else f"this, links {links}", tools["server"], links)
               for links in cfg.links]
    if cfg.baseline:
        servers.insert(0, (cfg.baseline_label, cfg.baseline, "none"))
    for n, d, ttl, rtt, only in cfg.lossy:
        for mode in [only] if only else cfg.lossy_forwarding:
            floods_per_cell = cfg.lossy_floods if mode == "parallel" else cfg.lossy_sequential_floods
            for label, binary, links in servers:
                rng = random.Random(cfg.seed * 1000 + n * 10 + d)
                started = time.monotonic()
                with Lab(tools, work, n, d, cfg.seed, mode, server=binary, metrics=True,
                         links=links) as lab:
                    holders = register_holders(lab, rng)
                    origins = [rng.randrange(n) for _ in range(floods_per_cell)]
                    lab.set_delay(rtt // 4)
                    log(f"lossy: {n} servers, degree {d}, TTL {ttl}, {rtt} ms, {mode}, "
                        f"server {label}: up in {lab.up_seconds:.1f} s, {len(holders)} holders")
                    for loss in cfg.losses:
                        lab.set_loss(loss)
                        before = lab.race_counts()
                        floods = flood_each(
                            lab, origins, ttl, holders,
                            lambda k: f"  [{label} {mode} {loss} % {k + 1}/{len(origins)}]")
                        lab.settle()
                        after = lab.race_counts()
                        counted = {k: after[k] - before.get(k, 0) for k in after}
                        rows.append({"server": label, "mode": mode, "servers": n, "degree": d,
                                     "ttl": ttl, "rtt": rtt, "loss": loss, "floods": floods,
                                     "counted": counted})
                    lab.set_loss(0)
                costs.append(f"lossy grid, {n} servers, degree {d}, {mode}, server {label}: up "
                             f"in {lab.up_seconds:.1f} s, {time.monotonic() - started:.0f} s in all")


def pick_victims(lab, origin):
    """A server at distance 1 (the first peer the origin asks) and one at distance 2 (asked
    through that peer)."""
    dist = lab.distances(origin)
    first = lab.peers[origin][0]
    second = next((p for p in lab.peers[first] if dist.get(p) == 2), None)
    if second is None:
        second = next(i for i, x in sorted(dist.items()) if x == 2)
    return first, second


def run_faults(cfg, tools, work, rows):
    n, d = cfg.fault_network
    ttl, rtt = cfg.fault_ttl, cfg.fault_rtt
    rng = random.Random(cfg.seed)
    for mode in cfg.forwarding:
        with Lab(tools, work, n, d, cfg.seed, mode) as lab:
            holders = register_holders(lab, rng)
            lab.set_delay(rtt // 4)
            origin = 0
            near, far = pick_victims(lab, origin)
            log(f"faults: {n} servers, degree {d}, TTL {ttl}, round trip {rtt} ms, {mode}, "
                f"queries from server 0; server {near} at distance 1, {far} at distance 2")

            def measure(fault, floods=1, **kw):
                results = []
                for _ in range(floods):
                    f = lab.flood(origin, ttl, holders, **kw)
                    results.append(f)
                    log(f"fault '{fault}' ({mode}): {f['seconds']:.2f} s, {f['exchanges']} "
                        f"exchanges, {f['found']}/{f['within']} holders"
                        + (f", error {f['error']}" if f["error"] else ""))
                rows.append({"mode": mode, "fault": fault, "floods": results})
                lab.settle()

            measure("none", floods=2)
            for victim, where in ((near, "distance 1"), (far, "distance 2")):
                lab.net("freeze", str(victim))
                measure(f"server {victim} frozen ({where})")
                lab.net("resume", str(victim))
                lab.settle()
            for victim, where in ((near, "distance 1"), (far, "distance 2")):
                lab.net("kill", str(victim))
                measure(f"server {victim} killed ({where})")
                lab.net("start", str(victim))
            lab.net("link", "all", "--loss", "5")
            measure("5 % loss on every host", floods=3)
            lab.net("link", "all", "--loss", "0")
            # The origin with a first peer whose name never resolves.
            config_path = lab.folder(origin) / "config.json"
            original = config_path.read_text()
            config = json.loads(original)
            config["peers"].insert(0, SILENT_PEER)
            lab.net("kill", str(origin))
            config_path.write_text(json.dumps(config, indent=4) + "\n")
            lab.net("start", str(origin))
            measure(f"first peer {SILENT_PEER}, its name never resolves", floods=2)
            lab.net("kill", str(origin))
            config_path.write_text(original)
            lab.net("start", str(origin))


# ---------------------------------------------------------------------------------------
# Results

def median(values):
    return statistics.median(values) if values else 0


def grid_table(rows):
    lines = ["| forwarding | servers | degree | TTL | round trip ms | floods | time s (median) "
             "| time s (max) | exchanges (median) | ms per exchange | holders found / within TTL "
             "| completeness |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        f = r["floods"]
        secs = [x["seconds"] for x in f]
        ex = median([x["exchanges"] for x in f])
        found, within = sum(x["found"] for x in f), sum(x["within"] for x in f)
        per = 1000 * median(secs) / ex if ex else 0
        mode = r["mode"] + ("" if r["known"] else " (ignored)")
        lines.append(f"| {mode} | {r['servers']} | {r['degree']} | {r['ttl']} | {r['rtt']} | "
                     f"{len(f)} | {median(secs):.3f} | {max(secs):.3f} | {ex:.0f} | {per:.2f} | "
                     f"{found} / {within} | {100 * found / within if within else 100:.0f} % |")
    return "\n".join(lines)


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return 0
    # The nearest rank: the smallest value with at least p % of the values at or below it.
    return ordered[max(0, -(-len(ordered) * p // 100) - 1)]


def lossy_table(rows):
    lines = ["| server | forwarding | servers / degree / TTL / round trip | loss | floods "
             "| floods finding every holder | holders found per flood (median, min) / within "
             "| time s (median) | time s (p90) | exchanges (median) | connections raced "
             "| attempts raced | won by a later attempt | kernel resends: requests and answers "
             "| kernel resends: all, on time-out, tail-loss probes "
             "| on links: queries, resent, reconnects |",
             "|---|---|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---|---|"]
    for r in rows:
        f = r["floods"]
        secs = [x["seconds"] for x in f]
        found = [x["found"] for x in f]
        complete = sum(1 for x in f if x["found"] >= x["within"] and not x["error"])
        within = median([x["within"] for x in f])
        c = r["counted"]
        raced = [c.get(name, "-") for name in RACE_COUNTERS]
        kernel = [c.get(name, "-") for name in KERNEL_COUNTERS]
        linked = ", ".join(str(c.get(name, "-")) for name in LINK_COUNTERS)
        lines.append(f"| {r['server']} | {r['mode']} | {r['servers']} / {r['degree']} / "
                     f"{r['ttl']} / {r['rtt']} ms | {r['loss']} % | {len(f)} | {complete} "
                     f"| {median(found):.0f}, {min(found) if found else 0} / {within:.0f} "
                     f"| {median(secs):.3f} | {percentile(secs, 90):.3f} "
                     f"| {median([x['exchanges'] for x in f]):.0f} | {raced[0]} | {raced[1]} "
                     f"| {raced[2]} | {kernel[0]} | {kernel[1]}, {kernel[2]}, {kernel[3]} "
                     f"| {linked} |")
    return "\n".join(lines)


def fault_table(rows):
    lines = ["| forwarding | fault | floods | time s (median) | time s (max) | exchanges (median) "
             "| holders found / within TTL | errors |",
             "|---|---|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        f = r["floods"]
        secs = [x["seconds"] for x in f]
        errors = "; ".join(sorted({x["error"] for x in f if x["error"]})) or "-"
        lines.append(f"| {r['mode']} | {r['fault']} | {len(f)} | {median(secs):.3f} | "
                     f"{max(secs):.3f} | {median([x['exchanges'] for x in f]):.0f} | "
                     f"{sum(x['found'] for x in f)} / {sum(x['within'] for x in f)} | {errors} |")
    return "\n".join(lines)


def chart(rows, path, work):
    if shutil.which("gnuplot") is None or not rows:
        log("gnuplot is missing or nothing was measured: no chart")
        return False
    rtts = sorted({r["rtt"] for r in rows})
    modes = sorted({r["mode"] for r in rows})
    data = Path(work) / "chart.dat"
    lines = []
    keys = []
    for r in rows:
        key = (r["mode"], r["servers"], r["degree"], r["ttl"])
        if key not in keys:
            keys.append(key)
    for key in keys:
        label = f"{key[1]}/{key[2]}/{key[3]}" + (f" {key[0][:3]}" if len(modes) > 1 else "")
        values = []
        for rtt in rtts:
            match = [r for r in rows if (r["mode"], r["servers"], r["degree"], r["ttl"]) == key
                     and r["rtt"] == rtt]
            values.append(f"{median([x['seconds'] for x in match[0]['floods']]):.4f}"
                          if match else "NaN")
        found = sum(x["found"] for r in rows if (r["mode"], r["servers"], r["degree"], r["ttl"])
                    == key for x in r["floods"])
        within = sum(x["within"] for r in rows if (r["mode"], r["servers"], r["degree"],
                                                        r["ttl"]) == key for x in r["floods"])
        completeness = 100 * found / within if within else 100
        lines.append(f'"{label}" ' + " ".join(values) + f" {completeness:.1f}")
    data.write_text("\n".join(lines) + "\n")
    columns = " , ".join(f"'{data}' using {i + 2}:xtic(1) title 'round trip {rtt} ms'"
                         for i, rtt in enumerate(rtts))
    script = f"""set terminal pngcairo size 1400,900 font ',10'
set output '{path}'
set multiplot layout 2,1
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y
set ylabel 'flood time, s (median)'
set title 'Flood time per network (servers/degree/TTL)'
set xtics rotate by -45
set grid ytics
set key top left
plot {columns}
unset logscale y
set yrange [0:105]
set ylabel 'holders found, % of those within TTL'
set title 'Completeness (all round trips)'
plot '{data}' using {len(rtts) + 2}:xtic(1) title 'completeness' lc rgb '#4477aa'
unset multiplot
"""
    (Path(work) / "chart.gp").write_text(script)
    done = subprocess.run(["gnuplot", str(Path(work) / "chart.gp")], capture_output=True, text=True)
    if done.returncode != 0:
        log("gnuplot failed:", done.stderr.strip())
        return False
    return True


def commit():
    head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=ROOT, capture_output=True, text=True)
    dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=ROOT,
                           capture_output=True, text=True).stdout.strip()
    return head.stdout.strip() + (" (with uncommitted changes)" if dirty else "")


# ---------------------------------------------------------------------------------------

def build(cfg, extra=None, name="bench-net"):
    """Builds the lab's programs (and `extra`, a map of tool key to (target, folder)) unless
    --no-build; returns the paths of the tools by key."""
    extra = extra or {}
    targets = ["p2p-server", "p2p-client", "p2p-net"] + [t for t, _ in extra.values()]
    if not cfg.no_build:
        if cfg.build_dir == ROOT / "build" / "release":
            subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True,
                           stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(cfg.build_dir), "--target", *targets, "-j",
                        str(os.environ.get("JOBS", os.cpu_count()))], check=True,
                       stdout=subprocess.DEVNULL)
    tools = {"net": cfg.build_dir / "tools" / "p2p-net",
             "server": cfg.build_dir / "server" / "p2p-server"}
    tools.update({key: cfg.build_dir / folder / target for key, (target, folder) in extra.items()})
    for path in tools.values():
        if not path.exists():
            sys.exit(f"{name}: {path} is missing (build it, or drop --no-build)")
    return tools


def int_list(text):
    return [int(x) for x in text.split(",") if x]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "host":
        return host_main(sys.argv[2:])
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int_list, default=[50, 100, 200])
    parser.add_argument("--degrees", type=int_list, default=[3, 5])
    parser.add_argument("--ttls", type=int_list, default=[2, 4, 7])
    parser.add_argument("--rtts", type=int_list, default=[0, 20, 100])
    parser.add_argument("--floods", type=int, default=2)
    parser.add_argument("--forwarding", type=lambda t: t.split(","), default=["sequential"])
    parser.add_argument("--fault-network", type=int_list, default=[50, 3])
    parser.add_argument("--fault-ttl", type=int, default=4)
    parser.add_argument("--fault-rtt", type=int, default=20)
    parser.add_argument("--no-faults", action="store_true")
    parser.add_argument("--no-grid", action="store_true")
    parser.add_argument("--lossy", type=lossy_networks,
                        default=lossy_networks("200/5/7/100/parallel,50/3/4/20"))
    parser.add_argument("--losses", type=int_list, default=[0, 5])
    parser.add_argument("--lossy-forwarding", type=lambda t: t.split(","),
                        default=["parallel", "sequential"])
    parser.add_argument("--lossy-floods", type=int, default=20)
    parser.add_argument("--lossy-sequential-floods", type=int, default=5)
    parser.add_argument("--no-lossy", action="store_true")
    # The lossy grid's networks with each of these "peer_links" values, side by side.
    parser.add_argument("--links", type=lambda t: t.split(","), default=["none"])
    parser.add_argument("--baseline", type=Path)
    parser.add_argument("--baseline-label", default="baseline")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build" / "release")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--results", type=Path, default=ROOT / "bench" / "results")
    cfg = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench-net: the lab makes network namespaces, which needs root")
    for mode in cfg.forwarding + cfg.lossy_forwarding:
        if mode not in ("sequential", "parallel"):
            sys.exit(f"bench-net: --forwarding takes sequential and parallel, not {mode}")
    for links in cfg.links:
        if links not in ("none", "kept"):
            sys.exit(f"bench-net: --links takes none and kept, not {links}")
    if cfg.baseline and not cfg.baseline.exists():
        sys.exit(f"bench-net: the baseline server {cfg.baseline} is missing")
    if any(r % 4 for r in cfg.rtts + [cell[3] for cell in cfg.lossy]) or cfg.fault_rtt % 4:
        sys.exit("bench-net: round trips must be multiples of 4 ms (a delay of RTT/4 per host)")

    # Stopping by a signal still takes every network down (the with blocks unwind).
    def interrupted(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)

    tools = build(cfg)
    measured = commit()  # what was built, whatever changes while the run goes on
    stamp = datetime.datetime.now()
    started = time.monotonic()
    load_before = os.getloadavg()
    grid, lossy, faults, costs = [], [], [], []
    work = tempfile.mkdtemp(prefix="p2p-bench-net-")
    try:
        if not cfg.no_grid:
            run_grid(cfg, tools, work, grid, costs)
        if not cfg.no_lossy:
            run_lossy(cfg, tools, work, lossy, costs)
        if not cfg.no_faults:
            run_faults(cfg, tools, work, faults)
    except KeyboardInterrupt:
        log("interrupted: writing what was measured")
    finally:
        elapsed = time.monotonic() - started
        results = cfg.results
        results.mkdir(parents=True, exist_ok=True)
        name = f"{stamp:%Y-%m-%d-%H%M%S}-net"
        png = results / f"{name}.png"
        have_chart = chart(grid, Path(work) / "chart.png", work)
        if have_chart:
            shutil.copy(Path(work) / "chart.png", png)
            point_latest(results, "latest-net.png", png)
        text = [f"# Floods through the lab, {stamp:%Y-%m-%d %H:%M}", "",
                f"Commit {measured}; {os.cpu_count()} cores; {elapsed / 60:.1f} minutes in all; "
                "load average (1, 5, 15 min) " + " ".join(f"{x:.1f}" for x in load_before)
                + " at the start, " + " ".join(f"{x:.1f}" for x in os.getloadavg()) + " at the end.",
                f"Grid: servers {cfg.sizes}, degree {cfg.degrees}, TTL {cfg.ttls}, round trips "
                f"{cfg.rtts} ms, {cfg.floods} floods per cell from different servers, forwarding "
                f"{', '.join(cfg.forwarding)}, seed {cfg.seed}. 10 % of the servers hold the file; "
                "a round trip of R between two hosts is a delay of R/4 on each host's link.",
                ""]
        if grid:
            text += ["## Floods", "", grid_table(grid), ""]
            if have_chart:
                text += [f"![flood time and completeness]({png.name})", ""]
        if lossy:
            text += ["## Floods through lossy links", "",
                     f"{cfg.lossy_floods} floods per cell in parallel mode, "
                     f"{cfg.lossy_sequential_floods} in sequential, from servers drawn at "
                     "random; a loss "
                     "of L % drops L % of the packets entering and L % of those leaving every "
                     "host. The race counters are the servers' metrics, summed over the floods "
                     "of the cell." + (f" Baseline server: the rows of {cfg.baseline_label}."
                                       if cfg.baseline else ""), "", lossy_table(lossy), ""]
        if faults:
            n, d = cfg.fault_network
            text += ["## Faults", "",
                     f"{n} servers of degree {d}, TTL {cfg.fault_ttl}, round trip "
                     f"{cfg.fault_rtt} ms, floods from server 0.", "", fault_table(faults), ""]
        if costs:
            text += ["## What the networks cost to set up", ""] + [f"- {c}" for c in costs] + [""]
        report = "\n".join(text)
        # The run once, named by date; latest-net.md (and .png) point at it.
        run = results / f"{name}.md"
        run.write_text(report)
        point_latest(results, "latest-net.md", run)
        shutil.rmtree(work, ignore_errors=True)
        log(f"results: {run}" + (f" with {png}" if have_chart else "")
            + f", {results / 'latest-net.md'} pointing at it")
    return 0


if __name__ == "__main__":
    sys.exit(main())

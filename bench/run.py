#!/usr/bin/env python3
"""Benchmarks of p2p-server side by side with two yardsticks, on loopback only.

  run.py bench     throughput, latency and server CPU time per request of four scenarios
                   (unique "register" with 64 in flight and one at a time, "state" on an
                   empty table, "query" on a table of 100 nodes x 10,000 files) against our
                   server, the floor (p2p-floor, bare and writing the log lines of the
                   scenario: 3 per "register", 6 per local "query") and a private nginx, in
                   alternating rounds; medians go into Markdown tables and a chart.
  run.py scale     memory per (node, file), query latency on a small and a large table,
                   15,000 idle connections, and a query flooded along a chain of 10 servers.
  run.py syscalls  system calls per request of each target, counted with strace -c.

Both benchmarks measure at three placements of the targets, side by side: pinned to the
first core, pinned to the first two, and unpinned on every core (the default deployment:
the server runs a loop per core, the floor a thread and nginx a worker per core). Every
target of a round gets the same cores; the load generator is pinned to the cores after the
first two. Results go to bench/results/latest*.md (and latest.png), each naming the commit
it measured, with a copy named by date in bench/results/runs/, which git ignores.

Knobs (flag or environment variable): --duration / BENCH_DURATION (seconds per run, 3),
--warmup / BENCH_WARMUP (0.5), --rounds / BENCH_ROUNDS (3), --connections /
BENCH_CONNECTIONS (64), BENCH_PLACEMENTS (a comma list of 1, 2, all: measure only those),
BENCH_SERVER_CPUS (one placement on these cores instead, a taskset list such as "0-3"),
BENCH_LOADGEN_CPUS (such as "2-9"), --build-dir / BENCH_BUILD_DIR (default: the release preset's build/release),
--no-build, --results / BENCH_RESULTS_DIR, BENCH_IDLE (15000), BENCH_SCENARIOS (a comma
list of register, register-1, state, query: run only those), BENCH_KEEP=1 keeps the temporary folder.

Every process this script starts is stopped by its pid when it ends, however it ends.
"""

import argparse
import datetime
import json
import os
import platform
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_REPLY = "orden dosent exist\\n"  # as the load generator's escapes write it
HTTP_OK = "HTTP/1.1 200 OK\\r\\n"
NGINX = "/usr/sbin/nginx"
TICKS = os.sysconf("SC_CLK_TCK")
WARNINGS = []  # errors met outside the measured runs' own columns, for the results file


def log(*parts):
    print(*parts, flush=True)


# ---------------------------------------------------------------------------------------
# Processes


class Processes:
    """The processes this script started; each is stopped by its pid."""

    def __init__(self):
        self.procs = []

    def start(self, args, cwd, output: Path) -> subprocess.Popen:
        with open(output, "wb") as out:
            proc = subprocess.Popen(args, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(proc)
        return proc

    def stop(self, proc: subprocess.Popen, sig=signal.SIGTERM):
        if proc.poll() is None:
            try:
                os.kill(proc.pid, sig)
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
            except ProcessLookupError:
                pass
        if proc in self.procs:
            self.procs.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.procs)):
            self.stop(proc)


def on_signal(signum, _frame):
    raise SystemExit(128 + signum)


def wait_for_line(proc, path: Path, pattern: str, timeout=15.0) -> str:
    deadline = time.monotonic() + timeout
    regex = re.compile(pattern)
    while time.monotonic() < deadline:
        text = path.read_text(errors="replace") if path.exists() else ""
        match = regex.search(text)
        if match:
            return match.group(0)
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args} exited with {proc.returncode}: {text.strip()}")
        time.sleep(0.02)
    raise RuntimeError(f"{proc.args}: no line matching {pattern!r} within {timeout}s")


def wait_for_port(proc, port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port} after {timeout}s")


HANDED_OUT = set()


def free_port() -> int:
    """A port that nothing listens on, below the ephemeral range: a port from that range can
    be taken at any moment by one of the load generator's own connections."""
    try:
        low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    low = max(low, 12000)
    for _ in range(1000):
        port = random.randrange(10000, low)
        if port in HANDED_OUT:
            continue
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind(("::", port))
        except OSError:
            continue
        HANDED_OUT.add(port)
        return port
    raise RuntimeError("no free port found")


def rss_kib(pid) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def fd_count(pid) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def core_busy_ticks(cpus) -> int:
    """Ticks the cores spent on anything but idling (steal included), from /proc/stat."""
    busy = 0
    wanted = {f"cpu{c}" for c in cpus}
    for line in Path("/proc/stat").read_text().splitlines():
        fields = line.split()
        if fields and fields[0] in wanted:
            user, nice, system, idle, iowait, irq, softirq, steal = map(int, fields[1:9])
            busy += user + nice + system + irq + softirq + steal
    return busy


def process_ticks(pids) -> int:
    total = 0
    for pid in pids:
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        total += int(fields[11]) + int(fields[12])
    return total


def cpu_list(cpus) -> str:
    return ",".join(str(c) for c in cpus)


def parse_cpu_list(text: str):
    cpus = []
    for part in text.split(","):
        if "-" in part:
            low, high = part.split("-")
            cpus.extend(range(int(low), int(high) + 1))
        elif part:
            cpus.append(int(part))
    return cpus


# ---------------------------------------------------------------------------------------
# Set-up


@dataclass
class Config:
    duration: float
    warmup: float
    rounds: int
    connections: int
    server_cpus: Optional[list]  # None: not pinned, every core of this script's mask
    loadgen_cpus: list
    build_dir: Path
    results_dir: Path
    idle: int
    placements: list = field(default_factory=list)  # (name, cores or None)
    placement: str = ""
    work: Path = Path()
    server_bin: Path = Path()
    floor_bin: Path = Path()
    loadgen_bin: Path = Path()


def choose_cpus():
    """The placements of the targets, and the load generator's cores."""
    allowed = sorted(os.sched_getaffinity(0))
    server = os.environ.get("BENCH_SERVER_CPUS")
    loadgen = os.environ.get("BENCH_LOADGEN_CPUS")
    if len(allowed) >= 4:
        gen = allowed[2:2 + min(8, len(allowed) - 2)]
    elif len(allowed) >= 2:
        gen = allowed[1:]
    else:
        log("warning: one core only; targets and load generator share it")
        gen = allowed
    gen = parse_cpu_list(loadgen) if loadgen else gen
    if server:
        cores = parse_cpu_list(server)
        return [(f"cores {cpu_list(cores)}", cores)], gen
    placements = [("1 core", allowed[:1]), ("2 cores", allowed[:2]), ("all cores", None)]
    if len(allowed) < 2:
        placements = placements[:1]
    wanted = os.environ.get("BENCH_PLACEMENTS")
    if wanted:
        keys = {"1": "1 core", "2": "2 cores", "all": "all cores"}
        names = {keys.get(w.strip(), w.strip()) for w in wanted.split(",")}
        placements = [p for p in placements if p[0] in names]
    return placements, gen


def target_cores(cfg: Config):
    """The cores the targets may run on at the current placement."""
    return cfg.server_cpus if cfg.server_cpus is not None else sorted(os.sched_getaffinity(0))


def pinned(cfg: Config, args):
    """`args` run on the targets' cores: pinned with taskset, or as they are when unpinned."""
    if cfg.server_cpus is None:
        return list(args)
    return ["taskset", "-c", cpu_list(cfg.server_cpus), *args]


def placements_of(cfg: Config):
    """Sets each placement in turn (cfg.placement, cfg.server_cpus) and yields its name."""
    for name, cores in cfg.placements:
        cfg.placement, cfg.server_cpus = name, cores
        log(f"=== targets on {name}" + (f" ({cpu_list(cores)})" if cores else
                                       f" (unpinned, {len(target_cores(cfg))} cores)"))
        yield name


def install_deps():
    needed = not Path(NGINX).exists() or shutil.which("gnuplot") is None
    if not needed:
        return
    script = str(ROOT / "scripts" / "install-deps")
    if subprocess.run([script, "nginx-light", "gnuplot-nox"]).returncode != 0:
        subprocess.run([script, "nginx", "gnuplot-nox"], check=True)


def build(cfg: Config, skip: bool):
    targets = ["p2p-server", "p2p-loadgen", "p2p-floor"]
    if not skip:
        if cfg.build_dir == ROOT / "build" / "release":
            subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True,
                           stdout=subprocess.DEVNULL)
        else:
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(cfg.build_dir), "-G", "Ninja",
                            "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(cfg.build_dir), "--target", *targets],
                       check=True, stdout=subprocess.DEVNULL)
    cfg.server_bin = cfg.build_dir / "server" / "p2p-server"
    cfg.floor_bin = cfg.build_dir / "bench" / "p2p-floor"
    cfg.loadgen_bin = cfg.build_dir / "bench" / "p2p-loadgen"
    for binary in (cfg.server_bin, cfg.floor_bin, cfg.loadgen_bin):
        if not binary.exists():
            raise RuntimeError(f"missing {binary}")


# ---------------------------------------------------------------------------------------
# Targets


@dataclass
class Target:
    name: str
    port: int
    proc: subprocess.Popen
    http: bool = False
    folder: Optional[Path] = None
    extra_pids: list = field(default_factory=list)

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def pids(self):
        return [self.proc.pid] + self.extra_pids


def start_server(cfg: Config, procs: Processes, name="server", peers=(), port=None) -> Target:
    port = port or free_port()
    folder = Path(tempfile.mkdtemp(prefix=f"{name}-", dir=cfg.work))
    config = {"hostname": "127.0.0.1", "port": str(port), "peers": list(peers)}
    (folder / "config.json").write_text(json.dumps(config))
    proc = procs.start(pinned(cfg, [str(cfg.server_bin)]), folder, folder / "stdout.txt")
    wait_for_line(proc, folder / "stdout.txt", r"Server listening on port")
    return Target(name, port, proc, folder=folder)


def stop_target(procs: Processes, target: Target):
    """Stops a target by its pid (nginx: the master, which stops its workers, and any worker
    still there afterwards) and removes its folder."""
    procs.stop(target.proc)
    deadline = time.monotonic() + 5
    for pid in target.extra_pids:
        while Path(f"/proc/{pid}").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        if Path(f"/proc/{pid}").exists():
            os.kill(pid, signal.SIGKILL)
    if target.folder and not os.environ.get("BENCH_KEEP"):
        shutil.rmtree(target.folder, ignore_errors=True)


def start_floor(cfg: Config, procs: Processes, log_lines: int) -> Target:
    port = free_port()
    name = f"floor+{log_lines}" if log_lines else "floor"
    folder = Path(tempfile.mkdtemp(prefix="floor-", dir=cfg.work))
    args = pinned(cfg, [str(cfg.floor_bin), "--port", str(port),
                        "--threads", str(len(target_cores(cfg)))])
    if log_lines:
        args += ["--log", str(folder / "logfile.txt"), "--log-lines", str(log_lines)]
    proc = procs.start(args, folder, folder / "stdout.txt")
    wait_for_line(proc, folder / "stdout.txt", r"Floor listening on port")
    return Target(name, port, proc, folder=folder)


def start_nginx(cfg: Config, procs: Processes) -> Target:
    port = free_port()
    prefix = Path(tempfile.mkdtemp(prefix="nginx-", dir=cfg.work))
    (prefix / "logs").mkdir()
    conf = prefix / "nginx.conf"
    conf.write_text(f"""
worker_processes {len(target_cores(cfg))};
daemon off;
master_process on;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
worker_rlimit_nofile 20000;
events {{ worker_connections 20000; }}
http {{
  access_log {prefix}/logs/access.log;
  keepalive_timeout 0;
  server_tokens off;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  server {{
    listen 127.0.0.1:{port} reuseport backlog=4096;
    location / {{ default_type text/plain; return 200 "orden dosent exist\\n"; }}
  }}
}}
""")
    proc = procs.start(pinned(cfg, [NGINX, "-p", str(prefix), "-c", str(conf),
                                    "-e", str(prefix / "logs" / "error.log")]),
                       prefix, prefix / "stdout.txt")
    wait_for_port(proc, port)
    deadline = time.monotonic() + 5
    workers = []
    while time.monotonic() < deadline and len(workers) < len(target_cores(cfg)):
        workers = children_of(proc.pid)
        time.sleep(0.05)
    return Target("nginx", port, proc, http=True, folder=prefix, extra_pids=workers)


# ---------------------------------------------------------------------------------------
# The load generator


def loadgen(cfg: Config, target: Target, request, expect, *, duration=None, requests=None,
            warmup=0.0, connections=None, start=0, watch=True, label="") -> dict:
    """One run of p2p-loadgen; returns its RESULT line as a dict (numbers as floats)."""
    args = ["taskset", "-c", cpu_list(cfg.loadgen_cpus), str(cfg.loadgen_bin),
            "--target", target.address, "--connections", str(connections or cfg.connections),
            "--start", str(start), *request, *expect]
    if requests:
        args += ["--requests", str(requests)]
    else:
        args += ["--duration", str(duration or cfg.duration), "--warmup", str(warmup)]
    if watch:
        args += ["--watch-pid", ",".join(str(p) for p in target.pids())]
    if label:
        args += ["--label", label]
    limit = 1900 if requests else (duration or cfg.duration) + warmup + 60
    # Whatever else ran on the targets' cores meanwhile: other processes of this machine
    # take time from the target and make its numbers noisy.
    busy_before, target_before, started = (core_busy_ticks(target_cores(cfg)),
                                           process_ticks(target.pids()), time.monotonic())
    done = subprocess.run(args, capture_output=True, text=True, timeout=limit)
    elapsed = time.monotonic() - started
    others = (core_busy_ticks(target_cores(cfg)) - busy_before -
              (process_ticks(target.pids()) - target_before)) / TICKS / elapsed * 100
    result = None
    for line in done.stdout.splitlines():
        if line.startswith("RESULT "):
            result = parse_result(line)
        else:
            log("   ", line)
    if result is None:
        raise RuntimeError(f"load generator failed ({done.returncode}): {done.stderr.strip()}")
    result["others_pct"] = max(0.0, others)
    return result


def parse_result(line: str) -> dict:
    result = {}
    for item in line.split()[1:]:
        key, _, value = item.partition("=")
        try:
            result[key] = float(value)
        except ValueError:
            result[key] = value
    return result


def preload(cfg: Config, target: Target, nodes: int, files: int, label=""):
    """Registers nodes n0..n{nodes-1} (port 1) and gives them files file0..file{files-1},
    file k to node k % nodes."""
    started = time.monotonic()
    r = loadgen(cfg, target, ["--template", "register n{n} 1"],
                ["--expect-template", "Node: n{n}:1 registered"], requests=nodes, watch=False)
    check_clean(r, "register preload")
    r = loadgen(cfg, target, ["--template", f"add n{{n%{nodes}}}:1 file{{n}} 4096"],
                ["--expect-template", f"Node n{{n%{nodes}}}:1 Added file file{{n}}"],
                requests=files, watch=False)
    check_clean(r, "add preload")
    log(f"  {label}loaded {nodes} nodes, {files} files in {time.monotonic() - started:.1f} s")


def check_clean(result: dict, what: str) -> int:
    """Warns about a run with errors (they stay in its numbers) and returns their count."""
    errors = int(result.get("errors", 0))
    if errors:
        kinds = ", ".join(f"{k[4:]} {int(v)}" for k, v in result.items()
                          if k.startswith("err_") and v)
        log(f"  warning: {what}: {errors} errors ({kinds})")
        WARNINGS.append(f"{what}: {errors} errors ({kinds})")
    return errors


# ---------------------------------------------------------------------------------------
# The main benchmark


@dataclass
class Scenario:
    key: str
    title: str
    server_request: list
    server_expect: list
    http_path: str
    preload: Optional[Callable] = None
    connections: Optional[int] = None  # None: --connections
    log_lines: int = 3  # the server's log lines per request: the yardstick is floor+N (0: floor)
    floors: tuple = (0, 3)  # the floors measured beside the server, by their log lines


SCENARIOS = [
    Scenario("register", 'unique "register"', ["--template", "register 10.{n} 1"],
             ["--expect-template", "Node: 10.{n}:1 registered"], "/register/10.{n}/1"),
    Scenario("register-1", 'unique "register", one at a time',
             ["--template", "register 10.{n} 1"],
             ["--expect-template", "Node: 10.{n}:1 registered"], "/register/10.{n}/1",
             connections=1),
    Scenario("state", '"state", empty table', ["--request", "state"], ["--expect", ""],
             "/state", log_lines=0, floors=(0,)),
    Scenario("query", '"query", 100 nodes x 10,000 files',
             ["--template", "query 0 c 0 file{n%1000000}"],
             ["--expect-template", "n{n%100}:1\\n"], "/query/0/c/0/file{n%1000000}",
             preload=lambda cfg, t: preload(cfg, t, 100, 1_000_000), log_lines=6,
             floors=(0, 6)),
]
# The log lines of one hop of a query along a chain: the six of a local "query" and the two
# of its forward to the next server.
HOP_LOG_LINES = 8


def request_for(scenario: Scenario, target: Target):
    if target.http:
        return (["--template", f"GET {scenario.http_path} HTTP/1.0\\r\\n\\r\\n"],
                ["--expect-prefix", HTTP_OK])
    if target.name.startswith("floor"):
        return scenario.server_request, ["--expect", DEFAULT_REPLY]
    return scenario.server_request, scenario.server_expect


def median(values):
    return statistics.median(values) if values else 0.0


def run_bench(cfg: Config, procs: Processes):
    rows = []
    chosen = os.environ.get("BENCH_SCENARIOS")
    scenarios = [sc for sc in SCENARIOS if not chosen or sc.key in chosen.split(",")]
    for placement in placements_of(cfg):
        floors = {}
        nginx = None
        try:
            for lines in sorted({n for sc in scenarios for n in sc.floors}):
                floors[lines] = start_floor(cfg, procs, lines)
            nginx = start_nginx(cfg, procs)
            for scenario in scenarios:
                log(f"== {scenario.title}, {placement}")
                server = start_server(cfg, procs)
                try:
                    if scenario.preload:
                        scenario.preload(cfg, server)
                    targets = [server] + [floors[n] for n in scenario.floors] + [nginx]
                    runs = {t.name: [] for t in targets}
                    next_n = {t.name: 0 for t in targets}
                    for round_number in range(cfg.rounds):
                        for target in targets:
                            request, expect = request_for(scenario, target)
                            log(f"  round {round_number + 1}/{cfg.rounds} {target.name}")
                            r = loadgen(cfg, target, request, expect, duration=cfg.duration,
                                        warmup=cfg.warmup, start=next_n[target.name],
                                        connections=scenario.connections)
                            next_n[target.name] = int(r["next_n"])
                            runs[target.name].append(r)
                    for target in targets:
                        rows.append(summarise(scenario, target.name, runs[target.name],
                                              placement))
                finally:
                    stop_target(procs, server)
        finally:
            for target in [nginx, *floors.values()]:
                if target:
                    stop_target(procs, target)
    return rows


def summarise(scenario: Scenario, name: str, runs: list, placement: str) -> dict:
    return {
        "scenario": scenario.title,
        "key": scenario.key,
        "placement": placement,
        "reference": f"floor+{scenario.log_lines}" if scenario.log_lines else "floor",
        "target": name,
        "rps": median([r["rps"] for r in runs]),
        "p50_ms": median([r["p50_us"] for r in runs]) / 1000,
        "p99_ms": median([r["p99_us"] for r in runs]) / 1000,
        "errors": int(sum(r["errors"] for r in runs)),
        "cpu_us": median([r["target_cpu_per_req_us"] for r in runs]),
        "target_cpu_pct": median([r["target_cpu_pct"] for r in runs]),
        "gen_cpu_pct": max(r["cpu_pct"] for r in runs),
        "others_pct": max(r["others_pct"] for r in runs),
        "saturated": any(r["saturated"] == 1 for r in runs),
    }


def quotient(a, b):
    return a / b if b else 0


def ratio(a, b):
    return f"{a / b:.2f}" if b else "-"


def find_row(rows, key, placement, target):
    return next((r for r in rows if r["key"] == key and r["placement"] == placement and
                 r["target"] == target), None)


def side_by_side(rows: list) -> str:
    """The placements next to each other: req/s, p50, CPU per request and its ratio to the
    floor writing the scenario's log lines."""
    placements = list(dict.fromkeys(r["placement"] for r in rows))
    head = "| Scenario | Target |" + "".join(
        f" {p}: req/s | p50 ms | CPU µs/req | CPU ÷ floor+log |" for p in placements)
    lines = [head, "|---|---|" + "---:|---:|---:|---:|" * len(placements)]
    keys = list(dict.fromkeys(r["key"] for r in rows))
    for key in keys:
        targets = list(dict.fromkeys(r["target"] for r in rows if r["key"] == key))
        for target in targets:
            first = next(r for r in rows if r["key"] == key and r["target"] == target)
            cells = []
            for p in placements:
                row = find_row(rows, key, p, target)
                ref = find_row(rows, key, p, first["reference"])
                if row is None:
                    cells.append(" - | - | - | - |")
                    continue
                sat = " (generator saturated)" if row["saturated"] else ""
                cells.append(f" {row['rps']:.0f}{sat} | {row['p50_ms']:.3f} | {row['cpu_us']:.1f} "
                             f"| {ratio(row['cpu_us'], ref['cpu_us'] if ref else 0)} |")
            lines.append(f"| {first['scenario']} | {target} |" + "".join(cells))
    return "\n".join(lines)


def verdict(ok: bool) -> str:
    return "met" if ok else "**missed**"


def targets_text(rows: list) -> str:
    """The targets of the server, checked on this run's medians."""
    placements = list(dict.fromkeys(r["placement"] for r in rows))
    out = []
    one = placements[0] if placements else None
    base1 = find_row(rows, "register-1", one, "server")
    for p in placements:
        server1 = find_row(rows, "register-1", p, "server")
        nginx1 = find_row(rows, "register-1", p, "nginx")
        if server1 and base1:
            r = quotient(server1["cpu_us"], base1["cpu_us"])
            out.append(f"- {p}, one at a time: CPU per request {server1['cpu_us']:.1f} µs, "
                       f"{r:.2f} x the {one} figure (<= 1.15: {verdict(r <= 1.15)})")
        if server1 and nginx1:
            out.append(f"- {p}, one at a time: median {server1['p50_ms'] * 1000:.0f} µs, nginx "
                       f"{nginx1['p50_ms'] * 1000:.0f} µs "
                       f"(<= nginx: {verdict(server1['p50_ms'] <= nginx1['p50_ms'])})")
        server = find_row(rows, "register", p, "server")
        floor3 = find_row(rows, "register", p, "floor+3")
        if server and floor3:
            c = quotient(server["cpu_us"], floor3["cpu_us"])
            q = quotient(server["rps"], floor3["rps"])
            out.append(f"- {p}, 64 in flight: CPU per request {c:.2f} x floor+3 "
                       f"(<= 1.1: {verdict(c <= 1.1)}), req/s {q:.2f} x floor+3 "
                       f"(>= 1: {verdict(q >= 1)})")
        query = find_row(rows, "query", p, "server")
        floor6 = find_row(rows, "query", p, "floor+6")
        if query and floor6:
            c = quotient(query["cpu_us"], floor6["cpu_us"])
            out.append(f"- {p}, local \"query\": CPU per request {c:.2f} x floor+6 "
                       f"(<= 1.1: {verdict(c <= 1.1)})")
    return "\n".join(out)


def bench_table(rows: list) -> str:
    lines = [
        "| Placement | Scenario | Target | req/s | p50 ms | p99 ms | errors | CPU µs/req "
        "| target CPU % | req/s ÷ nginx | CPU/req ÷ nginx | req/s ÷ floor | CPU/req ÷ floor "
        "| generator CPU % | others on target cores % |",
        "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for row in rows:
        peers = {r["target"]: r for r in rows
                 if r["key"] == row["key"] and r["placement"] == row["placement"]}
        nginx = peers.get("nginx", {})
        floor = peers.get("floor", {})
        gen = f"{row['gen_cpu_pct']:.0f}" + (" **saturated**" if row["saturated"] else "")
        lines.append(
            f"| {row['placement']} | {row['scenario']} | {row['target']} | {row['rps']:.0f} "
            f"| {row['p50_ms']:.3f} "
            f"| {row['p99_ms']:.3f} | {row['errors']} | {row['cpu_us']:.1f} "
            f"| {row['target_cpu_pct']:.0f} "
            f"| {ratio(row['rps'], nginx.get('rps', 0))} "
            f"| {ratio(row['cpu_us'], nginx.get('cpu_us', 0))} "
            f"| {ratio(row['rps'], floor.get('rps', 0))} "
            f"| {ratio(row['cpu_us'], floor.get('cpu_us', 0))} | {gen} "
            f"| {row['others_pct']:.0f} |")
    return "\n".join(lines)


def chart(rows: list, png: Path, work: Path) -> bool:
    if shutil.which("gnuplot") is None:
        log("gnuplot is missing: no chart")
        return False
    targets = ["server", "floor", "floor+log", "nginx"]
    groups = list(dict.fromkeys((r["key"], r["placement"]) for r in rows))
    scenarios = groups

    def value(key, placement, target, metric):
        if target == "floor+log":
            ref = next((r["reference"] for r in rows if r["key"] == key), "")
            row = find_row(rows, key, placement, ref)
        else:
            row = find_row(rows, key, placement, target)
        return row[metric] if row else 0

    for metric in ("rps", "cpu_us"):
        with open(work / f"{metric}.dat", "w") as out:
            for key, placement in groups:
                values = [value(key, placement, t, metric) for t in targets]
                out.write("\t".join([f'"{key}, {placement}"'] + [f"{v:.2f}" for v in values]) +
                          "\n")

    def plot(metric):
        parts = []
        for i, t in enumerate(targets):
            source = f"'{work / (metric + '.dat')}'" if i == 0 else "''"
            xtic = ":xtic(1)" if i == 0 else ""
            parts.append(f"{source} using {i + 2}{xtic} title '{t}'")
        return "plot " + ", ".join(parts)

    script = f"""
set terminal pngcairo size 1800,560 font "sans,9"
set output '{png}'
set datafile separator "\\t"
set multiplot layout 2,1
set xtics rotate by -30
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set yrange [0:*]
set xrange [-0.6:{len(scenarios) - 0.4}]
set key top right
set title "Requests per second (higher is better)"
set ylabel "requests/s"
{plot("rps")}
set title "Target CPU time per request (lower is better)"
set ylabel "CPU µs per request"
{plot("cpu_us")}
unset multiplot
"""
    (work / "chart.gp").write_text(script)
    done = subprocess.run(["gnuplot", str(work / "chart.gp")], capture_output=True, text=True)
    if done.returncode != 0:
        log("gnuplot failed:", done.stderr.strip())
        return False
    return True


# ---------------------------------------------------------------------------------------
# The scale benchmark


def run_scale(cfg: Config, procs: Processes) -> str:
    sections = []

    memory_lines = ["| placement | files (over 100 nodes) | RSS before KiB | RSS after KiB "
                    "| bytes per (node, file) |",
                    "|---|---:|---:|---:|---:|"]
    query_lines = ["| placement | table | RSS KiB | query p50 ms | query p99 ms "
                   "| req/s (1 connection) | large ÷ small p50 |",
                   "|---|---|---:|---:|---:|---:|---:|"]
    idle_lines = ["| placement | target | idle held | RSS before KiB | RSS after KiB "
                  "| bytes per connection | register p50 ms, no idle | register p50 ms, idle held "
                  "| p99 no idle | p99 idle held | req/s no idle | req/s idle held "
                  "| closed by target |",
                  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    chain_lines = ["| placement | chain of 10 p50 ms | p99 ms | last server alone p50 ms "
                   "| bare floor exchange p50 ms | 10 bare exchanges ms | chain ÷ 10 bare "
                   f"| floor+{HOP_LOG_LINES} exchange p50 ms | chain ÷ 10 floor+{HOP_LOG_LINES} "
                   "| per forward ms |",
                   "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for placement in placements_of(cfg):
        # Memory depends on the placement a little: each thread that allocates has an
        # allocator arena of its own.
        log(f"== memory per (node, file), {placement}")
        for files in (100_000, 1_000_000):
            server = start_server(cfg, procs)
            try:
                before = rss_kib(server.proc.pid)
                preload(cfg, server, 100, files)
                time.sleep(0.3)
                after = rss_kib(server.proc.pid)
                memory_lines.append(f"| {placement} | {files:,} | {before:,} | {after:,} | "
                                    f"{(after - before) * 1024 / files:.0f} |")
            finally:
                stop_target(procs, server)

        log(f"== query latency, small table vs large table, {placement}")
        small_p50 = 0.0
        for nodes, files in ((1, 10), (100_000, 1_000_000)):
            server = start_server(cfg, procs)
            try:
                preload(cfg, server, nodes, files)
                r = loadgen(cfg, server, ["--template", f"query 0 c 0 file{{n%{files}}}"],
                            ["--expect-template", f"n{{n%{nodes}}}:1\\n"], duration=cfg.duration,
                            warmup=cfg.warmup, connections=1)
                check_clean(r, "query")
                rel = "" if nodes == 1 else ratio(r["p50_us"], small_p50)
                query_lines.append(
                    f"| {placement} | {nodes:,} nodes, {files:,} files | "
                    f"{rss_kib(server.proc.pid):,} | {r['p50_us'] / 1000:.3f} "
                    f"| {r['p99_us'] / 1000:.3f} | {r['rps']:.0f} | {rel} |")
                if nodes == 1:
                    small_p50 = r["p50_us"]
            finally:
                stop_target(procs, server)

        log(f"== {cfg.idle} idle connections, {placement}")
        for kind in ("server", "floor"):
            target = start_server(cfg, procs) if kind == "server" else start_floor(cfg, procs, 0)
            try:
                idle_lines.append(f"| {placement} " + idle_row(cfg, procs, target))
            finally:
                stop_target(procs, target)

        log(f"== a query along a chain of 10 servers, {placement}")
        chain_lines.append(f"| {placement} " + chain(cfg, procs))

    sections.append("### Memory per (node, file)\n\n" + "\n".join(memory_lines))
    sections.append("### One-node query: 10 files vs 10^6 files over 10^5 nodes\n\n" +
                    "\n".join(query_lines))
    sections.append(f"### {cfg.idle:,} idle connections\n\n" + "\n".join(idle_lines) +
                    "\n\nRSS is user-space memory only; the kernel's socket buffers are not in it.")
    sections.append("### A query along a chain of 10 servers (one connection at a time)\n\n" +
                    "\n".join(chain_lines) +
                    "\n\nThe chain is a query with TTL 9 to the first of 10 servers, each listing "
                    "the next: 10 exchanges. \"per forward\" is (chain - last server alone) / 9. "
                    f"floor+{HOP_LOG_LINES} is the floor writing the log lines of one hop "
                    "(the six of a local query and the two of its forward).")
    return "\n\n".join(sections)


def idle_row(cfg: Config, procs: Processes, target: Target) -> str:
    pid = target.proc.pid
    request, expect = request_for(SCENARIOS[0], target)
    base = loadgen(cfg, target, request, expect, duration=cfg.duration, warmup=cfg.warmup)
    fds_before = fd_count(pid)
    time.sleep(0.3)
    before = rss_kib(pid)
    out = cfg.work / f"idle-{target.name}.txt"
    # The hold is shorter than the server's read time limit (60 s), so that the connections
    # are still open while they are measured. The idle clients connect from another address
    # so that the measured clients' port searches do not wade through their 15,000 ports
    # (which saturates the generator, and would measure it instead of the target).
    idle = procs.start(["taskset", "-c", cpu_list(cfg.loadgen_cpus), str(cfg.loadgen_bin),
                        "--target", target.address, "--idle", str(cfg.idle), "--hold", "50",
                        "--source", "127.0.0.2"],
                       cfg.work, out)
    try:
        opened = wait_for_line(idle, out, r"IDLE open=(\d+)", timeout=60)
        held = int(re.search(r"open=(\d+)", opened).group(1))
        deadline = time.monotonic() + 20
        while fd_count(pid) < fds_before + held and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)
        after = rss_kib(pid)
        loaded = loadgen(cfg, target, request, expect, duration=cfg.duration, warmup=cfg.warmup,
                         start=int(base["next_n"]))
    finally:
        procs.stop(idle)
    final = parse_result(next((l for l in out.read_text().splitlines()
                               if l.startswith("RESULT")), "RESULT"))
    per = (after - before) * 1024 / held if held else 0
    check_clean(base, f"{target.name} register without idle connections")
    check_clean(loaded, f"{target.name} register with idle connections")
    return (f"| {target.name} | {held:,} | {before:,} | {after:,} | {per:.0f} "
            f"| {base['p50_us'] / 1000:.3f} | {loaded['p50_us'] / 1000:.3f} "
            f"| {base['p99_us'] / 1000:.3f} | {loaded['p99_us'] / 1000:.3f} "
            f"| {base['rps']:.0f}{saturation(base)} | {loaded['rps']:.0f}{saturation(loaded)} "
            f"| {int(final.get('closed_by_peer', 0))} |")


def saturation(result: dict) -> str:
    return " (generator saturated)" if result.get("saturated") == 1 else ""


def chain(cfg: Config, procs: Processes) -> str:
    """One row of the chain table (after its placement cell)."""
    ports = [free_port() for _ in range(10)]
    servers = []
    floors = []
    try:
        for i, port in enumerate(ports):
            peers = [f"127.0.0.1:{ports[i + 1]}"] if i + 1 < len(ports) else []
            servers.append(start_server(cfg, procs, name=f"chain{i}", peers=peers, port=port))
        floors = [start_floor(cfg, procs, 0), start_floor(cfg, procs, HOP_LOG_LINES)]
        query = ["--request", "query 0 c 9 nosuchfile"]
        flooded = loadgen(cfg, servers[0], query, ["--expect", ""], duration=cfg.duration,
                          warmup=cfg.warmup, connections=1, watch=False)
        alone = loadgen(cfg, servers[-1], query, ["--expect", ""], duration=cfg.duration,
                        warmup=cfg.warmup, connections=1, watch=False)
        bare = loadgen(cfg, floors[0], query, ["--expect", DEFAULT_REPLY], duration=cfg.duration,
                       warmup=cfg.warmup, connections=1, watch=False)
        logged = loadgen(cfg, floors[1], query, ["--expect", DEFAULT_REPLY],
                         duration=cfg.duration, warmup=cfg.warmup, connections=1, watch=False)
        for r, what in ((flooded, "chain"), (alone, "last server"), (bare, "floor"),
                        (logged, f"floor+{HOP_LOG_LINES}")):
            check_clean(r, what)
    finally:
        for target in floors:
            stop_target(procs, target)
        for server in servers:
            stop_target(procs, server)
    forward = (flooded["p50_us"] - alone["p50_us"]) / 9
    return (f"| {flooded['p50_us'] / 1000:.3f} | {flooded['p99_us'] / 1000:.3f} "
            f"| {alone['p50_us'] / 1000:.3f} | {bare['p50_us'] / 1000:.3f} "
            f"| {bare['p50_us'] * 10 / 1000:.3f} | {ratio(flooded['p50_us'], bare['p50_us'] * 10)} "
            f"| {logged['p50_us'] / 1000:.3f} "
            f"| {ratio(flooded['p50_us'], logged['p50_us'] * 10)} | {forward / 1000:.3f} |")


# ---------------------------------------------------------------------------------------
# System calls per request


def run_syscalls(cfg: Config, procs: Processes) -> str:
    if shutil.which("strace") is None:
        return "strace is missing: no system call counts."
    requests = 20_000
    lines = ["| target | system calls per request | the most frequent (per request) |",
             "|---|---:|---|"]
    targets = [("server", lambda: start_server(cfg, procs)),
               ("floor", lambda: start_floor(cfg, procs, 0)),
               ("floor+3", lambda: start_floor(cfg, procs, 3)),
               ("nginx", lambda: start_nginx(cfg, procs))]
    for name, starter in targets:
        target = starter()
        try:
            request, expect = request_for(SCENARIOS[0], target)
            out = cfg.work / f"strace-{name}.txt"
            pids = target.extra_pids if target.http else [target.proc.pid]
            args = ["strace", "-c", "-f", "-o", str(out)]
            for pid in pids:
                args += ["-p", str(pid)]
            tracer = procs.start(args, cfg.work, cfg.work / f"strace-{name}.log")
            time.sleep(1.0)
            r = loadgen(cfg, target, request, expect, requests=requests, connections=16,
                        watch=False)
            procs.stop(tracer, signal.SIGINT)
            counts = parse_strace(out.read_text() if out.exists() else "")
            done = max(1, int(r["completed"] + r["errors"]))
            total = sum(counts.values())
            top = sorted(counts.items(), key=lambda kv: -kv[1])[:8]
            lines.append(f"| {name} | {total / done:.1f} | " +
                         ", ".join(f"{k} {v / done:.2f}" for k, v in top) + " |")
        finally:
            stop_target(procs, target)
    return ("### System calls per request (unique \"register\", 20,000 requests, strace -c -f)"
            "\n\n" + "\n".join(lines) +
            "\n\nstrace slows every call down; the counts matter here, not the times.")


def parse_strace(text: str) -> dict:
    counts = {}
    for line in text.splitlines():
        fields = line.split()
        # % time, seconds, usecs/call, calls, [errors,] syscall
        if len(fields) >= 5 and re.match(r"^\d+\.\d+$", fields[0]) and fields[-1] != "total":
            try:
                counts[fields[-1]] = int(fields[3])
            except ValueError:
                pass
    return counts


# ---------------------------------------------------------------------------------------
# Results


def machine_text(cfg: Config) -> str:
    model = "unknown"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    memory = "?"
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal:"):
            memory = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    nginx = subprocess.run([NGINX, "-v"], capture_output=True, text=True).stderr.strip() \
        if Path(NGINX).exists() else "nginx missing"
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD"], capture_output=True,
                            text=True).stdout.strip() or "unknown"
    # The results an earlier command of the same run wrote do not count as changes.
    if subprocess.run(["git", "-C", str(ROOT), "diff", "--quiet", "HEAD", "--", ".",
                       ":(exclude)bench/results"]).returncode != 0:
        commit += " with uncommitted changes"
    placements = "; ".join(
        f"{name}: " + (f"cores {cpu_list(cores)}" if cores is not None else
                       f"unpinned ({len(os.sched_getaffinity(0))} cores)")
        for name, cores in cfg.placements)
    return "\n".join([
        f"- Commit: {commit}",
        f"- Machine: {os.cpu_count()} cores, {model}, {memory}, kernel {platform.release()}",
        f"- Machine load: {MACHINE.text()}",
        f"- Placements of the targets: {placements} (p2p-server picks its own thread count; "
        f"the floor and nginx run a thread / worker per core); load generator on cores "
        f"{cpu_list(cfg.loadgen_cpus)}, one thread per core",
        f"- {cfg.rounds} rounds, {cfg.duration:g} s per run after {cfg.warmup:g} s of warm-up, "
        f"{cfg.connections} connections in flight; medians over the rounds",
        f"- Peer: {nginx}, HTTP/1.0 requests, keep-alive off, access log on",
    ])


class MachineLoad:
    """The machine's load average and the host's steal time over this script's run."""

    def __init__(self):
        self.load_before = self.load_now()
        self.stat_before = self.stat_now()

    @staticmethod
    def load_now() -> str:
        return " ".join(Path("/proc/loadavg").read_text().split()[:3])

    @staticmethod
    def stat_now():
        fields = Path("/proc/stat").read_text().splitlines()[0].split()[1:9]
        return [int(f) for f in fields]

    def text(self) -> str:
        now = self.stat_now()
        delta = [b - a for a, b in zip(self.stat_before, now)]
        total = sum(delta) or 1
        idle = delta[3] + delta[4]
        return (f"load average {self.load_before} at the start, {self.load_now()} at the end "
                f"(1, 5, 15 min); over the run the cores were {100 * (total - idle) / total:.0f} % "
                f"busy (this benchmark included) and the host stole {100 * delta[7] / total:.1f} %")


MACHINE = None


def write_results(cfg: Config, name: str, title: str, body: str, png: Optional[Path]):
    runs = cfg.results_dir / "runs"
    runs.mkdir(parents=True, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y-%m-%d-%H%M%S")
    image = ""
    if png is not None and png.exists():
        dated_png = runs / f"{stamp}-{name}.png"
        shutil.copy(png, dated_png)
        image = f"\n\n![{title}]({dated_png.name})"
    warnings = ""
    if WARNINGS:
        warnings = "\n\nWarnings:\n" + "\n".join(f"- {w}" for w in WARNINGS)
    text = (f"# {title}, {datetime.datetime.now():%Y-%m-%d %H:%M}\n\n{machine_text(cfg)}\n\n"
            f"{body}{warnings}{image}\n")
    dated = runs / f"{stamp}-{name}.md"
    dated.write_text(text)
    latest = "latest" if name == "bench" else f"latest-{name}"
    latest_text = text
    if image:
        shutil.copy(png, cfg.results_dir / f"{latest}.png")
        latest_text = text.replace(f"]({stamp}-{name}.png)", f"]({latest}.png)")
    (cfg.results_dir / f"{latest}.md").write_text(latest_text)
    log(f"\nwrote {dated}")
    return text


BENCH_NOTES = """
Targets: **server** is p2p-server; **floor** is p2p-floor (accept, one read, the 19-byte reply,
close); **floor+3** and **floor+6** are the floor writing 3 or 6 log lines per connection, one
write each, as the server does for a "register" and for a local "query" (the "floor+log" of
the chart and of the "÷ floor+log" column is the one with the scenario's lines, the bare
floor for "state"); **nginx** answers an HTTP/1.0 GET with the same 19-byte body
(its reply carries about 130 bytes of headers) and writes one access-log line. The floor
and nginx answer every scenario alike; the server's "state" reply on an empty table is empty,
so it sends no data at all, and its "query" reply is one line (checked, as every reply is).
CPU µs/req is the target's utime + stime (all threads; nginx: master and workers) over the
measured run, divided by the replies completed. Ratios are this row ÷ nginx or ÷ floor
(CPU/req ÷ floor = 2 means twice the floor's CPU per request). "generator CPU %" is the
load generator's own CPU use as a share of its threads (max over rounds); **saturated**
(>= 90%) means that row measured the generator rather than the target. "others on target
cores %" is the CPU time that anything but the target took on the targets' cores during a
run (max over rounds, 100 = one core): well above a few percent, other work on the machine
competed with the target, and its req/s and latency are noisy (its CPU per request much
less so). Unpinned, the targets' cores include the load generator's, whose time is in it.
""".strip()


# ---------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["bench", "scale", "syscalls"])
    env = os.environ.get
    parser.add_argument("--duration", type=float, default=float(env("BENCH_DURATION", "3")))
    parser.add_argument("--warmup", type=float, default=float(env("BENCH_WARMUP", "0.5")))
    parser.add_argument("--rounds", type=int, default=int(env("BENCH_ROUNDS", "3")))
    parser.add_argument("--connections", type=int, default=int(env("BENCH_CONNECTIONS", "64")))
    parser.add_argument("--build-dir", default=env("BENCH_BUILD_DIR", str(ROOT / "build/release")))
    parser.add_argument("--results", default=env("BENCH_RESULTS_DIR",
                                                 str(ROOT / "bench" / "results")))
    parser.add_argument("--no-build", action="store_true")
    args = parser.parse_args()

    placements, loadgen_cpus = choose_cpus()
    cfg = Config(duration=args.duration, warmup=args.warmup, rounds=max(1, args.rounds),
                 connections=args.connections, server_cpus=placements[0][1],
                 loadgen_cpus=loadgen_cpus, build_dir=Path(args.build_dir).resolve(),
                 results_dir=Path(args.results).resolve(), idle=int(env("BENCH_IDLE", "15000")),
                 placements=placements, placement=placements[0][0])

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    procs = Processes()
    cfg.work = Path(tempfile.mkdtemp(prefix="p2p-bench-"))
    global MACHINE
    MACHINE = MachineLoad()
    try:
        install_deps()
        build(cfg, args.no_build)
        log(f"placements: {', '.join(p[0] for p in placements)}; "
            f"load generator on cores {cpu_list(cfg.loadgen_cpus)}")
        if args.command == "bench":
            rows = run_bench(cfg, procs)
            summary = side_by_side(rows)
            targets = targets_text(rows)
            table = bench_table(rows)
            png = cfg.work / "chart.png"
            have_chart = chart(rows, png, cfg.work)
            body = (f"### The placements side by side\n\n{summary}\n\n"
                    f"### The server's targets on this run\n\n{targets}\n\n"
                    f"### Every figure\n\n{table}\n\n{BENCH_NOTES}")
            write_results(cfg, "bench", "Benchmark", body, png if have_chart else None)
            log("\n" + summary + "\n\n" + targets)
        elif args.command == "scale":
            body = run_scale(cfg, procs)
            write_results(cfg, "scale", "Scale benchmark", body, None)
            log("\n" + body)
        else:
            # One placement: two cores where there are, as the earlier runs had.
            cfg.placement, cfg.server_cpus = placements[min(1, len(placements) - 1)]
            cfg.placements = [(cfg.placement, cfg.server_cpus)]
            body = run_syscalls(cfg, procs)
            write_results(cfg, "syscalls", "System calls per request", body, None)
            log("\n" + body)
    finally:
        procs.stop_all()
        if not env("BENCH_KEEP"):
            shutil.rmtree(cfg.work, ignore_errors=True)


if __name__ == "__main__":
    main()

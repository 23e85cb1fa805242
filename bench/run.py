#!/usr/bin/env python3
"""Benchmarks of p2p-server side by side with two yardsticks, on loopback only.

  run.py bench     throughput, latency and server CPU time per request of three scenarios
                   (unique "register", "state" on an empty table, "query" on a table of
                   100 nodes x 10,000 files) against our server, the floor (p2p-floor, bare
                   and writing 3 log lines per connection) and a private nginx, in
                   alternating rounds; medians go into one Markdown table and a chart.
  run.py scale     memory per (node, file), query latency on a small and a large table,
                   15,000 idle connections, and a query flooded along a chain of 10 servers.
  run.py syscalls  system calls per request of each target, counted with strace -c.

Every target and the load generator are pinned with taskset: the targets share the first
cores (two of them by default), the load generator has the next ones. Results go to
bench/results/latest*.md (and latest.png), each naming the commit it measured, with a copy
named by date in bench/results/runs/, which git ignores.

Knobs (flag or environment variable): --duration / BENCH_DURATION (seconds per run, 3),
--warmup / BENCH_WARMUP (0.5), --rounds / BENCH_ROUNDS (3), --connections /
BENCH_CONNECTIONS (64), BENCH_SERVER_CPUS and BENCH_LOADGEN_CPUS (taskset lists such as
"0-1" and "2-7"), --build-dir / BENCH_BUILD_DIR (default: the release preset's build/release),
--no-build, --results / BENCH_RESULTS_DIR, BENCH_IDLE (15000), BENCH_SCENARIOS (a comma
list of register, state, query: run only those), BENCH_KEEP=1 keeps the temporary folder.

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
    server_cpus: list
    loadgen_cpus: list
    build_dir: Path
    results_dir: Path
    idle: int
    work: Path = Path()
    server_bin: Path = Path()
    floor_bin: Path = Path()
    loadgen_bin: Path = Path()


def choose_cpus():
    allowed = sorted(os.sched_getaffinity(0))
    server = os.environ.get("BENCH_SERVER_CPUS")
    loadgen = os.environ.get("BENCH_LOADGEN_CPUS")
    if server and loadgen:
        return parse_cpu_list(server), parse_cpu_list(loadgen)
    if len(allowed) >= 4:
        return allowed[:2], allowed[2:2 + min(8, len(allowed) - 2)]
    if len(allowed) >= 2:
        return allowed[:1], allowed[1:]
    log("warning: one core only; targets and load generator share it")
    return allowed, allowed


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
    proc = procs.start(["taskset", "-c", cpu_list(cfg.server_cpus), str(cfg.server_bin)],
                       folder, folder / "stdout.txt")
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
    name = "floor+log" if log_lines else "floor"
    folder = Path(tempfile.mkdtemp(prefix="floor-", dir=cfg.work))
    args = ["taskset", "-c", cpu_list(cfg.server_cpus), str(cfg.floor_bin), "--port", str(port),
            "--threads", str(len(cfg.server_cpus))]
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
worker_processes {len(cfg.server_cpus)};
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
    proc = procs.start(["taskset", "-c", cpu_list(cfg.server_cpus), NGINX, "-p", str(prefix),
                        "-c", str(conf), "-e", str(prefix / "logs" / "error.log")],
                       prefix, prefix / "stdout.txt")
    wait_for_port(proc, port)
    deadline = time.monotonic() + 5
    workers = []
    while time.monotonic() < deadline and len(workers) < len(cfg.server_cpus):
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
    busy_before, target_before, started = (core_busy_ticks(cfg.server_cpus),
                                           process_ticks(target.pids()), time.monotonic())
    done = subprocess.run(args, capture_output=True, text=True, timeout=limit)
    elapsed = time.monotonic() - started
    others = (core_busy_ticks(cfg.server_cpus) - busy_before -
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


SCENARIOS = [
    Scenario("register", 'unique "register"', ["--template", "register 10.{n} 1"],
             ["--expect-template", "Node: 10.{n}:1 registered"], "/register/10.{n}/1"),
    Scenario("state", '"state", empty table', ["--request", "state"], ["--expect", ""],
             "/state"),
    Scenario("query", '"query", 100 nodes x 10,000 files',
             ["--template", "query 0 c 0 file{n%1000000}"],
             ["--expect-template", "n{n%100}:1\\n"], "/query/0/c/0/file{n%1000000}",
             preload=lambda cfg, t: preload(cfg, t, 100, 1_000_000)),
]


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
    floor = start_floor(cfg, procs, 0)
    floor_log = start_floor(cfg, procs, 3)
    nginx = start_nginx(cfg, procs)
    rows = []
    try:
        chosen = os.environ.get("BENCH_SCENARIOS")
        for scenario in SCENARIOS:
            if chosen and scenario.key not in chosen.split(","):
                continue
            log(f"== {scenario.title}")
            server = start_server(cfg, procs)
            try:
                if scenario.preload:
                    scenario.preload(cfg, server)
                targets = [server, floor, floor_log, nginx]
                runs = {t.name: [] for t in targets}
                next_n = {t.name: 0 for t in targets}
                for round_number in range(cfg.rounds):
                    for target in targets:
                        request, expect = request_for(scenario, target)
                        log(f"  round {round_number + 1}/{cfg.rounds} {target.name}")
                        r = loadgen(cfg, target, request, expect, duration=cfg.duration,
                                    warmup=cfg.warmup, start=next_n[target.name])
                        next_n[target.name] = int(r["next_n"])
                        runs[target.name].append(r)
                for target in targets:
                    rows.append(summarise(scenario, target.name, runs[target.name]))
            finally:
                stop_target(procs, server)
    finally:
        for target in (nginx, floor_log, floor):
            stop_target(procs, target)
    return rows


def summarise(scenario: Scenario, name: str, runs: list) -> dict:
    return {
        "scenario": scenario.title,
        "key": scenario.key,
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


def ratio(a, b):
    return f"{a / b:.2f}" if b else "-"


def bench_table(rows: list) -> str:
    lines = [
        "| Scenario | Target | req/s | p50 ms | p99 ms | errors | CPU µs/req | target CPU % "
        "| req/s ÷ nginx | CPU/req ÷ nginx | req/s ÷ floor | CPU/req ÷ floor | generator CPU % "
        "| others on target cores % |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for row in rows:
        peers = {r["target"]: r for r in rows if r["key"] == row["key"]}
        nginx = peers.get("nginx", {})
        floor = peers.get("floor", {})
        gen = f"{row['gen_cpu_pct']:.0f}" + (" **saturated**" if row["saturated"] else "")
        lines.append(
            f"| {row['scenario']} | {row['target']} | {row['rps']:.0f} | {row['p50_ms']:.3f} "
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
    targets = list(dict.fromkeys(r["target"] for r in rows))
    scenarios = list(dict.fromkeys(r["key"] for r in rows))
    for metric in ("rps", "cpu_us"):
        with open(work / f"{metric}.dat", "w") as out:
            for key in scenarios:
                values = [next((r[metric] for r in rows if r["key"] == key and r["target"] == t),
                               0) for t in targets]
                out.write("\t".join([f'"{key}"'] + [f"{v:.2f}" for v in values]) + "\n")

    def plot(metric):
        parts = []
        for i, t in enumerate(targets):
            source = f"'{work / (metric + '.dat')}'" if i == 0 else "''"
            xtic = ":xtic(1)" if i == 0 else ""
            parts.append(f"{source} using {i + 2}{xtic} title '{t}'")
        return "plot " + ", ".join(parts)

    script = f"""
set terminal pngcairo size 1400,520 font "sans,10"
set output '{png}'
set datafile separator "\\t"
set multiplot layout 1,2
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

    log("== memory per (node, file)")
    lines = ["| files (over 100 nodes) | RSS before KiB | RSS after KiB | bytes per (node, file) |",
             "|---:|---:|---:|---:|"]
    for files in (100_000, 1_000_000):
        server = start_server(cfg, procs)
        try:
            before = rss_kib(server.proc.pid)
            preload(cfg, server, 100, files)
            time.sleep(0.3)
            after = rss_kib(server.proc.pid)
            lines.append(f"| {files:,} | {before:,} | {after:,} | "
                         f"{(after - before) * 1024 / files:.0f} |")
        finally:
            stop_target(procs, server)
    sections.append("### Memory per (node, file)\n\n" + "\n".join(lines))

    log("== query latency, small table vs large table")
    lines = ["| table | RSS KiB | query p50 ms | query p99 ms | req/s (1 connection) |",
             "|---|---:|---:|---:|---:|"]
    small_p50 = large_p50 = 0.0
    for nodes, files in ((1, 10), (100_000, 1_000_000)):
        server = start_server(cfg, procs)
        try:
            preload(cfg, server, nodes, files)
            r = loadgen(cfg, server, ["--template", f"query 0 c 0 file{{n%{files}}}"],
                        ["--expect-template", f"n{{n%{nodes}}}:1\\n"], duration=cfg.duration,
                        warmup=cfg.warmup, connections=1)
            check_clean(r, "query")
            lines.append(f"| {nodes:,} nodes, {files:,} files | {rss_kib(server.proc.pid):,} | "
                         f"{r['p50_us'] / 1000:.3f} | {r['p99_us'] / 1000:.3f} | {r['rps']:.0f} |")
            if nodes == 1:
                small_p50 = r["p50_us"]
            else:
                large_p50 = r["p50_us"]
        finally:
            stop_target(procs, server)
    sections.append("### One-node query: 10 files vs 10^6 files over 10^5 nodes\n\n" +
                    "\n".join(lines) + f"\n\nThe large table's p50 is "
                    f"{ratio(large_p50, small_p50)} times the small table's.")

    log(f"== {cfg.idle} idle connections")
    lines = ["| target | idle held | RSS before KiB | RSS after KiB | bytes per connection "
             "| register p50 ms, no idle | register p50 ms, idle held | p99 no idle "
             "| p99 idle held | req/s no idle | req/s idle held | closed by target |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for kind in ("server", "floor"):
        target = start_server(cfg, procs) if kind == "server" else start_floor(cfg, procs, 0)
        try:
            lines.append(idle_row(cfg, procs, target))
        finally:
            stop_target(procs, target)
    sections.append(f"### {cfg.idle:,} idle connections\n\n" + "\n".join(lines) +
                    "\n\nRSS is user-space memory only; the kernel's socket buffers are not in it.")

    log("== a query along a chain of 10 servers")
    sections.append("### A query along a chain of 10 servers\n\n" + chain(cfg, procs))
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
    ports = [free_port() for _ in range(10)]
    servers = []
    floor = None
    try:
        for i, port in enumerate(ports):
            peers = [f"127.0.0.1:{ports[i + 1]}"] if i + 1 < len(ports) else []
            servers.append(start_server(cfg, procs, name=f"chain{i}", peers=peers, port=port))
        floor = start_floor(cfg, procs, 0)
        query = ["--request", "query 0 c 9 nosuchfile"]
        flooded = loadgen(cfg, servers[0], query, ["--expect", ""], duration=cfg.duration,
                          warmup=cfg.warmup, connections=1, watch=False)
        alone = loadgen(cfg, servers[-1], query, ["--expect", ""], duration=cfg.duration,
                        warmup=cfg.warmup, connections=1, watch=False)
        bare = loadgen(cfg, floor, query, ["--expect", DEFAULT_REPLY], duration=cfg.duration,
                       warmup=cfg.warmup, connections=1, watch=False)
        for r, what in ((flooded, "chain"), (alone, "last server"), (bare, "floor")):
            check_clean(r, what)
    finally:
        if floor:
            stop_target(procs, floor)
        for server in servers:
            stop_target(procs, server)
    per_hop = flooded["p50_us"] / 10
    forward = (flooded["p50_us"] - alone["p50_us"]) / 9
    return "\n".join([
        "| measured (one connection at a time) | p50 ms | p99 ms |",
        "|---|---:|---:|",
        f"| query with TTL 9 along 10 servers (10 exchanges) | {flooded['p50_us'] / 1000:.3f} "
        f"| {flooded['p99_us'] / 1000:.3f} |",
        f"| the same query to the last server alone (1 exchange) | {alone['p50_us'] / 1000:.3f} "
        f"| {alone['p99_us'] / 1000:.3f} |",
        f"| one bare exchange with the floor | {bare['p50_us'] / 1000:.3f} "
        f"| {bare['p99_us'] / 1000:.3f} |",
        f"| 10 bare exchanges with the floor (10 x p50) | {bare['p50_us'] * 10 / 1000:.3f} | |",
        "",
        f"Time per hop along the chain: {per_hop / 1000:.3f} ms (p50 / 10); each forward adds "
        f"{forward / 1000:.3f} ms ((chain - last server alone) / 9); a bare floor exchange takes "
        f"{bare['p50_us'] / 1000:.3f} ms, so a hop costs {ratio(per_hop, bare['p50_us'])} "
        f"bare exchanges.",
    ])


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
               ("floor+log", lambda: start_floor(cfg, procs, 3)),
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
    if subprocess.run(["git", "-C", str(ROOT), "diff", "--quiet", "HEAD"]).returncode != 0:
        commit += " with uncommitted changes"
    return "\n".join([
        f"- Commit: {commit}",
        f"- Machine: {os.cpu_count()} cores, {model}, {memory}, kernel {platform.release()}",
        f"- Targets pinned to cores {cpu_list(cfg.server_cpus)} (p2p-server picks its own "
        f"thread count; the floor and nginx run {len(cfg.server_cpus)} threads / workers); "
        f"load generator on cores {cpu_list(cfg.loadgen_cpus)}, one thread per core",
        f"- {cfg.rounds} rounds, {cfg.duration:g} s per run after {cfg.warmup:g} s of warm-up, "
        f"{cfg.connections} connections in flight; medians over the rounds",
        f"- Peer: {nginx}, HTTP/1.0 requests, keep-alive off, access log on",
    ])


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
close); **floor+log** is the floor writing 3 log lines per connection, one write each, as the
server does for a "register"; **nginx** answers an HTTP/1.0 GET with the same 19-byte body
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
less so).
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

    server_cpus, loadgen_cpus = choose_cpus()
    cfg = Config(duration=args.duration, warmup=args.warmup, rounds=max(1, args.rounds),
                 connections=args.connections, server_cpus=server_cpus,
                 loadgen_cpus=loadgen_cpus, build_dir=Path(args.build_dir).resolve(),
                 results_dir=Path(args.results).resolve(), idle=int(env("BENCH_IDLE", "15000")))

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    procs = Processes()
    cfg.work = Path(tempfile.mkdtemp(prefix="p2p-bench-"))
    try:
        install_deps()
        build(cfg, args.no_build)
        log(f"targets on cores {cpu_list(cfg.server_cpus)}, "
            f"load generator on cores {cpu_list(cfg.loadgen_cpus)}")
        if args.command == "bench":
            rows = run_bench(cfg, procs)
            table = bench_table(rows)
            png = cfg.work / "chart.png"
            have_chart = chart(rows, png, cfg.work)
            write_results(cfg, "bench", "Benchmark", f"{table}\n\n{BENCH_NOTES}",
                          png if have_chart else None)
            log("\n" + table)
        elif args.command == "scale":
            body = run_scale(cfg, procs)
            write_results(cfg, "scale", "Scale benchmark", body, None)
            log("\n" + body)
        else:
            body = run_syscalls(cfg, procs)
            write_results(cfg, "syscalls", "System calls per request", body, None)
            log("\n" + body)
    finally:
        procs.stop_all()
        if not env("BENCH_KEEP"):
            shutil.rmtree(cfg.work, ignore_errors=True)


if __name__ == "__main__":
    main()

"""The scale benchmark (memory per entry, lookups on a large table, idle connections, a
query along a chain of servers) and the system calls per request."""

import os
import re
import shutil
import signal
import time

from bench_lib.system import DEFAULT_REPLY, Processes, cpu_list, fd_count, free_port, log, rss_kib, wait_for_line
from bench_lib.config import Config, placements_of
from bench_lib.targets import Target, check_clean, loadgen, parse_result, preload, start_floor, start_nginx, start_server, stop_target
from bench_lib.scenarios import HOP_LOG_LINES, SCENARIOS, request_for
from bench_lib.report import ratio
from bench_lib.protection import ProtectionTables
from bench_lib.store import STORE_ENTRIES, build_store, remove_store, startup_section, store_startup


def run_scale(cfg: Config, procs: Processes) -> str:
    sections = []
    chosen = os.environ.get("BENCH_SCALE_SECTIONS")
    protection = ProtectionTables(lambda key: not chosen or key in chosen.split(","))
    earlier = protection.wanted("memory")  # the four sections below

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
    startup_lines = []
    store_folder = None
    for placement in placements_of(cfg):
        log(f"== start-up from a store of {STORE_ENTRIES:,} entries, {placement}")
        if store_folder is None:
            store_folder = build_store(cfg, procs)
        startup_lines.append(f"| {placement} " + store_startup(cfg, procs, store_folder))

        protection.measure(cfg, procs, placement)
        if not earlier:
            continue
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

    remove_store(store_folder)
    sections.append(startup_section(startup_lines))
    sections += protection.sections()
    if not earlier:
        return "\n\n".join(sections)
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
            pids = target.extra_pids if target.http else [target.proc.pid]
            counts, r = strace_counts(
                procs, pids, cfg.work / f"strace-{name}.txt",
                lambda: loadgen(cfg, target, request, expect, requests=requests,
                                connections=16, watch=False))
            lines.append(per_request_row(name, counts, max(1, int(r["completed"] + r["errors"]))))
        finally:
            stop_target(procs, target)
    lines.append(chain_syscalls(cfg, procs))
    return ("### System calls per request (unique \"register\", 20,000 requests, strace -c -f)"
            "\n\n" + "\n".join(lines) +
            "\n\nThe last row is the fifth of a chain of 10 servers, traced while queries with "
            "TTL 9 go to the first one at a time: per query, each hop's inbound connection and "
            "its exchange with the next server."
            "\n\nstrace slows every call down; the counts matter here, not the times.")


def strace_counts(procs: Processes, pids, out, run) -> dict:
    """The system calls of `pids` while `run()` runs, by name, and what `run` returned."""
    args = ["strace", "-c", "-f", "-o", str(out)]
    for pid in pids:
        args += ["-p", str(pid)]
    tracer = procs.start(args, out.parent, out.with_suffix(".log"))
    time.sleep(1.0)
    r = run()
    procs.stop(tracer, signal.SIGINT)
    return parse_strace(out.read_text() if out.exists() else ""), r


def per_request_row(name: str, counts: dict, done: int) -> str:
    total = sum(counts.values())
    top = sorted(counts.items(), key=lambda kv: -kv[1])[:8]
    return (f"| {name} | {total / done:.1f} | " +
            ", ".join(f"{k} {v / done:.2f}" for k, v in top) + " |")


def chain_syscalls(cfg: Config, procs: Processes, queries=2000) -> str:
    """The row of the fifth server of a chain of 10, per query flooded along it."""
    ports = [free_port() for _ in range(10)]
    servers = []
    try:
        for i, port in enumerate(ports):
            peers = [f"127.0.0.1:{ports[i + 1]}"] if i + 1 < len(ports) else []
            servers.append(start_server(cfg, procs, name=f"chain{i}", peers=peers, port=port))
        middle = servers[4]
        counts, r = strace_counts(
            procs, [middle.proc.pid], cfg.work / "strace-chain.txt",
            lambda: loadgen(cfg, servers[0], ["--request", "query 0 c 9 nosuchfile"],
                            ["--expect", ""], requests=queries, connections=1, watch=False))
        check_clean(r, "chain")
        return per_request_row("chain, fifth of 10 servers", counts,
                               max(1, int(r["completed"] + r["errors"])))
    finally:
        for server in servers:
            stop_target(procs, server)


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

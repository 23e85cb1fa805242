#!/usr/bin/env python3
"""Benchmarks of p2p-server side by side with two yardsticks, on loopback only.

  run.py bench     throughput, latency and server CPU time per request of four scenarios
                   (unique "register" with 64 in flight and one at a time, "state" on an
                   empty table, "query" on a table of 100 nodes x 10,000 files) against our
                   server, the floor (p2p-floor, bare and writing the log lines of the
                   scenario: 3 per "register", 6 per local "query") and a private nginx, in
                   alternating rounds; medians go into Markdown tables and a chart.
  run.py scale     memory per (node, file), query latency on a small and a large table,
                   15,000 idle connections, a query flooded along a chain of 10 servers,
                   register latency and memory beside 200 slow readers of a large listing,
                   and the memory ceiling under the protections' bounds.
  run.py syscalls  system calls per request of each target, counted with strace -c.

Both benchmarks measure at three placements of the targets, side by side: pinned to the
first core, pinned to the first two, and unpinned on every core (the default deployment:
the server runs a loop per core, the floor a thread and nginx a worker per core). Every
target of a round gets the same cores; the load generator is pinned to the cores after the
first two. Each run goes to bench/results/DATE-NAME.md (and .png), naming the commit it
measured; bench/results/latest*.md (and latest.png) are symbolic links to the newest.

Knobs (flag or environment variable): --duration / BENCH_DURATION (seconds per run, 3),
--warmup / BENCH_WARMUP (0.5), --rounds / BENCH_ROUNDS (3), --connections /
BENCH_CONNECTIONS (64), BENCH_PLACEMENTS (a comma list of 1, 2, all: measure only those),
BENCH_SERVER_CPUS (one placement on these cores instead, a taskset list such as "0-3"),
BENCH_LOADGEN_CPUS (such as "2-9"), --build-dir / BENCH_BUILD_DIR (default: the release preset's build/release),
--no-build, --results / BENCH_RESULTS_DIR, BENCH_IDLE (15000), BENCH_SCENARIOS (a comma
list of register, register-1, state, query, register-protected: run only those),
BENCH_SCALE_SECTIONS (a comma list of listing, ceiling, memory: run only those scale
sections; memory stands for the memory, query, idle and chain ones), BENCH_KEEP=1 keeps
the temporary folder.

Every process this script starts is stopped by its pid when it ends, however it ends.
"""

import argparse
import os
import shutil
import signal
import tempfile
from pathlib import Path

from bench_lib import report
from bench_lib.system import Processes, ROOT, cpu_list, log, on_signal
from bench_lib.config import Config, build, choose_cpus, install_deps
from bench_lib.scenarios import run_bench
from bench_lib.report import (BENCH_NOTES, bench_table, chart, side_by_side, targets_text,
                              write_results)
from bench_lib.scale import run_scale, run_syscalls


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
    report.note_machine_load()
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

"""The main benchmark: its scenarios, run in alternating rounds against every target at
every placement, and each one's medians."""

import os
import statistics
from dataclasses import dataclass
from typing import Callable, Optional

from bench_lib.system import DEFAULT_REPLY, HTTP_OK, Processes, log
from bench_lib.config import Config, placements_of
from bench_lib.targets import Target, loadgen, preload, start_floor, start_nginx, start_server, stop_target, store_target, protected_store_target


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
    # When set, the yardstick is the same server with these configuration keys, measured
    # in alternating rounds instead of the floors and nginx.
    compare_keys: Optional[dict] = None
    # The "sync" modes of servers with a store measured beside it; with compare_keys, of
    # servers with a store and those keys.
    stores: tuple = ()


# Every protection on, with bounds no request of the benchmark reaches, so that each check is
# made and nothing is refused: the client registers nodes of its own address.
EVERY_PROTECTION = {
    "owners": "source-address",
    "trusted": ["192.0.2.0/24"],
    "limits": {"nodes": 1_000_000_000, "files_per_node": 1000,
               "nodes_per_address": 1_000_000_000, "request_rate": 1_000_000_000,
               "flood_rate": 1_000_000_000},
}


SCENARIOS = [
    Scenario("register", 'unique "register"', ["--template", "register 10.{n} 1"],
             ["--expect-template", "Node: 10.{n}:1 registered"], "/register/10.{n}/1",
             stores=("normal", "full")),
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
    # Each client address registers 10,000 nodes of its own (ports 10 to 19999), so that
    # the IDs stay unique and their ports valid however many requests a run makes.
    Scenario("register-protected", 'unique "register", every protection on',
             ["--template", "register 127.0.{n/10000}.1 1{n%10000}",
              "--source-template", "127.0.{n/10000}.1"],
             ["--expect-template", "Node: 127.0.{n/10000}.1:1{n%10000} registered"],
             "/register/127.0.{n/10000}.1/1{n%10000}",
             compare_keys=EVERY_PROTECTION, stores=("normal",)),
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
            for lines in sorted({n for sc in scenarios if not sc.compare_keys for n in sc.floors}):
                floors[lines] = start_floor(cfg, procs, lines)
            if any(not sc.compare_keys for sc in scenarios):
                nginx = start_nginx(cfg, procs)
            for scenario in scenarios:
                log(f"== {scenario.title}, {placement}")
                server = start_server(cfg, procs)
                other = None
                stored = []
                try:
                    if scenario.compare_keys:
                        other = start_server(cfg, procs, name="server+protections",
                                             keys=scenario.compare_keys)
                        for sync in scenario.stores:
                            stored.append(start_server(cfg, procs,
                                                       name=protected_store_target(sync),
                                                       keys=scenario.compare_keys, sync=sync))
                        targets = [server, other] + stored
                    else:
                        for sync in scenario.stores:
                            stored.append(start_server(cfg, procs, name=store_target(sync),
                                                       sync=sync))
                        targets = ([server] + stored + [floors[n] for n in scenario.floors] +
                                   [nginx])
                    for target in targets:
                        if scenario.preload:
                            scenario.preload(cfg, target)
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
                    for target in [server, *stored]:
                        stop_target(procs, target)
                    if other:
                        stop_target(procs, other)
        finally:
            for target in [nginx, *floors.values()]:
                if target:
                    stop_target(procs, target)
    return rows


def summarise(scenario: Scenario, name: str, runs: list, placement: str) -> dict:
    reference = f"floor+{scenario.log_lines}" if scenario.log_lines else "floor"
    return {
        "scenario": scenario.title,
        "key": scenario.key,
        "placement": placement,
        "reference": "server" if scenario.compare_keys else reference,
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

#!/usr/bin/env python3
"""make bench-sim: the flood model (p2p-sim) against real servers, and its predictions.

validate: networks of real servers started by p2p-net, on loopback (and, with --hosts, as
root, on lab hosts with delays, as make bench-net runs them). For each flood the exchanges
are counted from the servers' logs exactly as bench/net.py counts them (the "Connecting
to:" entries logged meanwhile), and the same flood is run through p2p-sim on the same
graph (the topology file written from the servers' config.json files), from the same
server, with the same holders and TTL. The servers' own time per exchange, which the model
takes as a cost, is measured first: the median time per exchange of sequential floods on
the first network at 0 ms.

predict: random graphs of 1,000, 10,000 and 100,000 servers of degree 3 to 8, TTL 2 to 7,
both forwarding modes, at round trips of 20 and 100 ms, 10 % of the servers holding the
file: exchanges, bytes, time and holders found per flood, as a table and a gnuplot chart;
--summary-depth H adds the proposed change (peers' summaries of what lies within H hops);
--summary-files F fills their filters with F names a server, as the servers' filters are.

lossy: the floods of make bench-net's lossy grid, as a results file of it recorded them
(bench/results/DATE-net.md), run through the model on the same graphs (p2p-net's random
graph of the run's seed), holders and flooding servers (drawn as bench/net.py draws them),
at the same loss, each lab flood --runs times with segments lost anew; a server without race
counters is modelled without the race. Then, with --what-if, the model's floods at 1, 5 and
10 % loss under other rules of recovery (more race attempts, a lower race floor, no back-off
on data, the reply with its end of stream, a request retried, the ideal, twin requests).

Results go to bench/results/DATE-sim-validation.md, DATE-sim-predictions.md (.png) and
DATE-sim-lossy.md, with the commit measured; latest-sim-*.md and .png point at the newest.

Every server is started by p2p-net and stopped by p2p-net down, by their ids.
"""

import argparse
import datetime
import json
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import net  # noqa: E402  (the lab's machinery, shared with make bench-net)
from bench_lib.results import point_latest  # noqa: E402

ROOT = net.ROOT
log = net.log
median = net.median


# ---------------------------------------------------------------------------------------
# Networks of real servers

class Loopback:
    """A network on loopback, started by p2p-net up and taken down by p2p-net down."""

    def __init__(self, tools, work, servers, degree, seed, forwarding, base_port):
        self.tools, self.servers, self.degree = tools, servers, degree
        self.seed, self.forwarding, self.base_port = seed, forwarding, base_port
        self.dir = Path(work) / f"loop-{servers}-{degree}-{forwarding}"

    def address(self, i):
        return f"127.0.0.1:{self.base_port + i}"

    def __enter__(self):
        args = [str(self.tools["net"]), "up", "--servers", str(self.servers), "--topology",
                f"random:{self.degree}", "--seed", str(self.seed), "--base-port",
                str(self.base_port), "--dir", str(self.dir), "--server-binary",
                str(self.tools["server"])]
        if self.forwarding != "sequential":
            args += ["--config", f"forwarding={self.forwarding}"]
        for attempt in range(5):
            done = subprocess.run(args, capture_output=True, text=True)
            if done.returncode == 0:
                break
            if "already in use" not in done.stderr or attempt == 4:
                self.close()
                raise RuntimeError(f"p2p-net up failed: {done.stderr.strip()}")
            # Another program holds one of the ports: a range further on.
            self.base_port += self.servers + 100
            args[args.index("--base-port") + 1] = str(self.base_port)
        index_of = {self.address(i): i for i in range(self.servers)}
        self.peers = []
        for i in range(self.servers):
            config = json.loads((self.folder(i) / "config.json").read_text())
            self.peers.append([index_of.get(p, -1) for p in config["peers"]])
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        subprocess.run([str(self.tools["net"]), "down", "--dir", str(self.dir)],
                       capture_output=True, text=True)

    def folder(self, i):
        return self.dir / f"server-{i}"

    exchanges = net.Lab.exchanges
    distances = net.Lab.distances

    def register(self, holders, name="song.mp3"):
        for h, node in holders.items():
            ip, port = node.split(":")
            for request in (f"register {ip} {port}", f"add {node} {name} 4096"):
                net.exchange(self.address(h), request, 10)

    def flood(self, origin, ttl, holders, name="song.mp3"):
        before = self.exchanges()
        start = time.monotonic()
        reply = net.exchange(self.address(origin), f"query 0 bench {ttl} {name}",
                             net.QUERY_TIMEOUT)
        seconds = time.monotonic() - start
        made = self.exchanges() - before
        dist = self.distances(origin)
        within = sum(1 for h in holders if dist.get(h, ttl + 1) <= ttl)
        found = len({line for line in reply.splitlines() if line} & set(holders.values()))
        return {"seconds": seconds, "exchanges": made, "found": found, "within": within}


def choose_holders(servers, rng):
    """10 % of the servers (at least one), as bench/net.py chooses them; {server: node id}."""
    chosen = sorted(rng.sample(range(servers), max(1, servers // 10)))
    return {h: f"192.0.2.1:{7000 + h}" for h in chosen}


def write_topology(peers, path):
    path.write_text("".join(f"{i}: {' '.join(str(p) for p in ps)}\n"
                            for i, ps in enumerate(peers)))


def simulate(tools, *args):
    done = subprocess.run([str(tools["sim"]), *[str(a) for a in args]], capture_output=True,
                          text=True, check=True)
    return [json.loads(line) for line in done.stdout.splitlines() if line]


# ---------------------------------------------------------------------------------------
# validate

def run_validation(cfg, tools, work):
    rows = []
    cost_us = cfg.cost_us
    port = random.Random().randrange(12000, 30000)
    places = [("loopback", 0)] + ([("lab", r) for r in cfg.rtts] if cfg.hosts else [])
    for mode in cfg.forwarding:
        for n in cfg.sizes:
            for d in cfg.degrees:
                rng = random.Random(cfg.seed * 1000 + n * 10 + d)
                holders = choose_holders(n, rng)
                origins = rng.sample(range(n), min(cfg.floods, n))
                for place, rtt in places:
                    if place == "lab" and rtt != cfg.rtts[0]:
                        continue  # one lab network serves every round trip
                    if place == "loopback":
                        network = Loopback(tools, work, n, d, cfg.seed, mode, port)
                        port = network.base_port + n + 10
                    else:
                        network = net.Lab(tools, work, n, d, cfg.seed, mode)
                    with network as live:
                        topology = Path(work) / f"topology-{n}-{d}-{place}-{mode}.txt"
                        write_topology(live.peers, topology)
                        names = f"loopback:{live.base_port}" if place == "loopback" else "lab"
                        if place == "loopback":
                            live.register(holders)
                        else:
                            net.register_holders(live, random.Random(cfg.seed * 1000 + n * 10 + d))
                        for r in (cfg.rtts if place == "lab" else [0]):
                            if place == "lab":
                                live.set_delay(r // 4)
                            for ttl in cfg.ttls:
                                for origin in origins:
                                    real = live.flood(origin, ttl, holders)
                                    rows.append({"mode": mode, "place": place, "servers": n,
                                                 "degree": d, "ttl": ttl, "rtt": r,
                                                 "origin": origin, "real": real,
                                                 "topology": str(topology), "names": names,
                                                 "topology_text": topology.read_text(),
                                                 "holders": sorted(holders)})
                                    log(f"{mode} {place} n={n} d={d} rtt={r} ttl={ttl} from "
                                        f"{origin}: {real['exchanges']} exchanges "
                                        f"{real['seconds']:.3f} s {real['found']}/{real['within']}")
    return model_rows(cfg, tools, work, rows, cost_us)


def model_rows(cfg, tools, work, rows, cost_us):
    """Runs every measured flood through the model, on the graph written beside it."""
    for row in rows:
        path = Path(work) / Path(row["topology"]).name
        if not path.exists():
            path.write_text(row["topology_text"])
        row["topology"] = str(path)
    if cost_us is None:
        # Half of the median time per exchange of the sequential floods at 0 ms.
        per = [1e6 * r["real"]["seconds"] / r["real"]["exchanges"] for r in rows
               if r["mode"] == "sequential" and r["rtt"] == 0 and r["real"]["exchanges"]]
        cost_us = max(1, round(median(per) / 2)) if per else 0
        log(f"the servers' own time: {2 * cost_us} µs per exchange")
    for row in rows:
        row["model"] = simulate(
            tools, "--topology-file", row["topology"], "--from", row["origin"], "--ttl",
            row["ttl"], "--forwarding", row["mode"], "--rtt", row["rtt"], "--holders",
            ",".join(str(h) for h in row["holders"]), "--names", row["names"],
            "--serve-cost-us", cost_us, "--ask-cost-us", cost_us, "--jitter-us",
            cfg.jitter_us)[0]
    return rows, cost_us


def validation_table(rows):
    lines = ["| forwarding | where | servers | degree | TTL | round trip ms | floods "
             "| exchanges: servers (median) | model (median) | equal in | time s: servers "
             "(median) | model (median) | model / servers | holders found: servers | model |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    cells = {}
    for r in rows:
        cells.setdefault((r["mode"], r["place"], r["servers"], r["degree"], r["ttl"], r["rtt"]),
                         []).append(r)
    for key, group in cells.items():
        mode, place, n, d, ttl, rtt = key
        real_ex = median([g["real"]["exchanges"] for g in group])
        model_ex = median([g["model"]["exchanges"] for g in group])
        equal = sum(1 for g in group if g["real"]["exchanges"] == g["model"]["exchanges"])
        real_s = median([g["real"]["seconds"] for g in group])
        model_s = median([g["model"]["seconds"] for g in group])
        ratio = f"{model_s / real_s:.2f}" if real_s > 0 else "-"
        found = f"{sum(g['real']['found'] for g in group)} / {sum(g['real']['within'] for g in group)}"
        mfound = f"{sum(g['model']['found'] for g in group)} / {sum(g['model']['within'] for g in group)}"
        lines.append(f"| {mode} | {place} | {n} | {d} | {ttl} | {rtt} | {len(group)} | "
                     f"{real_ex:.0f} | {model_ex:.0f} | {equal} of {len(group)} | {real_s:.3f} | "
                     f"{model_s:.3f} | {ratio} | {found} | {mfound} |")
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------
# predict

def run_predictions(cfg, tools):
    rows = []
    for n in cfg.sizes:
        for d in cfg.degrees:
            origins = ",".join(str(o) for o in random.Random(n * 10 + d).sample(range(n), cfg.floods))
            for depth in [-1] + ([cfg.summary_depth] if cfg.summary_depth is not None else []):
                started = time.monotonic()
                lines = simulate(tools, "--servers", n, "--topology", f"random:{d}", "--seed",
                                 cfg.seed, "--from", origins, "--ttl",
                                 ",".join(str(t) for t in cfg.ttls), "--forwarding",
                                 ",".join(cfg.forwarding), "--rtt",
                                 ",".join(str(r) for r in cfg.rtts), "--holder-share",
                                 cfg.holder_share,
                                 "--holder-seed", cfg.seed, "--names", "wide",
                                 "--serve-cost-us", cfg.cost_us or 0, "--ask-cost-us",
                                 cfg.cost_us or 0, "--summary-depth", depth,
                                 *(["--summary-files", cfg.summary_files]
                                   if depth >= 0 and cfg.summary_files else []))
                for line in lines:
                    line["degree"] = d
                    line["summary"] = depth
                rows.extend(lines)
                log(f"predicted n={n} d={d} summary={depth}: {len(lines)} floods in "
                    f"{time.monotonic() - started:.1f} s")
    return rows


def prediction_cells(rows):
    cells = {}
    for r in rows:
        key = (r["summary"], r["forwarding"], r["servers"], r["degree"], r["ttl"])
        cells.setdefault(key, {}).setdefault(r["rtt_ms"], []).append(r)
    return cells


def prediction_table(rows, rtts):
    head = ("| forwarding | servers | degree | TTL | exchanges | bytes | "
            + " | ".join(f"time at {r} ms s" for r in rtts)
            + " | " + " | ".join(f"holders found at {r} ms" for r in rtts) + " |")
    lines = [head, "|---|---:|---:|---:|---:|---:|" + "---:|" * (2 * len(rtts))]
    for key, by_rtt in sorted(prediction_cells(rows).items(), key=lambda kv: kv[0]):
        summary, mode, n, d, ttl = key
        first = by_rtt[rtts[0]]
        label = mode + (f", summaries of {summary} hops" if summary >= 0 else "")
        times = " | ".join(f"{median([f['seconds'] for f in by_rtt[r]]):.2f}" for r in rtts)
        found = " | ".join(
            f"{sum(f['found'] for f in by_rtt[r]) / len(by_rtt[r]):.0f} of "
            f"{sum(f['within'] for f in by_rtt[r]) / len(by_rtt[r]):.0f}" for r in rtts)
        lines.append(f"| {label} | {n:,} | {d} | {ttl} | "
                     f"{median([f['exchanges'] for f in first]):,.0f} | "
                     f"{median([f['bytes'] for f in first]) / 1e6:.2f} MB | {times} | {found} |")
    return "\n".join(lines)


def prediction_chart(rows, cfg, path, work):
    """Four panels: exchanges per flood for each mode (with the summaries dashed), and the
    time and completeness at the longest round trip, on the largest networks."""
    if shutil.which("gnuplot") is None:
        log("gnuplot is missing: no chart")
        return False
    cells = prediction_cells(rows)
    colours = ["#4477aa", "#ee6677", "#228833", "#ccbb44", "#66ccee", "#aa3377", "#bbbbbb",
               "#000000", "#994455"]
    slow = cfg.rtts[-1]

    def series(summary, mode, n, d):
        data = Path(work) / f"pred-{summary}-{mode}-{d}-{n}.dat"
        out = []
        for ttl in cfg.ttls:
            by_rtt = cells.get((summary, mode, n, d, ttl))
            if not by_rtt:
                continue
            floods = by_rtt[slow]
            within = sum(f["within"] for f in floods)
            out.append(f"{ttl} {max(median([f['exchanges'] for f in by_rtt[cfg.rtts[0]]]), 1)} "
                       f"{max(median([f['seconds'] for f in floods]), 1e-3):.4f} "
                       f"{100 * sum(f['found'] for f in floods) / within if within else 100:.1f}")
        data.write_text("\n".join(out) + "\n")
        return data

    summaries = sorted({key[0] for key in cells})
    panels = {}
    for mode in cfg.forwarding:
        plots = []
        for k, (n, d) in enumerate((n, d) for n in cfg.sizes for d in cfg.degrees):
            colour = colours[k % len(colours)]
            for summary in summaries:
                data = series(summary, mode, n, d)
                dashed = " dt 2" if summary >= 0 else ""
                title = f"{n:,}/{d}" + (" summ." if summary >= 0 else "")
                plots.append(f"'{data}' using 1:2 with lp{dashed} lc rgb '{colour}' "
                             f"title '{title}'")
        panels[mode] = plots
    largest = cfg.sizes[-1]
    time_plots, found_plots = [], []
    for k, d in enumerate(cfg.degrees):
        for mode in cfg.forwarding:
            data = series(-1, mode, largest, d)
            style = "lp" if mode == "parallel" else "lp dt 3"
            title = f"{mode[:3]} {largest:,}/{d}"
            time_plots.append(f"'{data}' using 1:3 with {style} lc rgb '{colours[k]}' "
                              f"title '{title}'")
            found_plots.append(f"'{data}' using 1:4 with {style} lc rgb '{colours[k]}' "
                               f"title '{title}'")
    parts = [f"""set terminal pngcairo size 1500,1100 font ',10'
set output '{path}'
set multiplot layout 2,2
set grid
set key top left font ',8'
set xlabel 'TTL'"""]
    for mode in cfg.forwarding:
        parts.append(f"""set logscale y
set ylabel 'exchanges per flood'
set title 'Exchanges per flood, {mode} (servers/degree; dashed: with summaries)'
plot {", ".join(panels[mode])}""")
    parts.append(f"""set ylabel 'flood time, s'
set title 'Flood time at {slow} ms round trips, {largest:,} servers'
plot {", ".join(time_plots)}
unset logscale y
set yrange [0:105]
set ylabel 'holders found, % of those within TTL'
set title 'Completeness at {slow} ms round trips, {largest:,} servers'
plot {", ".join(found_plots)}
unset multiplot""")
    (Path(work) / "pred.gp").write_text("\n".join(parts) + "\n")
    done = subprocess.run(["gnuplot", str(Path(work) / "pred.gp")], capture_output=True,
                          text=True)
    if done.returncode != 0:
        log("gnuplot failed:", done.stderr.strip())
        return False
    return True


# ---------------------------------------------------------------------------------------
# lossy

def lab_lossy_rows(path):
    """The lossy grid's rows of a bench-net results file, and the run's seed."""
    text = path.read_text()
    seed = int(re.search(r"seed (\d+)", text).group(1))
    rows = []
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) not in (15, 16) or not re.fullmatch(r"\d+ / \d+ / \d+ / \d+ ms",
                                                           cells[2]):
            continue
        # Files of bench/net.py --links: the queries on links, of those resent, reconnects.
        linked = [int(x) for x in re.findall(r"\d+", cells[15])] if len(cells) == 16 else []
        n, d, ttl, rtt = (int(x) for x in re.findall(r"\d+", cells[2]))
        resends = [int(x) for x in cells[14].replace(",", " ").split()]
        rows.append({"file": path.name, "server": cells[0], "mode": cells[1], "servers": n,
                     "degree": d, "ttl": ttl, "rtt": rtt, "loss": float(cells[3].split()[0]),
                     "floods": int(cells[4]), "every": int(cells[5]),
                     "median": float(cells[7]), "p90": float(cells[8]),
                     "exchanges": int(cells[9]), "raced": cells[10] != "-",
                     "connects_raced": None if cells[10] == "-" else int(cells[10]),
                     "won": None if cells[12] == "-" else int(cells[12]),
                     "syn": int(cells[13]), "resends": resends[0], "seed": seed,
                     "links": "kept" if "links kept" in cells[0] else "none",
                     # The files with the links' column are of servers that twin after a loss.
                     "twins": len(cells) == 16,
                     "link_queries": linked[0] if linked else None,
                     "link_resends": linked[1] if linked else None})
    # A lab runs its losses in turn on the same servers: each row knows the losses before it.
    for row in rows:
        row["losses_before"] = [r["loss"] for r in rows[:rows.index(row)]
                                if (r["server"], r["mode"], r["servers"], r["degree"], r["ttl"],
                                    r["rtt"]) == (row["server"], row["mode"], row["servers"],
                                                  row["degree"], row["ttl"], row["rtt"])]
    return rows


def lab_cell(n, d, seed, floods):
    """The holders and flooding servers bench/net.py's lossy grid draws for a network."""
    rng = random.Random(seed * 1000 + n * 10 + d)
    holders = sorted(rng.sample(range(n), max(1, n // 10)))
    return holders, [rng.randrange(n) for _ in range(floods)]


def model_lossy(tools, cfg, n, d, ttl, rtt, mode, loss, seed, floods, extra=(), before=()):
    """The model's floods of a lab cell at `loss`, after the floods of the lab's cells at the
    losses `before` on the same servers (the kernels' round trips and the links carried)."""
    holders, origins = lab_cell(n, d, seed, floods)
    losses = [*before, loss]
    lines = simulate(tools, "--servers", n, "--topology", f"random:{d}", "--seed", seed,
                     "--names", "lab", "--from", ",".join(str(o) for o in origins),
                     "--holders", ",".join(str(h) for h in holders), "--ttl", ttl,
                     "--forwarding", mode, "--rtt", rtt, "--serve-cost-us", cfg.cost_us,
                     "--ask-cost-us", cfg.cost_us, "--loss", ",".join(f"{l:g}" for l in losses),
                     "--loss-seed", cfg.seed, "--repeat", cfg.runs, *extra)
    if not before:
        return lines
    per_run = len(losses) * floods
    return [line for k, line in enumerate(lines) if k % per_run >= len(before) * floods]


def resent(flood):
    return sum(flood.get(key, 0) for key in ("syn_resends", "data_timeouts", "loss_probes",
                                             "other_resends"))


def lossy_validation(cfg, tools):
    lines = ["| network | loss | server | lab: floods, every holder, median s, p90 s "
             "| model: floods, every holder, median s, p90 s | model / lab: median, p90 "
             "| exchanges: lab, model | raced (won later): lab, model | kernel resends of "
             "connection requests and answers: lab, model | all resends: lab, model "
             "| on links: queries, resent: lab, model |",
             "|---|---:|---|---|---|---|---|---|---|---|---|"]
    for row in (r for path in cfg.measured for r in lab_lossy_rows(path)):
        extra = () if row["raced"] else ("--connect-attempts", "1")
        before = ()
        if row["twins"]:
            # Servers that twin after a loss: its 30 s, the kernels' round trips and the links
            # go from one loss of the lab to the next, as on the lab's servers.
            extra += ("--twin-after-loss",)
            before = row["losses_before"]
        if row["links"] == "kept":
            # The servers steer their light load to their first loop: one link per peer.
            extra += ("--links", "kept", "--loops", "1")
        floods = model_lossy(tools, cfg, row["servers"], row["degree"], row["ttl"], row["rtt"],
                             row["mode"], row["loss"], row["seed"], row["floods"], extra, before)
        seconds = [f["seconds"] for f in floods]
        med, p90 = median(seconds), net.percentile(seconds, 90)
        lab_links = ("-, -" if row["link_queries"] is None
                     else f"{row['link_queries']:,}, {row['link_resends']:,}")
        per = row["floods"] / len(floods)  # the model's counts per as many floods as the lab's
        every = sum(1 for f in floods if f["found"] == f["within"])
        total = lambda key: round(per * sum(f.get(key, 0) for f in floods))
        raced = (f"{row['connects_raced']:,} ({row['won']:,}), {total('raced'):,} "
                 f"({total('races_won'):,})" if row["raced"] else "-")
        lines.append(
            f"| {row['servers']} / {row['degree']} / TTL {row['ttl']} / {row['rtt']} ms, "
            f"{row['mode']} | {row['loss']:g} % | {row['server']}"
            f"{'' if row['raced'] else ' (not raced)'} ({row['file'][:17]}) | "
            f"{row['floods']}, {row['every']}, {row['median']:.2f}, {row['p90']:.2f} | "
            f"{len(floods)}, {every}, {med:.2f}, {p90:.2f} | "
            f"{med / row['median']:.2f}, {p90 / row['p90']:.2f} | "
            f"{row['exchanges']:,}, {median([f['exchanges'] for f in floods]):,.0f} | {raced} | "
            f"{row['syn']:,}, {total('syn_resends'):,} | {row['resends']:,}, "
            f"{round(per * sum(resent(f) for f in floods)):,} | "
            + (f"{lab_links}; {total('link_queries'):,}, {total('link_resends'):,} |"
               if row["links"] == "kept" else "- |"))
        log(lines[-1])
    return "\n".join(lines)


# The rules of recovery compared, as p2p-sim's options.
WHAT_IFS = [
    ("today: 3 attempts raced after max(200 ms, R), the kernel's resends", []),
    ("not raced (the servers before the race)", ["--connect-attempts", "1"]),
    ("6 attempts", ["--connect-attempts", "6"]),
    ("10 attempts", ["--connect-attempts", "10"]),
    ("race floor 130 ms", ["--race-floor-ms", "130"]),
    ("10 attempts, floor 130 ms", ["--connect-attempts", "10", "--race-floor-ms", "130"]),
    ("no back-off on data (every time-out one RTO)", ["--no-data-backoff"]),
    ("every time-out on data at most 1 s (the per-socket cap at its least)",
     ["--rto-max-ms", "1000"]),
    ("no round trip kept from one connection for the next", ["--no-kept-round-trips"]),
    ("the reply with its end of stream", ["--reply-with-fin"]),
    ("the request retried after 1.5 R", ["--request-retry-rtt", "1.5"]),
    ("no back-off, reply with its end, request retried",
     ["--no-data-backoff", "--reply-with-fin", "--request-retry-rtt", "1.5"]),
    ("cap 1 s, reply with its end, request retried",
     ["--rto-max-ms", "1000", "--reply-with-fin", "--request-retry-rtt", "1.5"]),
    ("10 attempts, floor 130 ms, cap 1 s, reply with its end, request retried",
     ["--connect-attempts", "10", "--race-floor-ms", "130", "--rto-max-ms", "1000",
      "--reply-with-fin", "--request-retry-rtt", "1.5"]),
    ("the same, no round trip kept", ["--connect-attempts", "10", "--race-floor-ms", "130",
                                      "--rto-max-ms", "1000", "--reply-with-fin",
                                      "--request-retry-rtt", "1.5", "--no-kept-round-trips"]),
    ("the same, no back-off at all", ["--connect-attempts", "10", "--race-floor-ms", "130",
                                      "--no-data-backoff", "--reply-with-fin",
                                      "--request-retry-rtt", "1.5", "--no-kept-round-trips"]),
    ("ideal connections: every lost connection request or answer resent one round trip "
     "after it was sent", ["--ideal-connections"]),
    ("ideal data: every lost segment of data or end of stream resent one round trip after "
     "it was sent", ["--ideal-data"]),
    ("ideal: both", ["--ideal-recovery"]),
    ("ideal data, with 10 attempts raced after 130 ms", ["--ideal-data", "--connect-attempts",
                                                         "10", "--race-floor-ms", "130"]),
    ("ideal, and the reply with its end of stream", ["--ideal-recovery", "--reply-with-fin"]),
    ("twin requests: every exchange on two connections from the start, the reply on both",
     ["--twin"]),
]


def what_if_table(cfg, tools):
    n, d, ttl, rtt, mode = 200, 5, 7, 100, "parallel"
    losses = [1, 5, 10]
    lines = ["| rules | " + " | ".join(f"{l} %: median s, p90 s" for l in losses)
             + " | exchanges at 5 % | resends per flood at 5 % |",
             "|---|" + "---|" * len(losses) + "---:|---:|"]
    for name, extra in WHAT_IFS:
        cells, at5 = [], None
        for loss in losses:
            floods = model_lossy(tools, cfg, n, d, ttl, rtt, mode, loss, cfg.seed, 20, extra)
            seconds = [f["seconds"] for f in floods]
            cells.append(f"{median(seconds):.2f}, {net.percentile(seconds, 90):.2f}")
            if loss == 5:
                at5 = floods
        lines.append(f"| {name} | " + " | ".join(cells)
                     + f" | {median([f['exchanges'] for f in at5]):,.0f} | "
                     f"{median([resent(f) for f in at5]):,.0f} |")
        log(lines[-1])
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------

def build(cfg):
    return net.build(cfg, {"sim": ("p2p-sim", "tools")}, "bench-sim")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["validate", "predict", "remodel", "lossy"])
    parser.add_argument("measured", nargs="*", type=Path,
                        help="remodel: a DATE-sim-validation.json to run through the model "
                        "again; lossy: bench-net results files (DATE-net.md)")
    parser.add_argument("--runs", type=int, default=25,
                        help="lossy: model runs of each lab flood, each losing segments anew")
    parser.add_argument("--what-if", action="store_true",
                        help="lossy: the model under other rules of recovery too")
    parser.add_argument("--jitter-us", type=int, default=0,
                        help="each exchange's own time varies by up to this much, µs")
    parser.add_argument("--sizes", type=net.int_list)
    parser.add_argument("--degrees", type=net.int_list)
    parser.add_argument("--ttls", type=net.int_list)
    parser.add_argument("--rtts", type=net.int_list)
    parser.add_argument("--floods", type=int, default=3)
    parser.add_argument("--forwarding", type=lambda t: t.split(","),
                        default=["sequential", "parallel"])
    parser.add_argument("--hosts", action="store_true", help="validate on lab hosts too (root)")
    parser.add_argument("--cost-us", type=int, help="the servers' own time per request served "
                        "and per exchange started, µs (validate measures it when not given)")
    parser.add_argument("--summary-depth", type=int)
    parser.add_argument("--summary-files", type=int,
                        help="predict, with --summary-depth: names each server shares, which "
                        "fill the servers' real filters (their false positives)")
    parser.add_argument("--holder-share", type=float, default=0.1,
                        help="predict: the share of the servers holding the file")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build" / "release")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--results", type=Path, default=ROOT / "bench" / "results")
    cfg = parser.parse_args()
    validating = cfg.what in ("validate", "remodel")
    cfg.sizes = cfg.sizes or ([20, 50] if validating else [1000, 10000, 100000])
    cfg.degrees = cfg.degrees or ([3, 5] if validating else [3, 5, 8])
    cfg.ttls = cfg.ttls or ([2, 4, 7] if validating else [2, 3, 4, 5, 6, 7])
    cfg.rtts = cfg.rtts or ([20, 100] if validating else [20, 100])
    if validating and cfg.hosts and os.geteuid() != 0:
        sys.exit("bench-sim: --hosts makes network namespaces, which needs root")

    tools = build(cfg)
    if cfg.what == "lossy":
        return run_lossy(cfg, tools)
    stamp = datetime.datetime.now()
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="p2p-bench-sim-")
    results = cfg.results
    results.mkdir(parents=True, exist_ok=True)
    try:
        if validating:
            if cfg.what == "remodel":
                rows = json.loads(cfg.measured[0].read_text())
                rows, cost = model_rows(cfg, tools, work, rows, cfg.cost_us)
            else:
                rows, cost = run_validation(cfg, tools, work)
            text = [f"# The flood model against the servers, {stamp:%Y-%m-%d %H:%M}", "",
                    f"Commit {net.commit()}; {os.cpu_count()} cores; "
                    f"{(time.monotonic() - started) / 60:.1f} minutes in all.",
                    f"Servers {cfg.sizes}, degree {cfg.degrees}, TTL {cfg.ttls}, "
                    f"{cfg.floods} floods per cell from different servers, forwarding "
                    f"{', '.join(cfg.forwarding)}, seed {cfg.seed}; loopback at 0 ms"
                    + (f", lab hosts at round trips {cfg.rtts} ms" if cfg.hosts else "")
                    + f". The model takes {2 * (cost or 0)} µs of a server's own time per "
                    "exchange (half serving the request, half starting the exchange).", "",
                    validation_table(rows), ""]
            name = f"{stamp:%Y-%m-%d-%H%M%S}-sim-validation"
            (results / f"{name}.json").write_text(json.dumps(rows, indent=1) + "\n")
            (results / f"{name}.md").write_text("\n".join(text))
            point_latest(results, "latest-sim-validation.md", results / f"{name}.md")
        else:
            if cfg.cost_us is None:
                # The servers' own time as the latest validation measured it.
                cfg.cost_us = own_time_us(results)
            rows = run_predictions(cfg, tools)
            name = f"{stamp:%Y-%m-%d-%H%M%S}-sim-predictions" + (
                "" if cfg.holder_share == 0.1 else f"-{100 * cfg.holder_share:g}pc")
            png = results / f"{name}.png"
            have_chart = prediction_chart(rows, cfg, png, work)
            text = [f"# Predicted floods, {stamp:%Y-%m-%d %H:%M}", "",
                    f"Commit {net.commit()}; p2p-sim, {(time.monotonic() - started):.0f} s. "
                    f"Random graphs (every server with at least DEGREE peers), "
                    f"{cfg.floods} floods per cell from different servers, "
                    f"{100 * cfg.holder_share:g} % of the servers (at least one) holding the "
                    f"file, {2 * (cfg.cost_us or 0)} µs of a server's own "
                    "time per exchange. Exchanges and bytes (requests and replies, without "
                    f"TCP's headers) at {cfg.rtts[0]} ms; medians.", "",
                    prediction_table(rows, cfg.rtts), ""]
            if have_chart:
                text += [f"![predicted floods]({png.name})", ""]
            (results / f"{name}.md").write_text("\n".join(text))
            if cfg.holder_share == 0.1:
                if have_chart:
                    point_latest(results, "latest-sim-predictions.png", png)
                point_latest(results, "latest-sim-predictions.md", results / f"{name}.md")
        log(f"results: {results / (name + '.md')}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def own_time_us(results):
    """Half the servers' own time per exchange, as the latest validation measured it."""
    measured = results / "latest-sim-validation.md"
    found = re.search(r"The model takes (\d+) µs", measured.read_text()) \
        if measured.exists() else None
    return int(found.group(1)) // 2 if found else 0


def run_lossy(cfg, tools):
    if not cfg.measured:
        sys.exit("bench-sim lossy: give the bench-net results files (DATE-net.md) to compare")
    if cfg.cost_us is None:
        cfg.cost_us = own_time_us(cfg.results)
    stamp = datetime.datetime.now()
    started = time.monotonic()
    text = [f"# The flood model under loss against the lab, {stamp:%Y-%m-%d %H:%M}", "",
            f"Commit {net.commit()}; p2p-sim, each lab flood run {cfg.runs} times with "
            f"segments lost anew (loss seed {cfg.seed}), {2 * cfg.cost_us} µs of a server's own "
            "time per exchange. Lab: " + ", ".join(str(p) for p in cfg.measured) + ".", "",
            lossy_validation(cfg, tools), ""]
    if cfg.what_if:
        text += ["## Other rules of recovery", "",
                 f"200 servers of degree 5, TTL 7, 100 ms round trips, parallel, the lab's 20 "
                 f"flooding servers, each run {cfg.runs} times.", "", what_if_table(cfg, tools),
                 ""]
    text[2] = text[2].replace("p2p-sim,", f"p2p-sim ({time.monotonic() - started:.0f} s),")
    cfg.results.mkdir(parents=True, exist_ok=True)
    name = f"{stamp:%Y-%m-%d-%H%M%S}-sim-lossy.md"
    (cfg.results / name).write_text("\n".join(text))
    point_latest(cfg.results, "latest-sim-lossy.md", cfg.results / name)
    log(f"results: {cfg.results / name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

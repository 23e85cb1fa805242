"""Reporting: the tables, the targets' verdicts and the chart of the main benchmark, the
machine and its load, and the results files."""

import datetime
import os
import platform
import shutil
import subprocess
from pathlib import Path
from typing import Optional

from bench_lib.system import NGINX, ROOT, WARNINGS, cpu_list, log
from bench_lib.config import Config
from bench_lib.results import point_latest
from bench_lib.targets import protected_store_target, store_target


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
                       f"(<= 1.0: {verdict(c <= 1.0)}), req/s {q:.2f} x floor+3 "
                       f"(>= 1: {verdict(q >= 1)})")
        for sync in ("normal", "full"):
            stored = find_row(rows, "register", p, store_target(sync))
            if server and stored:
                c = quotient(stored["cpu_us"], server["cpu_us"])
                q = quotient(stored["rps"], server["rps"])
                limits = (f" (<= 1.15: {verdict(c <= 1.15)})", f" (>= 0.85: {verdict(q >= 0.85)})") \
                    if sync == "normal" else ("", "")
                out.append(f"- {p}, 64 in flight, store \"{sync}\": CPU per request {c:.2f} x "
                           f"the server without a store{limits[0]}, req/s {q:.2f} x{limits[1]}")
        plain = find_row(rows, "register-protected", p, "server")
        guarded = find_row(rows, "register-protected", p, "server+protections")
        if plain and guarded:
            c = quotient(guarded["cpu_us"], plain["cpu_us"])
            out.append(f"- {p}, 64 in flight with every protection on and nothing refused: CPU "
                       f"per request {guarded['cpu_us']:.1f} µs against {plain['cpu_us']:.1f} µs "
                       f"without, {c:.2f} x (<= 1.1: {verdict(c <= 1.1)})")
        both = find_row(rows, "register-protected", p, protected_store_target("normal"))
        if plain and both:
            c = quotient(both["cpu_us"], plain["cpu_us"])
            q = quotient(both["rps"], plain["rps"])
            out.append(f"- {p}, 64 in flight with a store \"normal\" and every protection on: CPU "
                       f"per request {both['cpu_us']:.1f} µs, {c:.2f} x the server with neither "
                       f"(<= 1.25: {verdict(c <= 1.25)}), req/s {q:.2f} x")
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
    targets = ["server", "server+store", "server+store full", "floor", "floor+log", "nginx"]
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


MACHINE = None  # the machine's load since the run began


def note_machine_load():
    """Starts watching the machine's load, for the results' machine line."""
    global MACHINE
    MACHINE = MachineLoad()


def write_results(cfg: Config, name: str, title: str, body: str, png: Optional[Path]):
    results = cfg.results_dir
    results.mkdir(parents=True, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y-%m-%d-%H%M%S")
    latest = "latest" if name == "bench" else f"latest-{name}"
    image = ""
    if png is not None and png.exists():
        dated_png = results / f"{stamp}-{name}.png"
        shutil.copy(png, dated_png)
        point_latest(results, f"{latest}.png", dated_png)
        image = f"\n\n![{title}]({dated_png.name})"
    warnings = ""
    if WARNINGS:
        warnings = "\n\nWarnings:\n" + "\n".join(f"- {w}" for w in WARNINGS)
    text = (f"# {title}, {datetime.datetime.now():%Y-%m-%d %H:%M}\n\n{machine_text(cfg)}\n\n"
            f"{body}{warnings}{image}\n")
    dated = results / f"{stamp}-{name}.md"
    dated.write_text(text)
    point_latest(results, f"{latest}.md", dated)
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

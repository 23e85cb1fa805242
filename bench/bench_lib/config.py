"""The run's configuration and set-up: the cores of each placement and of the load
generator, the dependencies and the release build."""

import os
import shutil
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

from bench_lib.system import NGINX, ROOT, cpu_list, log, parse_cpu_list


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

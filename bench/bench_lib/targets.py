"""The targets measured (p2p-server, p2p-floor, a private nginx) and the load generator
that drives them: starting and stopping each, one run of p2p-loadgen and its RESULT line."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

from bench_lib.system import NGINX, Processes, TICKS, WARNINGS, children_of, core_busy_ticks, cpu_list, free_port, log, process_ticks, wait_for_line, wait_for_port
from bench_lib.config import Config, pinned, target_cores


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


def start_server(cfg: Config, procs: Processes, name="server", peers=(), port=None,
                 keys=None, sync=None, folder=None) -> Target:
    """A server in a fresh folder (or `folder`, as it was left); `keys` adds members to its
    configuration (the protections, say); with a store index.db there when `sync`
    ("normal" or "full") is given."""
    port = port or free_port()
    folder = folder or Path(tempfile.mkdtemp(prefix=f"{name.replace(' ', '-')}-", dir=cfg.work))
    config = {"hostname": "127.0.0.1", "port": str(port), "peers": list(peers), **(keys or {})}
    if sync:
        config.update({"store": "index.db", "sync": sync})
    (folder / "config.json").write_text(json.dumps(config))
    proc = procs.start(pinned(cfg, [str(cfg.server_bin)]), folder, folder / "stdout.txt")
    wait_for_line(proc, folder / "stdout.txt", r"Server listening on port", timeout=60)
    return Target(name, port, proc, folder=folder)


def store_target(sync: str) -> str:
    """The name of the server with a store that syncs as `sync` says."""
    return "server+store" if sync == "normal" else f"server+store {sync}"


def protected_store_target(sync: str) -> str:
    """The name of the server with a store that syncs as `sync` says and every protection."""
    return f"{store_target(sync)}+protections"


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

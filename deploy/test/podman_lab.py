"""Podman for the deployment tests, kept apart from the machine's own.

Every podman command runs inside a network namespace that the test makes and that holds
only loopback, so a container's name lookup that the network's DNS server does not know
goes nowhere (it would otherwise go to the machine's resolver). Podman's settings come from
deploy/test/containers.conf through CONTAINERS_CONF; its images and volumes live under the
build tree, its run-time state under /run/p2p-deploy-*, its networks' definitions under the
build tree: nothing of the machine's podman settings is read or changed. A Lab removes the
containers, pods, volumes and networks it made and its namespace when it closes.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests


def skip(reason):
    """Ends the test as skipped, saying why."""
    print(f"SKIPPED: {reason}", flush=True)
    sys.exit(SKIP)


def require_podman():
    """Skips unless this process can run rootful podman in a namespace of its own."""
    if os.geteuid() != 0:
        skip("needs root (rootful podman in a network namespace of the test's own)")
    for tool in ("podman", "nsenter", "ip"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (scripts/install-deps installs it)")
    if not os.path.exists("/usr/lib/podman/netavark"):
        skip("netavark is not installed (scripts/install-deps installs it)")


class Storage:
    """Where this build tree's podman keeps its images and state."""

    def __init__(self, build_dir):
        self.build_dir = os.path.abspath(build_dir)
        key = hashlib.sha1(self.build_dir.encode()).hexdigest()[:10]
        self.root = os.path.join(self.build_dir, "deploy", "podman", "root")
        self.networks = os.path.join(self.build_dir, "deploy", "podman", "networks")
        self.runroot = f"/run/p2p-deploy-{key}"
        for path in (self.root, self.networks, self.runroot):
            os.makedirs(path, exist_ok=True)

    def command(self):
        # No --tmpdir: podman 4.3 hands the default one to the clean-up that conmon runs
        # when a container exits, and the two would then disagree.
        return [
            "podman", "--root", self.root, "--runroot", self.runroot,
            "--network-config-dir", self.networks,
        ]

    def environment(self):
        env = dict(os.environ)
        env["CONTAINERS_CONF"] = os.path.join(HERE, "containers.conf")
        return env


class Lab:
    """A loopback-only network namespace in which podman runs, and what was made in it."""

    def __init__(self, build_dir, name):
        self.storage = Storage(build_dir)
        self.netns = f"p2pdeploy-{name}-{os.getpid()}"
        self.containers = []
        self.pods = []
        self.volumes = []
        self.networks = []
        run(["ip", "netns", "add", self.netns])
        run(["ip", "netns", "exec", self.netns, "ip", "link", "set", "lo", "up"])

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def prefix(self):
        """The command line that runs podman in this lab (nsenter keeps /sys as it is,
        with the cgroup mounts that podman needs)."""
        return ["nsenter", f"--net=/run/netns/{self.netns}"] + self.storage.command()

    def podman(self, *args, check=True, timeout=60, input=None):
        """Runs podman with `args`; its standard output, stripped."""
        result = subprocess.run(
            self.prefix() + list(args), env=self.storage.environment(), input=input,
            capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(
                f"podman {' '.join(args)} exited {result.returncode}:\n"
                f"{result.stdout}{result.stderr}")
        return result.stdout.strip() if check else result

    def exec(self, container, *args, check=True, timeout=30):
        return self.podman("exec", container, *args, check=check, timeout=timeout)

    def network(self, name):
        self.networks.append(name)
        self.podman("network", "create", name)
        return name

    def volume(self, name):
        self.volumes.append(name)
        self.podman("volume", "create", name)
        return name

    def volume_path(self, name):
        """Where volume `name`'s files are on this machine."""
        return self.podman("volume", "inspect", "--format", "{{.Mountpoint}}", name)

    def run_detached(self, name, *args):
        """Starts container `name` (podman run -d --name NAME ARGS...)."""
        self.containers.append(name)
        started = self.podman("run", "-d", "--name", name, *args)
        self.pin_bridge_addresses()
        return started

    def pin_bridge_addresses(self):
        """Fixes each bridge's hardware address at the one it has now. A bridge whose address
        was never set takes the lowest of its ports' and changes when a container with a
        lower one comes or the one that gave it goes; the containers already running keep
        the old one for the network's gateway (and its DNS server) until their neighbour
        entries expire, up to 45 s in which every name lookup they send is lost."""
        shown = run(["ip", "-n", self.netns, "-j", "link", "show", "type", "bridge"]).stdout
        for bridge in json.loads(shown or "[]"):
            run(["ip", "-n", self.netns, "link", "set", "dev", bridge["ifname"], "address",
                 bridge["address"]])

    def close(self):
        for pod in reversed(self.pods):
            self.podman("pod", "rm", "-f", "-t", "0", pod, check=False)
        if self.containers:
            self.podman("rm", "-f", "-t", "0", *self.containers, check=False)
        if self.volumes:
            self.podman("volume", "rm", "-f", *self.volumes, check=False)
        for network in self.networks:
            self.podman("network", "rm", "-f", network, check=False)
        run(["ip", "netns", "del", self.netns], check=False)


def run(args, check=True, timeout=60, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result


def wait_until(done, limit=20.0, interval=0.05):
    """Asks `done` until it gives a true value, for at most `limit` seconds; that value, or
    None."""
    deadline = time.monotonic() + limit
    while True:
        value = done()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(interval)

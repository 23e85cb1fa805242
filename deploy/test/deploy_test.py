#!/usr/bin/python3
"""The deployment tests, each run by CTest as `deploy_test.py BUILD_DIR NAME`:

  rootfs     (set-up) a Debian root file system with systemd, made by mmdebstrap from
             Debian's packages, cached in BUILD_DIR/deploy/cache and imported into the
             build tree's podman
  image      (set-up) the image FROM scratch from the static programs, also saved to an
             archive as `make image` does; a container of it on a new volume registers a
             node in the default configuration's store, is killed (SIGKILL), and a new
             container on the volume finds the node
  package    the Debian package: lintian (no error, no manual page missing or faulty),
             the programs and their manual pages in it; then installed in a systemd
             container, started, asked, rotated through logrotate, reloaded, killed and
             restarted on its store, upgraded to a higher version keeping the store, stopped
             with status 0; purged non-interactively (the store and its user stay),
             installed again on the kept table, purged at a terminal answering yes to the
             removal (nothing stays)
  network    five containers of the image on a podman network, by name; a flood across
             them; one stopped, its peers go on
  discover   servers that find each other by one DNS name (a network alias): 5 grow to 8
             and shrink to 3 with no restart, peers always live members of a connected
             graph, floods finding every holder; a member replaced keeps its store
  manifests  deploy/kubernetes against the Kubernetes object schemas (python3-kubernetes)
             and the restricted Pod Security profile (a checker of our own)
  kube       the StatefulSet as plain pods in `podman kube play`, their init step writing
             each configuration from the pod's own name; the servers find each other by
             the Service's name, the pods' network alias
  compose    deploy/compose.yaml through podman-compose
  cleanup    (clean-up) removes every image from the build tree's podman: the set-ups'
             and podman's pause image for the pods

A test that lacks root, podman or another tool it needs exits with 77 (skipped) after
saying why. Containers run in a network namespace of the test's own (podman_lab.py).
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import podman_lab
from podman_lab import Lab, Storage, run, skip, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOY = os.path.dirname(HERE)
SYSTEMD_IMAGE = "localhost/p2p-systemd:bookworm"
SERVER_IMAGE = "localhost/p2p-server:latest"
# What the systemd container holds: systemd itself, and what the package depends on. No
# procps: the unit's reload must not need it.
ROOTFS_PACKAGES = ["systemd", "systemd-sysv", "adduser", "logrotate", "libstdc++6",
                   "libsqlite3-0", "libsodium23"]
IMAGE_UID = 10001


def log(text):
    print(text, flush=True)


def cache_dir(build):
    path = os.path.join(build, "deploy", "cache")
    os.makedirs(path, exist_ok=True)
    return path


def has_image(build, name):
    result = subprocess.run(Storage(build).command() + ["image", "exists", name],
                            env=Storage(build).environment(), capture_output=True)
    return result.returncode == 0


def podman_here(build, *args, check=True):
    """Podman of the build tree outside any namespace, for work on images only."""
    storage = Storage(build)
    return run(storage.command() + list(args), env=storage.environment(), check=check,
               timeout=240)


# --- set-ups and clean-up ---------------------------------------------------------------


def test_rootfs(build):
    podman_lab.require_podman()
    if shutil.which("mmdebstrap") is None:
        skip("mmdebstrap is not installed (scripts/install-deps installs it)")
    key = hashlib.sha1(" ".join(ROOTFS_PACKAGES).encode()).hexdigest()[:10]
    tar = os.path.join(cache_dir(build), f"rootfs-bookworm-{key}.tar")
    if not os.path.exists(tar):
        started = time.monotonic()
        partial = tar[:-len(".tar")] + ".partial.tar"  # mmdebstrap reads the format off the name
        run(["mmdebstrap", "--variant=apt", "--include=" + ",".join(ROOTFS_PACKAGES),
             "bookworm", partial], timeout=600)
        os.rename(partial, tar)
        log(f"root file system made in {time.monotonic() - started:.0f} s: {tar}")
    if not has_image(build, SYSTEMD_IMAGE):
        podman_here(build, "import", "--change", "CMD /sbin/init", tar, SYSTEMD_IMAGE)
    log(f"{SYSTEMD_IMAGE} ready")


def test_image(build):
    podman_lab.require_podman()
    archive = os.path.join(cache_dir(build), "p2p-server-image.tar")
    env = dict(os.environ)
    env["PODMAN"] = " ".join(Storage(build).command())
    env.update({k: v for k, v in Storage(build).environment().items() if k == "CONTAINERS_CONF"})
    size = run([os.path.join(DEPLOY, "image", "build.sh"),
                os.path.join(build, "deploy", "static"), SERVER_IMAGE, archive],
               env=env, timeout=240).stdout.strip()
    log(f"{SERVER_IMAGE}: {int(size) / 1e6:.1f} MB, archive {os.path.getsize(archive) / 1e6:.1f} MB")
    # Three static programs of a debug build: the server with its store, MAC, links and
    # summaries, the client and the init step.
    assert int(size) < 12_000_000, f"the image is {size} bytes, not under 12 MB"

    # Tagged with the version beside latest, and labelled with version, revision and source.
    version = run([os.path.join(build, "deploy", "static", "p2p-server"), "--version"]).stdout.split()[1]
    labels = json.loads(podman_here(build, "image", "inspect", "--format", "{{json .Labels}}",
                                    f"{SERVER_IMAGE.rsplit(':', 1)[0]}:{version}").stdout)
    assert labels["org.opencontainers.image.version"] == version, labels
    assert re.fullmatch(r"[0-9a-f]{40}|unknown", labels["org.opencontainers.image.revision"]), labels
    assert labels["org.opencontainers.image.source"], labels

    for program in ("p2p-server", "p2p-client", "p2p-ordinal-config"):
        path = os.path.join(build, "deploy", "static", program)
        headers = run(["readelf", "--program-headers", "--dynamic", path]).stdout
        assert "INTERP" not in headers and "There is no dynamic section" in headers, \
            f"{program} is not statically linked:\n{headers}"

    # The default configuration's store on a new volume outlives a container killed with
    # SIGKILL: the next container on the volume starts with the node.
    with Lab(build, "image") as lab:
        volume = lab.volume(f"p2pstore-{os.getpid()}")

        def start(name):
            lab.run_detached(name, "--network", "none", "-v", f"{volume}:/data", SERVER_IMAGE)
            assert wait_until(lambda: lab.exec(name, "p2p-client", "state",
                                               check=False).returncode == 0), \
                lab.podman("logs", name, check=False)

        start("p2p-store-first")
        # The new volume starts with the image's /data: its config.json names the store.
        config = json.load(open(os.path.join(lab.volume_path(volume), "config.json")))
        assert config["store"] == "store.db", config
        lab.exec("p2p-store-first", "p2p-client", "register", "10.0.0.7", "7000")
        lab.exec("p2p-store-first", "p2p-client", "add", "10.0.0.7:7000", "song.mp3", "4096")
        lab.podman("kill", "--signal", "KILL", "p2p-store-first")
        lab.podman("wait", "p2p-store-first")
        code = lab.podman("inspect", "--format", "{{.State.ExitCode}}", "p2p-store-first")
        assert code == "137", code  # killed by SIGKILL
        start("p2p-store-second")
        state = lab.exec("p2p-store-second", "p2p-client", "state")
        assert state == "Node ID: 10.0.0.7:7000, IP: 10.0.0.7, Port: 7000\nFiles:\n" \
                        "  song.mp3: 4096 bytes", state
        logged = open(os.path.join(lab.volume_path(volume), "logfile.txt")).read()
        assert "Loaded store store.db: 1 nodes, 1 files" in logged, logged[-2000:]
        checked = lab.exec("p2p-store-second", "p2p-server", "--check-config")
        assert "Store store.db: 1 nodes, 1 files" in checked, checked
        log("the image's default store on a volume: a node registered, the container killed "
            "(137), a new container on the volume has it")


def test_cleanup(build):
    if os.geteuid() != 0 or shutil.which("podman") is None:
        skip("no podman here, nothing to clean")
    for image in (SERVER_IMAGE, SYSTEMD_IMAGE):
        if has_image(build, image):
            podman_here(build, "rmi", "-f", image)
    # The storage is the tests' own: every image left in it goes, podman's pause image for
    # the pods of `kube play` included.
    podman_here(build, "image", "prune", "--all", "-f", check=False)
    log("removed the test images")


# --- the Debian package ------------------------------------------------------------------


def snapshot(lab, container):
    """Every path of the container's own file system but the changing system state."""
    listing = lab.exec(container, "find", "/", "-xdev", "(",
                       "-path", "/proc", "-o", "-path", "/sys", "-o", "-path", "/run", "-o",
                       "-path", "/tmp", "-o", "-path", "/var/log", "-o", "-path", "/var/cache",
                       "-o", "-path", "/var/lib/dpkg", "-o", "-path", "/var/lib/systemd", "-o",
                       "-path", "/var/lib/logrotate", ")", "-prune", "-o", "-print")
    return {line for line in listing.splitlines() if line not in ("/etc/passwd-", "/etc/group-",
                                                                     "/etc/shadow-", "/etc/gshadow-")}


def unit_state(lab, container, *properties):
    text = lab.exec(container, "systemctl", "show", "p2p-server", *("-p" + p for p in properties))
    return dict(line.split("=", 1) for line in text.splitlines())


def table(lab, container):
    """The node table that `p2p-client state` shows: each node id with its files' names."""
    nodes = {}
    for line in lab.exec(container, "p2p-client", "state").splitlines():
        if line.startswith("Node ID: "):
            node = line[len("Node ID: "):].split(",")[0]
            nodes[node] = []
        elif line.startswith("  "):
            nodes[node].append(line.strip().split(":")[0])
    return nodes


def restarted_after(lab, container, pid):
    """Waits until the unit runs a server other than `pid` and that server answers."""
    assert wait_until(lambda: unit_state(lab, container, "MainPID")["MainPID"] not in ("0", pid)), \
        unit_state(lab, container, "ActiveState", "MainPID", "NRestarts")
    assert wait_until(lambda: lab.exec(container, "p2p-client", "state",
                                       check=False).returncode == 0)


def purge_quietly(lab, container):
    """dpkg --purge p2p-server with debconf asking nothing, as an unattended purge does."""
    purge = lab.exec(container, "env", "DEBIAN_FRONTEND=noninteractive", "dpkg", "--purge",
                     "p2p-server", check=False, timeout=60)
    assert purge.returncode == 0, purge.stdout + purge.stderr


def start_systemd(lab, name, *mounts):
    lab.run_detached(name, "--systemd=always", *mounts, SYSTEMD_IMAGE, "/sbin/init")
    state = wait_until(lambda: lab.exec(name, "systemctl", "is-system-running",
                                        check=False).stdout.strip() in ("running", "degraded"))
    assert state, f"systemd did not come up in {name}"


def test_package(build):
    podman_lab.require_podman()
    for tool in ("cpack", "lintian"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (scripts/install-deps installs it)")
    with tempfile.TemporaryDirectory() as work, Lab(build, "package") as lab:
        run(["cpack", "-G", "DEB", "-B", work, "--config",
             os.path.join(build, "CPackConfig.cmake")], timeout=120)
        debs = [f for f in os.listdir(work) if f.endswith(".deb")]
        assert debs == ["p2p-server_1.0.0-1_amd64.deb"], debs
        deb = os.path.join(work, debs[0])
        lint = run(["lintian", "--no-tag-display-limit", deb], check=False, timeout=120)
        errors = [line for line in lint.stdout.splitlines() if line.startswith("E:")]
        assert not errors, lint.stdout
        warnings = [line for line in lint.stdout.splitlines() if line.startswith("W:")]
        log(f"lintian: no error, {len(warnings)} warnings")
        for line in warnings:
            log("  " + line)
        # Every program has its manual page, and the pages read without a complaint.
        pages = [line for line in warnings if "manual-page" in line or "manpage" in line]
        assert not pages, "\n".join(pages)
        contents = run(["dpkg-deb", "-c", deb]).stdout
        for path in ("./usr/bin/p2p-server", "./usr/bin/p2p-client", "./usr/bin/p2p-net",
                     "./usr/bin/p2p-sim", "./usr/share/man/man8/p2p-server.8.gz",
                     "./usr/share/man/man1/p2p-client.1.gz", "./usr/share/man/man8/p2p-net.8.gz",
                     "./usr/share/man/man1/p2p-sim.1.gz",
                     "./lib/systemd/system/p2p-server.service", "./etc/logrotate.d/p2p-server",
                     "./etc/p2p-server/config.json", "./usr/share/doc/p2p-server/copyright"):
            assert path in contents, f"{path} missing from the package:\n{contents}"
        assert run(["dpkg-deb", "-f", deb, "Package"]).stdout.strip() == "p2p-server"
        depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
        assert "adduser" in depends and "libc6" in depends and "debconf" in depends, depends
        # The same package with a higher version (1.0.0-2), to upgrade to.
        newer = "p2p-server_1.0.0-2_amd64.deb"
        with tempfile.TemporaryDirectory() as second:
            run(["cpack", "-G", "DEB", "-B", second, "--config",
                 os.path.join(build, "CPackConfig.cmake"), "-D",
                 "CPACK_DEBIAN_PACKAGE_RELEASE=2"], timeout=120)
            shutil.copy(os.path.join(second, newer), work)

        box = "p2p-systemd-package"
        start_systemd(lab, box, "-v", f"{work}:/deb:ro")
        assert lab.exec(box, "dpkg", "-s", "procps", check=False).returncode != 0
        before = snapshot(lab, box)

        lab.exec(box, "dpkg", "-i", "/deb/" + debs[0], timeout=60)
        assert wait_until(lambda: unit_state(lab, box, "ActiveState")["ActiveState"] == "active"), \
            lab.exec(box, "journalctl", "--no-pager", "-u", "p2p-server", check=False).stdout
        assert wait_until(lambda: lab.exec(box, "p2p-client", "state", check=False).returncode == 0)
        assert lab.exec(box, "getent", "passwd", "p2p").startswith("p2p:")
        assert lab.exec(box, "p2p-client", "register", "10.0.0.7", "7000") == \
            "Node: 10.0.0.7:7000 registered"
        logfile = "/var/lib/p2p-server/logfile.txt"
        assert "Node 10.0.0.7:7000 has been registered" in lab.exec(box, "cat", logfile)
        # The configuration comes from /etc/p2p-server (port 8001), not the mounted file.
        assert "Server listening on port 8001" in lab.exec(
            box, "journalctl", "-u", "p2p-server", "--no-pager")

        # logrotate renames the log and signals the server; the next entries reach the new file.
        lab.exec(box, "logrotate", "-f", "/etc/logrotate.d/p2p-server")
        assert wait_until(lambda: lab.exec(box, "test", "-e", logfile, check=False).returncode == 0)
        lab.exec(box, "p2p-client", "register", "10.0.0.8", "8000")
        fresh = lab.exec(box, "cat", logfile)
        rotated = lab.exec(box, "cat", logfile + ".1")
        assert "Node 10.0.0.8:8000 has been registered" in fresh, fresh
        assert "10.0.0.7" not in fresh, fresh
        assert "Node 10.0.0.7:7000 has been registered" in rotated and "10.0.0.8" not in rotated
        # Reloading without logrotate: still one server, serving.
        pid = unit_state(lab, box, "MainPID")["MainPID"]
        lab.exec(box, "systemctl", "reload", "p2p-server")
        assert unit_state(lab, box, "MainPID")["MainPID"] == pid
        assert "Node ID: 10.0.0.7:7000," in lab.exec(box, "p2p-client", "state")
        assert "Reloaded p2p-server.service" in lab.exec(box, "journalctl", "-u", "p2p-server",
                                                         "--no-pager")

        # A broken file: the reload fails with the reason and the server keeps its
        # configuration; logrotate still makes it reopen its log.
        conf = "/etc/p2p-server/config.json"
        lab.exec(box, "cp", conf, conf + ".good")
        lab.exec(box, "sh", "-c",
                 f"echo '{{\"port\": \"8001\", \"limits\": {{\"nodez\": 1}}}}' > {conf}")
        reloaded = lab.exec(box, "systemctl", "reload", "p2p-server", check=False)
        assert reloaded.returncode != 0, reloaded
        assert unit_state(lab, box, "MainPID")["MainPID"] == pid
        assert 'key "limits" has no member "nodez"' in lab.exec(
            box, "journalctl", "-u", "p2p-server", "--no-pager")
        lab.exec(box, "logrotate", "-f", "/etc/logrotate.d/p2p-server")
        assert wait_until(lambda: lab.exec(box, "test", "-e", logfile, check=False).returncode == 0)
        lab.exec(box, "p2p-client", "register", "10.0.0.9", "9000")
        assert "Node 10.0.0.9:9000 has been registered" in lab.exec(box, "cat", logfile)
        lab.exec(box, "p2p-client", "unregister", "10.0.0.9:9000")
        # A restart with the file still broken fails before any server starts, with the
        # reason in the journal, instead of a server with the empty configuration.
        restarted = lab.exec(box, "systemctl", "restart", "p2p-server", check=False)
        assert restarted.returncode != 0, restarted
        assert lab.exec(box, "p2p-client", "state", check=False).returncode != 0
        lab.exec(box, "mv", conf + ".good", conf)
        lab.exec(box, "systemctl", "reset-failed", "p2p-server", check=False)
        lab.exec(box, "systemctl", "restart", "p2p-server", timeout=40)
        assert wait_until(lambda: lab.exec(box, "p2p-client", "state", check=False).returncode == 0)
        assert "Node ID: 10.0.0.7:7000," in lab.exec(box, "p2p-client", "state")
        log("a broken file: the reload and a restart failed with the reason, the log was "
            "rotated; mended, the unit started on its stored table")

        # The default configuration keeps the table in the store, the server's own file.
        lab.exec(box, "p2p-client", "add", "10.0.0.7:7000", "song.mp3", "4096")
        store = "/var/lib/p2p-server/store.db"
        assert lab.exec(box, "stat", "-c", "%U:%G %a", store) == "p2p:p2p 640"
        kept = {"10.0.0.7:7000": ["song.mp3"], "10.0.0.8:8000": []}
        assert table(lab, box) == kept

        # Killed (SIGKILL): the unit starts it again, and it loads the table from the store.
        lab.exec(box, "systemctl", "kill", "--signal=KILL", "p2p-server")
        restarted_after(lab, box, pid)
        assert table(lab, box) == kept
        assert f"Loaded store {store}: 2 nodes, 1 files" in lab.exec(box, "cat", logfile)
        log("killed with SIGKILL: restarted by the unit on the stored table")

        # An upgrade to a higher version restarts the server on the same store.
        pid = unit_state(lab, box, "MainPID")["MainPID"]
        lab.exec(box, "dpkg", "-i", "/deb/" + newer, timeout=60)
        assert lab.exec(box, "dpkg-query", "-W", "-f", "${Version}", "p2p-server") == "1.0.0-2"
        restarted_after(lab, box, pid)
        assert table(lab, box) == kept
        log("upgraded to 1.0.0-2: restarted on the stored table")

        lab.exec(box, "systemctl", "stop", "p2p-server", timeout=40)
        stopped = unit_state(lab, box, "Result", "ExecMainStatus", "ExecMainCode")
        assert stopped == {"Result": "success", "ExecMainStatus": "0", "ExecMainCode": "1"}, stopped

        # A purge that asks nothing keeps the store, its directory and the user that owns
        # them; the logs go.
        purge_quietly(lab, box)
        left = snapshot(lab, box) - before
        assert left == {"/var/lib/p2p-server", store}, f"left after purge: {sorted(left)}"
        assert lab.exec(box, "getent", "passwd", "p2p").startswith("p2p:")
        assert lab.exec(box, "debconf-show", "p2p-server") == ""  # its questions are gone
        # Installed again, the server starts on the table it left.
        lab.exec(box, "dpkg", "-i", "/deb/" + debs[0], timeout=60)
        assert wait_until(lambda: lab.exec(box, "p2p-client", "state", check=False).returncode == 0)
        assert table(lab, box) == kept
        log("purged non-interactively: the store and the user p2p stayed, the logs went; "
            "installed again on the kept table")

        # An operator who purges at a terminal is asked; answered yes, purge leaves nothing.
        asked = lab.podman("exec", "-i", "-e", "DEBIAN_FRONTEND=teletype", box, "dpkg",
                           "--purge", "p2p-server", input="yes\n", timeout=60)
        assert "Remove the node table when the package is purged? [yes/no]" in asked, asked
        left = snapshot(lab, box) - before
        assert not left, f"left after purge: {sorted(left)}"
        assert lab.exec(box, "getent", "passwd", "p2p", check=False).returncode != 0
        log("package: installed, started, asked, rotated, reloaded, killed, upgraded, stopped "
            "with 0, purged keeping the store, purged answering yes leaving nothing")

        # A read-only file mounted inside the state directory, as a container host may give
        # the configuration: the package hands the directory to its user at install, so
        # the unit starts. Where systemd must hand it over itself (here: made root's again)
        # it cannot: the file's check before the server fails with 238, and after the start
        # limit (five starts a minute) the unit stays failed instead of being retried for ever.
        readonly = os.path.join(work, "readonly.json")
        with open(readonly, "w") as file:
            file.write('{"port": "9999"}\n')
        box = "p2p-systemd-readonly"
        start_systemd(lab, box, "-v", f"{work}:/deb:ro",
                      "-v", f"{readonly}:/var/lib/p2p-server/config.json:ro")
        lab.exec(box, "dpkg", "-i", "/deb/" + debs[0], timeout=60)
        assert wait_until(lambda: unit_state(lab, box, "ActiveState")["ActiveState"] == "active")
        lab.exec(box, "systemctl", "stop", "p2p-server", timeout=40)
        lab.exec(box, "chown", "root:root", "/var/lib/p2p-server")
        lab.exec(box, "systemctl", "start", "p2p-server", check=False)
        assert wait_until(lambda: unit_state(lab, box, "ActiveState")["ActiveState"] == "failed",
                          limit=40)
        time.sleep(3)  # longer than RestartSec
        failed = unit_state(lab, box, "ActiveState", "NRestarts", "Result")
        assert failed == {"ActiveState": "failed", "NRestarts": "4", "Result": "exit-code"}, failed
        journal = lab.exec(box, "journalctl", "-u", "p2p-server", "--no-pager")
        assert "status=238/STATE_DIRECTORY" in journal, journal
        log("a state directory systemd cannot prepare: failed (238) and stopped at the start limit")


# --- the image's network -----------------------------------------------------------------


def container_address(lab, name, network):
    return lab.podman("inspect", "--format",
                      "{{(index .NetworkSettings.Networks \"" + network + "\").IPAddress}}", name)


def client_in_lab(lab, build, *args, check=True):
    """This build's p2p-client, run in the lab's namespace (it reaches the containers by
    address over the network's bridge)."""
    return run(["nsenter", f"--net=/run/netns/{lab.netns}",
                os.path.join(build, "tools", "p2p-client"), *args], check=check, timeout=30)


def test_network(build):
    podman_lab.require_podman()
    servers = 5
    with tempfile.TemporaryDirectory() as work, Lab(build, "network") as lab:
        network = lab.network(f"p2pnet-{os.getpid()}")
        folders = []
        for i in range(servers):
            folder = os.path.join(work, f"server-{i}")
            os.mkdir(folder)
            run([os.path.join(build, "deploy", "p2p-ordinal-config"), "--servers", str(servers),
                 "--name", f"server-{i}", "--out", os.path.join(folder, "config.json")])
            os.chown(folder, IMAGE_UID, IMAGE_UID)
            folders.append(folder)

        addresses = {}
        started = time.monotonic()
        lab.run_detached("server-0", "--network", network, "-v", f"{folders[0]}:/data",
                         SERVER_IMAGE)
        addresses[0] = container_address(lab, "server-0", network)
        answered = wait_until(lambda: client_in_lab(lab, build, "--server", f"{addresses[0]}:8001",
                                                    "state", check=False).returncode == 0)
        assert answered, "server-0 did not answer"
        log(f"server-0 answered {time.monotonic() - started:.2f} s after podman run")
        for i in range(1, servers):
            # The last one logs to standard output.
            extra = ["--log", "-"] if i == servers - 1 else []
            lab.run_detached(f"server-{i}", "--network", network, "-v", f"{folders[i]}:/data",
                             SERVER_IMAGE, *extra)
            addresses[i] = container_address(lab, f"server-{i}", network)
        for i in range(servers):
            assert wait_until(lambda: client_in_lab(lab, build, "--server", f"{addresses[i]}:8001",
                                                    "state", check=False).returncode == 0)

        # Non-root, working in /data.
        assert lab.podman("top", "server-0", "user").split()[1:] == ["p2p"]
        assert os.stat(os.path.join(folders[0], "logfile.txt")).st_uid == IMAGE_UID
        assert not os.path.exists(os.path.join(folders[4], "logfile.txt"))
        assert "Decoded Configuration:" in lab.podman("logs", "server-4")  # its stdout

        # A holder at server-3 is found from server-0 through the peers' names.
        holder = f"{addresses[3]}:8001"
        client_in_lab(lab, build, "--server", holder, "register", "10.0.0.7", "7000")
        client_in_lab(lab, build, "--server", holder, "add", "10.0.0.7:7000", "song.mp3", "1")
        # The first flood waits until every peer's name resolves (the network's DNS server
        # learns each container's name a moment after it starts; a loaded machine stretches it).
        first = []

        def first_flood_finds_holder():
            begun = time.monotonic()
            reply = client_in_lab(lab, build, "--server", f"{addresses[0]}:8001", "query",
                                  "song.mp3").stdout
            first.append((reply, round(time.monotonic() - begun, 2)))
            return reply == "10.0.0.7:7000\n"

        if not wait_until(first_flood_finds_holder, limit=30, interval=0.5):
            errors = lab.podman("logs", "server-0", check=False).stderr
            logs = {i: open(os.path.join(folders[i], "logfile.txt")).read()[-4000:]
                    for i in range(servers - 1)}
            raise AssertionError(("server-0 never found the holder at server-3", first, errors,
                                  logs))
        timings = []
        for _ in range(5):
            begun = time.monotonic()
            found = client_in_lab(lab, build, "--server", f"{addresses[0]}:8001", "query",
                                  "song.mp3").stdout
            timings.append(time.monotonic() - begun)
            assert found == "10.0.0.7:7000\n", found
        log(f"flood across {servers} containers answered in {min(timings) * 1000:.0f} ms (best of 5, "
            f"client start included)")
        assert "Connecting to: server-1:8001" in open(os.path.join(folders[0], "logfile.txt")).read()

        # server-1 stops (SIGTERM, exit 0); server-0 still finds the holder through server-4.
        lab.podman("stop", "-t", "20", "server-1", timeout=40)
        assert lab.podman("inspect", "--format", "{{.State.ExitCode}}", "server-1") == "0"
        # The network's DNS server reloads its names when a container goes, and answers
        # nothing for a moment: wait until server-0 resolves its other peers again.
        probes = []

        def names_resolve_again():
            result = lab.exec("server-0", "p2p-client", "--server", "server-4:8001", "state",
                              check=False)
            probes.append((result.returncode, result.stderr.strip()[-200:]))
            return result.returncode == 0

        if not wait_until(names_resolve_again, limit=10, interval=0.2):
            by_address = lab.exec("server-0", "p2p-client", "--server", f"{addresses[4]}:8001",
                                  "state", check=False).returncode
            raise AssertionError(("server-0 never resolved server-4 again", probes[-3:],
                                  f"by address: exit {by_address}"))
        # Bounded retries: right after a container goes, a lookup of its name may take the
        # whole connect limit, which a loaded machine can push past the flood's budget.
        tries = []

        def flood_finds_holder():
            begun = time.monotonic()
            reply = client_in_lab(lab, build, "--server", f"{addresses[0]}:8001", "query",
                                  "song.mp3").stdout
            tries.append((reply, time.monotonic() - begun))
            return reply == "10.0.0.7:7000\n"

        wait_until(flood_finds_holder, limit=30, interval=0.5)
        found, took = tries[-1]
        errors = lab.podman("logs", "server-0", check=False).stderr  # the server's own stderr
        logs = {i: open(os.path.join(folders[i], "logfile.txt")).read()[-3000:] for i in (0, 3)}
        assert found == "10.0.0.7:7000\n", (tries, errors, logs)
        assert "peer server-1:8001:" in errors, errors
        log(f"with server-1 stopped the flood took {took:.2f} s ({errors.splitlines()[-1]})")
        log("server-1 stopped with 0; server-0 still found the holder")


# --- peers found by name ------------------------------------------------------------------

PEER_SERIES = re.compile(r'^p2p_peer_exchanges_total\{peer="([^"]+)",outcome="ok"\} ', re.M)
PAGES_SCRIPT = """
import json, sys, urllib.request
pages = {}
for address in sys.argv[1:]:
    try:
        pages[address] = urllib.request.urlopen(f"http://{address}:9464/metrics", timeout=5).read().decode()
    except OSError as error:
        pages[address] = ""
print(json.dumps(pages))
"""


def metrics_pages(lab, addresses):
    """Each address's metrics page, fetched from inside the lab ("" for one that failed)."""
    result = run(["nsenter", f"--net=/run/netns/{lab.netns}", sys.executable, "-c", PAGES_SCRIPT,
                  *addresses], timeout=60)
    return json.loads(result.stdout)


def discovered_graph(pages):
    """Each member's peers by address, as its metrics page names them, and the members it
    counted."""
    graph, members = {}, {}
    for address, page in pages.items():
        graph[address] = {peer.rsplit(":", 1)[0] for peer in PEER_SERIES.findall(page)}
        found = re.search(r"^p2p_discovery_members (\d+)$", page, re.M)
        members[address] = int(found.group(1)) if found else None
    return graph, members


def converged(graph, members, degree):
    """Whether every member counts all of them, takes min(degree, n - 1) peers, all live,
    and a flood from any member reaches every other (the graph is connected)."""
    live = set(graph)
    want = min(degree, len(live) - 1)
    if any(members[a] != len(live) or len(peers) != want or not peers <= live - {a}
           for a, peers in graph.items()):
        return False
    for start in live:
        reached, frontier = {start}, [start]
        while frontier:
            frontier = [p for a in frontier for p in graph[a] if p not in reached]
            reached.update(frontier)
        if reached != live:
            return False
    return True


def test_discover(build):
    """Servers that find each other by one DNS name (the network alias every container
    takes), with no count in any configuration: 5 grow to 8 and shrink to 3 without a
    restart, and each time every server's peers are live members of one connected graph and
    a flood with TTL 7 from each member finds a holder at every other; a member replaced on
    its folder keeps its store."""
    podman_lab.require_podman()
    every, degree = 2, 4
    with tempfile.TemporaryDirectory() as work, Lab(build, "discover") as lab:
        network = lab.network(f"p2pdisc-{os.getpid()}")
        folders, addresses = {}, {}

        def start(i):
            name = f"member-{i}"
            if i not in folders:
                folders[i] = os.path.join(work, name)
                os.mkdir(folders[i])
                os.chown(folders[i], IMAGE_UID, IMAGE_UID)
            # The init step's configuration: the member's own host name and the name to look up.
            lab.run_detached(name, "--hostname", name, "--network", f"{network}:alias=p2p",
                             "-v", f"{folders[i]}:/data", "--entrypoint", "/usr/bin/p2p-ordinal-config",
                             SERVER_IMAGE, "--discover", "p2p", "--every", str(every),
                             "--degree", str(degree), "--metrics", "0.0.0.0:9464",
                             "--store", "store.db", "--out", "/data/config.json")
            lab.podman("wait", name)
            lab.podman("rm", name)
            lab.containers.remove(name)
            config = json.load(open(os.path.join(folders[i], "config.json")))
            assert config["hostname"] == name and config["peers"] == [], config
            lab.run_detached(name, "--hostname", name, "--network", f"{network}:alias=p2p",
                             "-v", f"{folders[i]}:/data", SERVER_IMAGE, "--log", "-")
            addresses[i] = container_address(lab, name, network)

        def stop(i):
            name = f"member-{i}"
            lab.podman("rm", "-f", "-t", "10", name, timeout=40)
            lab.containers.remove(name)
            del addresses[i]

        def settled(phase):
            begun = time.monotonic()
            seen = []

            def check():
                graph, members = discovered_graph(metrics_pages(lab, list(addresses.values())))
                seen.append((graph, members))
                return converged(graph, members, degree)

            assert wait_until(check, limit=60, interval=0.5), (phase, seen[-1])
            log(f"{phase}: {len(addresses)} members settled in {time.monotonic() - begun:.1f} s "
                f"(look-ups every {every} s)")

        def floods_find_every_holder(phase):
            holders = {f"10.0.1.{i}:7000\n" for i in addresses}
            for i, address in addresses.items():
                reply = wait_until(lambda: set(client_in_lab(
                    lab, build, "--server", f"{address}:8001", "query", "song.mp3", "--ttl",
                    "7").stdout.splitlines(keepends=True)) == holders, limit=20, interval=0.5)
                assert reply, (phase, f"member-{i}", client_in_lab(
                    lab, build, "--server", f"{address}:8001", "query", "song.mp3", "--ttl",
                    "7").stdout, sorted(holders))
            log(f"{phase}: a flood (TTL 7) from each member found the holders of all "
                f"{len(addresses)}")

        def share(i):
            at = f"{addresses[i]}:8001"
            client_in_lab(lab, build, "--server", at, "register", f"10.0.1.{i}", "7000")
            client_in_lab(lab, build, "--server", at, "add", f"10.0.1.{i}:7000", "song.mp3", "1")

        for i in range(5):
            start(i)
        for i in range(5):
            assert wait_until(lambda: client_in_lab(lab, build, "--server", f"{addresses[i]}:8001",
                                                    "state", check=False).returncode == 0)
            share(i)
        settled("5 members")
        floods_find_every_holder("5 members")

        for i in range(5, 8):
            start(i)
        for i in range(5, 8):
            assert wait_until(lambda: client_in_lab(lab, build, "--server", f"{addresses[i]}:8001",
                                                    "state", check=False).returncode == 0)
            share(i)
        settled("grown to 8")
        floods_find_every_holder("grown to 8")

        for i in range(3, 8):
            stop(i)
        settled("shrunk to 3")
        floods_find_every_holder("shrunk to 3")

        # member-1 replaced: a new container on its folder loads its holder from the store,
        # perhaps at a new address, and the others find it again.
        stop(1)
        start(1)
        settled("member-1 replaced")
        assert "Loaded store store.db: 1 nodes, 1 files" in lab.podman("logs", "member-1")
        floods_find_every_holder("member-1 replaced")
        errors = lab.podman("logs", "member-0", check=False).stderr  # the server's own stderr
        said = [line for line in errors.splitlines() if line.startswith("discover ")]
        log(f"member-0 said of its look-ups: {said[-3:] or 'nothing'}")


# --- Kubernetes ----------------------------------------------------------------------------


def load_documents(path):
    import yaml
    with open(path) as file:
        return [d for d in yaml.safe_load_all(file) if d]


def schema_errors(value, type_name, path):
    """How `value` strays from the Kubernetes type `type_name` (as the client's models name
    types: V1PodSpec, list[V1Container], dict(str, str), str, int, bool, object)."""
    from kubernetes import client
    if value is None:
        return []
    match = re.fullmatch(r"list\[(.+)\]", type_name)
    if match:
        if not isinstance(value, list):
            return [f"{path}: expected a list"]
        return [e for i, item in enumerate(value)
                for e in schema_errors(item, match.group(1), f"{path}[{i}]")]
    match = re.fullmatch(r"dict\(([^,]+), (.+)\)", type_name)
    if match:
        if not isinstance(value, dict):
            return [f"{path}: expected a map"]
        return [e for key, item in value.items()
                for e in schema_errors(item, match.group(2), f"{path}.{key}")]
    scalars = {"str": (str,), "int": (int,), "bool": (bool,), "float": (int, float),
               "object": (str, int, dict, list)}
    if type_name in scalars:
        ok = isinstance(value, scalars[type_name]) and not (
            type_name == "int" and isinstance(value, bool))
        return [] if ok else [f"{path}: expected {type_name}, got {value!r}"]
    model = getattr(client.models, type_name)
    if not isinstance(value, dict):
        return [f"{path}: expected a {type_name} object"]
    by_key = {key: attribute for attribute, key in model.attribute_map.items()}
    errors = []
    for key, item in value.items():
        if key not in by_key:
            errors.append(f"{path}.{key}: no such field of {type_name}")
        else:
            errors += schema_errors(item, model.openapi_types[by_key[key]], f"{path}.{key}")
    return errors


def validate(document, where):
    """Checks a document against its kind's model: no unknown field, every type right, and
    the model's required fields given (its constructor refuses them missing)."""
    from kubernetes import client
    version = document.get("apiVersion", "").split("/")[-1]
    type_name = version.capitalize() + document.get("kind", "")
    assert hasattr(client.models, type_name), f"{where}: no model {type_name}"
    errors = schema_errors(document, type_name, where)
    assert not errors, "\n".join(errors)
    api = client.ApiClient()
    api._ApiClient__deserialize(document, type_name)  # raises on a missing required field
    return type_name


# A Kubernetes object's desired state, under the field name its API gives it.
DESIRED_STATE = "spec"


def desired(document):
    return document[DESIRED_STATE]


# The restricted Pod Security profile's rules, as a checker of our own: each entry is the
# rule's name and a function of the pod's settings that gives its violations.
ALLOWED_VOLUMES = {"configMap", "csi", "downwardAPI", "emptyDir", "ephemeral",
                   "persistentVolumeClaim", "projected", "secret"}


def restricted_violations(pod):
    """How a pod's settings break the restricted Pod Security profile (and a read-only root,
    which we ask beside it): one text per broken rule and container."""
    found = []
    pod_context = pod.get("securityContext", {})
    for key in ("hostNetwork", "hostPID", "hostIPC"):
        if pod.get(key):
            found.append(f"pod: {key}")
    for volume in pod.get("volumes", []):
        kinds = set(volume) - {"name"}
        if not kinds <= ALLOWED_VOLUMES:
            found.append(f"volume {volume['name']}: {sorted(kinds - ALLOWED_VOLUMES)}")
    for container in pod.get("initContainers", []) + pod.get("containers", []):
        name = container["name"]
        context = container.get("securityContext", {})
        merged = {**pod_context, **context}
        if context.get("privileged"):
            found.append(f"{name}: privileged")
        if context.get("allowPrivilegeEscalation") is not False:
            found.append(f"{name}: allowPrivilegeEscalation not false")
        capabilities = context.get("capabilities", {})
        if "ALL" not in capabilities.get("drop", []):
            found.append(f"{name}: capabilities not all dropped")
        if set(capabilities.get("add", [])) - {"NET_BIND_SERVICE"}:
            found.append(f"{name}: capabilities added")
        if merged.get("runAsNonRoot") is not True:
            found.append(f"{name}: runAsNonRoot not true")
        if merged.get("runAsUser") == 0:
            found.append(f"{name}: runAsUser 0")
        seccomp = merged.get("seccompProfile", {}).get("type")
        if seccomp not in ("RuntimeDefault", "Localhost"):
            found.append(f"{name}: seccompProfile {seccomp}")
        if context.get("readOnlyRootFilesystem") is not True:
            found.append(f"{name}: root file system writable")
        if any(port.get("hostPort") for port in container.get("ports", [])):
            found.append(f"{name}: hostPort")
    return found


def check_restricted_checker(pod):
    """The checker finds nothing in `pod` and each rule broken in a copy of it."""
    import copy
    assert restricted_violations(pod) == [], restricted_violations(pod)

    def init(p):
        return p["initContainers"][0]

    def server(p):
        return p["containers"][0]

    breaks = [
        ("privileged", lambda p: init(p)["securityContext"].update(privileged=True)),
        ("escalation", lambda p: server(p)["securityContext"].pop("allowPrivilegeEscalation")),
        ("capabilities", lambda p: init(p)["securityContext"]["capabilities"].update(drop=[])),
        ("added", lambda p: server(p)["securityContext"]["capabilities"].update(add=["NET_ADMIN"])),
        ("root", lambda p: init(p)["securityContext"].update(runAsNonRoot=False)),
        ("seccomp", lambda p: (p["securityContext"].pop("seccompProfile"),
                               init(p)["securityContext"].pop("seccompProfile"))),
        ("read-only root", lambda p: server(p)["securityContext"].pop("readOnlyRootFilesystem")),
        ("host network", lambda p: p.update(hostNetwork=True)),
        ("host path", lambda p: p["volumes"].append({"name": "h", "hostPath": {"path": "/"}})),
        ("host port", lambda p: server(p)["ports"][0].update(hostPort=8001)),
    ]
    for rule, breaking in breaks:
        broken = copy.deepcopy(pod)
        breaking(broken)
        assert restricted_violations(broken), f"the checker missed a broken rule: {rule}"


def test_manifests(build):
    try:
        import kubernetes  # noqa: F401
        import yaml  # noqa: F401
    except ImportError:
        skip("Debian's python3-kubernetes is not installed (scripts/install-deps installs it)")
    manifest = os.path.join(DEPLOY, "kubernetes", "p2p-server.yaml")
    documents = load_documents(manifest)
    kinds = [validate(d, f"{os.path.basename(manifest)}[{i}]") for i, d in enumerate(documents)]
    assert sorted(kinds) == ["V1NetworkPolicy", "V1PodDisruptionBudget", "V1Service",
                             "V1StatefulSet"], kinds
    of_kind = lambda kind: next(d for d in documents if d["kind"] == kind)  # noqa: E731
    service, stateful = of_kind("Service"), of_kind("StatefulSet")
    wanted = desired(stateful)
    template = wanted["template"]
    pod = desired(template)
    labels = template["metadata"]["labels"]

    # Headless, every pod a member from its start, and the StatefulSet's names are in it.
    assert desired(service)["clusterIP"] == "None"
    assert desired(service)["publishNotReadyAddresses"] is True
    assert wanted["serviceName"] == service["metadata"]["name"]
    assert desired(service)["selector"].items() <= labels.items()
    assert wanted["selector"]["matchLabels"].items() <= labels.items()
    assert wanted["updateStrategy"]["type"] == "RollingUpdate"

    # No count and no ordinal in the configuration: the servers find each other by the
    # Service's name, so `kubectl scale` alone changes the network.
    init = pod["initContainers"][0]
    args = init["args"]
    option = lambda name: args[args.index(name) + 1]  # noqa: E731
    assert "--servers" not in args and "--peers" not in args, args
    assert option("--discover") == service["metadata"]["name"]
    assert option("--domain") == service["metadata"]["name"]
    # The store is in the working directory, the volume: it outlives the pod.
    assert option("--store") and not option("--store").startswith("/"), option("--store")
    server = next(c for c in pod["containers"] if c["name"] == "server")
    ports = {p["name"]: p["containerPort"] for p in server["ports"]}
    assert option("--metrics").endswith(f":{ports['metrics']}")
    # The peer key: the init step copies the Secret's file, which the pod's group may read and
    # the server would refuse, into a memory-backed volume that the server mounts read-only,
    # at the path the configuration names. The Secret is the init step's alone.
    mounted = lambda container, volume: next(  # noqa: E731
        (m for m in container["volumeMounts"] if m["name"] == volume["name"]), None)
    secret = next(v for v in pod["volumes"] if "secret" in v)
    secret_mount = mounted(init, secret)
    assert os.path.dirname(option("--peer-key-from")) == secret_mount["mountPath"], secret_mount
    assert secret_mount["readOnly"] is True
    assert all(mounted(c, secret) is None for c in pod["containers"]), pod["containers"]
    copy_mount = next(m for m in server["volumeMounts"]
                      if m["mountPath"] == os.path.dirname(option("--peer-key")))
    assert copy_mount["readOnly"] is True
    copy = next(v for v in pod["volumes"] if v["name"] == copy_mount["name"])
    assert copy.get("emptyDir", {}).get("medium") == "Memory", copy
    assert mounted(init, copy)["mountPath"] == copy_mount["mountPath"]
    assert not mounted(init, copy).get("readOnly"), mounted(init, copy)
    # A remount of the volumes under fsGroup would add group-read to the copy.
    assert pod["securityContext"]["fsGroupChangePolicy"] == "OnRootMismatch"
    annotations = template["metadata"]["annotations"]
    assert annotations["prometheus.io/scrape"] == "true"
    assert annotations["prometheus.io/port"] == str(ports["metrics"])
    assert server["readinessProbe"]["httpGet"] == {"path": "/ready", "port": "metrics"}
    assert server["livenessProbe"]["httpGet"] == {"path": "/metrics", "port": "metrics"}
    assert server["args"] == ["--log", "-"], server.get("args")
    # The server stops within its own grace (10 s) inside the pod's.
    assert pod["terminationGracePeriodSeconds"] > 10
    version = re.search(r"project\(\S+ VERSION (\S+)", open(
        os.path.join(DEPLOY, "..", "CMakeLists.txt")).read()).group(1)
    for container in pod["initContainers"] + pod["containers"]:
        assert container["image"].endswith(f":{version}"), container["image"]
        assert container["resources"]["requests"], container["name"]
        assert container["resources"]["limits"]["memory"], container["name"]
        assert {"name": "data", "mountPath": "/data"} in container["volumeMounts"]
        assert container["workingDir"] == "/data", container["name"]
    assert [c["metadata"]["name"] for c in wanted["volumeClaimTemplates"]] == ["data"]
    spread = {c["topologyKey"] for c in pod["topologySpreadConstraints"]
              if c["labelSelector"]["matchLabels"].items() <= labels.items()}
    assert "kubernetes.io/hostname" in spread, spread
    check_restricted_checker(pod)
    service_ports = {p["name"]: p["port"] for p in desired(service)["ports"]}
    assert service_ports == ports, (service_ports, ports)

    budget = desired(of_kind("PodDisruptionBudget"))
    assert budget["selector"]["matchLabels"].items() <= labels.items()
    assert budget["maxUnavailable"] == 1
    policy = desired(of_kind("NetworkPolicy"))
    assert policy["podSelector"]["matchLabels"].items() <= labels.items()
    assert policy["policyTypes"] == ["Ingress"]
    opened = {}
    for rule in policy["ingress"]:
        for port in rule["ports"]:
            opened[port["port"]] = rule.get("from")
    assert opened["p2p"] is None, "the server's port is for every client and peer"
    assert opened["metrics"] == [{"namespaceSelector": {"matchLabels": {
        "kubernetes.io/metadata.name": "monitoring"}}}], opened["metrics"]
    assert set(opened) == set(ports), opened

    # The plain pods for podman are Kubernetes Pods too.
    pods = yaml_of(run([sys.executable, os.path.join(DEPLOY, "kubernetes", "pods.py")]).stdout)
    assert [validate(p, f"pod {p['metadata']['name']}") for p in pods] == ["V1Pod"] * wanted["replicas"]
    assert [desired(p)["hostname"] for p in pods] == [f"server-{i}" for i in range(wanted["replicas"])]
    log(f"manifests: {', '.join(kinds)} and {len(pods)} pods match the Kubernetes schemas; "
        "the pods meet the restricted profile, whose checker caught each rule broken")


def yaml_of(text):
    import yaml
    return [d for d in yaml.safe_load_all(text) if d]


def test_kube(build):
    podman_lab.require_podman()
    with tempfile.TemporaryDirectory() as work, Lab(build, "kube") as lab:
        network = lab.network(f"p2pkube-{os.getpid()}")
        files = run([sys.executable, os.path.join(DEPLOY, "kubernetes", "pods.py"), "--split",
                     work]).stdout.split()
        names = [os.path.basename(f)[:-len(".yaml")] for f in files]
        lab.pods += names
        volumes = [f"data-{name}" for name in names]
        try:
            # Side by side: podman 4.3 waits about 20 s for each pod's init container.
            started = time.monotonic()
            plays = [subprocess.Popen(lab.prefix() + ["kube", "play", "--network",
                                                      f"{network}:alias=p2p", f],
                                      env=lab.storage.environment(), stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True) for f in files]
            outputs = [p.communicate(timeout=50)[0] for p in plays]
            for play, output in zip(plays, outputs):
                assert play.returncode == 0, output
            log(f"{len(files)} pods played in {time.monotonic() - started:.1f} s")

            def server(i):
                return f"{names[i]}-server"

            for i in range(len(names)):
                assert wait_until(lambda: lab.exec(server(i), "p2p-client", "state",
                                                   check=False).returncode == 0), server(i)
            # The init step wrote each configuration from the pod's own name: its host name
            # and the Service's name to look up, no count and no peer.
            volume_dir = lab.podman("volume", "inspect", "--format", "{{.Mountpoint}}",
                                    volumes[3])
            config = json.load(open(os.path.join(volume_dir, "config.json")))
            assert config["hostname"] == "server-3"
            assert config["peers"] == [] and config["discover"]["name"] == "p2p", config
            lab.exec(server(3), "p2p-client", "register", "10.0.0.7", "7000")
            lab.exec(server(3), "p2p-client", "add", "10.0.0.7:7000", "song.mp3", "1")
            # The servers look the name up every 30 s: the first look-up, at start, may have
            # found only some of them.
            found = wait_until(lambda: lab.exec(server(1), "p2p-client", "query", "song.mp3",
                                                check=False).stdout.strip() == "10.0.0.7:7000",
                               limit=40, interval=0.5)
            assert found, lab.exec(server(1), "p2p-client", "query", "song.mp3", check=False)
            assert config["store"] == "store.db", config
            checked = lab.exec(server(3), "p2p-server", "--check-config")
            assert "Store store.db: 1 nodes, 1 files" in checked, checked
            log("kube play: the pods' init steps wrote their configurations; a flood from "
                "server-1 found the holder at server-3, which keeps it in its store")
        finally:
            begun = time.monotonic()
            downs = [subprocess.Popen(lab.prefix() + ["kube", "down", f],
                                      env=lab.storage.environment(), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL) for f in files]
            for down in downs:
                down.wait(timeout=40)
            lab.podman("volume", "rm", "-f", *volumes, check=False)
            log(f"pods taken down in {time.monotonic() - begun:.1f} s")


def test_compose(build):
    podman_lab.require_podman()
    if shutil.which("podman-compose") is None:
        skip("podman-compose is not installed (scripts/install-deps installs it)")
    with tempfile.TemporaryDirectory() as work, Lab(build, "compose") as lab:
        # The configurations are what p2p-ordinal-config writes, the store included.
        for i in range(5):
            written = os.path.join(work, f"server-{i}.json")
            run([os.path.join(build, "deploy", "p2p-ordinal-config"), "--servers", "5", "--name",
                 f"server-{i}", "--store", "store.db", "--out", written])
            given = os.path.join(DEPLOY, "compose", f"server-{i}.json")
            assert open(written).read() == open(given).read(), f"{given} is not what " \
                "p2p-ordinal-config --store store.db writes"
        wrapper = os.path.join(work, "podman")
        with open(wrapper, "w") as file:
            file.write("#!/bin/sh\nexec " + " ".join(lab.prefix()) + ' "$@"\n')
        os.chmod(wrapper, 0o755)
        project = f"p2pcompose{os.getpid()}"
        lab.networks.append(f"{project}_default")  # podman-compose down leaves it
        compose = ["podman-compose", "--podman-path", wrapper, "-p", project, "-f",
                   os.path.join(DEPLOY, "compose.yaml")]
        env = lab.storage.environment()

        def up():
            started = run(compose + ["up", "-d"], env=env, check=False, timeout=120)
            assert started.returncode == 0, started.stdout + started.stderr
            for i in range(5):
                assert wait_until(lambda: lab.exec(f"server-{i}", "p2p-client", "state",
                                                   check=False).returncode == 0), f"server-{i}"

        try:
            up()
            lab.exec("server-2", "p2p-client", "register", "10.0.0.7", "7000")
            lab.exec("server-2", "p2p-client", "add", "10.0.0.7:7000", "song.mp3", "1")
            found = lab.exec("server-0", "p2p-client", "query", "song.mp3")
            assert found == "10.0.0.7:7000", found
            assert "Decoded Configuration:" in lab.podman("logs", "server-0")
            log("compose: five servers up; a flood from server-0 found the holder at server-2")

            # server-2 killed (SIGKILL), then all taken down and brought up again on the same
            # volumes: the new server-2 loads the holder from its store.
            lab.podman("kill", "--signal", "KILL", "server-2")
            down = run(compose + ["down", "-t", "0"], env=env, check=False, timeout=120)
            assert down.returncode == 0, down.stdout + down.stderr
            up()
            assert "Loaded store store.db: 1 nodes, 1 files" in lab.podman("logs", "server-2")
            found = wait_until(lambda: lab.exec("server-0", "p2p-client", "query", "song.mp3",
                                                check=False).stdout.strip() == "10.0.0.7:7000",
                               limit=30, interval=0.5)
            assert found, lab.exec("server-0", "p2p-client", "query", "song.mp3", check=False)
            log("compose: server-2 killed, all down and up again: the flood finds the holder "
                "from server-2's store")
        finally:
            run(compose + ["down", "-v", "-t", "0"], env=env, check=False, timeout=120)


def main():
    build, name = os.path.abspath(sys.argv[1]), sys.argv[2]
    globals()[f"test_{name}"](build)


if __name__ == "__main__":
    main()

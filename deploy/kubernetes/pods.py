#!/usr/bin/python3
"""Writes the StatefulSet of p2p-server.yaml as plain Pods, for a runner without
StatefulSets (podman kube play): Pod server-N with host name server-N for each ordinal N,
its volume claim data-server-N, and the init step's --domain dropped, since such a runner
names the pods server-N only. Such a runner has no Kubernetes Secrets either: the pods
leave out the peer key's Secret volume, the volume of its copy (the one the init container
mounts where --peer-key points) and the init step's --peer-key and --peer-key-from (which
would name files that are not there). The Service's name, which the servers look up to find each
other, is the pods' network alias (`podman kube play --network NETWORK:alias=p2p`). Podman
would publish every containerPort on the host (and
two pods cannot both take 8001) and runs probes through systemd timers and curl, which the
image has not: the pods keep neither. Podman 4.3 removes a run-once init container while
it may still count it as running and then leaves the pod half started, so the pods ask for
init containers that are kept ("always"); it also waits about 20 s for each init container
to be reported gone, so play the pods side by side (one file each: --split DIR).

    deploy/kubernetes/pods.py [--manifest FILE] > pods.yaml
    podman kube play --network NETWORK:alias=p2p pods.yaml
    deploy/kubernetes/pods.py --split DIR      # DIR/server-N.yaml, one pod each
"""

import argparse
import copy
import os
import sys

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))

# The field of a Kubernetes object that holds its desired state (its name is the API's own).
BODY = "spec"


def without_option(args, option):
    """`args` less `option` and the value after it."""
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
        elif arg == option:
            skip = True
        else:
            out.append(arg)
    return out


def pods_of(statefulset):
    name = statefulset["metadata"]["name"]
    wanted = statefulset[BODY]  # the StatefulSet's desired state
    template = wanted["template"]
    claims = [claim["metadata"]["name"] for claim in wanted.get("volumeClaimTemplates", [])]
    pods = []
    for ordinal in range(wanted["replicas"]):
        pod_name = f"{name}-{ordinal}"
        pod = copy.deepcopy(template[BODY])
        pod["hostname"] = pod_name
        pod["restartPolicy"] = "Always"
        secrets = {v["name"] for v in pod.get("volumes", []) if "secret" in v}
        for container in pod.get("initContainers", []):
            args = container.get("args", [])
            if "--peer-key" in args:
                copies = os.path.dirname(args[args.index("--peer-key") + 1])
                secrets |= {m["name"] for m in container.get("volumeMounts", [])
                            if m["mountPath"] == copies}
        pod["volumes"] = [v for v in pod.get("volumes", []) if v["name"] not in secrets]
        for container in pod.get("initContainers", []):
            args = without_option(container.get("args", []), "--domain")
            args = without_option(args, "--peer-key-from")
            container["args"] = without_option(args, "--peer-key")
        for container in pod.get("initContainers", []) + pod["containers"]:
            container["volumeMounts"] = [m for m in container.get("volumeMounts", [])
                                         if m["name"] not in secrets]
        for container in pod["containers"]:
            for key in ("ports", "readinessProbe", "livenessProbe"):
                container.pop(key, None)
        pod["volumes"] = pod["volumes"] + [
            {"name": claim, "persistentVolumeClaim": {"claimName": f"{claim}-{pod_name}"}}
            for claim in claims]
        annotations = dict(template["metadata"].get("annotations", {}))
        annotations["io.podman.annotations.init.container.type"] = "always"
        pods.append({
            "apiVersion": "v1",
            "kind": "Pod",
            "metadata": {
                "name": pod_name,
                "labels": dict(template["metadata"].get("labels", {})),
                "annotations": annotations,
            },
            BODY: pod,
        })
    return pods


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--manifest", default=os.path.join(HERE, "p2p-server.yaml"))
    parser.add_argument("--split", metavar="DIR", help="write DIR/NAME.yaml for each pod")
    options = parser.parse_args()
    with open(options.manifest) as file:
        documents = [d for d in yaml.safe_load_all(file) if d]
    statefulsets = [d for d in documents if d.get("kind") == "StatefulSet"]
    # The pods alone: the Service, the disruption budget and the network policy are a
    # cluster's.
    if len(statefulsets) != 1:
        sys.exit(f"{options.manifest}: expected one StatefulSet, found {len(statefulsets)}")
    pods = pods_of(statefulsets[0])
    if not options.split:
        yaml.safe_dump_all(pods, sys.stdout, sort_keys=False)
        return
    os.makedirs(options.split, exist_ok=True)
    for pod in pods:
        path = os.path.join(options.split, pod["metadata"]["name"] + ".yaml")
        with open(path, "w") as file:
            yaml.safe_dump(pod, file, sort_keys=False)
        print(path)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Reads deploy/kubernetes/ with a YAML parser and checks what a cluster
needs of it and what the bridge needs of the cluster: the probes ask the
metrics listener the bridge is told to open, the ports match its --listen
and --metrics-listen, the Service reaches the pods, the grace period covers
preStop, the drain and the closing handshakes, the pod runs unprivileged,
and every $(VAR) in the arguments is defined. With the bridge's binary, the
arguments are also ones it accepts.
    tests/kubernetes_test.py SOURCE_DIR [BRIDGE_BINARY]
"""
import pathlib
import re
import subprocess
import sys

try:
    import yaml
except ImportError:
    print("skip: no python3-yaml here (scripts/setup --test installs it)")
    sys.exit(77)

# After the drain the bridge closes what is left and waits up to this long
# for the closing handshakes.
CLOSING_SECONDS = 3
DEFAULT_DRAIN_SECONDS = 5

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def option(args, name, default=None):
    """The value of --name in an argument list."""
    if name in args:
        i = args.index(name)
        return args[i + 1] if i + 1 < len(args) else None
    return default


def port_of(address):
    return int(address.rsplit(":", 1)[1])


def main():
    source = pathlib.Path(sys.argv[1])
    bridge = sys.argv[2] if len(sys.argv) > 2 else None
    docs = []
    for path in sorted((source / "deploy" / "kubernetes").glob("*.yaml")):
        docs += [d for d in yaml.safe_load_all(path.read_text()) if d]
    kinds = {d["kind"]: d for d in docs}
    check({"Deployment", "Service"} <= kinds.keys(), f"kinds: {sorted(kinds)}")
    deployment, service = kinds["Deployment"], kinds["Service"]

    pod = deployment["spec"]["template"]
    labels = pod["metadata"]["labels"]
    check(deployment["spec"]["selector"]["matchLabels"].items() <= labels.items(),
          "the Deployment's selector does not match its pods")
    check(service["spec"]["selector"].items() <= labels.items(),
          "the Service's selector does not match the pods")

    spec = pod["spec"]
    (container,) = spec["containers"]
    args = [str(a) for a in container["args"]]
    ports = {p["name"]: p["containerPort"] for p in container["ports"]}
    listen, metrics = option(args, "--listen"), option(args, "--metrics-listen")
    check(listen and port_of(listen) == ports.get("ws"),
          f"--listen {listen} against the ws port {ports.get('ws')}")
    check(metrics and port_of(metrics) == ports.get("metrics"),
          f"--metrics-listen {metrics} against the metrics port {ports.get('metrics')}")
    check(not metrics.startswith("127.") if metrics else False,
          "the kubelet cannot reach a metrics listener on loopback")
    for port in service["spec"]["ports"]:
        target = port["targetPort"]
        check(target in ports or target in ports.values(),
              f"the Service's targetPort {target} is no container port")

    for probe, path in (("readinessProbe", "/readyz"), ("livenessProbe", "/healthz")):
        get = container.get(probe, {}).get("httpGet", {})
        check(get.get("path") == path, f"{probe} asks {get.get('path')}, not {path}")
        check(get.get("port") in ("metrics", ports.get("metrics")),
              f"{probe} asks port {get.get('port')}, not the metrics listener")

    # preStop keeps the listener open while the endpoints drop the pod;
    # then the drain and the closing handshakes must fit in the grace.
    command = container["lifecycle"]["preStop"]["exec"]["command"]
    check(command[0].endswith("/sleep") and len(command) == 2, f"preStop: {command}")
    pre_stop = int(command[1])
    drain = int(option(args, "--drain-seconds", DEFAULT_DRAIN_SECONDS))
    grace = spec["terminationGracePeriodSeconds"]
    check(pre_stop > 0, "preStop waits no time")
    check(grace > pre_stop + drain + CLOSING_SECONDS,
          f"terminationGracePeriodSeconds {grace} <= preStop {pre_stop} + "
          f"drain {drain} + {CLOSING_SECONDS}")

    check(spec["securityContext"].get("runAsNonRoot") is True, "runAsNonRoot is not set")
    own = container.get("securityContext", {})
    check(own.get("allowPrivilegeEscalation") is False, "allowPrivilegeEscalation")
    check(own.get("readOnlyRootFilesystem") is True, "readOnlyRootFilesystem")
    check(own.get("capabilities", {}).get("drop") == ["ALL"], "capabilities are not all dropped")
    check(str(container["resources"]["limits"].get("cpu")) != "",
          "no CPU limit for the default --threads to follow")

    env = {e["name"]: e for e in container.get("env", [])}
    for var in re.findall(r"\$\((\w+)\)", " ".join(args)):
        check(var in env, f"$({var}) in the arguments is not in env")
    path = env.get("VELMORA_BRIDGE_PATH", {})
    check("secretKeyRef" in path.get("valueFrom", {}),
          "the secret path does not come from a Secret")
    check(option(args, "--path") == "$(VELMORA_BRIDGE_PATH)",
          f"--path is {option(args, '--path')}")

    # The bridge itself reads the arguments: --help after them still fails
    # at once on an option it does not know or a value it cannot read.
    if bridge:
        real = [a.replace("$(VELMORA_BRIDGE_PATH)", "/manifest-check-path") for a in args]
        run = subprocess.run([bridge, *real, "--help"], capture_output=True,
                             text=True, timeout=30)
        check(run.returncode == 0, f"the bridge refuses the arguments: {run.stderr.strip()}")

    for f in failures:
        print(f"FAIL: {f}", file=sys.stderr)
    if not failures:
        print(f"kubernetes: {len(docs)} manifests read; probes, ports, selectors, "
              f"grace {grace} s > preStop {pre_stop} + drain {drain} + {CLOSING_SECONDS} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

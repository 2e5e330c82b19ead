#!/usr/bin/env bash
# Builds the OCI image with scripts/image from this build tree's package and
# runs it with podman the way the Kubernetes Deployment does: its arguments
# from deploy/kubernetes/ (the secret path and the allowed game server
# replaced), no network but the container's own loopback. Checks that the
# bridge is PID 1 and not root, that /readyz and /healthz answer as the
# probes expect, and that SIGTERM drains an open session (/readyz 503) and
# ends the container with status 0.
#   tests/image_test.sh SOURCE_DIR BUILD_DIR VERSION
# Exits 77 (skipped) where podman cannot run a container here.
set -euo pipefail

source_dir=$1
build=$2
version=$3

source "$(dirname "$0")/support/package_checks.sh"
container=
on_fail() {
  [[ -n "$container" ]] && podman logs "$container" 2>&1 | tail -30
}

((EUID == 0)) || skip "the image test runs podman as root"
for tool in podman mmdebstrap cpack python3; do
  command -v "$tool" >/dev/null || skip "no $tool here (scripts/setup --test installs it)"
done
python3 -c 'import yaml' 2>/dev/null || skip "no python3-yaml here"

# The image has one name on this machine: image tests of other build trees
# wait their turn rather than replace or remove it under this one.
exec 9>/run/lock/velmora-wsbridge-image-test.lock
flock -w 600 9 || fail "another image test held the lock for 10 minutes"

tmp=$(mktemp -d)
image=
cleanup() {
  [[ -n "$container" ]] && podman rm -f -t 0 "$container" >/dev/null 2>&1
  [[ -n "$image" ]] && podman rmi -f "$image" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

deb=$(pack_deb "$build" "$version")
if ! built=$(timeout 420 "$source_dir/scripts/image" "$deb" 2>"$tmp/image.log"); then
  cat "$tmp/image.log" >&2
  fail "scripts/image failed"
fi
image=$built
[[ "$image" == "localhost/velmora-wsbridge:$version" ]] || fail "image named '$image'"
user=$(podman image inspect -f '{{.Config.User}}' "$image")
[[ "$user" =~ ^[1-9][0-9]*:[1-9][0-9]*$ ]] || fail "the image's user is '$user'"
pass "scripts/image built $image from the package (user $user, $(podman image inspect -f '{{.Size}}' "$image") bytes)"

# This sandbox's podman needs runc and explicit limits (its default
# runtime and limits are refused); elsewhere they are harmless.
run_options=(--runtime runc --ulimit nofile=4096:4096 --ulimit nproc=4096:4096)
if ! out=$(timeout 60 podman run --rm "${run_options[@]}" --network none \
             "$image" --version 2>&1); then
  skip "podman cannot run a container here: $out"
fi
[[ "$out" == "velmora-wsbridge-server $version" ]] || fail "the image's --version: $out"

# The Deployment's arguments, as the kubelet passes them.
mapfile -t args < <(python3 - "$source_dir/deploy/kubernetes" <<'EOF'
import pathlib, sys, yaml
for path in sorted(pathlib.Path(sys.argv[1]).glob("*.yaml")):
    for doc in yaml.safe_load_all(path.read_text()):
        if doc and doc["kind"] == "Deployment":
            (container,) = doc["spec"]["template"]["spec"]["containers"]
            for arg in container["args"]:
                print(arg)
EOF
)
((${#args[@]} > 0)) || fail "no arguments in the Deployment"
secret="/image-test-$RANDOM$RANDOM$RANDOM"
for i in "${!args[@]}"; do
  args[i]=${args[i]//'$(VELMORA_BRIDGE_PATH)'/$secret}
  # The game server is the container's own loopback.
  [[ "${args[i]}" == --allow ]] && args[i + 1]=127.0.0.1:9000-9001
done

container=$(podman run -d "${run_options[@]}" --network none --read-only \
              --cap-drop all --security-opt no-new-privileges \
              --stop-timeout 30 "$image" "${args[@]}" --threads 2) ||
  fail "podman run failed"

in_ct() { timeout 30 podman exec "$container" "$@"; }
ready=
for _ in $(seq 100); do
  ready=$(http_status in_ct 8474 /readyz) || true
  [[ "$ready" == "HTTP/1.1 200 OK" ]] && break
  [[ "$(podman inspect -f '{{.State.Running}}' "$container")" == true ]] ||
    fail "the bridge ended at start"
  sleep 0.1
done
[[ "$ready" == "HTTP/1.1 200 OK" ]] || fail "/readyz: '$ready'"
[[ "$(http_status in_ct 8474 /healthz)" == "HTTP/1.1 200 OK" ]] || fail "/healthz: $(http_status in_ct 8474 /healthz)"
pass "the Deployment's arguments: /readyz and /healthz answer 200 on the metrics port"

pid1=$(in_ct cat /proc/1/comm)
uid=$(in_ct awk '/^Uid:/ { print $2 }' /proc/1/status)
[[ "$pid1" == velmora-wsbridg* && "$uid" != 0 && "$uid" == "${user%%:*}" ]] ||
  fail "PID 1 is '$pid1' with uid $uid"
pass "the bridge is PID 1, as uid $uid"

# A session through the packaged shim inside the container.
podman exec -d "$container" /usr/bin/velmora-wsbridge \
  --bridge "ws://127.0.0.1:8080$secret" --upstream-host 127.0.0.1 \
  --listen-login-port 7000 --ace-login-port 9000 >/dev/null
metric() { in_ct bash -c 'exec 3<>/dev/tcp/127.0.0.1/8474 &&
  printf "GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" >&3 && cat <&3'; }
open_session() { metric | grep -Eq '^velmora_bridge_sessions_open(\{[^}]*\})? [1-9]'; }
for _ in $(seq 50); do
  open_session && break
  sleep 0.1
done
open_session || fail "no open session in /metrics: $(metric | grep -i session | head -5)"
pass "a shim's session is open"

# SIGTERM to PID 1: drain (/readyz 503 while the session is open), then 0.
podman kill -s TERM "$container" >/dev/null
drained=
for _ in $(seq 40); do
  drained=$(http_status in_ct 8474 /readyz) || true
  [[ "$drained" == "HTTP/1.1 503 Service Unavailable" ]] && break
  sleep 0.1
done
[[ "$drained" == "HTTP/1.1 503 Service Unavailable" ]] || fail "/readyz after SIGTERM: '$drained'"
status=$(timeout 30 podman wait "$container") || fail "the container did not end 30 s after SIGTERM"
[[ "$status" == 0 ]] || fail "the container ended with status $status"
logs=$(podman logs "$container" 2>&1)
grep -q 'draining: 1 sessions' <<<"$logs" || fail "no drain in the log: $logs"
pass "SIGTERM to PID 1 drains (/readyz 503, 'draining: 1 sessions') and ends with status 0"

echo "image: $checks checks passed"

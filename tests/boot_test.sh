#!/usr/bin/env bash
# Deploys the package the way an operator does and checks the service as
# systemd runs it: packs this build tree into a .deb, installs it with
# `apt-get install ./….deb` into a fresh Debian 12 root (mmdebstrap; the
# root is cached in BUILD_DIR/boot, so a second run is quick), boots that
# root with systemd-nspawn on a network of its own, and checks through
# systemctl, the journal and loopback inside the container:
#   - the example environment file, left unedited, is refused (status 2,
#     at error priority, not restarted); a real path starts it (Type=notify);
#   - /readyz answers 200; a shim inside the container relays through it;
#   - systemctl reload and SIGHUP leave it running, with and without TLS;
#   - the journal holds its lines at their own priorities;
#   - a crash is restarted; a stop drains (/readyz 503, "draining" status,
#     the shim ends with status 0);
#   - TLS with a root-only key under /etc/letsencrypt, through
#     LoadCredential= in a drop-in;
#   - dpkg --purge leaves nothing behind.
#   tests/boot_test.sh BUILD_DIR VERSION
# Exits 77 (skipped) where this machine cannot boot a container.
set -euo pipefail

build=$1
version=$2
source "$(dirname "$0")/support/package_checks.sh"

unit=velmora-wsbridge-server.service
leader=
on_fail() {
  if [[ -n "$leader" ]]; then
    echo "--- the unit's journal:"
    in_ct journalctl -u "$unit" -o short-precise --no-pager | tail -40
  fi
}

((EUID == 0)) || skip "booting a container needs root"
for tool in systemd-nspawn mmdebstrap nsenter cpack openssl; do
  command -v "$tool" >/dev/null || skip "no $tool here (scripts/setup --test installs it)"
done

tmp=$(mktemp -d)
root="$tmp/root"
machine="velmora-boot-$$"
nspawn_pid=

cleanup() {
  if [[ -n "$nspawn_pid" ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM asks a booted container to power off; a hung one is killed.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Commands inside the booted container, with its environment, not ours.
in_ct() {
  timeout 60 nsenter -t "$leader" -a \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# Commands in the root before it boots, with the host's network (apt).
in_root() {
  timeout 300 systemd-nspawn -q -D "$root" -M "$machine" --register=no \
    --keep-unit --chdir=/root -E DEBIAN_FRONTEND=noninteractive "$@"
}

deb=$(pack_deb "$build" "$version")
deb_name=$(basename "$deb")

# A minimal Debian 12 with systemd, made once per build tree. socat is the
# stand-in game server and client; the bridge's own probes use bash.
cache="$build/boot/debian12-systemd.tar"
if [[ ! -f "$cache" ]]; then
  mkdir -p "$build/boot"
  echo "making a Debian 12 root with mmdebstrap (once per build tree)"
  if ! timeout 420 mmdebstrap --variant=minbase \
         --include=systemd,systemd-sysv,dbus,socat \
         --skip=cleanup/apt/lists bookworm "$tmp/debian12.tar" \
         >"$tmp/mmdebstrap.log" 2>&1; then
    tail -20 "$tmp/mmdebstrap.log" >&2
    fail "mmdebstrap could not make a Debian 12 root"
  fi
  # Whole or not at all: mmdebstrap writes it in our temporary directory.
  mv "$tmp/debian12.tar" "$cache"
fi
mkdir "$root"
tar -C "$root" -xf "$cache"
pass "a fresh Debian 12 root"

# Whether this machine can run a container at all: a command in the root.
if ! probe=$(in_root /bin/true 2>&1); then
  skip "systemd-nspawn cannot run a container here: $probe"
fi

# The README's installation, on the fresh root: apt fetches the libraries.
cp "$deb" "$root/root/"
if ! in_root sh -c "apt-get update -q && apt-get install -y -q ./$deb_name" \
       >"$tmp/apt.log" 2>&1; then
  tail -30 "$tmp/apt.log" >&2
  fail "apt-get install ./$deb_name failed on a fresh Debian 12"
fi
rm "$root/root/$deb_name"
pass "apt-get install ./$deb_name on a fresh Debian 12"

# A test authority and a certificate for localhost, and certbot's layout:
# the key readable by root alone, the directories too.
le="$root/etc/letsencrypt/live/bridge.test"
mkdir -p "$le"
chmod 700 "$root/etc/letsencrypt" "$root/etc/letsencrypt/live" "$le"
(
  cd "$tmp"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -days 2 -subj /CN=velmora-test-ca -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj /CN=localhost -keyout server.key -out server.csr 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -days 2 -extfile ext.cnf -out server.pem 2>/dev/null
) || fail "openssl could not make the test certificates"
cat "$tmp/server.pem" "$tmp/ca.pem" >"$le/fullchain.pem"
install -m 600 "$tmp/server.key" "$le/privkey.pem"
install -m 644 "$tmp/ca.pem" "$root/root/test-ca.pem"

# Boot, on a network of its own (loopback only).
systemd-nspawn -q -b -D "$root" -M "$machine" --register=no --keep-unit \
  --private-network >"$tmp/console.log" 2>&1 </dev/null &
nspawn_pid=$!
# The container's init is the child of systemd-nspawn that runs systemd
# (before it, nspawn's own set-up child).
for _ in $(seq 300); do
  leader=
  for child in $(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null); do
    [[ "$(cat "/proc/$child/comm" 2>/dev/null)" == systemd ]] && leader=$child
  done
  if [[ -n "$leader" ]]; then
    state=$(in_ct systemctl is-system-running 2>/dev/null) || true
    [[ "$state" == running || "$state" == degraded ]] && break
  fi
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$tmp/console.log" >&2; fail "the container did not boot"; }
  sleep 0.2
done
[[ "${state:-}" == running || "${state:-}" == degraded ]] ||
  fail "the container's systemd is '${state:-}' after a minute"
pass "booted the root with systemd-nspawn: $state"

show() { in_ct systemctl show -p "$1" --value "${2:-$unit}"; }
# Waits up to $1 tenths of a second for a command to succeed.
wait_for() {
  local tenths=$1; shift
  for _ in $(seq "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
env_file=/etc/velmora-wsbridge/server.env
write_env() {  # path, more options, more lines
  printf 'VELMORA_BRIDGE_PATH=%s\nVELMORA_BRIDGE_ARGS=--allow 127.0.0.1:9000-9001 --trust-proxy 127.0.0.1/32 --threads 2 %s\n%s' \
    "$1" "${2:-}" "${3:-}" | in_ct install -D -m 600 /dev/stdin "$env_file"
}
journal_since=
mark_journal() { journal_since=$(in_ct date '+%Y-%m-%d %H:%M:%S'); sleep 1; }
# The bridge's own journal entries since the mark that match a pattern:
# each at the priority given (3 error, 4 warning, 6 info), one entry per
# report, without a timestamp of the bridge's own. Prints the first.
journal_has() {  # priority, extended regex, how many entries (default: 1 or more)
  local entries
  entries=$(in_ct journalctl -u "$unit" --since "$journal_since" -o json --no-pager \
              --output-fields=PRIORITY,MESSAGE,SYSLOG_IDENTIFIER) || return 1
  python3 -c '
import json, re, sys
priority, pattern, count = sys.argv[1], re.compile(sys.argv[2]), sys.argv[3]
found = []
for line in sys.stdin.read().splitlines():
    entry = json.loads(line)
    if entry.get("SYSLOG_IDENTIFIER") != "velmora-wsbridge-server":
        continue
    message = entry.get("MESSAGE")
    if not isinstance(message, str) or not pattern.search(message):
        continue
    found.append(message)
    got = entry.get("PRIORITY")
    if got != priority or re.match(r"\[?\d{4}-\d\d-\d\d", message):
        sys.exit(f"at priority {got}, not {priority}: {message}")
if not found or (count and len(found) != int(count)):
    sys.exit(f"{len(found)} entries match {pattern.pattern}: {found}")
print(found[0])
' "$1" "$2" "${3:-}" <<<"$entries" 2>&1
}

# 1. The example environment file as shipped: refused, and not restarted.
in_ct install -D -m 600 \
  /usr/share/doc/velmora-wsbridge/examples/velmora-wsbridge-server.env "$env_file"
mark_journal
in_ct systemctl start "$unit" 2>/dev/null && fail "the placeholder path started the service"
sleep 3
[[ "$(show ActiveState)" == failed && "$(show ExecMainStatus)" == 2 &&
   "$(show NRestarts)" == 0 ]] ||
  fail "placeholder: $(show ActiveState), status $(show ExecMainStatus), $(show NRestarts) restarts"
# The whole report is one entry, at error priority.
refusal=$(journal_has 3 'change-me-to-a-long-random-path' 1) ||
  fail "the refusal in the journal: $refusal"
pass "the unedited example environment file is refused (status 2, not restarted), one entry at priority err: $refusal"
in_ct systemctl reset-failed "$unit"

# 2. A real path: starts once listening (Type=notify), ready.
secret="/$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')"
write_env "$secret"
mark_journal
in_ct systemctl enable --now "$unit" >/dev/null 2>&1 || fail "the service did not start with a real path"
[[ "$(show ActiveState)" == active && "$(show Type)" == notify ]] ||
  fail "after start: $(show ActiveState), Type=$(show Type)"
status=$(http_status in_ct 8474 /readyz) || true
[[ "$status" == "HTTP/1.1 200 OK" ]] || fail "/readyz on 127.0.0.1:8474: '$status'"
pass "starts with a real path (Type=notify, enabled); /readyz answers '$status'"

listening=$(journal_has 6 '^[^ ]* ?listening on') || fail "the journal's 'listening on': $listening"
pass "the journal has each start line at priority info, without a second timestamp: $listening"
in_ct systemctl stop "$unit"

# A warning: --path / beyond loopback starts, and says so at priority warning.
write_env / "" "VELMORA_BRIDGE_LISTEN=0.0.0.0:8080"
mark_journal
in_ct systemctl start "$unit" || fail "the service did not start with --path / on 0.0.0.0"
warning=$(journal_has 4 'beyond loopback' 1) || fail "the warning in the journal: $warning"
pass "--path / on 0.0.0.0:8080 starts with one entry at priority warning: $warning"
in_ct systemctl stop "$unit"
write_env "$secret"
in_ct systemctl start "$unit" || fail "the service did not start again"

# 3. A shim inside the container relays through the bridge to a game
# server (socat echoing on the allowed ports).
for port in 9000 9001; do
  in_ct systemd-run -q --unit "velmora-echo-$port" \
    socat "UDP4-LISTEN:$port,bind=127.0.0.1,fork" PIPE
done
relay() {  # bridge URL, shim unit, local port, extra environment
  local url=$1 shim=$2 port=$3
  in_ct systemd-run -q --unit "$shim" -p RemainAfterExit=yes ${4:+-E "$4"} \
    /usr/bin/velmora-wsbridge --bridge "$url" --upstream-host 127.0.0.1 \
    --listen-login-port "$port" --ace-login-port 9000
  local answer=
  for _ in $(seq 30); do
    answer=$(in_ct sh -c "printf relay-check | socat -t1 - UDP4:127.0.0.1:$port" 2>/dev/null) || true
    [[ "$answer" == relay-check ]] && return 0
    sleep 0.3
  done
  echo "shim $shim answered '$answer'" >&2
  in_ct journalctl -u "$shim" -o cat --no-pager >&2 || true
  return 1
}
relay "ws://127.0.0.1:8080$secret" velmora-shim-plain 7000 ||
  fail "no datagram came back through the shim and the bridge"
pass "a shim inside the container relays a datagram through the bridge and back"

# 4. systemctl reload and SIGHUP leave it running, the same process.
reload_and_hup() {  # what is served
  pid=$(show MainPID)
  in_ct systemctl reload "$unit" || fail "systemctl reload ($1) failed"
  in_ct systemctl kill -s HUP --kill-whom=main "$unit" || fail "systemctl kill -s HUP failed"
  sleep 2
  [[ "$(show ActiveState)" == active && "$(show MainPID)" == "$pid" ]] ||
    fail "$1, after reload and SIGHUP: $(show ActiveState), pid $(show MainPID) (was $pid)"
}
reload_and_hup "no TLS"
pass "systemctl reload and SIGHUP leave the bridge running (pid $pid)"

# 5. A crash is restarted.
in_ct systemctl kill -s KILL --kill-whom=main "$unit"
restarted() { [[ "$(show ActiveState)" == active && "$(show MainPID)" != "$pid" && "$(show MainPID)" != 0 ]]; }
wait_for 150 restarted || fail "not restarted after a crash: $(show ActiveState)"
pass "a crash (SIGKILL) is restarted: pid $(show MainPID), $(show NRestarts) restart(s)"

# 6. A stop drains: /readyz 503 and the status line while sessions are
# open; the shim's session then ends with 1001 and the shim with status 0.
relay "ws://127.0.0.1:8080$secret" velmora-shim-drain 7010 ||
  fail "no relay before the stop"
in_ct systemctl stop --no-block "$unit"
draining() { [[ "$(http_status in_ct 8474 /readyz)" == "HTTP/1.1 503 Service Unavailable" ]]; }
wait_for 40 draining || fail "/readyz did not turn 503 on stop: '$(http_status in_ct 8474 /readyz)'"
status_text=$(show StatusText)
[[ "$status_text" == draining* ]] || fail "status while draining: '$status_text'"
stopped() { [[ "$(show ActiveState)" == inactive ]]; }
wait_for 200 stopped || fail "not stopped 20 s after the stop: $(show ActiveState)"
shim_done() { [[ "$(show SubState velmora-shim-drain)" == exited ]]; }
wait_for 50 shim_done || fail "the shim did not end: $(show SubState velmora-shim-drain)"
[[ "$(show ExecMainStatus velmora-shim-drain)" == 0 ]] ||
  fail "the shim ended with status $(show ExecMainStatus velmora-shim-drain)"
[[ "$(show Result)" == success ]] || fail "the stop's result: $(show Result)"
pass "a stop drains: /readyz 503, status '$status_text', the shim ends with status 0"

# 7. TLS with certbot's root-only key, through systemd credentials.
in_ct runuser -u velmora-wsbridge -- cat /etc/letsencrypt/live/bridge.test/privkey.pem \
  >/dev/null 2>&1 && fail "the test key is readable by the service user"
dropin=/etc/systemd/system/$unit.d/tls.conf
printf '%s\n' '[Service]' \
  'LoadCredential=tls-cert:/etc/letsencrypt/live/bridge.test/fullchain.pem' \
  'LoadCredential=tls-key:/etc/letsencrypt/live/bridge.test/privkey.pem' |
  in_ct install -D -m 644 /dev/stdin "$dropin"
in_ct systemctl daemon-reload
creds=/run/credentials/$unit
write_env "$secret" "--tls-cert $creds/tls-cert --tls-key $creds/tls-key"
in_ct systemctl start "$unit" || fail "the service did not start with TLS"
relay "wss://127.0.0.1:8080$secret" velmora-shim-tls 7020 SSL_CERT_FILE=/root/test-ca.pem ||
  fail "no relay over wss"
reload_and_hup TLS
relay "wss://127.0.0.1:8080$secret" velmora-shim-tls2 7030 SSL_CERT_FILE=/root/test-ca.pem ||
  fail "no relay over wss after the reload"
pass "TLS from a root-only key via LoadCredential=: relays over wss, survives reload and SIGHUP"
in_ct systemctl stop "$unit"
in_ct rm -r "/etc/systemd/system/$unit.d"
in_ct systemctl daemon-reload

# 8. Purge: nothing of the package is left.
in_ct dpkg --purge velmora-wsbridge >"$tmp/purge.log" 2>&1 ||
  { cat "$tmp/purge.log" >&2; fail "dpkg --purge failed"; }
left=$(in_ct find / -xdev \( -path /proc -o -path /sys \) -prune -o -name '*velmora*' -print)
in_ct getent passwd velmora-wsbridge >/dev/null && left+=" (the user velmora-wsbridge)"
in_ct getent group velmora-wsbridge >/dev/null && left+=" (the group velmora-wsbridge)"
[[ "$(in_ct dpkg-query -W -f='${db:Status-Status}' velmora-wsbridge 2>/dev/null)" == not-installed ||
   -z "$(in_ct dpkg-query -W -f='${db:Status-Status}' velmora-wsbridge 2>/dev/null)" ]] ||
  left+=" (the package in dpkg's database)"
[[ -z "$left" ]] || fail "dpkg --purge left: $left"
pass "dpkg --purge leaves nothing (files, unit state, user, group)"

echo "boot: $checks checks passed"

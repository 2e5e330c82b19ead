#!/usr/bin/env bash
# Packs the current build tree into a .deb with cpack (into a temporary
# directory) and checks what an operator gets from it: the control fields,
# both programs and their man pages as the package installs them (dpkg -x
# into a temporary root), its documentation and examples, the systemd unit,
# the maintainer scripts, and lintian's verdict.
#   tests/package_test.sh BUILD_DIR VERSION MAN_PAGES
# MAN_PAGES is ON when the build made man pages (help2man was there).
set -euo pipefail

build=$1
version=$2
man_pages=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
source "$(dirname "$0")/support/package_checks.sh"

# The package, from the build tree as it stands.
deb=$(pack_deb "$build" "$version")
arch=$(dpkg --print-architecture)
pass "cpack made $(basename "$deb")"

field() { dpkg-deb --field "$deb" "$1"; }
[[ "$(field Package)" == velmora-wsbridge ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version)"
[[ "$(field Architecture)" == "$arch" ]] ||
  fail "Architecture: $(field Architecture)"
# Worked out by dpkg-shlibdeps from the programs' libraries, beside the
# adduser that postinst needs and the procps whose kill the unit's
# ExecReload= runs.
depends=$(field Depends)
for want in 'adduser' 'procps' 'libc6 (>= ' 'libstdc++6 (>= ' 'libc-ares2 (>= '; do
  [[ ", $depends" == *", $want"* ]] || fail "Depends lacks '$want': $depends"
done
pass "control fields; Depends: $depends"

root="$tmp/root"
dpkg -x "$deb" "$root"

for program in velmora-wsbridge velmora-wsbridge-server; do
  status=0
  out=$(timeout 10 "$root/usr/bin/$program" --version 2>&1) || status=$?
  [[ $status == 0 && "$out" == "$program $version" ]] ||
    fail "$program --version: status $status, '$out'"
  pass "installed $program --version: $out"
done

# Man pages, as man shows them.
man_dir="$root/usr/share/man/man1"
if [[ "$man_pages" == ON ]]; then
  command -v man >/dev/null || fail "man (man-db) is needed to read the pages"
  for program in velmora-wsbridge velmora-wsbridge-server; do
    page="$man_dir/$program.1.gz"
    gzip -t "$page" || fail "$page is not gzip"
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 timeout 30 man -l "$page" 2>"$tmp/man.err") ||
      fail "man -l $page: $(cat "$tmp/man.err")"
    [[ -s "$tmp/man.err" ]] && fail "man -l $page warned: $(cat "$tmp/man.err")"
    # The NAME section starts with the program's name and a summary, and
    # the options come from its --help.
    name_line=$(awk '/^NAME$/ { getline; print; exit }' <<<"$text")
    [[ "$name_line" =~ ^\ +"$program"\ +-\ +[A-Za-z] ]] ||
      fail "$program's page: NAME line '$name_line'"
    grep -q -- '--version' <<<"$text" || fail "$program's page lacks its options"
    pass "man page of $program: $(sed 's/^ *//' <<<"$name_line")"
  done
else
  [[ ! -e "$man_dir" ]] || fail "man pages in a build without help2man"
  echo "skip: built without help2man, so no man pages to read"
fi

doc="$root/usr/share/doc/velmora-wsbridge"
for file in examples/velmora-wsbridge-server.env examples/nginx-velmora-wsbridge.conf \
            examples/haproxy-velmora-wsbridge.cfg copyright changelog.gz \
            README.md docs/operating.md docs/metrics.md docs/design.md; do
  [[ -f "$doc/$file" ]] || fail "$file missing: $(ls -R "$doc" 2>&1)"
done
zcat "$doc/changelog.gz" | head -1 | grep -q "^velmora-wsbridge ($version) " ||
  fail "changelog.gz starts with: $(zcat "$doc/changelog.gz" | head -1)"
pass "copyright, changelog.gz, README, operator's guide, metrics reference, design, environment file, nginx site and HAProxy configuration under /usr/share/doc/velmora-wsbridge"

# The unit runs the packaged program as the package's user.
unit="$root/usr/lib/systemd/system/velmora-wsbridge-server.service"
[[ -f "$unit" ]] || fail "no systemd unit in the package"
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[[ "$exec_start" == /usr/bin/velmora-wsbridge-server && -x "$root$exec_start" ]] ||
  fail "unit's ExecStart is '$exec_start'"
grep -qx 'User=velmora-wsbridge' "$unit" || fail "unit lacks User=velmora-wsbridge"
pass "unit runs $exec_start as velmora-wsbridge"

# systemd's own reading of the unit, where systemd-analyze works here: a
# plain unit with the same dependencies tells. Its copy names the unpacked
# program, since verify wants the command to exist.
if ! command -v systemd-analyze >/dev/null; then
  echo "skip: no systemd-analyze, the unit is not verified"
else
  probe="$tmp/velmora-probe.service"
  printf '%s\n' '[Unit]' 'Wants=network-online.target' \
    'After=network-online.target' '[Service]' 'ExecStart=/bin/true' \
    '[Install]' 'WantedBy=multi-user.target' >"$probe"
  if ! probe_out=$(cd "$tmp" && timeout 60 systemd-analyze verify "$probe" 2>&1) ||
     [[ -n "$probe_out" ]]; then
    echo "skip: systemd-analyze verify does not work here: $probe_out"
  else
    copy="$tmp/velmora-wsbridge-server.service"
    sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$copy"
    # verify reports what it cannot read and goes on with status 0: any
    # word from it is a fault. It opens the unit's Documentation= pages:
    # those of the package.
    out=$(cd "$tmp" && MANPATH="$root/usr/share/man" \
            timeout 60 systemd-analyze verify "$copy" 2>&1) ||
      fail "systemd-analyze verify: $out"
    [[ -z "$out" ]] || fail "systemd-analyze verify: $out"
    pass "systemd-analyze verify: no complaint"
    # systemd's exposure score, 0 to 10: at most 2.0 (the unit scores 1.5),
    # so that the hardening stays.
    if ! out=$(cd "$tmp" && timeout 60 systemd-analyze security --offline=yes \
                 --threshold=20 "$copy" 2>&1); then
      echo "$out" | grep -v '✓' >&2
      fail "the unit's exposure is over 2.0"
    fi
    pass "systemd-analyze security: $(grep -o 'exposure level.*' <<<"$out")"
  fi
fi

# Maintainer scripts: executable, valid shell, and no enabling or starting
# of the service (it needs its secret path first).
dpkg-deb --control "$deb" "$tmp/control"
for script in postinst prerm postrm; do
  path="$tmp/control/$script"
  [[ -x "$path" ]] || fail "$script missing or not executable"
  sh -n "$path" || fail "$script is not valid shell"
done
grep -Eq 'systemctl +(--[a-z]+ +)*(enable|start|restart|reenable)\b' \
  "$tmp/control/postinst" && fail "postinst enables or starts the service"
pass "postinst, prerm, postrm are executable and valid shell"

# Debian's own checks of a package: no error and no warning.
if ! command -v lintian >/dev/null; then
  echo "skip: no lintian here (scripts/setup --test installs it)"
else
  lintian_status=0
  # (It warns on standard error that it runs as root: not about the package.)
  out=$(timeout 120 lintian --fail-on error,warning "$deb" 2>"$tmp/lintian.err") ||
    lintian_status=$?
  ((lintian_status == 0)) || out+=$(cat "$tmp/lintian.err")
  ((lintian_status == 0)) || fail "lintian (status $lintian_status): $out"
  [[ -z "$out" ]] || echo "$out"
  pass "lintian: no error, no warning"
fi

echo "package: $checks checks passed"

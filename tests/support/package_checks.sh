# Shared by the shell tests of the package (package_test.sh, boot_test.sh,
# image_test.sh); sourced, with $tmp set to the test's own temporary
# directory.
#   pass TEXT          counts a check and prints "ok: TEXT"
#   fail TEXT          prints "FAIL: TEXT", runs the test's on_fail (if it
#                      defines one: logs of what it ran), exits 1
#   skip TEXT          prints "skip: TEXT", exits 77 (ctest's SKIP_RETURN_CODE)
#   pack_deb BUILD_DIR VERSION
#                      packs that build tree with cpack into $tmp/out and
#                      prints the .deb's path
#   http_status RUNNER PORT PATH
#                      a GET on 127.0.0.1:PORT with bash alone, run through
#                      RUNNER (a command that runs its arguments where the
#                      server is: a container); prints the status line

checks=0
pass() {
  checks=$((checks + 1))
  echo "ok: $*"
}
fail() {
  echo "FAIL: $*" >&2
  if declare -F on_fail >/dev/null; then
    on_fail >&2 || true
  fi
  exit 1
}
skip() {
  echo "skip: $*"
  exit 77
}

pack_deb() {
  local build=$1 version=$2
  if ! (cd "$tmp" && timeout 120 cpack --config "$build/CPackConfig.cmake" \
          -B "$tmp/out" >"$tmp/cpack.log" 2>&1); then
    cat "$tmp/cpack.log" >&2
    fail "cpack failed"
  fi
  local deb="$tmp/out/velmora-wsbridge_${version}_$(dpkg --print-architecture).deb"
  [[ -f "$deb" ]] || fail "no $(basename "$deb") in: $(ls "$tmp/out")"
  echo "$deb"
}

http_status() {
  local runner=$1 port=$2 path=$3
  "$runner" bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" "$2" >&3
    IFS= read -r line <&3 && printf "%s\n" "${line%$'"'"'\r'"'"'}"' _ "$port" "$path" 2>/dev/null
}

#!/bin/sh
# Instructions one upload of a file costs the client, counted by callgrind (steadier than time on
# a shared machine): socket.ftp under lua5.1 and luajit at ltn12's default 2 KiB source and with
# 64 KiB pieces, curl -T and ftplib's storbinary, through one pyftpdlib server on loopback.
#   bench/ftp/callgrind.sh        Environment: MIB (default 16), BUILD, BASELINE_BUILD (rows
#                                 "before" run on that build tree's modules), KEEP (a folder
#                                 that keeps each client's profile, for callgrind_annotate).
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
mib=${MIB:-16}
work=$(mktemp -d)
server_pid=
trap 'if [ -n "$server_pid" ]; then kill "$server_pid"; fi; rm -rf "$work"' EXIT
mkdir "$work/home"
head -c $((mib * 1048576)) /dev/urandom >"$work/source.bin"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 "$root/tests/support/ftp_server.py" "$port" "$work/home" bench bench-pw \
  >/dev/null 2>&1 &
server_pid=$!
sleep 1
url="ftp://bench:bench-pw@127.0.0.1:$port/up.bin"
# Clients run outside the source tree, whose socket/*.lua require would find before the
# modules' embedded chunks (a "before" build would run today's Lua code).
cd "$work"
count() {  # name, then the command: prints the name and the client's instructions per MiB
  name=$1
  shift
  out=$work/out
  [ -z "${KEEP:-}" ] || out=$KEEP/$(printf '%s' "$name" | tr -c 'a-zA-Z0-9.' _).out
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
  total=$(sed -n 's/^==[0-9]*== Collected : //p' "$work/log")
  printf '| %s | %s | %s |\n' "$name" "$total" "$((total / mib))"
}
echo "Instructions of one upload of $mib MiB (callgrind, client only)"
echo "| client | instructions | per MiB |"
echo "|---|---:|---:|"
count "curl -T" curl -sS -T "$work/source.bin" "$url"
count "python ftplib" /usr/bin/python3 "$root/bench/ftp/ftplib_client.py" put "$url" \
  "$work/source.bin"
for interp in lua5.1 luajit; do
  for tree in "$build" ${BASELINE_BUILD:-}; do
    suffix=
    [ "$tree" = "$build" ] || suffix=" before"
    for block in default 65536; do
      label=", 2 KiB source"
      [ "$block" = default ] || label=", 64 KiB source"
      LUA_CPATH="$tree/lua/?.so;;" count "$interp$suffix$label" "$interp" \
        "$root/bench/ftp/client.lua" put "$url" "$work/source.bin" "$block"
    done
  done
done

#!/bin/sh
# Mail to a real aiosmtpd on loopback: COUNT messages of SIZE bytes, one connection each,
# sent by socket.smtp (lua5.1 and luajit; a ready message text, and one made by the composer
# for each mail) and by Python's smtplib, alternating, several rounds; prints the median
# rates and their ratio to smtplib's. bench/smtp/run.sh [ROUNDS] [COUNT] [SIZE]
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rounds=${1:-5}
count=${2:-1000}
size=${3:-10240}
build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
export LUA_CPATH="$build/lua/?.so;;"
python=/usr/bin/python3

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-smtp.XXXXXX")
port=$($python -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
timeout 1800 $python "$root/tests/support/smtp_server.py" "$port" >"$work/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
$python - "$port" <<'PY'
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
        break
    except OSError:
        time.sleep(0.05)
else:
    sys.exit("smtp server did not come up")
PY

# name|command (each prints the seconds it took)
peers="smtplib|$python $here/send.py $port $count $size
lua5.1|lua5.1 $here/send.lua $port $count $size text
luajit|luajit $here/send.lua $port $count $size text
lua5.1+composer|lua5.1 $here/send.lua $port $count $size composed
luajit+composer|luajit $here/send.lua $port $count $size composed"

for round in $(seq "$rounds"); do
  echo "$peers" | while IFS='|' read -r name cmd; do
    echo "$name $(sh -c "$cmd")" >>"$work/times"
  done
done

median() { grep "^$1 " "$work/times" | cut -d' ' -f2 | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
py=$(median smtplib)
printf '%-16s %10s %10s %12s\n' peer "median s" "mails/s" "vs smtplib"
echo "$peers" | while IFS='|' read -r name cmd; do
  t=$(median "$name")
  printf '%-16s %10.3f %10.0f %12.2f\n' "$name" "$t" "$(echo "$count / $t" | bc -l)" \
    "$(echo "$py / $t" | bc -l)"
done
echo "($rounds rounds of $count mails of $size bytes, one connection each, to aiosmtpd on" \
  "loopback; ratios are mail rates relative to smtplib, higher is faster)"

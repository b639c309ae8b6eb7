#!/bin/sh
# The IDL 4 mode on ROS 2 interface files against their two IDL 4 readers, alternating,
# several rounds; prints medians and ratios.
#   bench/idl-parse/idl4.sh [ROUNDS]
# The corpus: Debian's ROS message packages (ros-std-msgs, ros-geometry-msgs, ...) and the
# test fixtures' packages, translated to .idl by rosidl's translator, as ROS 2 builds do; the
# files rosidl_parser reads and we read with their includes are timed.
# - in one process against rosidl_parser (python3-rosidl), every file ROUNDS x 10 times: it
#   reads each file alone, we read each with what it includes;
# - one process per file against Cyclone DDS's idlc (cyclonedds-tools), which has no mode that
#   only parses (its -S is not in this version): it compiles each file to C in a scratch
#   folder; only the files idlc accepts are timed;
# - peak memory beyond the interpreter for the largest file (with its includes) and for all.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rounds=${1:-5}
repeat=10
python=/usr/bin/python3

$python -c 'import rosidl_parser.parser, rosidl_adapter.msg' 2>/dev/null ||
  { echo "rosidl_parser missing: apt-get install python3-rosidl rosidl-tools" >&2; exit 1; }
command -v idlc >/dev/null || { echo "idlc missing: apt-get install cyclonedds-tools" >&2; exit 1; }
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j "$(nproc)" >/dev/null
export LUA_CPATH="$root/build/lua/?.so;;"
native="$root/build/bin/idl2json"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ros="$work/ros"
fixtures="$root/tests/fixtures/ros2"
specs="geometry_kit=$fixtures/geometry_kit sensor_kit=$fixtures/sensor_kit"
for p in std_msgs geometry_msgs sensor_msgs nav_msgs diagnostic_msgs shape_msgs \
         trajectory_msgs visualization_msgs actionlib_msgs stereo_msgs; do
  [ -d "/usr/share/$p/msg" ] && specs="$specs $p=/usr/share/$p"
done
# ROS 1's Header holds a `time`: the ROS 2 form stands in for it
specs="$specs builtin_interfaces=$fixtures/builtin_interfaces std_msgs=$fixtures/std_msgs"
# shellcheck disable=SC2086
$python "$root/tests/support/ros_translate.py" "$ros" $specs >/dev/null 2>&1
for d in "$ros"/*/msg; do  # a bare Header is PACKAGE/Header to ROS 2's translator
  p=$(basename "$(dirname "$d")")
  [ -f "$d/Header.idl" ] || printf '#include "builtin_interfaces/msg/Time.idl"\nmodule %s { module msg { struct Header {\n  builtin_interfaces::msg::Time stamp; string frame_id; }; }; };\n' "$p" >"$d/Header.idl"
done
cd "$ros"
: >"$work/files"; : >"$work/idlc_files"
for f in $(sed -n 's/^ok //p' translated.txt | sort); do
  lua5.1 "$here/idl4.lua" one "$ros" "$f" 2>/dev/null || continue
  echo "$f" >>"$work/files"
  idlc -Wno-implicit-extensibility -o "$work/c" -I "$ros" "$f" >/dev/null 2>&1 && echo "$f" >>"$work/idlc_files"
done
mkdir -p "$work/c"
count=$(wc -l <"$work/files")
icount=$(wc -l <"$work/idlc_files")
echo "files: $(grep -c '^ok' translated.txt) translated, $count read by both in one process," \
     "$icount of them accepted by idlc"

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
: >"$work/lua_in"; : >"$work/jit_in"; : >"$work/py_in"; : >"$work/lua_proc"; : >"$work/idlc_proc"; : >"$work/floor_proc"
: >"$work/native_proc"; : >"$work/json_proc"
: >"$work/lua_mb"
r=0
while [ $r -lt "$rounds" ]; do
  r=$((r + 1))
  set -- $(lua5.1 "$here/idl4.lua" inprocess "$ros" "$work/files" $repeat)
  echo "$1 $2" | awk '{ print $1 / $2 }' >>"$work/lua_in"
  echo "$3 $2" | awk '{ print $1 / $2 / 1e6 }' >>"$work/lua_mb"
  set -- $(luajit "$here/idl4.lua" inprocess "$ros" "$work/files" $repeat)
  echo "$1 $2" | awk '{ print $1 / $2 }' >>"$work/jit_in"
  set -- $($python "$here/idl4_rosidl.py" "$ros" "$work/files" 1)
  echo "$1 $2" | awk '{ print $1 / $2 }' >>"$work/py_in"

  # One process per file runs the smallest script that does the job (idl4_one.lua), as a
  # one-file command would: not this bench's harness, whose text every process would compile.
  t0=$(now)
  for f in $(cat "$work/idlc_files"); do lua5.1 "$here/idl4_one.lua" "$ros" "$f"; done
  t1=$(now)
  echo "$icount $t0 $t1" | awk '{ print $1 / ($3 - $2) }' >>"$work/lua_proc"
  # The command a build system runs, idl2json (its JSON to /dev/null, where idlc writes C to
  # files): the native one (build/bin/idl2json, cmake/NativeCommands.cmake) and the script.
  if [ -x "$native" ]; then
    t0=$(now)
    for f in $(cat "$work/idlc_files"); do "$native" --idl4 -I "$ros" "$f" >/dev/null; done
    t1=$(now)
    echo "$icount $t0 $t1" | awk '{ print $1 / ($3 - $2) }' >>"$work/native_proc"
  fi
  t0=$(now)
  for f in $(cat "$work/idlc_files"); do lua5.1 "$root/tools/idl2json.lua" --idl4 -I "$ros" "$f" >/dev/null; done
  t1=$(now)
  echo "$icount $t0 $t1" | awk '{ print $1 / ($3 - $2) }' >>"$work/json_proc"
  # The interpreter's start alone, once per file: the ceiling of any module's ratio per process.
  t0=$(now)
  for f in $(cat "$work/idlc_files"); do lua5.1 -e ''; done
  t1=$(now)
  echo "$icount $t0 $t1" | awk '{ print $1 / ($3 - $2) }' >>"$work/floor_proc"
  t0=$(now)
  for f in $(cat "$work/idlc_files"); do
    idlc -Wno-implicit-extensibility -o "$work/c" -I "$ros" "$f" >/dev/null 2>&1
  done
  t1=$(now)
  echo "$icount $t0 $t1" | awk '{ print $1 / ($3 - $2) }' >>"$work/idlc_proc"
done
lua_in=$(median <"$work/lua_in"); jit_in=$(median <"$work/jit_in"); py_in=$(median <"$work/py_in")
lua_mb=$(median <"$work/lua_mb")
lua_proc=$(median <"$work/lua_proc"); idlc_proc=$(median <"$work/idlc_proc")
floor_proc=$(median <"$work/floor_proc")
json_proc=$(median <"$work/json_proc"); native_proc=$(median <"$work/native_proc" 2>/dev/null)
ratio() { echo "$1 $2" | awk '{ printf "%.1fx", $1 / $2 }'; }
largest=$(for f in $(cat "$work/files"); do
  echo "$(lua5.1 "$here/idl4.lua" size "$ros" "$f") $f"
done | sort -n | tail -1 | cut -d' ' -f2)
mem_one=$(lua5.1 "$here/idl4.lua" memory "$ros" "$largest")
# shellcheck disable=SC2046
mem_all=$(lua5.1 "$here/idl4.lua" memory "$ros" $(cat "$work/files"))

echo "IDL 4 mode on ROS 2 interface files, medians of $rounds rounds"
printf '%-36s %12s %10s %14s\n' "workload" "files/s" "MB/s" "vs the peer"
printf '%-36s %12.0f %10.2f %14s\n' "in process, lua5.1" "$lua_in" "$lua_mb" "$(ratio "$lua_in" "$py_in")"
printf '%-36s %12.0f %10s %14s\n' "in process, luajit" "$jit_in" "-" "$(ratio "$jit_in" "$py_in")"
printf '%-36s %12.1f %10s %14s\n' "in process, rosidl_parser" "$py_in" "-" "1.0x"
printf '%-36s %12.0f %10s %14s\n' "process per file, lua5.1" "$lua_proc" "-" "$(ratio "$lua_proc" "$idlc_proc")"
printf '%-36s %12.0f %10s %14s\n' "process per file, idlc (to C)" "$idlc_proc" "-" "1.0x"
if [ -n "$native_proc" ]; then
  printf '%-36s %12.0f %10s %14s\n' "process per file, idl2json (native)" "$native_proc" "-" "$(ratio "$native_proc" "$idlc_proc")"
fi
printf '%-36s %12.0f %10s %14s\n' "process per file, idl2json (script)" "$json_proc" "-" "$(ratio "$json_proc" "$idlc_proc")"
printf '%-36s %12.0f %10s %14s\n' "process per file, lua5.1 -e ''" "$floor_proc" "-" "$(ratio "$floor_proc" "$idlc_proc")"
memory() { echo "$1" | awk -v what="$2" '{ printf "%-36s %8d bytes of text, peak +%d kB (%.1fx; heap alone +%d kB, %.1fx), trees %d kB\n", what, $1, $2, $2 * 1024 / $1, $4, $4 * 1024 / $1, $3 }'; }
echo "peak memory beyond the interpreter (lua5.1):"
memory "$mem_one" "largest file, $largest"
memory "$mem_all" "all $count files, trees kept"

# What run.sh and callgrind.sh share, sourced by both once they have read their arguments
# (here, root, build, idle and active set): builds the tree, raises the open-files limit for
# IDLE + ACTIVE connections, and defines command_of, which gives a server's command line.
python=/usr/bin/python3
load="$root/bench/load"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 >/dev/null
export LUA_CPATH="$build/lua/?.so;;"
need=$((idle + active + 64))
ulimit -n "$need" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge "$need" ] || { echo "open-files limit $(ulimit -n) < $need" >&2; exit 1; }

command_of() { # WHO: the server's command line
  case $1 in
    c-epoll) echo "$build/bench/many-conns/bench_many_epoll" ;;
    poller-*) echo "${1#poller-} $load/echo_poller.lua" ;;
    loop-*) echo "${1#loop-} $load/echo_loop.lua" ;;
    select-*) echo "${1#select-} $load/echo_server.lua" ;;
    py-selectors) echo "$python $load/echo_server.py" ;;
    py-asyncio) echo "$python $here/echo_asyncio.py" ;;
    luv) echo "lua5.1 $here/echo_luv.lua" ;;
    cqueues) echo "lua5.1 $here/echo_cqueues.lua" ;;
  esac
}

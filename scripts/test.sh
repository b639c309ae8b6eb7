#!/bin/sh
# Installs what is missing, builds, and runs every test: scripts/test.sh [--sanitize]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build"
options=""
if [ "$1" = "--sanitize" ]; then
  build="$root/build-sanitize"
  options="-DNETWIRE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release $options >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)"

#!/bin/sh
# Builds the history and usage benchmark in a Release folder of its own and runs it.
# Usage: bench/history_usage.sh [build-folder] [benchmark options...]
#   e.g. bench/history_usage.sh build-bench-history --points 10000 --keep-heap
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build-bench-history"}
[ $# -gt 0 ] && shift
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIMVORRA_SANITIZE=OFF \
  -DPIMVORRA_GUI=OFF -DPIMVORRA_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_history_usage -j3
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(. /etc/os-release && echo "$PRETTY_NAME"), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "sqlite: $(sqlite3 --version | cut -d' ' -f1)"
exec "$build/bench/bench_history_usage" "$@"

#!/usr/bin/env bash
# Builds a fresh clone of the committed tree with no network at all, from a folder of
# already verified models (-DKV_MODEL_DIR), as a packager or an offline machine would, and
# checks that the programs were built without asking npm.
#   scripts/check_offline_build.sh [MODEL_DIR]     (default: build/models)
# Needs a network namespace of its own (unshare -n, as root); skipped with a message without.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
models=$(cd "${1:-$root/build/models}" && pwd)
if ! unshare -n true 2>/dev/null; then
  echo "check_offline_build: SKIP: no network namespace (unshare -n needs root)"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$root" "$work/src"
# An empty npm cache too: had the build asked npm, it would have failed.
offline() { unshare -n env npm_config_cache="$work/npm-cache" "$@"; }
echo "check_offline_build: a fresh clone, no network, models from $models"
if ! offline cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DKV_MODEL_DIR="$models" -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCHMARKS=OFF >"$work/log" 2>&1 ||
  ! offline cmake --build "$work/build" -j"$(nproc)" >>"$work/log" 2>&1; then
  tail -40 "$work/log" >&2
  echo "check_offline_build: FAIL: the build did not complete without network" >&2
  exit 1
fi
if grep -q "fetching" "$work/log"; then
  echo "check_offline_build: FAIL: the build asked npm for the models" >&2
  exit 1
fi
for p in korvanthiel-track korvanthiel-infer korvanthiel-replay korvanthiel; do
  [ -x "$work/build/$p" ] || { echo "check_offline_build: FAIL: $p was not built" >&2; exit 1; }
done
echo "check_offline_build: PASS"

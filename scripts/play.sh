#!/usr/bin/env bash
# Builds the game and the three tools into build/ and starts the game. Installs the Debian
# packages it needs first (with sudo when not root) and fetches the hand models on the first
# build.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "play: checking the Debian packages the build needs"
bash scripts/install_deps.sh
echo "play: configuring build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
echo "play: building the game and the tools (the first build fetches and verifies the hand models)"
cmake --build build -j"$(nproc)" --target korvanthiel korvanthiel-track korvanthiel-infer \
  korvanthiel-replay
echo "play: starting build/korvanthiel (q shows or hides the hand skeletons, Escape quits)"
exec build/korvanthiel

#!/usr/bin/env bash
# Installs what is missing, builds, and runs the updater against a local
# update server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
echo "Built build/bin/pelmrun; the demo run is not wired up yet."

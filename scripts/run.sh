#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF
cmake --build build -j"$(nproc)"
exec ./build/vantrel

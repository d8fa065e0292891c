#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIANO_TESTS=OFF -DPIANO_BENCH=OFF
cmake --build build -j"$(nproc)" --target piano-tutor
exec build/piano-tutor

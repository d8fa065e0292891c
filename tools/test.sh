#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs every test: the
# plain build (with the end-to-end test), the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a bounded libFuzzer run of the phrase field's number reading.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh test
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIANO_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DPIANO_SANITIZE=ON -DPIANO_BENCH=OFF -DPIANO_WERROR=ON
cmake --build build-sanitize -j"$jobs"
# Leak checking is off: the font and display libraries keep caches for the life of the process.
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -LE e2e

CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIANO_FUZZ=ON -DPIANO_BENCH=OFF -DPIANO_WERROR=ON
cmake --build build-fuzz -j"$jobs" --target fuzz_leading_number
ctest --test-dir build-fuzz --output-on-failure -R '^fuzz_'

#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs every test: the
# plain build (with the end-to-end test, and the MIDI tests in a guest with a real kernel), the
# whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the tests whose threads
# meet under ThreadSanitizer, and a bounded libFuzzer run of the phrase field's number reading.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh test
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIANO_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -LE 'e2e|server'
# The tests that listen to a real sound server in real time: on a shared virtual machine its output
# may break up under them now and then (the recording shows where), so each may try up to three
# times; a fault of the program fails every try.
ctest --test-dir build --output-on-failure -L 'e2e|server' --repeat until-pass:3

# The MIDI input against a real kernel's ALSA MIDI and an emulated USB keyboard, which these
# machines lack: Debian's kernel in a QEMU guest on this root file system, running the plain build's
# tests. Its console and what the tests leave go to build/guest-results.
tests/vm/run_in_guest.sh --results build/guest-results --timeout 900 -- tests/vm/guest_tests.sh build

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DPIANO_SANITIZE=ON -DPIANO_BENCH=OFF -DPIANO_WERROR=ON
cmake --build build-sanitize -j"$jobs"
# Leak checking is off: the font and display libraries keep caches for the life of the process.
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -LE 'e2e|server'
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -L server --repeat until-pass:3

# ThreadSanitizer, on the tests where threads meet: the synthesizer's loading and output, the output
# policy between the stream's threads and the senders, the MIDI
# input's thread, the learner's notes from two threads, practice, and the stream to a sound server.
# Only the teardown of Qt's own threads is suppressed; any other race stops the run. The reports go
# to files, as some tests hold stderr for a while, and are printed here. The sound server test starts
# its servers by fork and exec while threads run, which ThreadSanitizer allows only when told.
# Slowed down as it is here, the sound server test's real-time listening may fail a try like the
# ones above, so the tests may try up to three times; a race found in any try still fails the run.
tsan_tests=(sound_tests output_policy_tests learner_tests midi_input_tests practice_tests sound_server_tests)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIANO_TSAN=ON -DPIANO_BENCH=OFF -DPIANO_WERROR=ON
cmake --build build-tsan -j"$jobs" --target "${tsan_tests[@]}"
rm -f build-tsan/tsan-report.*
tsan_passed=yes
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 die_after_fork=0 log_path=$PWD/build-tsan/tsan-report" \
  ctest --test-dir build-tsan --output-on-failure -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$" --repeat until-pass:3 ||
  tsan_passed=no
if [ "$tsan_passed" = no ] || compgen -G 'build-tsan/tsan-report.*' >/dev/null; then
  cat build-tsan/tsan-report.* 2>/dev/null || true
  exit 1
fi

CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIANO_FUZZ=ON -DPIANO_BENCH=OFF -DPIANO_WERROR=ON
cmake --build build-fuzz -j"$jobs" --target fuzz_leading_number
ctest --test-dir build-fuzz --output-on-failure -R '^fuzz_'

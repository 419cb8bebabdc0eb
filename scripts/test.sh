#!/usr/bin/env bash
# Builds everything into build/ and runs all tests, the window test under Xvfb included.
# Installs the Debian packages the build and the tests need first (with sudo when not root).
#
#   scripts/test.sh              Release build in build/
#   scripts/test.sh --sanitize   the same tests built with AddressSanitizer and
#                                UndefinedBehaviorSanitizer, in build-asan/
#   scripts/test.sh --thread-sanitizer
#                                the threaded tests (tracker, thread pool, hand manager, camera)
#                                built with ThreadSanitizer, in build-tsan/
#   --require-hand-data          (with any) the tests on ../shared/hands fail instead of
#                                skipping when it is missing, as in CI
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
flags=(-DCMAKE_BUILD_TYPE=Release)
require_hands=OFF
for arg in "$@"; do
  case "$arg" in
    --sanitize)
      build=build-asan
      flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=ON -DKV_BUILD_BENCHMARKS=OFF)
      ;;
    --thread-sanitizer)
      build=build-tsan
      flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_THREAD_SANITIZER=ON -DKV_BUILD_BENCHMARKS=OFF)
      ;;
    --require-hand-data) require_hands=ON ;;
    *) echo "test: unknown option $arg" >&2; exit 2 ;;
  esac
done
flags+=(-DKV_REQUIRE_HAND_DATA=$require_hands)

echo "test: checking the Debian packages the build and the tests need"
bash scripts/install_deps.sh --test
echo "test: configuring $build/"
cmake -S . -B "$build" "${flags[@]}" -DKV_BUILD_TESTS=ON
if [ "$build" = build-tsan ]; then
  # Only the tests with threads of their own: the rest would take long under ThreadSanitizer
  # and show nothing new. Its suppressions name the system libraries it cannot see into.
  threaded=(test_tracker_threads test_thread_pool test_hand_manager test_camera_source
            test_tool_outputs)
  echo "test: building the threaded tests"
  cmake --build "$build" -j"$(nproc)" --target "${threaded[@]}"
  for t in "${threaded[@]}"; do
    echo "test: $t under ThreadSanitizer"
    TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1" "$build/tests/$t"
  done
  exit 0
fi
echo "test: building (the first build fetches and verifies the hand models)"
cmake --build "$build" -j"$(nproc)"
# Under the sanitizers the suites that run the tracker over whole folders of pictures or a
# clip at many rates are left out: they took 70 % of the instrumented run's time and walk the
# same code as the picture, clip and golden tests that stay (the joints counter over the 323
# training pictures alone took 224 s of it). The Release run has them all.
skip=()
if [ "$build" = build-asan ]; then
  skip=(-E 'RecoveredHands\.|StaticPictures|ReplayRealHands|InferencePaths|SameHandInVideo|CountsTheLabelledTrainAndWebcamHands')
fi
echo "test: running the tests"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "${skip[@]}"

#!/usr/bin/env bash
# Builds the build types scripts/test.sh does not (Debug and Release) with
# warnings as errors, so an optimisation level's warnings cannot slip in.
# The release build's tests run too: the suite takes seconds, and that
# build is the one users ship. The plain Debug build's tests are not run:
# scripts/test.sh runs them under the sanitizers at the same level.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build-debug -DCMAKE_BUILD_TYPE=Debug
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release
(cd build-release && ctest --output-on-failure -j "$(nproc)")

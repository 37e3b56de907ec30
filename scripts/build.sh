#!/usr/bin/env bash
# Configures and builds into build/ (or the directory given), extra CMake options after it.
# The project's own builds treat warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
cmake -S . -B "$dir" -G Ninja -DBRINDLEPORT_WERROR=ON "$@" >/dev/null
cmake --build "$dir"

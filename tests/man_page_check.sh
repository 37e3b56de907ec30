#!/usr/bin/env bash
# The man page renders without a warning from groff or man, and its NAME
# line is one that whatis/apropos can index.
set -euo pipefail
page=$1
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [[ -n $warnings ]]; then
  printf 'man page warnings:\n%s\n' "$warnings" >&2
  exit 1
fi
lexgrog "$page"

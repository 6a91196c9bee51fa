#!/usr/bin/env bash
# Start-up of the release program beside a bare GTK + WebKitGTK window showing
# the same first screen, in one run under a virtual display:
#   bench/startup.sh [runs]        (default 7 runs of each side)
# Builds the release program (scripts/build release plexa) unless PLEXA_BIN
# names one, compiles the bare window and the timing probe into
# build/bench-startup, and prints the medians and the ratios.
# PLEXA_BEFORE=<binary> adds an earlier build as a third side of the same run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RUNS="${1:-7}"
OUT="$ROOT/build/bench-startup"
mkdir -p "$OUT"

if [[ -z "${PLEXA_BIN:-}" ]]; then
  "$ROOT/scripts/build" release plexa >/dev/null
  PLEXA_BIN="$ROOT/build/release/apps/desktop/plexa"
fi
PAGE="${PLEXA_PAGE:-$(dirname "$PLEXA_BIN")/page-dist}"
[[ -f "$PAGE/index.html" ]] || { echo "no built page at $PAGE" >&2; exit 1; }

FLAGS=$(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
# shellcheck disable=SC2086
cc -O2 -Wall -Wextra -Wno-unused-parameter -o "$OUT/bare_window" "$ROOT/bench/startup/bare_window.c" $FLAGS
# shellcheck disable=SC2086
cc -O2 -Wall -Wextra -Wno-unused-parameter -shared -fPIC -o "$OUT/probe.so" "$ROOT/bench/startup/probe.c" $FLAGS -ldl

# Both sides render as the program's window does for its users: WebKit's own
# defaults, but on the CPU when the machine has no graphics device; no
# rendering variable is set. The virtual session has no accessibility bus to
# connect to.
unset WEBKIT_DISABLE_COMPOSITING_MODE LIBGL_ALWAYS_SOFTWARE
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$ROOT/scripts/with-keyring" \
  python3 "$ROOT/bench/startup/startup.py" --plexa "$PLEXA_BIN" --bare "$OUT/bare_window" \
  --page "$PAGE" --probe "$OUT/probe.so" --runs "$RUNS" ${STARTUP_VERBOSE:+--verbose} \
  ${PLEXA_BEFORE:+--also "before=$PLEXA_BEFORE"}

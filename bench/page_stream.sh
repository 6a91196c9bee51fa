#!/usr/bin/env bash
# The page under load in the real program's window, under a virtual display
# against a loopback OpenAI-compatible server:
#   bench/page_stream.sh [page_stream.py options]
# Builds the release program (scripts/build release plexa) unless PLEXA_BIN
# names one, compiles the page driver into build/bench-page, and prints the
# time from a streamed answer's last byte to the page showing it (a new chat
# and a long one), the page's busy share at a paced stream, and the time to
# open the long chat. PLEXA_BEFORE=<binary> adds an earlier build as a second
# side of the same run. The program keeps its own rendering settings.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$ROOT/build/bench-page"
mkdir -p "$OUT"

if [[ -z "${PLEXA_BIN:-}" ]]; then
  "$ROOT/scripts/build" release plexa >/dev/null
  PLEXA_BIN="$ROOT/build/release/apps/desktop/plexa"
fi

FLAGS=$(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1 gio-unix-2.0)
# shellcheck disable=SC2086
cc -O2 -Wall -Wextra -Wno-unused-parameter -shared -fPIC -o "$OUT/driver.so" "$ROOT/bench/page/driver.c" $FLAGS -ldl

export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$ROOT/scripts/with-keyring" \
  python3 "$ROOT/bench/page/page_stream.py" --plexa "$PLEXA_BIN" --driver "$OUT/driver.so" \
  ${PLEXA_BEFORE:+--also "before=$PLEXA_BEFORE"} "$@"

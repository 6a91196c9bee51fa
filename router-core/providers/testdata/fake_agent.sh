#!/bin/sh
# A stand-in for a command-line agent. It records how it was started into
# $FAKE_AGENT_DIR and replays the output prepared there.
d="$FAKE_AGENT_DIR"
pwd > "$d/cwd"
stat -c %a . > "$d/cwd_mode"
: > "$d/argv"
for a in "$@"; do printf '%s\n--\n' "$a" >> "$d/argv"; done
if [ -f "$d/early" ]; then cat "$d/early"; fi
cat > "$d/stdin"
echo $$ > "$d/pid"
if [ "$1" = "models" ]; then cat "$d/models" 2>/dev/null; exit 0; fi
if [ -f "$d/stderr" ]; then cat "$d/stderr" >&2; fi
if [ -f "$d/output" ]; then cat "$d/output"; fi
if [ -f "$d/chatty" ]; then
  sleep 1000 &
  echo $! > "$d/child_pid"
  while :; do echo "line"; done
fi
if [ -f "$d/hang" ]; then
  sleep 1000 &
  echo $! > "$d/child_pid"
  wait
fi
if [ -f "$d/signal" ]; then kill -9 $$; fi
exit "$(cat "$d/code" 2>/dev/null || echo 0)"

#!/bin/sh
# Runs COMMAND under a virtual X server of its own. Test servers choose their display
# numbers one at a time, under a lock they share, and each is ready before the next
# chooses: servers started at once never take the same display.
# Usage: own_x_server.sh "SERVER ARGUMENTS" COMMAND [ARGUMENT...]
set -u
server_args=$1
shift
dir=$(mktemp -d) || exit 1
exec 9>"${TMPDIR:-/tmp}/kelvarun-test-x-servers.lock"
flock 9
n=100
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
# shellcheck disable=SC2086
Xvfb ":$n" -displayfd 3 -nolisten tcp -noreset $server_args 3>"$dir/display" 2>"$dir/server.err" 9>&- &
server=$!
waited=0
while ! grep -q . "$dir/display" 2>/dev/null; do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "Xvfb failed to start on :$n: $(cat "$dir/server.err")" >&2
    rm -rf "$dir"
    exit 1
  fi
  waited=$((waited + 1))
  if [ "$waited" -gt 1200 ]; then
    echo "Xvfb didn't start within a minute" >&2
    kill "$server"
    rm -rf "$dir"
    exit 1
  fi
  sleep 0.05
done
flock -u 9
exec 9>&-
DISPLAY=":$n" "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -rf "$dir"
exit "$status"

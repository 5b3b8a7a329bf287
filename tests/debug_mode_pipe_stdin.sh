#!/usr/bin/env bash
# The console debug mode of harnwick started by a Linux parent with a pipe as its
# standard input that stays open (under Wine: a pipe that cannot be peeked into):
# it keeps serving until a line end arrives, then stops by itself with exit code 0.
# Usage: debug_mode_pipe_stdin.sh <work folder> <command that runs harnwick...>
set -euo pipefail
work=$1
shift
rm -rf "$work"
mkdir -p "$work/data"
log="$work/data/logs/vessor.log"

fail() {
  echo "FAILED: $*" >&2
  echo "--- program output" >&2
  cat "$work/out.log" >&2 || true
  echo "--- server log (last lines)" >&2
  tail -n 30 "$log" >&2 || true
  exit 1
}

port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# From 20000 up to the system's ephemeral range, as the C++ tests' PickChildPort
# does: no outgoing connection takes such a port as its local end meanwhile.
ephemeral_low=49152
if read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null && [ "$low" -ge 21000 ]; then
  ephemeral_low=$low
fi
pick_port() {
  port=0
  local candidate
  for _ in $(seq 1 50); do
    candidate=$((20000 + (RANDOM * 32768 + RANDOM) % (ephemeral_low - 20000)))
    if port_is_free "$candidate"; then
      port=$candidate
      return
    fi
  done
  fail "no free port"
}

body='{"jsonrpc":"2.0","id":1,"method":"kkt.getTaskList"}'
answers() {
  timeout 20 bash -c '
    exec 5<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" "${#2}" "$2" >&5
    cat <&5' _ "$port" "$body" 2>/dev/null | grep -q '"result"'
}

mkfifo "$work/stdin"
server=0
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ "$server" -eq 0 ] || kill "$server" 2>/dev/null || true
}
trap cleanup EXIT

# A port found free can be taken by another program before the server binds it
# (other tests run beside this one): that start gets another port.
up=0
for attempt in 1 2 3 4 5; do
  pick_port
  "$@" debug --json-rpc-port "$port" --data-dir "$work/data" --no-udp-search-broadcast \
    <"$work/stdin" >"$work/out.log" 2>&1 &
  server=$!
  # The writing end stays open for the whole run: only the line end may stop it.
  exec 3>"$work/stdin"
  for _ in $(seq 1 600); do
    if answers; then
      up=1
      break
    fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.2
  done
  [ "$up" -eq 0 ] || break
  if kill -0 "$server" 2>/dev/null; then
    fail "the server never answered on port $port"
  fi
  wait "$server" 2>/dev/null || true
  server=0
  exec 3>&-
  grep -q "Cannot bind HTTP port" "$work/out.log" || fail "the server ended before it served"
  echo "port $port was taken before the server bound it (attempt $attempt)"
done
[ "$up" -eq 1 ] || fail "the server never answered"

# Debug mode used to end by itself within a second of its start here.
sleep 3
kill -0 "$server" 2>/dev/null || fail "the server ended without a line end"
answers || fail "the server stopped serving without a line end"
if grep -q "Stopping vessor application" "$log"; then fail "the server began to stop by itself"; fi

echo >&3
ended=0
for _ in $(seq 1 600); do
  if ! kill -0 "$server" 2>/dev/null; then
    ended=1
    break
  fi
  sleep 0.1
done
[ "$ended" -eq 1 ] || fail "the line end did not stop the server"
rc=0
wait "$server" || rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc"
grep -q "Stopping vessor application" "$log" || fail "no stop line in the log"
grep -q "Service debug mode is running. Press Enter to stop." "$work/out.log" ||
  fail "no debug mode line"
echo "debug mode served until the line end and stopped with exit code 0"

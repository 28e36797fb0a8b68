#!/usr/bin/env bash
# Modems behind a network serial server: the whole flash of the demo release by
# `htflash --batch` against htmodemsim paced at 11,520 bytes per second (115200 bit/s, 8N1),
#   1. on the local pseudo-terminal (the reference),
#   2. through ser2net on loopback (rfc2217://),                        ratio to 1. <= 1.02
#   3. the same with a relay that adds 50 ms each way (htnetdelay),      ratio to 1. <= 1.05,
#      set against the round trips of the dialogue (commands sent, opening, uploads' ends),
#   4. four modems, each behind its own ser2net, in one run,             ratio to 2. <= 1.05.
# The whole flash is the flashing phase, from "Flash data integrity check passed..  (1)" to
# "Complete."; a depot run also probes before and after it. For every upload of 2. and 3. the
# time from the last byte's arrival at the modem to the upload's end event (goal: <= 1 s).
# Exits non-zero when a goal is missed or a port does not end verified.
#
# BUILD_DIR selects the build tree (default: build). Needs ser2net and python3.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
rate=11520
delay_ms=50

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target htflash htmodemsim htnetdelay -j2 >/dev/null
bin="$build/bin"

work="$(mktemp -d)"
mkdir -m 700 "$work/c" "$work/state"
export HTFLASH_DRIVE_C="$work/c" XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"
for n in 1 2 3 4; do export "HTFLASH_COM$n=none"; done

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_listening() {
  local port="$1"
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: nothing listens on port $port" >&2
  return 1
}

# sim NAME: a paced simulator at $work/NAME; its start (wall clock, seconds) in $work/NAME.start.
sim() {
  local name="$1"
  date +%s.%N >"$work/$name.start"
  "$bin/htmodemsim" --link "$work/$name" --rate "$rate" --transcript "$work/$name.transcript" \
    >"$work/$name.sim.txt" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -e "$work/$name" ]] && return 0; sleep 0.05; done
  echo "bench: the simulator $name did not come up" >&2
  return 1
}

# serve NAME: ser2net in front of simulator NAME; its address in $work/NAME.address. (Called
# in this shell, not in a command substitution, so that its process is in pids.)
serve() {
  local name="$1" port
  port="$(free_port)"
  cat >"$work/$name.yaml" <<YAML
%YAML 1.1
---
connection: &$name
    accepter: telnet(rfc2217),tcp,127.0.0.1,$port
    options:
      kickolduser: true
      signature: "bench $name"
    connector: serialdev,$work/$name,115200n81,rtscts,local
YAML
  ser2net -d -u -c "$work/$name.yaml" >"$work/$name.ser2net.txt" 2>&1 &
  pids+=($!)
  wait_listening "$port"
  echo "rfc2217://127.0.0.1:$port" >"$work/$name.address"
}

# delayed NAME: a relay adding $delay_ms each way in front of NAME's server; its address
# replaces NAME's.
delayed() {
  local target
  target="$(sed 's|^rfc2217://||' "$work/$1.address")"
  "$bin/htnetdelay" --to "$target" --delay "$delay_ms" >"$work/relay.txt" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q listening "$work/relay.txt" 2>/dev/null && break
    sleep 0.05
  done
  echo "rfc2217://$(sed -n 's/.*listening on //p' "$work/relay.txt")" >"$work/$1.address"
}

# depot RUN PORT...: one depot run; its JSON lines in $work/RUN.jsonl, its wall time printed.
depot() {
  local run="$1" start end args=()
  shift
  for port in "$@"; do args+=(--port "$port"); done
  start="$(date +%s.%N)"
  "$bin/htflash" --batch --json "${args[@]}" >"$work/$run.jsonl" 2>"$work/$run.err" || true
  end="$(date +%s.%N)"
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }'
}

# Figures of one port of a run: flash seconds, verified (1/0), upload-end lags in seconds, and
# the commands the modem received during the flashing phase.
figures() {
  python3 - "$work/$1.jsonl" "$2" "$work/$3.transcript" "$(cat "$work/$3.start")" <<'PY'
import datetime, json, re, sys
events, port, transcript, sim_start = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
def t(e):
    return datetime.datetime.fromisoformat(e["time"].replace("Z", "+00:00")).timestamp()
mine = [json.loads(l) for l in open(events) if l.strip()]
mine = [e for e in mine if e.get("port") == port]
texts = [(t(e), e.get("text", "")) for e in mine if e.get("event") == "log"]
start = next(x for x, s in texts if s.startswith("Flash data integrity check passed..  (1)"))
end = next(x for x, s in texts if s == "Complete." and x > start)
sent = [x for x, s in texts if s == "Flash file upload sent successfully."]
verified = any(e.get("event") == "result" and e.get("result") == "verified" for e in mine)
lines = [l.split(" ", 2) for l in open(transcript, errors="replace") if l[:1].isdigit()]
uploads = [sim_start + int(ms) / 1000 for ms, d, s in lines if d == ">>" and s.startswith("[HEX upload")]
lags = [x - u for x, u in zip(sent, uploads)]
commands = sum(1 for ms, d, s in lines
               if d == ">>" and not s.startswith("[") and start <= sim_start + int(ms) / 1000 <= end)
print(f"{end - start:.3f} {int(verified)} {' '.join(f'{l:.3f}' for l in lags) or '-'} {commands}")
PY
}

echo "bench: 1. local pseudo-terminal" >&2
sim local
depot local "$work/local" >/dev/null
read -r flash_local ok_local lag_local1 lag_local2 cmds_local < <(figures local "$work/local" local)

echo "bench: 2. ser2net on loopback" >&2
sim remote
serve remote
remote="$(cat "$work/remote.address")"
wall_one="$(depot remote "$remote")"
read -r flash_remote ok_remote lag_remote1 lag_remote2 cmds_remote < <(figures remote "$remote" remote)

echo "bench: 3. ser2net behind ${delay_ms} ms each way" >&2
sim slow
serve slow
delayed slow
slow="$(cat "$work/slow.address")"
depot slow "$slow" >/dev/null
read -r flash_slow ok_slow lag_slow1 lag_slow2 cmds_slow < <(figures slow "$slow" slow)

echo "bench: 4. four modems behind four servers at once" >&2
four=()
for n in 1 2 3 4; do
  sim "m$n"
  serve "m$n"
  four+=("$(cat "$work/m$n.address")")
done
wall_four="$(depot four "${four[@]}")"
ok_four=0
for n in 1 2 3 4; do
  read -r _ ok _ _ _ < <(figures four "${four[$((n - 1))]}" "m$n")
  ok_four=$((ok_four + ok))
done

status=0
awk -v fl="$flash_local" -v fr="$flash_remote" -v fs="$flash_slow" -v w1="$wall_one" \
  -v w4="$wall_four" -v cmds="$cmds_slow" -v d="$delay_ms" \
  -v lr1="$lag_remote1" -v lr2="$lag_remote2" -v ls1="$lag_slow1" -v ls2="$lag_slow2" \
  -v ll1="$lag_local1" -v ll2="$lag_local2" \
  -v ok="$ok_local$ok_remote$ok_slow" -v ok4="$ok_four" '
  BEGIN {
    r_remote = fr / fl; r_slow = fs / fl; r_four = w4 / w1
    rtt = 2 * d / 1000
    # Within the flashing phase (the port opened before it, at the country check): a round
    # trip per command, one per upload waiting for the answer that confirms its last bytes,
    # and two at the closing step (the last command confirmed, the connection closed).
    predicted = (cmds + 2 + 2) * rtt
    printf "whole flash, local pseudo-terminal      %7.2f s\n", fl
    printf "whole flash, ser2net on loopback        %7.2f s   ratio %.4f (goal 1.02)\n", fr, r_remote
    printf "whole flash, %d ms each way             %7.2f s   ratio %.4f (goal 1.05)\n", d, fs, r_slow
    printf "  extra time %.2f s; round trips: %d commands + uploads 2 + closing 2 = %d x %.2f s = %.2f s\n", fs - fl, cmds, cmds + 4, rtt, predicted
    printf "upload end after the last byte reached the modem (goal 1 s): local %s %s, ser2net %s %s, %d ms each way %s %s s\n", ll1, ll2, lr1, lr2, d, ls1, ls2
    printf "depot run, one remote modem             %7.2f s\n", w1
    printf "depot run, four remote modems at once   %7.2f s   ratio %.4f (goal 1.05)\n", w4, r_four
    bad = 0
    if (ok != "111" || ok4 != 4) { print "FAIL: not every port ended verified"; bad = 1 }
    if (r_remote > 1.02) { print "FAIL: the flash over ser2net is slower than the goal"; bad = 1 }
    if (r_slow > 1.05) { print "FAIL: the flash with the delay is slower than the goal"; bad = 1 }
    if (r_four > 1.05) { print "FAIL: four remote modems took too long"; bad = 1 }
    if (lr1 > 1 || lr2 > 1 || ls1 > 1 || ls2 > 1) { print "FAIL: an upload ended late"; bad = 1 }
    exit bad
  }' || status=1
if ((status != 0)); then cat "$work"/*.err >&2; fi
exit "$status"

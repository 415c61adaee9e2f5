#!/usr/bin/env bash
# What the desktop program costs a user's PC while it runs: the program
# process's CPU share (all its threads, from /proc) over a measuring span, on
# a fresh simulated PC with the audio processing object bound to the speakers
# and the demo scene playing, under a virtual display (Xvfb). Three cases:
#   window  the window open, readings moving
#   tray    the window hidden in the tray
#   mini    the mini pill shown
# Beside each figure stands the share of the host's audio engine in the same
# run (the scene's process, which drives the speakers' clock and hosts the
# object): the reference for how busy the machine was.
#
# Usage (from the project root, after building sonvari, sonvari-apo and
# sonvari-host):
#   bash bench/ui/cpu_share.sh [--runs N] [--seconds S] [--warmup S] [CASE...]
# Goals: window at most 3 % of one core, tray at most 0.5 %, mini at most 2 %.
set -euo pipefail
cd "$(dirname "$0")/../.."

runs=3 seconds=20 warmup=8
cases=()
while (($#)); do
  case "$1" in
    --runs) runs=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --warmup) warmup=$2; shift ;;
    window | tray | mini) cases+=("$1") ;;
    *) echo "usage: $0 [--runs N] [--seconds S] [--warmup S] [window|tray|mini...]" >&2; exit 2 ;;
  esac
  shift
done
((${#cases[@]})) || cases=(window tray mini)

bin=$PWD/build/bin
for f in sonvari sonvari-apo.so sonvari-host; do
  [ -e "$bin/$f" ] || { echo "missing $bin/$f: build sonvari, sonvari-apo and sonvari-host first" >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "Xvfb is missing (apt-get install xvfb)" >&2; exit 1; }
apo_class="{5B1C7E30-8D24-4A6F-9E13-C2F04B7A6D58}"
hz=$(getconf CLK_TCK)

# utime + stime of a process in clock ticks (every thread of it).
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

pids=() scratch=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  for d in "${scratch[@]}"; do rm -rf "$d"; done
  scratch=()
}
trap cleanup EXIT

# One measurement: prints "<program %> <engine %>".
measure() {
  local mode=$1 root runtime n host program scene
  root=$(mktemp -d) runtime=$(mktemp -d)
  scratch+=("$root" "$runtime")
  export SONVARI_HOST_ROOT=$root XDG_RUNTIME_DIR=$runtime
  host=$bin/sonvari-host
  "$host" regsvr "$bin/sonvari-apo.so" >/dev/null
  local speakers
  speakers=$("$host" devices | awk '$2 == "render" && /\[default: console/ {print $1; exit}')
  "$host" apo bind "$apo_class" "$speakers" >/dev/null
  local key='HKCU\Software\Sonvari\Sonvari'
  # A user past the first start: the cable offer answered, the tour seen, the
  # onboarding and the consent question done.
  for value in cableOfferShown onboardingDone surveyDone volumeTipShown newsShown_v260; do
    "$host" reg set "$key" "$value" REG_SZ true >/dev/null
  done
  "$host" reg set "$key\\telemetry" dialogShown REG_SZ true >/dev/null
  "$host" reg set "$key\\tour" seenVersion REG_SZ 2.6.50 >/dev/null
  case $mode in
    window) "$host" reg set "$key\\ui" startMode REG_SZ window >/dev/null ;;
    tray) "$host" reg set "$key\\ui" startMode REG_SZ tray >/dev/null ;;
    mini) "$host" reg set "$key\\ui" lastMode REG_SZ mini >/dev/null ;;
  esac

  n=99
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done

  local temp=$root/Windows/ServiceProfiles/LocalService/AppData/Local/Temp
  mkdir -p "$temp"
  TMPDIR=$temp "$host" scene run scripts/demo-scene.json --loop >/dev/null 2>&1 &
  scene=$!
  pids+=("$scene")
  DISPLAY=":$n" "$bin/sonvari" >/dev/null 2>&1 &
  program=$!
  pids+=("$program")

  sleep "$warmup"
  kill -0 "$program" 2>/dev/null || { echo "the program ended early" >&2; return 1; }
  local p0 s0 t0 p1 s1 t1
  p0=$(ticks "$program") s0=$(ticks "$scene") t0=$(date +%s.%N)
  sleep "$seconds"
  p1=$(ticks "$program") s1=$(ticks "$scene") t1=$(date +%s.%N)
  awk -v p="$((p1 - p0))" -v s="$((s1 - s0))" -v t0="$t0" -v t1="$t1" -v hz="$hz" \
    'BEGIN { d = t1 - t0; printf "%.2f %.2f\n", 100 * p / hz / d, 100 * s / hz / d }'
  cleanup
}

goal() { case $1 in window) echo 3 ;; tray) echo 0.5 ;; mini) echo 2 ;; esac; }

printf '%-7s %-28s %-28s %s\n' case "program (% of one core)" "host audio engine (%)" goal
for mode in "${cases[@]}"; do
  progs=() engines=()
  for ((i = 0; i < runs; i++)); do
    read -r p s < <(measure "$mode")
    progs+=("$p") engines+=("$s")
  done
  range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1; all = all sep $1; sep = " "} END {printf "%s-%s (%s)", lo, hi, all}'; }
  printf '%-7s %-28s %-28s <= %s\n' "$mode" "$(range "${progs[@]}")" "$(range "${engines[@]}")" "$(goal "$mode")"
done

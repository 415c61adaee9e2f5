#!/usr/bin/env bash
# Builds the program and shows it working on the simulated Windows host (the
# host root in $SONVARI_HOST_ROOT, or ~/.local/state/sonvari-host):
#   1. sets up the simulated PC as the installer would: the audio processing
#      object registered (regsvr) and bound to the default speakers;
#   2. plays the demo scene (scripts/demo-scene.json) in a loop in the
#      background: a quiet podcast, a loud advert, music;
#   3. starts the program in a window: on the desktop when there is one, else
#      on a virtual X display (Xvfb) of 1920x1080 with a window manager
#      (openbox), which --vnc lets one see and use through a VNC viewer.
# Ending the program ends the demo (and the virtual display). Ctrl+C here ends
# the program as its tray menu's Quit does (its own shut-down puts the
# default devices back), then the demo.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
Usage: bash scripts/run.sh [--no-apo] [--cable] [--no-demo] [--no-build] [--vnc] [--] [PROGRAM ARGUMENTS...]

  --no-apo    no audio processing object on the speakers (it is unbound), so the
              program's own fallback engine regulates the applications
  --cable     the virtual audio cable is installed ("CABLE Input"/"CABLE Output"):
              the fallback engine routes the sound through it (cable mode);
              without this option a cable pair left from an earlier run is removed
  --no-demo   no demo scene in the background
  --no-build  runs what build/ holds (the program, the object, the control tool)
  --vnc       without a desktop: a VNC server (x11vnc) on the virtual display,
              for this machine only, to see and use the program with a viewer

Ctrl+C ends the program as its tray menu's Quit does, then the demo. Without a
tray on the desktop: build/bin/sonvari-host tray click Quit (or "Show Sonvari").
EOF
}

apo=1 cable=0 demo=1 build=1 vnc=0
program_args=()
while (($#)); do
  case "$1" in
    --no-apo) apo=0 ;;
    --cable) cable=1 ;;
    --no-demo) demo=0 ;;
    --no-build) build=0 ;;
    --vnc) vnc=1 ;;
    -h | --help) usage; exit 0 ;;
    --) shift; program_args+=("$@"); break ;;
    *) program_args+=("$1") ;;
  esac
  shift
done

# Without a desktop the program gets a virtual one (unless Qt draws offscreen).
virtual_display=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
  virtual_display=1
fi

if ((build)); then
  if ((virtual_display)); then bash scripts/deps.sh virtual-display; else bash scripts/deps.sh; fi
  # Configured as the test command's g++ stage configures it: the one after
  # the other builds only what is missing.
  bash scripts/configure.sh
  # Only what runs here; the tests and benchmarks are scripts/test.sh's.
  cmake --build build -j "$(nproc)" --target sonvari sonvari-apo sonvari-host
fi

host=build/bin/sonvari-host
if [ ! -x build/bin/sonvari ]; then
  "$host" --help
  exec "$host" root
fi

# The simulated PC: named once here so that every process below shares it.
export SONVARI_HOST_ROOT="${SONVARI_HOST_ROOT:-${XDG_STATE_HOME:-$HOME/.local/state}/sonvari-host}"
apo_class="{5B1C7E30-8D24-4A6F-9E13-C2F04B7A6D58}"

# The speakers: the default playback device, unless a cable run left the cable
# as the default; then the first real playback device.
speakers=$("$host" devices | awk '$2 == "render" && $3 == "active" && !/CABLE/ && /\[default: console/ {print $1; exit}')
[ -n "$speakers" ] || speakers=$("$host" devices | awk '$2 == "render" && $3 == "active" && !/CABLE/ {print $1; exit}')
# Its friendly name, as the control tool's verbs take it.
speakers_name=$("$host" devices | awk -v id="$speakers" '$1 == id { sub(/^[^ ]+ +[^ ]+ +[^ ]+ +/, ""); sub(/  \[default:.*$/, ""); print; exit }')
bound() { "$host" devices | grep -F "$speakers" | grep -qi "effect $apo_class"; }

if [ -z "$speakers" ]; then
  echo "The simulated PC has no active playback device: nothing to bind the object to"
elif ((apo)); then
  "$host" regsvr build/bin/sonvari-apo.so >/dev/null
  if ! bound; then
    echo "Setting up the simulated PC: the audio processing object is bound to $speakers"
    "$host" apo bind "$apo_class" "$speakers"
  fi
elif bound; then
  echo "Unbinding the audio processing object: the program's fallback engine regulates"
  "$host" apo unbind "$apo_class" "$speakers"
fi

cable_ids() { "$host" devices | awk '/CABLE (Input|Output)/ {print $1}'; }
if ((cable)) && [ -z "$(cable_ids)" ]; then
  echo "Installing the virtual audio cable"
  "$host" endpoint add cable
elif ((!cable)); then
  for id in $(cable_ids); do "$host" endpoint remove "$id"; done
fi
# The device the demo's applications play on: they follow the default
# playback device, which the program moves to the cable's input in cable mode.
demo_device=$speakers_name
if ((cable)); then
  demo_device=$("$host" devices | awk '$2 == "render" && /CABLE Input/ { sub(/^[^ ]+ +[^ ]+ +[^ ]+ +/, ""); sub(/  \[default:.*$/, ""); print; exit }')
fi

# Every process started here runs in a process group of its own, so that a
# Ctrl+C typed here reaches this script only: the script ends the program the
# way a user does, then the rest. Job control is on only while one starts
# (which gives it its group); it stays in this session, whose share of the CPU
# the kernel's per-session scheduling gives it (a session of its own, on two
# cores kept busy by another session, was once not run at all for minutes).
own_group() {
  set -m
  "$@" </dev/null &
  set +m
}
pids=()
program=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# A display: the desktop's, else a virtual one (none on Qt's offscreen platform)
# with a window manager, so that dialogs stack above their window and take
# the focus as on a desktop.
if ((virtual_display)); then
  n=99
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  own_group Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1
  pids+=($!)
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  export DISPLAY=":$n"
  if command -v openbox >/dev/null; then
    own_group openbox >/dev/null 2>&1
    pids+=($!)
  fi
  echo "No desktop: the program runs on the virtual display $DISPLAY" \
    "(keys and clicks: DISPLAY=$DISPLAY xdotool ..., see the README)"
  if ((vnc)); then
    port=5900
    while (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
    # This machine only, no password: reach it from elsewhere through an SSH tunnel.
    own_group x11vnc -display "$DISPLAY" -localhost -rfbport "$port" -forever -shared -nopw -quiet \
      >"$SONVARI_HOST_ROOT/x11vnc.log" 2>&1
    pids+=($!)
    echo "VNC server on 127.0.0.1:$port: connect with a VNC viewer, e.g. xtightvncviewer 127.0.0.1::$port" \
      "(from another machine: ssh -L $port:127.0.0.1:$port THIS-MACHINE, then a viewer on localhost::$port)"
  fi
elif ((vnc)); then
  echo "--vnc: there is a desktop (DISPLAY/WAYLAND_DISPLAY set) or Qt draws offscreen: no VNC server started"
fi

data="$SONVARI_HOST_ROOT/Users/User/AppData/Roaming/Sonvari/Sonvari"
if ((demo)); then
  # The scene's process drives the speakers' clock and so hosts the object, as
  # the Windows audio engine does, with the temporary folder of its service
  # account (where the object writes "SonvariAPO.log").
  service_temp="$SONVARI_HOST_ROOT/Windows/ServiceProfiles/LocalService/AppData/Local/Temp"
  mkdir -p "$service_temp"
  TMPDIR="$service_temp" own_group "$host" scene run scripts/demo-scene.json --loop >"$SONVARI_HOST_ROOT/demo-scene.log" 2>&1
  pids+=($!)
  ((apo)) && echo "The object's log: $service_temp/SonvariAPO.log"
  echo "Demo scene playing on \"$demo_device\" (log: $SONVARI_HOST_ROOT/demo-scene.log);" \
    "watch it with: $host sessions \"$demo_device\""
  if ((cable)); then
    echo "(the program makes the cable the default playback device; the demo follows it, and what the cable" \
      "carries plays on \"$speakers_name\")"
  fi
fi
echo "Program log: $data/sonvari.log; end the program from its tray menu, with Ctrl+C here," \
  "or with: $host tray click Quit"

# Ctrl+C (or a TERM): the tray menu's Quit, in either language; a program that
# does not take it is told to end.
quit_program() {
  [ -n "$program" ] || return 0
  echo "Ending the program as its tray menu's Quit does"
  for entry in Quit Beenden; do
    "$host" tray --pid "$program" click "$entry" >/dev/null 2>&1 && return 0
  done
  kill -TERM "$program" 2>/dev/null || true
}
trap quit_program INT TERM

own_group build/bin/sonvari ${program_args[@]+"${program_args[@]}"}
program=$!
# `wait` returns early when a trapped signal arrives; the program ends in its own time.
while :; do
  status=0
  wait "$program" || status=$?
  kill -0 "$program" 2>/dev/null || break
done
# A status fetched again, in case the program ended while `wait` was interrupted.
again=0
wait "$program" 2>/dev/null || again=$?
[ "$again" -eq 127 ] || status=$again
program=
trap - INT TERM
exit "$status"

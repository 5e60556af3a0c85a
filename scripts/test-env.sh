# Services the tests need, started once per test run and stopped by PID.
# Sourced by scripts/test.
#
# A private PulseAudio daemon with its own runtime folder and socket, so the
# tests never touch a user's sound server:
#   PULSE_SERVER                the daemon's socket (libpulse and pactl use it)
#   PULSE_COOKIE                the clients' auth cookie, inside the private folder
#   TERVANHOLT_TEST_PULSE=1     a daemon for tests is running
#   TERVANHOLT_TEST_MIC_PIPE    the FIFO behind the default source
# The default sink "th_speakers" is a null sink (its monitor records what is
# played); the default source "th_microphone" is a pipe source reading mono
# s16le at 48 kHz from TERVANHOLT_TEST_MIC_PIPE (it delivers nothing while nobody writes).
# Tests that change the defaults or load modules put them back themselves.

start_test_services() {
  if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null; then
    echo "test-env: pulseaudio and pactl are needed (scripts/packages-test.txt)" >&2
    return 1
  fi
  TERVANHOLT_TEST_SERVICES_DIR=$(mktemp -d /tmp/tervanholt-test-services.XXXXXX)
  local dir=$TERVANHOLT_TEST_SERVICES_DIR
  mkdir -p "$dir/runtime" "$dir/home"
  chmod 700 "$dir/runtime"
  local socket=$dir/runtime/native
  local pipe=$dir/microphone.pipe
  cat >"$dir/default.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$socket
load-module module-null-sink sink_name=th_speakers sink_properties=device.description=Test_speakers
load-module module-pipe-source source_name=th_microphone file=$pipe format=s16le rate=48000 channels=1 source_properties=device.description=Test_microphone
set-default-sink th_speakers
set-default-source th_microphone
EOF
  # -n: no system configuration; the daemon runs in the foreground of this
  # background job, so $! is its own PID. Running as root needs no flag for a
  # per-user daemon (it only warns).
  HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime XDG_CONFIG_HOME=$dir/home/.config \
    pulseaudio -n -F "$dir/default.pa" --daemonize=no --use-pid-file=no --exit-idle-time=-1 \
    --disable-shm=yes --log-target="file:$dir/pulseaudio.log" </dev/null >/dev/null 2>&1 &
  TERVANHOLT_PULSEAUDIO_PID=$!
  # libpulse clients (pactl, the tests, the program) keep an auth cookie and
  # create it when missing; without these it would land in the real
  # ~/.config/pulse. Every client of this daemon uses the private one.
  export PULSE_COOKIE=$dir/home/.config/pulse/cookie
  local tries=0
  until HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config PULSE_SERVER=unix:$socket pactl info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if ((tries > 100)) || ! kill -0 "$TERVANHOLT_PULSEAUDIO_PID" 2>/dev/null; then
      echo "test-env: the test PulseAudio daemon did not come up; its log:" >&2
      cat "$dir/pulseaudio.log" >&2 || true
      stop_test_services
      return 1
    fi
    sleep 0.1
  done
  export PULSE_SERVER=unix:$socket
  export TERVANHOLT_TEST_PULSE=1
  export TERVANHOLT_TEST_MIC_PIPE=$pipe
}

stop_test_services() {
  if [[ -n "${TERVANHOLT_PULSEAUDIO_PID:-}" ]]; then
    kill "$TERVANHOLT_PULSEAUDIO_PID" 2>/dev/null || true
    wait "$TERVANHOLT_PULSEAUDIO_PID" 2>/dev/null || true
    TERVANHOLT_PULSEAUDIO_PID=
  fi
  if [[ -n "${TERVANHOLT_TEST_SERVICES_DIR:-}" && -d "$TERVANHOLT_TEST_SERVICES_DIR" ]]; then
    rm -rf "$TERVANHOLT_TEST_SERVICES_DIR"
    TERVANHOLT_TEST_SERVICES_DIR=
  fi
  unset PULSE_SERVER PULSE_COOKIE TERVANHOLT_TEST_PULSE TERVANHOLT_TEST_MIC_PIPE
}

#!/usr/bin/env bash
# Runs a command inside a private desktop session: an X server (Xvfb) on a free display, the
# openbox window manager and a D-Bus session bus, all in a runtime directory of its own. The
# command sees DISPLAY, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR; its exit status is the
# script's. Everything the script started is stopped afterwards, and nothing else.
# --compositor adds a compositing manager (xcompmgr), so a translucent window shows what lies
# behind it; --atspi adds the accessibility bus (AT-SPI2); --keyring adds a Secret Service
# keyring that exists only in this session and is unlocked with a test password; --sound adds a
# PulseAudio server whose only output is a null sink named "session" (PULSE_SERVER names it; what
# plays there can be recorded from "session.monitor").
#
#   tests/env/desktop-session.sh [--screen WxHxD] [--compositor] [--atspi] [--keyring] [--sound] -- command [args...]
set -euo pipefail

screen_spec="1920x1080x24"
with_compositor=0
with_atspi=0
with_keyring=0
with_sound=0
while [[ $# -gt 0 ]]; do
    case "$1" in
        --screen) screen_spec="$2"; shift 2 ;;
        --compositor) with_compositor=1; shift ;;
        --atspi) with_atspi=1; shift ;;
        --keyring) with_keyring=1; shift ;;
        --sound) with_sound=1; shift ;;
        --) shift; break ;;
        *) break ;;
    esac
done
if [[ $# -eq 0 ]]; then
    echo "usage: $0 [--screen WxHxD] [--compositor] [--atspi] [--keyring] [--sound] -- command [args...]" >&2
    exit 2
fi

for tool in Xvfb openbox dbus-daemon xdpyinfo; do
    command -v "$tool" >/dev/null || { echo "desktop-session: $tool is not installed (run scripts/setup)" >&2; exit 2; }
done

session_dir="$(mktemp -d "${TMPDIR:-/tmp}/desktop-session.XXXXXX")"
chmod 700 "$session_dir"
started_pids=()

stop_session() {
    local pid
    # Last started, first stopped: the window manager before the X server it talks to.
    for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
        pid="${started_pids[i]}"
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${started_pids[@]}"; do
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$session_dir"
}
trap stop_session EXIT
trap 'exit 130' INT TERM

# How long a piece may take to become ready: generous, as a loaded machine starts things slowly.
readonly ready_seconds=60

# Ends the session with the reason a piece did not start and that piece's log.
did_not_start() {  # name, reason, log file
    echo "desktop-session: $1 did not start ($2); its log, $3:" >&2
    cat "$3" >&2 2>/dev/null || echo "(no log)" >&2
    exit 1
}

# Waits for a started process to be ready: until the check succeeds. A process that exits first,
# or a check that still fails after the limit, ends the session with that process's log.
await_ready() {  # name, pid, log file, check command...
    local name=$1 pid=$2 log=$3
    shift 3
    local deadline=$((SECONDS + ready_seconds))
    until "$@" >/dev/null 2>&1; do
        kill -0 "$pid" 2>/dev/null || did_not_start "$name" "it exited" "$log"
        [[ $SECONDS -lt $deadline ]] || did_not_start "$name" "not ready within $ready_seconds s" "$log"
        sleep 0.05
    done
}

start_x_server() {
    # Xvfb picks a free display itself and writes its number to the given descriptor.
    # -noreset: without it the server resets whenever its last client leaves (the readiness
    # check's own connection), and a client that connects during the reset is refused.
    exec {display_fd}<> <(:)
    Xvfb -displayfd "$display_fd" -noreset -screen 0 "$screen_spec" -nolisten tcp +extension RANDR \
        >"$session_dir/xvfb.log" 2>&1 &
    local pid=$!
    started_pids+=("$pid")
    local number=""
    read -r -t "$ready_seconds" -u "$display_fd" number || true
    exec {display_fd}>&-
    [[ -n "$number" ]] || did_not_start Xvfb "it named no display" "$session_dir/xvfb.log"
    export DISPLAY=":$number"
    await_ready "Xvfb on $DISPLAY" "$pid" "$session_dir/xvfb.log" xdpyinfo
}

start_session_bus() {
    local address_file="$session_dir/dbus-address"
    # The daemon prints its address once it listens.
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$session_dir/bus" \
        --print-address=1 >"$address_file" 2>"$session_dir/dbus.log" &
    local pid=$!
    started_pids+=("$pid")
    await_ready "the session bus" "$pid" "$session_dir/dbus.log" grep -q . "$address_file"
    DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$address_file")"
    export DBUS_SESSION_BUS_ADDRESS
}

start_window_manager() {
    openbox --sm-disable >"$session_dir/openbox.log" 2>&1 &
    local pid=$!
    started_pids+=("$pid")
    # openbox announces itself on the root window once it manages the screen.
    await_ready openbox "$pid" "$session_dir/openbox.log" \
        sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
}

# The window that owns an X selection, as 0x..., or nothing (exit status 1) when none does.
# No command-line X tool reports selection owners, so this asks libX11 directly.
selection_owner() {
    python3 - "$1" <<'EOF'
import ctypes, sys
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XGetSelectionOwner.restype = ctypes.c_ulong
x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
display = x11.XOpenDisplay(None)
owner = x11.XGetSelectionOwner(display, x11.XInternAtom(display, sys.argv[1].encode(), 0)) if display else 0
if owner:
    print(hex(owner))
sys.exit(0 if owner else 1)
EOF
}

start_compositor() {
    command -v xcompmgr >/dev/null || { echo "desktop-session: xcompmgr is not installed" >&2; exit 2; }
    command -v python3 >/dev/null || { echo "desktop-session: python3 is not installed" >&2; exit 2; }
    # A compositing manager announces itself by owning the screen's _NET_WM_CM_S<n> selection.
    local selection="_NET_WM_CM_S0"
    xcompmgr >"$session_dir/xcompmgr.log" 2>&1 &
    local pid=$!
    started_pids+=("$pid")
    # xcompmgr takes the selection once it composites, or exits (no extension, another one).
    await_ready "xcompmgr (owner of $selection)" "$pid" "$session_dir/xcompmgr.log" selection_owner "$selection"
    local owner
    owner="$(selection_owner "$selection")"
    # The owner is the window xcompmgr names after itself, not some other client's.
    xprop -id "$owner" WM_NAME | grep -q '"xcompmgr"' ||
        { echo "desktop-session: $selection is owned by another client ($owner)" >&2; exit 1; }
}

bus_has_name() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q "boolean true"
}

start_accessibility_bus() {
    local launcher=/usr/libexec/at-spi-bus-launcher
    [[ -x $launcher ]] || { echo "desktop-session: at-spi2-core is not installed" >&2; exit 2; }
    "$launcher" --launch-immediately >"$session_dir/atspi.log" 2>&1 &
    local pid=$!
    started_pids+=("$pid")
    await_ready "the accessibility bus" "$pid" "$session_dir/atspi.log" bus_has_name org.a11y.Bus
    # Its bus daemon too, so the session waits for that to end as well.
    local child
    for child in $(pgrep -P "${started_pids[-1]}"); do started_pids+=("$child"); done
}

# The keyring's password; it guards only this throwaway keyring.
readonly test_keyring_password="nelta-test-keyring"

start_keyring() {
    command -v gnome-keyring-daemon >/dev/null || { echo "desktop-session: gnome-keyring is not installed" >&2; exit 2; }
    # Its files live in the session directory, never in the user's own keyrings.
    XDG_DATA_HOME="$session_dir/data" gnome-keyring-daemon --foreground --unlock --components=secrets \
        --control-directory="$XDG_RUNTIME_DIR/keyring" \
        < <(printf '%s' "$test_keyring_password") >"$session_dir/keyring.log" 2>&1 &
    local pid=$!
    started_pids+=("$pid")
    await_ready "the keyring" "$pid" "$session_dir/keyring.log" bus_has_name org.freedesktop.secrets
}

start_sound_server() {
    for tool in pulseaudio pactl; do
        command -v "$tool" >/dev/null || { echo "desktop-session: $tool is not installed (run scripts/setup)" >&2; exit 2; }
    done
    local socket="$session_dir/pulse-native"
    # Its own home and configuration, so nothing of the user's sound setup is read or written;
    # clients reach it through PULSE_SERVER and need no cookie.
    mkdir -m 700 "$session_dir/pulse-home"
    HOME="$session_dir/pulse-home" XDG_CONFIG_HOME="$session_dir/pulse-home" \
        pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no -n \
        --load="module-null-sink sink_name=session" \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$socket" \
        --log-target=stderr >"$session_dir/pulse.log" 2>&1 &
    local pid=$!
    started_pids+=("$pid")
    export PULSE_SERVER="unix:$socket"
    await_ready "the sound server" "$pid" "$session_dir/pulse.log" \
        sh -c 'pactl info | grep -q "Default Sink: session"'
}

export XDG_RUNTIME_DIR="$session_dir/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

start_x_server
start_session_bus
start_window_manager
if [[ $with_compositor -eq 1 ]]; then start_compositor; fi
if [[ $with_atspi -eq 1 ]]; then start_accessibility_bus; fi
if [[ $with_keyring -eq 1 ]]; then start_keyring; fi
if [[ $with_sound -eq 1 ]]; then start_sound_server; fi

status=0
"$@" || status=$?
exit "$status"

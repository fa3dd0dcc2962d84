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

wait_until() {  # seconds, command...
    local deadline=$((SECONDS + $1)); shift
    until "$@" >/dev/null 2>&1; do
        [[ $SECONDS -lt $deadline ]] || return 1
        sleep 0.1
    done
}

start_x_server() {
    # Xvfb picks a free display itself and writes its number to the given descriptor.
    exec {display_fd}<> <(:)
    Xvfb -displayfd "$display_fd" -screen 0 "$screen_spec" -nolisten tcp +extension RANDR \
        >"$session_dir/xvfb.log" 2>&1 &
    started_pids+=("$!")
    local number=""
    read -r -t 20 -u "$display_fd" number || true
    exec {display_fd}>&-
    if [[ -z "$number" ]]; then
        echo "desktop-session: Xvfb did not start:" >&2
        cat "$session_dir/xvfb.log" >&2
        exit 1
    fi
    export DISPLAY=":$number"
    wait_until 20 xdpyinfo || { echo "desktop-session: display $DISPLAY did not answer" >&2; exit 1; }
}

start_session_bus() {
    local address_file="$session_dir/dbus-address"
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$session_dir/bus" \
        --print-address=1 >"$address_file" 2>"$session_dir/dbus.log" &
    started_pids+=("$!")
    wait_until 20 test -s "$address_file" || { echo "desktop-session: the session bus did not start" >&2; exit 1; }
    DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$address_file")"
    export DBUS_SESSION_BUS_ADDRESS
}

start_window_manager() {
    openbox --sm-disable >"$session_dir/openbox.log" 2>&1 &
    started_pids+=("$!")
    # openbox announces itself on the root window once it manages the screen.
    wait_until 20 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
        { echo "desktop-session: openbox did not start" >&2; exit 1; }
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
    local owner="" deadline=$((SECONDS + 20))
    until owner="$(selection_owner "$selection")"; do
        if ! kill -0 "$pid" 2>/dev/null || [[ $SECONDS -ge $deadline ]]; then
            echo "desktop-session: xcompmgr did not take $selection:" >&2
            cat "$session_dir/xcompmgr.log" >&2
            exit 1
        fi
        sleep 0.1
    done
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
    started_pids+=("$!")
    wait_until 20 bus_has_name org.a11y.Bus ||
        { echo "desktop-session: the accessibility bus did not start:" >&2; cat "$session_dir/atspi.log" >&2; exit 1; }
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
    started_pids+=("$!")
    wait_until 20 bus_has_name org.freedesktop.secrets ||
        { echo "desktop-session: the keyring did not start:" >&2; cat "$session_dir/keyring.log" >&2; exit 1; }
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
    started_pids+=("$!")
    export PULSE_SERVER="unix:$socket"
    wait_until 20 sh -c 'pactl info | grep -q "Default Sink: session"' ||
        { echo "desktop-session: the sound server did not start:" >&2; cat "$session_dir/pulse.log" >&2; exit 1; }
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

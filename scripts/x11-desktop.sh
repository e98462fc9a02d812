# A virtual X11 desktop for the demo and the benchmarks: Xvfb, openbox and an
# xterm, each waited for by polling, never by sleeping a fixed time.
# Source it, then: desktop_start [WIDTHxHEIGHT]; ...; desktop_stop

desktop_pids=
desktop_dir=

# wait_for SECONDS COMMAND...: polls COMMAND every 50 ms.
wait_for() {
    limit=$(( $1 * 20 )); shift
    while ! "$@" >/dev/null 2>&1; do
        limit=$((limit - 1))
        [ "$limit" -gt 0 ] || return 1
        sleep 0.05
    done
}

desktop_start() {
    size=${1:-1920x1080}
    desktop_dir=$(mktemp -d "${TMPDIR:-/tmp}/peekaroo-desktop-XXXXXX")
    mkfifo "$desktop_dir/displayfd"
    Xvfb -displayfd 9 -screen 0 "${size}x24" -nolisten tcp -noreset \
        9>"$desktop_dir/displayfd" >"$desktop_dir/xvfb.log" 2>&1 &
    desktop_pids="$!"
    read -r number <"$desktop_dir/displayfd" || { echo "Xvfb did not start" >&2; return 1; }
    export DISPLAY=":$number"
    # The first synthetic key makes every client reload its keymap; get that
    # out of the way before anything under test starts.
    xdotool key shift
    openbox --sm-disable >"$desktop_dir/openbox.log" 2>&1 &
    desktop_pids="$! $desktop_pids"
    wait_for 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
        { echo "openbox did not start" >&2; return 1; }
    xterm -T "Peekaroo demo" -geometry 100x30+200+150 \
        -e sh -c 'echo "Peekaroo demo: this xterm is what the shot points at."; exec sleep 3600' &
    desktop_pids="$! $desktop_pids"
    wait_for 10 sh -c 'xprop -root _NET_CLIENT_LIST_STACKING | grep -q "0x"' ||
        { echo "xterm did not appear" >&2; return 1; }
}

desktop_stop() {
    for pid in $desktop_pids; do kill "$pid" 2>/dev/null; done
    for pid in $desktop_pids; do wait "$pid" 2>/dev/null; done
    desktop_pids=
    [ -n "$desktop_dir" ] && rm -rf "$desktop_dir"
    desktop_dir=
}

# True while an override-redirect window of the screen's size is viewable.
overlay_shown() {
    for id in $(xwininfo -root -children | awk '$1 ~ /^0x/ { print $1 }'); do
        info=$(xwininfo -id "$id")
        case $info in *"IsViewable"*"Override Redirect State: yes"*) ;; *) continue ;; esac
        echo "$info" | grep -q "Width: $(echo "$size" | cut -dx -f1)$" && return 0
    done
    return 1
}

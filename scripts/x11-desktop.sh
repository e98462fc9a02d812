# A virtual X11 desktop for the demo: Xvfb, openbox and three terminals, each
# waited for by polling, never by sleeping a fixed time.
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
    xsetroot -solid '#3b5b7a'
    demo_windows
    wait_for 10 sh -c '[ "$(xprop -root _NET_CLIENT_LIST_STACKING | grep -o "0x" | wc -l)" -ge 3 ]' ||
        { echo "the terminals did not appear" >&2; return 1; }
}

# Three terminals a user would recognise: a build that failed, the source it
# failed on, and a chat with an agent waiting for the shot's path.
demo_windows() {
    font="-fa Monospace -fs 11"
    esc=$(printf '\033')
    cat >"$desktop_dir/build.txt" <<EOF
$ make
[ 20%] Building CXX object src/CMakeFiles/ledger.dir/report.cpp.o
[ 40%] Building CXX object src/CMakeFiles/ledger.dir/totals.cpp.o
src/totals.cpp: In function 'double average(const std::vector<double>&)':
src/totals.cpp:14:18: ${esc}[1;31merror:${esc}[0m 'count' was not declared in this scope
   14 |     return sum / ${esc}[1;31mcount${esc}[0m;
      |                  ${esc}[1;31m^~~~~${esc}[0m
make[2]: *** [src/CMakeFiles/ledger.dir/build.make:90: totals.cpp.o] Error 1
make[1]: *** [CMakeFiles/Makefile2:83: src/CMakeFiles/ledger.dir/all] Error 2
make: *** [Makefile:91: all] Error 2
$
EOF
    cat >"$desktop_dir/source.txt" <<'EOF'
 1  #include <numeric>
 2  #include <vector>
 3
 4  #include "totals.hpp"
 5
 6  // The mean of the values; 0 when there are none,
 7  // so an empty month reads as nothing spent.
 8  double average(const std::vector<double>& values) {
 9      if (values.empty()) return 0;
10      double sum = std::accumulate(values.begin(),
11                                   values.end(), 0.0);
12      std::size_t n = values.size();
13
14      return sum / count;
15  }
EOF
    cat >"$desktop_dir/chat.txt" <<'EOF'
You: the build fails in totals.cpp, see the shot:
You: peekaroo: ~/.peekaroos/2025-03-07-142501/shot.md

Agent: Reading the shot... The error is on line 14:
       `count` is never declared. The size you want
       is `n` (line 12): return sum / n;
EOF
    show="cat \"\$0\"; exec sleep 3600"
    # shellcheck disable=SC2086
    xterm $font -T "make - ~/ledger" -bg '#1d2330' -fg '#d8dee9' -geometry 86x13+60+90 \
        -e sh -c "$show" "$desktop_dir/build.txt" &
    desktop_pids="$! $desktop_pids"
    # shellcheck disable=SC2086
    xterm $font -T "totals.cpp - ~/ledger/src" -bg '#fbfaf5' -fg '#2e3440' \
        -geometry 58x17+1060+90 -e sh -c "$show" "$desktop_dir/source.txt" &
    desktop_pids="$! $desktop_pids"
    # shellcheck disable=SC2086
    xterm $font -T "agent chat" -bg '#f3f6fb' -fg '#1f2933' -geometry 62x9+300+620 \
        -e sh -c "$show" "$desktop_dir/chat.txt" &
    desktop_pids="$! $desktop_pids"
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

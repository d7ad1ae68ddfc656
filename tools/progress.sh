# Shared by the build and set-up scripts (sourced, not run): runs a long command and keeps the user informed.

# kelvoWithHeartbeat LABEL LOG SHOW COMMAND...: runs COMMAND with its output in LOG (and on the terminal when SHOW is
# "show") and says at least every 30 seconds that it is still working, with the time so far and the last thing it
# said. Returns the command's status.
kelvoWithHeartbeat() {
    local label=$1 log=$2 show=$3 started=$SECONDS line last="" status
    shift 3
    : >"$log"
    set +e
    "$@" 2>&1 | tee -a "$log" | {
        while :; do
            if IFS= read -r -t 30 line; then
                [ -n "$line" ] && last=$line
                [ "$show" = show ] && printf '%s\n' "$line"
            elif [ $? -gt 128 ]; then
                printf '%s: still working, %s so far%s\n' "$label" "$(kelvoElapsed $((SECONDS - started)))" \
                    "${last:+ (last: ${last:0:100})}" >&2
            else
                break
            fi
        done
    }
    status=${PIPESTATUS[0]}
    set -e
    return "$status"
}

# kelvoElapsed SECONDS: "4 min 05 s" or "35 s".
kelvoElapsed() {
    if [ "$1" -ge 60 ]; then
        printf '%d min %02d s' $(($1 / 60)) $(($1 % 60))
    else
        printf '%d s' "$1"
    fi
}

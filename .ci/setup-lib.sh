# Shared by the set-up scripts: progress lines, a quiet log shown on failure.
# Source it after setting NAME (the prefix of every line).
export DEBIAN_FRONTEND=noninteractive
LOG=$(mktemp "/tmp/$NAME-setup.XXXXXX.log")

step() { echo "$NAME: $*"; }
fail() {
    echo "$NAME: failed: $*" >&2
    cat "$LOG" >&2
    exit 1
}
quiet() { "$@" >>"$LOG" 2>&1; }

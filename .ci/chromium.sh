#!/usr/bin/env bash
# Debian's Chromium for the browser tests of the web application, installed
# only when missing. Safe to run again; prints progress only.
set -euo pipefail

NAME=chromium
. "$(dirname "$0")/setup-lib.sh"

if command -v chromium >/dev/null 2>&1; then
    step "already installed"
else
    step "installing from Debian"
    quiet apt-get update || fail "apt-get update"
    quiet apt-get install -y -q chromium || fail "apt-get install chromium"
    command -v chromium >/dev/null 2>&1 || fail "no chromium on PATH after the install"
fi

rm -f "$LOG"
step "ready: $(chromium --version 2>/dev/null || echo chromium)"

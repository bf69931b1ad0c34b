#!/usr/bin/env bash
# The metadata reader's fuzz run: tools/fuzz.sh info [SECONDS] [JOBS].
exec "$(dirname "$0")/fuzz.sh" info "$@"

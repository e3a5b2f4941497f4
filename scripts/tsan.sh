#!/usr/bin/env bash
# The ThreadSanitizer build of the test command alone (build-tsan), for a quick look at races:
#   scripts/tsan.sh
set -euo pipefail
exec env TEST_BUILDS=tsan "$(dirname "$0")/test.sh"

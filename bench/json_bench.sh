#!/usr/bin/env bash
# Times the reading of 1 MiB bridge messages of several shapes (87,000 distinct keys among
# them) and prints each one's best time and its ratio to one long string of the same size.
# A reader that stays linear keeps every shape within a small factor and well under a second.
#
#   bench/json_bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail

build="$(readlink -f -- "${1:-build/linux}")"
rounds="${2:-5}"
driver="$build/json_bench"
if [[ ! -x "$driver" ]]; then
    echo "missing: $driver (build the linux preset)" >&2
    exit 2
fi
"$driver" "$rounds"

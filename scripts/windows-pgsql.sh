#!/usr/bin/env bash
# Makes the pgsql folders of the Windows build, one per major the program carries:
# PostgreSQL 17.12 (the package's "pgsql", what a new install gets) and 15.20 ("pgsql-15", for
# the clusters made before 17), each cross-built whole with MinGW-w64 from Debian's source by
# scripts/windows-postgres.sh (the pins, the cache and the patch for Wine are described there
# and in docs/postgres-builds.md).
#
#   scripts/windows-pgsql.sh     prints the folder of 17, then that of 15, one a line, building
#                                what the cache lacks first (minutes each, on every core unless
#                                TARVIK_PG_BUILD_JOBS says otherwise)
set -euo pipefail
cd "$(dirname "$0")"
bash ./windows-postgres.sh 17
bash ./windows-postgres.sh 15

#!/usr/bin/env bash
# Runs every test: the Linux build (unit and integration tests against a real PostgreSQL
# through the stand-ins), the stand-ins' own test, the page's lint and the page in headless
# Chromium, the program end to end under Xvfb, the same C++ tests under AddressSanitizer and
# UBSan, and the Windows cross-build with its tests under Wine.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install-deps.sh || exit 1

jobs=${TARVIK_JOBS:-$(nproc)}
failed=()
step() { # name, command...
  local name=$1
  shift
  echo "=== $name"
  if ! "$@"; then
    failed+=("$name")
  fi
}

build() { # preset
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j"$jobs"
}

# Every C++ file as clang-format writes it (the repository's .clang-format).
step "format" bash -c "find src tests bench fuzz -name node_modules -prune -o -type f \\( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \\) -print0 | xargs -0 clang-format --dry-run -Werror"
# PostgreSQL 17 for Linux, which the stand-ins' pgsql folder serves, built once from source on
# every core and kept in a cache outside the checkout (the configure of the Linux build would
# build it too); --check proves it: a cluster with data checksums, a query, pg_amcheck.
step "linux postgres 17" bash scripts/linux-postgres.sh --check
step "linux build" build linux
step "linux tests" ctest --preset linux -j1 --timeout 600
step "stand-ins" bash tests/standins/standins_test.sh
if [[ -d tests/page ]]; then
  # The page's lint (ESLint, pinned in tests/page) first, then the page in Chromium.
  step "page tests" bash -c "cd tests/page && npm ci --no-audit --no-fund --loglevel=error && npm run --silent lint && cd '$root' && node --test tests/page/"
fi
if [[ -x tests/e2e/run.sh ]]; then
  step "end to end" bash tests/e2e/run.sh "$root/build/linux"
fi
step "product build" build linux-release
step "asan build" build linux-asan
step "asan tests" env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset linux-asan -j1 --timeout 900
# PostgreSQL 17 and 15 for Windows, cross-built once on every core and kept in a cache outside
# the checkout (minutes each, then reused; the scripts say how long the making took), each
# proved under Wine as a service.
step "windows pgsql folders" bash scripts/windows-pgsql.sh
step "windows postgres 17 check" bash scripts/windows-postgres.sh 17 --check
step "windows postgres 15 check" bash scripts/windows-postgres.sh 15 --check
step "windows build" build windows
if [[ -x tests/run_windows_tests.sh ]]; then
  step "windows tests" bash tests/run_windows_tests.sh "$root/build/windows"
fi
# The package, unpacked into a folder with a space and a non-ASCII letter, end to end under
# Wine with the real PostgreSQL for Windows; then the product package itself (the setup and
# the zip).
step "windows end to end" bash tests/windows_e2e/package_test.sh "$root/build/windows"
# The setup made from the same build, signed with a throw-away certificate: the update from the
# previous version's package (built once per commit and cached), an older setup refused, both
# uninstalls and a fresh install, in one Wine prefix.
step "windows setup" bash tests/windows_e2e/setup_package_test.sh "$root/build/windows"
step "windows package" bash scripts/package-windows.sh "$root/build"

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test suites passed"

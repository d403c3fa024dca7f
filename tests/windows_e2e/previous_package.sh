#!/usr/bin/env bash
# The package of an earlier commit, as the update test starts from it: that commit's
# automation build (so the test can drive it through the pipe) packed by that commit's own
# scripts/package-windows.sh. Built once per commit from a throw-away git worktree and kept in
# ${XDG_CACHE_HOME:-~/.cache}/tarvik/previous-package-COMMIT; prints the zip's path.
# Usage: tests/windows_e2e/previous_package.sh COMMIT
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
commit=$(git -C "$root" rev-parse --verify "${1:?usage: $0 COMMIT}^{commit}")
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tarvik/previous-package-$commit
if [[ -f $cache/.complete ]]; then
  ls "$cache"/*.zip
  exit 0
fi
started=$(date +%s)
tree=$(mktemp -d)
trap 'git -C "$root" worktree remove --force "$tree" >/dev/null 2>&1 || rm -rf "$tree"' EXIT
git -C "$root" worktree add --detach --force "$tree" "$commit" >/dev/null 2>&1
cd "$tree"
cmake --preset windows >/dev/null
cmake --build --preset windows -j"${TARVIK_JOBS:-2}" --target tarvik-dbserver >&2
rm -rf "$cache"
mkdir -p "$cache"
bash scripts/package-windows.sh --from build/windows "$cache" | head -n1 >/dev/null
touch "$cache/.complete"
echo "the package of ${commit:0:12} was built in $(($(date +%s) - started)) s" >&2
ls "$cache"/*.zip

#!/usr/bin/env bash
# The Windows setup end to end: signs the package of the automation build with a throw-away
# certificate made here, makes an older setup to be refused, takes the package of the version
# before the setup existed (built once and cached, tests/windows_e2e/previous_package.sh), and
# runs tests/windows_e2e/setup_test.py under Wine with them.
# Usage: tests/windows_e2e/setup_package_test.sh BUILD_FOLDER (a Windows automation build)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd) || exit 2
# The last commit whose package was a zip only: the version every shop updates from first.
previous_commit=${TARVIK_PREVIOUS_COMMIT:-28ccd0c5505c9d544fe7cc0ff61d0f91c1ca6326}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
t0=$(date +%s)
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tarvik test signing" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" \
  >/dev/null 2>&1 || { echo "FAIL no test certificate"; exit 1; }
head -c 24 /dev/urandom | base64 >"$work/password"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/sign.pfx" \
  -passout "file:$work/password" || exit 1

mapfile -t made < <(TARVIK_SIGN_PFX="$work/sign.pfx" TARVIK_SIGN_PASSWORD_FILE="$work/password" \
  bash "$root/scripts/package-windows.sh" --from "$build" "$work/out" 2>"$work/package.err")
setup=${made[1]:-}
if [[ ! -f $setup ]] || ! grep -q "signed with" "$work/package.err"; then
  echo "FAIL the signed package was not made"
  cat "$work/package.err"
  exit 1
fi
echo "ok   the signed package: $(basename "$setup") ($(($(stat -c %s "$setup") / 1048576)) MB) beside" \
  "$(basename "${made[0]}") ($(($(stat -c %s "${made[0]}") / 1048576)) MB), made in $(($(date +%s) - t0)) s"

# An older setup: it stops before it touches a file, so it needs none of the program's.
mkdir -p "$work/older"
echo "older" >"$work/older/README.txt"
makensis -V1 -INPUTCHARSET UTF8 -DVERSION=0.0.1 "-DSTAGE=$work/older" \
  "-DOUTFILE=$work/older-setup.exe" "$root/packaging/windows/setup.nsi" || exit 1

t0=$(date +%s)
if git -C "$root" rev-parse --verify -q "$previous_commit^{commit}" >/dev/null; then
  previous=$(bash "$here/previous_package.sh" "$previous_commit") || {
    echo "FAIL the package of $previous_commit could not be built"
    exit 1
  }
  echo "ok   the previous version's package ($(($(date +%s) - t0)) s): $previous"
else
  # A checkout without the history (a shallow clone): the update runs over this version's own
  # zip instead, so every step of it is still taken, though not from the older version.
  previous=${made[0]}
  echo "note the previous version's commit $previous_commit is not in this checkout: the update" \
    "is tested over this version's own zip"
fi

# shellcheck source=../private_display.sh
source "$here/../private_display.sh"
start_private_display
python3 "$here/setup_test.py" "$setup" "$work/older-setup.exe" "$previous" \
  "$build/test-helpers/pipe_relay.exe" "$work/cert.pem" </dev/null
status=$?
stop_private_display
exit $status

#!/usr/bin/env bash
# Signs a Windows executable in place with Authenticode (osslsigncode, SHA-256), with the
# certificate and key of the PKCS#12 file TARVIK_SIGN_PFX and its password read from the file
# TARVIK_SIGN_PASSWORD_FILE. TARVIK_SIGN_TIMESTAMP_URL, when set, has the signature time-stamped.
#   scripts/sign-windows.sh FILE
set -euo pipefail
file=${1:?usage: $0 FILE}
: "${TARVIK_SIGN_PFX:?TARVIK_SIGN_PFX names no certificate}"
: "${TARVIK_SIGN_PASSWORD_FILE:?TARVIK_SIGN_PASSWORD_FILE names no password file}"
stamp=()
[[ -n ${TARVIK_SIGN_TIMESTAMP_URL:-} ]] && stamp=(-ts "$TARVIK_SIGN_TIMESTAMP_URL")
osslsigncode sign -pkcs12 "$TARVIK_SIGN_PFX" -readpass "$TARVIK_SIGN_PASSWORD_FILE" \
  -n "Tarvik DB Server" -h sha256 "${stamp[@]}" -in "$file" -out "$file.signed" >/dev/null
mv -f "$file.signed" "$file"

#!/usr/bin/env bash
# scripts/sign-windows with a throwaway certificate made here: the signed DLL verifies against
# that certificate, the build's own DLL stays unsigned, a changed byte breaks the signature,
# and missing settings leave the file untouched.
# usage: sign_test.sh SOURCE_DIR DLL
set -euo pipefail
source_dir=$1
dll=$2
die() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-sign-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
sign="$source_dir/scripts/sign-windows"

openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj "/CN=Vesk test publisher" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" \
  -passout pass:throwaway-secret >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; die "openssl"; }
verify() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.log" 2>&1; }

verify "$dll" && die "the build's DLL is signed, but unsigned is the default"

cp "$dll" "$work/Vesk.dll"
VESK_SIGN_CERT="$work/cert.pem" VESK_SIGN_KEY="$work/key.pem" \
  VESK_SIGN_KEY_PASSWORD=throwaway-secret "$sign" "$work/Vesk.dll" || die "sign-windows failed"
verify "$work/Vesk.dll" || { cat "$work/verify.log"; die "the signed DLL does not verify"; }
grep -q "Vesk test publisher" "$work/verify.log" || die "the signature is not the test publisher's"

# A byte of the signed DLL's code changed: the signature no longer matches.
cp "$work/Vesk.dll" "$work/changed.dll"
printf '\xCC' | dd of="$work/changed.dll" bs=1 seek=1100 conv=notrunc status=none
verify "$work/changed.dll" && die "a changed DLL still verifies"

# Settings missing or wrong: status 2 or 1 and the file as it was.
cp "$dll" "$work/untouched.dll"
status=0
VESK_SIGN_KEY="$work/key.pem" "$sign" "$work/untouched.dll" 2>/dev/null || status=$?
((status == 2)) || die "no certificate: status $status, expected 2"
status=0
VESK_SIGN_CERT="$work/cert.pem" VESK_SIGN_KEY="$work/key.pem" VESK_SIGN_KEY_PASSWORD=wrong \
  "$sign" "$work/untouched.dll" >/dev/null 2>&1 || status=$?
((status == 1)) || die "wrong key password: status $status, expected 1"
cmp -s "$dll" "$work/untouched.dll" || die "a failed signing changed the DLL"
echo "PASS"

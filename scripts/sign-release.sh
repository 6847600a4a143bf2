#!/usr/bin/env bash
# Signs a player release: writes FILE.manifest beside FILE, a JSON document
#   {"key":"<key id>","payload":"<base64>","signature":"<base64>"}
# whose payload is the exact bytes that were signed (ECDSA P-256 over their
# SHA-256, DER-encoded), themselves JSON:
#   {"product":"directory","version":"0.2.0","platform":"windows-amd64",
#    "file":"directory.exe","size":123,"sha256":"<hex>","expires":"<RFC 3339>"}
#
# Usage: bash scripts/sign-release.sh PRIVATE.pem FILE VERSION PLATFORM [DAYS]
# VERSION is dotted numbers (1.2.3); PLATFORM is the player's build target,
# windows-amd64 or linux-amd64; the manifest expires after DAYS (default 90).
set -euo pipefail
[ $# -ge 4 ] && [ $# -le 5 ] || {
  echo "usage: sign-release.sh PRIVATE.pem FILE VERSION PLATFORM [DAYS]" >&2; exit 2; }
key=$1 file=$2 version=$3 platform=$4 days=${5:-90}
[[ $version =~ ^[0-9]{1,9}(\.[0-9]{1,9}){0,3}$ ]] || {
  echo "sign-release: version must be dotted numbers, like 1.2.3" >&2; exit 2; }
[[ $platform =~ ^[a-z0-9]+-[a-z0-9]+$ ]] || {
  echo "sign-release: platform must look like windows-amd64" >&2; exit 2; }
[[ $days =~ ^[0-9]{1,4}$ ]] && [ "$days" -ge 1 ] || {
  echo "sign-release: DAYS must be a whole number from 1" >&2; exit 2; }
[ -f "$file" ] || { echo "sign-release: no file $file" >&2; exit 1; }

name=$(basename "$file")
[[ $name =~ ^[A-Za-z0-9._-]+$ ]] || {
  echo "sign-release: file name must be letters, digits, dot, dash or underscore" >&2; exit 2; }
size=$(stat -c %s "$file")
sha=$(sha256sum "$file" | cut -c1-64)
expires=$(date -u -d "+$days days" +%Y-%m-%dT%H:%M:%SZ)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '{"product":"directory","version":"%s","platform":"%s","file":"%s","size":%s,"sha256":"%s","expires":"%s"}' \
  "$version" "$platform" "$name" "$size" "$sha" "$expires" >"$work/payload"
openssl dgst -sha256 -sign "$key" -out "$work/sig" "$work/payload"
# Checked here too, so a wrong key file shows now and not on the screens.
openssl pkey -in "$key" -pubout -out "$work/public.pem"
openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/sig" "$work/payload" >/dev/null
id=$(openssl pkey -pubin -in "$work/public.pem" -outform DER | openssl dgst -sha256 -r | cut -c1-16)
printf '{"key":"%s","payload":"%s","signature":"%s"}\n' \
  "$id" "$(base64 -w0 "$work/payload")" "$(base64 -w0 "$work/sig")" >"$file.manifest"
echo "sign-release: $file.manifest (version $version, $platform, $size bytes, expires $expires)"

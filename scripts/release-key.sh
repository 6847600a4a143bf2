#!/usr/bin/env bash
# Makes the release key pair: an ECDSA P-256 private key, which signs player
# releases and must stay off every server and screen PC, and its public key,
# which the player is built with (cmake -DDIRECTORY_RELEASE_KEY=<public.pem>).
#
# Usage: bash scripts/release-key.sh DIR
# Writes DIR/release-private.pem (mode 600) and DIR/release-public.pem, and
# prints the key's id, the one the manifests name. Refuses to overwrite.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: release-key.sh DIR" >&2; exit 2; }
dir=$1
private="$dir/release-private.pem" public="$dir/release-public.pem"
for f in "$private" "$public"; do
  [ ! -e "$f" ] || { echo "release-key: $f exists; not overwriting" >&2; exit 1; }
done
mkdir -p "$dir"
(umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
  -pkeyopt ec_param_enc:named_curve -out "$private")
openssl pkey -in "$private" -pubout -out "$public"
id=$(openssl pkey -pubin -in "$public" -outform DER | openssl dgst -sha256 -r | cut -c1-16)
echo "release-key: private key $private (keep it offline), public key $public, id $id"

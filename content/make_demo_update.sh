#!/usr/bin/env bash
# Makes the demo world's update source: html/ packed again as build 2, the
# list remote.txt offering it, and its signed manifest (name html.pak,
# version 2, the SHA-256 of its bytes) with a demo key (made once
# per build folder; its public key is written to KEYDIR/public).
#   make_demo_update.sh PAK SIGN HTMLDIR OUTDIR KEYDIR
set -euo pipefail
pak=$1 sign=$2 html=$3 out=$4 keydir=$5
mkdir -p "$out" "$keydir"
chmod 700 "$keydir"
# A clean build removes the public key (a build output) but not the secret
# one, and the sign tool never overwrites a secret key: make both again.
if [ ! -s "$keydir/secret" ] || [ ! -s "$keydir/public" ]; then
  rm -f "$keydir/secret" "$keydir/public"
  "$sign" keygen "$keydir/secret" > "$keydir/public"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$html/." "$work/"
printf '2\r\n' > "$work/build"
sed -i 's#<h1>Pellar Scout is running</h1>#<h1>Pellar Scout is running (updated)</h1>#' "$work/launch.html"
rm -f "$out/html.pak" "$out/html.pak.sig"
"$pak" pack "$work" "$out/html.pak" > /dev/null
"$sign" sign "$keydir/secret" "$out/html.pak" 2
printf 'remote.archives[0].name=html\r\nremote.archives[0].build=2\r\n' > "$out/remote.txt"

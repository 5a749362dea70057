#!/usr/bin/env bash
# ps5x-run given a program folder that does not exist must not run the script
# anyway: exit status 1, a message naming the folder, nothing on stdout.
set -uo pipefail
run=$1
folder=/nonexistent-ps5x-run-folder-$$
out=$("$run" --folder "$folder" -e 'Output "ran";' 2>/tmp/ps5x-missing-folder-$$.err)
status=$?
err=$(cat /tmp/ps5x-missing-folder-$$.err)
rm -f /tmp/ps5x-missing-folder-$$.err
if [ "$status" != 1 ]; then echo "exit status $status, expected 1"; exit 1; fi
if [ -n "$out" ]; then echo "the script ran: $out"; exit 1; fi
case "$err" in
  *"$folder"*) ;;
  *) echo "no message naming the folder: $err"; exit 1 ;;
esac
echo "1 passed, 0 failed"

#!/usr/bin/env bash
# Runs one script of this folder through ps5x-run and compares what it writes
# to standard output, byte for byte, with NAME.expected; the exit status must
# be the one in NAME.status (0 when there is none).
#
# The program folder is a fresh copy: every subfolder of folder/ is packed into
# an archive of its name (ws/ becomes ws.pak) with ps5x-pak, as the build packs
# the shipped content. NAME.args, when present, holds extra ps5x-run arguments.
set -euo pipefail
run=$1 pak=$2 script=$3
here=$(cd "$(dirname "$script")" && pwd)
name=$(basename "$script"); name=${name%.*}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for sub in "$here"/folder/*/; do
  "$pak" pack "$sub" "$work/$(basename "$sub").pak" >/dev/null
done
args=()
[ -f "$here/$name.args" ] && read -r -a args < "$here/$name.args"
want_status=0
[ -f "$here/$name.status" ] && want_status=$(cat "$here/$name.status")
set +e
(cd "$work" && "$run" --folder "$work" --timeout 60 "${args[@]}" "$script" > "$work/stdout" 2> "$work/stderr")
status=$?
set -e
if ! cmp -s "$work/stdout" "$here/$name.expected"; then
  echo "output differs from $name.expected:"
  diff <(cat -A "$here/$name.expected") <(cat -A "$work/stdout") || true
  echo "standard error:"; cat "$work/stderr"
  exit 1
fi
if [ "$status" != "$want_status" ]; then
  echo "exit status $status, expected $want_status"; cat "$work/stderr"
  exit 1
fi
echo "1 passed, 0 failed"

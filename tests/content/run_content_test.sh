#!/usr/bin/env bash
# Runs one case of the shipped content against the demo world on loopback.
#
#   run_content_test.sh RUN PAK DEMO CONTENT CASE
#
# The program folder is fresh: the shipped archives packed from CONTENT, and a
# user.pak whose source list is the shipped one with every source switched
# on (as ./dev demo makes it). The demo world starts on a port from the
# system without delays. CASE.args holds the ps5x-run arguments, one a line
# (@DEMO@ stands for the demo world's address, @DEAD@ for an address where
# nothing listens, @CONTENT@ for the content folder); standard output, with
# those addresses put back as @DEMO@ and @DEAD@, must equal CASE.expected.
# CASE.check, when present, is a bash snippet run afterwards in the program
# folder (with $demo, $run and $pak set) that must succeed.
set -euo pipefail
run=$1 pak=$2 demo=$3 content=$4 case=$5
name=$(basename "$case")
work=$(mktemp -d)
demo_pid=
cleanup() {
  [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

for folder in html ws res images; do
  "$pak" pack "$content/$folder" "$work/$folder.pak" > /dev/null
done
mkdir -p "$work/user-src" "$work/update"
sed 's/\.on=0/.on=1/' "$content/res/resource" > "$work/user-src/sources"
"$pak" pack "$work/user-src" "$work/user.pak" > /dev/null
rm -rf "$work/user-src"

# An update source for the update script: html.pak again as build 2, and a
# stand-in signature (checking it is the program's business, not the script's).
mkdir -p "$work/h2"
cp -r "$content/html/." "$work/h2/"
printf '2\r\n' > "$work/h2/build"
"$pak" pack "$work/h2" "$work/update/html.pak" > /dev/null
head -c 64 /dev/zero > "$work/update/html.pak.sig"
printf 'remote.archives[0].name=html\r\nremote.archives[0].build=2\r\nremote.archives[1].name=ws\r\nremote.archives[1].build=1\r\nremote.archives[2].name=../outside\r\nremote.archives[2].build=9\r\n' > "$work/update/remote.txt"
rm -rf "$work/h2"

"$demo" --port 0 --delay 0 --control --update "$work/update" > "$work/demo.out" &
demo_pid=$!
# Its address line, once it listens (a minute at most; a loaded machine
# starts a sanitizer build slowly).
for _ in $(seq 1200); do
  [ "$(wc -l < "$work/demo.out")" -ge 1 ] && break
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.05
done
demo_url=$(head -1 "$work/demo.out")
[ -n "$demo_url" ] || { echo "the demo world did not start"; exit 1; }
# Port 9 (discard) on loopback: nothing listens there on a test machine.
dead_url=http://127.0.0.1:9

args=()
while IFS= read -r line || [ -n "$line" ]; do
  [ -z "$line" ] && continue
  line=${line//@DEMO@/$demo_url}
  line=${line//@DEAD@/$dead_url}
  line=${line//@CONTENT@/$content}
  args+=("$line")
done < "$case.args"

set +e
(cd "$work" && "$run" --folder "$work" --timeout 60 --events "${args[@]}" > "$work/stdout" 2> "$work/stderr")
status=$?
set -e
sed -i "s#$demo_url#@DEMO@#g; s#$dead_url#@DEAD@#g" "$work/stdout"
# Sources searched side by side answer in any order: with CASE.sorted the
# lines are compared in sorted order (each source's own rows keep theirs in
# the expected file only as far as sorting allows).
if [ -f "$case.sorted" ]; then LC_ALL=C sort -o "$work/stdout" "$work/stdout"; fi
if ! cmp -s "$work/stdout" "$case.expected"; then
  echo "$name: output differs from $name.expected:"
  diff "$case.expected" "$work/stdout" || true
  echo "standard error:"; tail -40 "$work/stderr"
  exit 1
fi
if [ "$status" != 0 ]; then
  echo "$name: ps5x-run exit status $status"; tail -40 "$work/stderr"; exit 1
fi
if grep -q 'SyntaxError' "$work/stderr"; then
  echo "$name: a statement failed:"; grep 'SyntaxError' "$work/stderr"; exit 1
fi
if [ -f "$case.check" ]; then
  (cd "$work" && demo=$demo_url run=$run pak=$pak bash -euo pipefail "$case.check") || { echo "$name: check failed"; exit 1; }
fi
echo "1 passed, 0 failed"

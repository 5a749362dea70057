#!/usr/bin/env bash
# The Debian package on a clean Debian 12, the way a user meets it:
#
#   1. a minimal bookworm root (debootstrap, from the mirror this machine's
#      apt uses; kept as a tarball under build/clean-debian so a rerun only
#      unpacks it), a fresh copy of it for every run;
#   2. "apt-get install ./pellar-scout_<version>_<arch>.deb" there, which must
#      pull every run-time library through apt (the Depends line), after which
#      no installed program misses a library;
#   3. an ordinary user with an empty HOME starts Pellar Scout through the
#      installed desktop entry ("gio launch", as a menu does), with no display;
#      the script reads the printed address, fetches the launch and the search
#      page over loopback with curl, checks that outside the user's HOME and
#      the temporary and runtime folders no file of the root changed, and
#      ends that process by its pid;
#   4. lintian on the .deb, desktop-file-validate and appstreamcli on the
#      installed entry and AppStream data; "ps5x --version" against the
#      project's version; "apt-get purge" leaves none of the files.
#
# Usage (as root: debootstrap and chroot need it):
#   packaging/clean-debian-check.sh [--recommends] [DEB]
# DEB defaults to the newest build/pellar-scout_*.deb (./dev package makes it).
# --recommends installs the recommended packages too (a web browser), as a
# plain "apt install" does; without it only Depends is installed, which is
# what proves that line complete.
# Outputs of every check land in build/clean-debian/report/.
#
# The vendor addresses the program checks at start (its connection test and
# update source) are set, in the user's own settings file, to a small server
# on 127.0.0.1, so the run asks nothing of the outside network.
set -euo pipefail
cd "$(dirname "$0")/.."
CHECKOUT=$(pwd)
WORK=$CHECKOUT/build/clean-debian
ROOTFS=$WORK/root
REPORT=$WORK/report
SUITE=bookworm
RUN_UID=2468  # the test user's id, inside the root only
RUN_USER=scout

die() { echo "clean-debian-check: $*" >&2; exit 1; }
step() { echo "== $*"; }

recommends=--no-install-recommends
deb=
for arg in "$@"; do
  case "$arg" in
    --recommends) recommends= ;;
    -*) die "unknown option $arg" ;;
    *) deb=$arg ;;
  esac
done
[ -n "$deb" ] || deb=$(ls -t build/pellar-scout_*.deb 2> /dev/null | head -1) || true
[ -n "$deb" ] && [ -f "$deb" ] || die "no .deb: run ./dev package first, or name one"
deb=$(realpath "$deb")
[ "$(id -u)" -eq 0 ] || die "run as root (debootstrap and chroot need it)"
for tool in debootstrap lintian desktop-file-validate appstreamcli curl python3; do
  command -v "$tool" > /dev/null || die "$tool is missing (./dev deps installs it)"
done

# The first Debian mirror this machine's apt names for the suite (one-line
# or deb822 sources), and its security archive.
apt_uris() {
  {
    grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
      sed 's/\[[^]]*\]//' | awk '{print $2, $3}'
    awk '/^[[:space:]]*$/ {uris=""; suites=""}
         /^URIs:/ {uris=$0; sub(/^URIs:[[:space:]]*/, "", uris)}
         /^Suites:/ {suites=$0; sub(/^Suites:[[:space:]]*/, "", suites)}
         uris != "" && suites != "" {split(uris, u, " "); split(suites, s, " ");
           for (i in u) for (j in s) print u[i], s[j]; uris=""; suites=""}' \
      /etc/apt/sources.list.d/*.sources 2> /dev/null
  } | tr -s ' '
}
MIRROR=$(apt_uris | awk -v s=$SUITE '$2 == s {print $1; exit}')
MIRROR=${MIRROR:-http://deb.debian.org/debian}
SECURITY=$(apt_uris | awk -v s=$SUITE-security '$2 == s {print $1; exit}')
SECURITY=${SECURITY:-http://deb.debian.org/debian-security}

# Anything mounted below the root (or the root itself): nothing may be
# removed while it is.
mounts_below() { awk -v r="$ROOTFS" '$2 == r || index($2, r "/") == 1 {print $2}' /proc/mounts | sort -r; }
unmount_all() {
  local m
  for m in $(mounts_below); do umount "$m" || umount -l "$m"; done
}

vendor_pid=''
program_pid=''
cleanup() {
  local rc=$?
  if [ -n "$program_pid" ]; then kill -TERM "$program_pid" 2> /dev/null || true; fi
  if [ -n "$vendor_pid" ]; then kill -TERM "$vendor_pid" 2> /dev/null || true; fi
  unmount_all
  exit "$rc"
}
trap cleanup EXIT

mkdir -p "$WORK" "$REPORT"
rm -f "$REPORT"/*

# 1. The clean root: made once, unpacked fresh for every run.
base=$WORK/$SUITE-minbase.tar
if [ ! -f "$base" ]; then
  step "debootstrap --variant=minbase $SUITE from $MIRROR (once; cached in $base)"
  unmount_all
  rm -rf --one-file-system "$ROOTFS"
  debootstrap --variant=minbase "$SUITE" "$ROOTFS" "$MIRROR" > "$WORK/debootstrap.log" 2>&1 ||
    { tail -20 "$WORK/debootstrap.log"; die "debootstrap failed"; }
  tar -C "$ROOTFS" --numeric-owner -cf "$base.part" . && mv "$base.part" "$base"
fi
step "a fresh $SUITE root from $base"
unmount_all
[ -z "$(mounts_below)" ] || die "still mounted below $ROOTFS"
rm -rf --one-file-system "$ROOTFS"
mkdir -p "$ROOTFS"
tar -C "$ROOTFS" --numeric-owner -xpf "$base"
cat > "$ROOTFS/etc/apt/sources.list" << EOF
deb $MIRROR $SUITE main
deb $MIRROR $SUITE-updates main
deb $SECURITY $SUITE-security main
EOF
cp /etc/resolv.conf "$ROOTFS/etc/resolv.conf"
mount -t proc proc "$ROOTFS/proc"
in_root() { chroot "$ROOTFS" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }

# 2. The package through apt; the downloaded packages are kept for reruns.
step "apt-get install $recommends ./$(basename "$deb")"
cache=$WORK/apt-archives
mkdir -p "$cache"
cp "$deb" "$ROOTFS/tmp/"
find "$cache" -name '*.deb' -exec cp -t "$ROOTFS/var/cache/apt/archives/" {} +
in_root dpkg-query -W -f '${Package}\n' | sort > "$WORK/packages-before"
in_root apt-get update -qq > "$REPORT/apt-update.txt" 2>&1 || { cat "$REPORT/apt-update.txt"; die "apt-get update failed"; }
# shellcheck disable=SC2086  # $recommends is one option or none
in_root apt-get install -y $recommends "/tmp/$(basename "$deb")" > "$REPORT/apt-install.txt" 2>&1 ||
  { cat "$REPORT/apt-install.txt"; die "apt-get install failed"; }
cp -u "$ROOTFS"/var/cache/apt/archives/*.deb "$cache/" 2> /dev/null || true
in_root dpkg-query -W -f '${Package}\n' | sort > "$WORK/packages-after"
comm -13 "$WORK/packages-before" "$WORK/packages-after" | grep -vx pellar-scout > "$REPORT/apt-pulled.txt" || true
dpkg-deb -f "$deb" Package Version Architecture Maintainer Depends Recommends Suggests > "$REPORT/control.txt"
in_root dpkg-query -L pellar-scout | while read -r f; do
  [ -f "$ROOTFS$f" ] && [ ! -L "$ROOTFS$f" ] && printf '%s %s\n' "$(stat -c %A "$ROOTFS$f")" "$f"
done > "$REPORT/installed-files.txt"
echo "pulled by apt: $(tr '\n' ' ' < "$REPORT/apt-pulled.txt")"

# Every installed program finds every library it needs.
missing=$(in_root sh -c 'for p in ps5x ps5x-pak ps5x-run ps5x-sign; do ldd /usr/bin/$p; done' | grep 'not found' || true)
[ -z "$missing" ] || die "libraries not found after the install: $missing"
# ...and the one it loads itself at the first request (platform/http_client.cc),
# which only the Depends line brings.
grep -q 'libcurl\.so\.4 ' <<< "$(in_root ldconfig -p)" || die "libcurl.so.4 is not installed: the Depends line lacks libcurl4"

# The version the program prints is the project's one version.
want_version=$(sed -n 's/^project([a-z_]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
got=$(in_root /usr/bin/ps5x --version)
echo "ps5x --version: $got" | tee "$REPORT/version.txt"
[ "$got" = "Pellar Scout Version $want_version" ] || die "ps5x --version is not the project's $want_version"
[ "$(dpkg-deb -f "$deb" Version)" = "$want_version" ] || die "the package's version is not $want_version"

# 4 (before the run, on the installed files). The validators' full outputs.
step "lintian, desktop-file-validate, appstreamcli"
lintian_rc=0
lintian --fail-on error --display-info "$deb" > "$REPORT/lintian.txt" 2>&1 || lintian_rc=$?
desktop_rc=0
desktop-file-validate "$ROOTFS/usr/share/applications/pellar-scout.desktop" > "$REPORT/desktop-file-validate.txt" 2>&1 || desktop_rc=$?
appstream_rc=0
appstreamcli validate --no-net --pedantic "$ROOTFS/usr/share/metainfo/com.pellarlabs.PellarScout.metainfo.xml" \
  > "$REPORT/appstreamcli.txt" 2>&1 || appstream_rc=$?
for t in lintian desktop-file-validate appstreamcli; do
  echo "-- $t:"; sed 's/^/   /' "$REPORT/$t.txt"
done
[ "$lintian_rc" -eq 0 ] || die "lintian reports an error"
[ "$desktop_rc" -eq 0 ] || die "desktop-file-validate failed"
[ "$appstream_rc" -eq 0 ] || die "appstreamcli validate failed"

# 3. The user's start from the menu. gio is the desktop's launcher, not a
# dependency of the package: it is added here, before the "before" listing.
step "an ordinary user starts Pellar Scout through its desktop entry"
launcher=gio
in_root apt-get install -y --no-install-recommends libglib2.0-bin > "$REPORT/apt-install-gio.txt" 2>&1 || launcher='exec'
cp -u "$ROOTFS"/var/cache/apt/archives/*.deb "$cache/" 2> /dev/null || true
in_root useradd --uid $RUN_UID --user-group --no-create-home --home-dir /home/$RUN_USER --shell /bin/bash $RUN_USER
home=/home/$RUN_USER
runtime=/run/user/$RUN_UID
install -d -o $RUN_UID -g $RUN_UID -m 0700 "$ROOTFS$home" "$ROOTFS$runtime"

# The vendor's test document on loopback (the root shares this machine's
# network, so 127.0.0.1 is the same there).
vendor=$WORK/vendor
rm -rf "$vendor"
mkdir -p "$vendor/update"
echo SUCCESS > "$vendor/test.txt"
/usr/bin/env python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$vendor" > "$WORK/vendor.log" 2>&1 &
vendor_pid=$!
wait_for() { # seconds, command...: true once the command is, within the deadline
  local until=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.2
  done
}
wait_for 20 grep -q 'port [0-9]' "$WORK/vendor.log" || die "the loopback vendor did not start"
vendor_port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$WORK/vendor.log" | head -1)
vendor_url=http://127.0.0.1:$vendor_port

# The user's own settings: the vendor addresses, nothing else.
in_root setpriv --reuid $RUN_UID --regid $RUN_UID --clear-groups \
  sh -c 'umask 077; mkdir -p "$1/.config/pellar-scout" && cat > "$1/.config/pellar-scout/settings.json"' sh "$home" << EOF
{"Software\\\\Pellar Labs\\\\Settings": {"testURL": "$vendor_url/test.txt", "testURL2": "$vendor_url/test.txt", "updateURL": "$vendor_url/update/"}}
EOF

# The file listing the run must leave as it was: everything but the
# temporary, runtime and kernel folders and the user's HOME.
listing() {
  (cd "$ROOTFS" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./run -o -path ./tmp -o -path ".$home" \) -prune \
     -o -printf '%p %y %s %m %U:%G %T@\n') | sort
}
listing > "$WORK/listing-before"

# The menu's start: the desktop entry through gio (the child keeps gio's
# standard output, where the program prints its address), or, without gio,
# the entry's Exec line run as it stands.
token=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
entry=/usr/share/applications/pellar-scout.desktop
exec_line=$(sed -n 's/^Exec=//p' "$ROOTFS$entry" | sed 's/ *%[fFuUick]//g')
if [ $launcher = gio ]; then start=(gio launch "$entry"); else start=(sh -c "$exec_line"); fi
echo "launcher: ${start[*]} (Exec=$exec_line)" | tee "$REPORT/launch.txt"
out=$WORK/ps5x.out
log=$WORK/ps5x.log
chroot "$ROOTFS" setpriv --reuid $RUN_UID --regid $RUN_UID --clear-groups \
  env -i HOME=$home USER=$RUN_USER LOGNAME=$RUN_USER SHELL=/bin/bash PATH=/usr/local/bin:/usr/bin:/bin \
  LANG=C.UTF-8 XDG_RUNTIME_DIR=$runtime PS5X_CLEAN_CHECK_RUN="$token" \
  "${start[@]}" < /dev/null > "$out" 2> "$log"

# The started program: the process below the root carrying this run's mark.
find_program() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2> /dev/null)" = "$ROOTFS/usr/bin/ps5x" ] || continue
    grep -qx "PS5X_CLEAN_CHECK_RUN=$token" <<< "$(tr '\0' '\n' < "$p/environ" 2> /dev/null)" || continue
    program_pid=${p#/proc/}
    return 0
  done
  return 1
}
wait_for 30 find_program || { cat "$log"; die "no ps5x process started from the desktop entry"; }
echo "program pid: $program_pid (user $(stat -c %u "/proc/$program_pid"))"
wait_for 60 grep -q '^http://localhost:' "$out" || { cat "$out" "$log"; die "ps5x printed no address"; }
url=$(grep -m1 '^http://localhost:' "$out")
echo "address: $url"
key=${url##*key=}
base_url=${url%%/html/*}
fetch() { # path, with the run's key as the browser sends it once the launch page set its cookie
  curl -sS --max-time 20 --noproxy '*' -b "ps5xkey=$key" "$base_url/$1"
}
launch_page=$(curl -sS --max-time 20 --noproxy '*' "$url")
grep -q '<title>Pellar Scout Launcher</title>' <<< "$launch_page" || die "the launch page did not come"
search_page=$(fetch html/search.htm)
grep -q '<title>Pellar Scout - Search</title>' <<< "$search_page" || die "the search page did not come"
echo "launch page: $(wc -c <<< "$launch_page") bytes; search page: $(wc -c <<< "$search_page") bytes" | tee "$REPORT/pages.txt"

# The end: SIGTERM to that pid, then its exit within a deadline.
kill -TERM "$program_pid"
wait_for 20 test ! -e "/proc/$program_pid" || die "ps5x did not end after SIGTERM"
program_pid=
kill -TERM "$vendor_pid"
vendor_pid=

listing > "$WORK/listing-after"
if ! diff "$WORK/listing-before" "$WORK/listing-after" > "$REPORT/outside-home.diff"; then
  cat "$REPORT/outside-home.diff"
  die "the run changed files outside the user's folders"
fi
echo "outside HOME, /tmp, /run, /proc, /dev: unchanged ($(wc -l < "$WORK/listing-before") entries compared)"
(cd "$ROOTFS$home" && find . -mindepth 1 -printf '%y %p\n' | sort -k2) > "$REPORT/home-files.txt"
stray=$(grep -v -e '^d ' -e '^. \./\.local/share/pellar-scout/' -e '^. \./\.config/pellar-scout/' "$REPORT/home-files.txt" || true)
[ -z "$stray" ] || die "written in HOME outside the program's XDG folders: $stray"
[ -d "$ROOTFS$home/.local/share/pellar-scout" ] || die "the program made no data folder in ~/.local/share"
(cd "$ROOTFS" && find ./tmp ./run -xdev -newer "$WORK/listing-before" ! -type d | sort) > "$REPORT/tmp-run-left.txt"
echo "in HOME (f file, d folder):"; sed 's/^/   /' "$REPORT/home-files.txt"
echo "left in /tmp and /run: $(wc -l < "$REPORT/tmp-run-left.txt")"; sed 's/^/   /' "$REPORT/tmp-run-left.txt"

# Uninstalling takes every installed file.
step "apt-get purge pellar-scout"
in_root apt-get purge -y pellar-scout > "$REPORT/apt-purge.txt" 2>&1 || { cat "$REPORT/apt-purge.txt"; die "purge failed"; }
left=$(awk '{print $2}' "$REPORT/installed-files.txt" | while read -r f; do [ -e "$ROOTFS$f" ] && echo "$f"; done || true)
[ -z "$left" ] || die "left after the purge: $left"

step "installed files"
cat "$REPORT/installed-files.txt"
echo "clean-debian-check: passed (reports in ${REPORT#"$CHECKOUT"/})"

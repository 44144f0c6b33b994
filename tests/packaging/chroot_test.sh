#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The Debian package on a fresh Debian 12: a debootstrap chroot (made once and
# kept in CACHE with the downloaded packages, so that reruns need no network)
# installs the package with apt-get, then a normal user runs vantor_gen, a
# block program, the sweep and man in their home folder; dpkg -r leaves
# nothing behind. Skips (exit 77), with its reason, where it is not root,
# where a tool is missing, or where the chroot is not made yet and Debian's
# mirror cannot be reached.
#   chroot_test.sh BUILD WORK VERSION CONFIG CACHE
. "$(dirname "$0")/common.sh"
build=$1 work=$2 version=$3 config=${4:-} cache=${VANTOR_CHROOT_CACHE:-$5}
mirror=${VANTOR_DEBIAN_MIRROR:-http://deb.debian.org/debian}
skip() {
  echo "SKIP: $*"
  exit 77
}
export LC_ALL=C
[ "$(id -u)" -eq 0 ] || skip "not root: debootstrap, chroot and mount need root"
for tool in debootstrap chroot mount unshare flock cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
# The chroot's /proc, /sys and /dev live in a mount namespace of this test's
# own: nothing else walking the build tree meanwhile sees them, and they go
# away with the test however it ends.
if [ -z "${VANTOR_CHROOT_NAMESPACE:-}" ]; then
  VANTOR_CHROOT_NAMESPACE=1 exec unshare --mount --propagation private -- \
    bash "$0" "$@"
fi
root=$work/root
base=$cache/bookworm
# Mounts a killed run left under DIR, undone before anything there is removed.
unmount_under() {
  local dir mounts i
  dir=$(realpath -m "$1")
  mapfile -t mounts < <(awk -v d="$dir/" 'index($2 "/", d) == 1 { print $2 }' /proc/mounts)
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -l "${mounts[i]}" 2>/dev/null || true
  done
}
unmount_under "$work"
rm -rf --one-file-system "$work"
mkdir -p "$work"

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[i]}" 2>/dev/null || true
  done
  mounted=()
}
trap cleanup EXIT
mount_in() {  # mount_in ROOT: /proc, /sys and /dev inside ROOT
  mount -t proc proc "$1/proc" && mounted+=("$1/proc")
  mount -t sysfs sysfs "$1/sys" && mounted+=("$1/sys")
  mount --rbind /dev "$1/dev" && mounted+=("$1/dev")
}
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
# As the normal user "user", in its home folder.
as_user() { chroot --userspec=user:user "$root" env -i HOME=/home/user \
  USER=user LOGNAME=user PATH=/usr/bin:/bin LANG=C.UTF-8 \
  bash -c 'cd "$HOME" && eval "$1"' as_user "$1"; }

# The base system: made once, under a lock, with man-db and a normal user.
mkdir -p "$cache/archives"
exec 9>"$cache/lock"
flock 9
if [ ! -f "$base.ready" ]; then
  host=${mirror#*://}
  host=${host%%/*}
  timeout 10 bash -c "exec 3<>/dev/tcp/$host/80" 2>/dev/null ||
    skip "no chroot in $cache yet and $host cannot be reached"
  echo "making a Debian 12 chroot in $base (once) ..."
  unmount_under "$base.new"
  rm -rf --one-file-system "$base" "$base.new" "$base.ready"
  debootstrap --variant=minbase bookworm "$base.new" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 30 "$cache/debootstrap.log" >&2; fail "debootstrap failed"; }
  cp /etc/resolv.conf "$base.new/etc/resolv.conf" 2>/dev/null || true
  root=$base.new
  mount_in "$root"
  { in_root apt-get update &&
    in_root apt-get install -y --no-install-recommends man-db &&
    in_root useradd -m -s /bin/bash user; } >"$cache/setup.log" 2>&1 ||
    { tail -n 30 "$cache/setup.log" >&2; fail "setting up the chroot failed"; }
  cleanup
  mv "$base.new" "$base"
  touch "$base.ready"
  root=$work/root
fi
cp -a "$base" "$root"
flock -u 9
cp "$cache"/archives/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
mount_in "$root"

(cd "$work" && cpack -G DEB ${config:+-C "$config"} -B "$work" \
   --config "$build/CPackConfig.cmake") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=vantor_${version}_amd64.deb
[ -f "$work/$deb" ] || fail "cpack wrote no $deb"
cp "$work/$deb" "$root/tmp/"

# The files of the system outside the users' and the package tools' own.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev \
    -o -path ./home -o -path ./tmp -o -path ./run -o -path ./root \
    -o -path ./var/cache -o -path ./var/log -o -path ./var/lib/dpkg \
    -o -path ./var/lib/apt -o -path ./var/lib/man-db \) -prune -o -print) |
    sort >"$1"
}
snapshot "$work/before-install"
# Without the recommended packages: Depends alone must make the programs and
# the sweep work (several recommended packages would bring SciPy too).
in_root apt-get install -y --no-install-recommends "/tmp/$deb" >"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log" >&2; fail "apt-get install ./$deb failed"; }
cp -n "$root"/var/cache/apt/archives/*.deb "$cache/archives/" 2>/dev/null || true
in_root dpkg -L vantor | sort >"$work/package-files"
snapshot "$work/installed"

out=$(as_user 'vantor_gen 256 && ls a256.matrix b256.matrix c256.matrix') ||
  fail "vantor_gen 256 in the home folder failed: $out"
out=$(as_user 'vantor_sse 256 2 16') ||
  fail "vantor_sse 256 2 16 exited with status $?: $out"
case $out in
  "Check Result: 0.0"$'\n'"T= "*"(ms)") ;;
  *) fail "vantor_sse 256 2 16 printed: $out" ;;
esac
# N 384: every program's time well above 0 at the report's 0.1 ms (a T= 0.0
# is an ERROR); the verdict's last line names the program and agrees.
as_user 'vantor_sweep --n 384 --threads 1 --block 16' >"$work/sweep.log" 2>&1 ||
  { tail -n 20 "$work/sweep.log" >&2; fail "vantor_sweep as a user failed"; }
tail -n 1 "$work/sweep.log" | grep -q "^vantor_sweep: passed: " ||
  { tail -n 20 "$work/sweep.log" >&2; fail "the sweep's last line is not its verdict"; }
results=$(as_user 'find . -name results.json -newer a256.matrix' | head -n 1)
[ -n "$results" ] || fail "the sweep wrote no results.json in the home folder"
commit=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["commit"])' \
  "$root/usr/share/vantor/build-info.json") || fail "no installed build record"
python3 - "$root/home/user/$results" "$version" "$commit" <<'EOF' ||
import json
import sys
build = json.load(open(sys.argv[1]))["build"]
values = {str(v) for v in build.values()}
missing = [w for w in sys.argv[2:] if w and w not in values]
if missing:
    print("the results' build lacks %s: %s" % (", ".join(missing), build))
    sys.exit(1)
EOF
  fail "the sweep's results do not carry the version and commit"
# man shows the shared page under each block program's name.
for page in vantor_sse vantor_split vantor_gen vantor_sweep; do
  out=$(as_user "MANPAGER=cat MANWIDTH=80 man $page 2>&1") ||
    fail "man $page failed: $out"
  grep -q "^NAME" <<<"$out" || fail "man $page shows no page: $out"
done

in_root dpkg -r vantor >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log" >&2; fail "dpkg -r vantor failed"; }
snapshot "$work/removed"
left=$(comm -12 "$work/package-files" <(sed 's|^\.||' "$work/removed") |
  while read -r path; do [ -d "$root$path" ] || echo "$path"; done)
[ -z "$left" ] || fail "dpkg -r left files of the package: $left"
new=$(comm -13 "$work/installed" "$work/removed")
[ -z "$new" ] || fail "files appeared outside the home folder: $new"
stray=$(grep -E 'vantor|/usr/bin/sweep' "$work/removed" || true)
[ -z "$stray" ] || fail "dpkg -r left: $stray"
cleanup
rm -rf --one-file-system "$root"
echo "package: apt-get install ./$deb in a Debian 12 chroot; vantor_gen," \
     "vantor_sse, vantor_sweep and man work for a user; dpkg -r leaves nothing"

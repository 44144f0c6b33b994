#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# cpack -G DEB: the package's fields and derived dependencies, its programs
# run from its unpacked contents, and lintian finds no error and no warning
# in it. Skips
# (exit 77) where dpkg-deb or dpkg-shlibdeps is absent.
#   package_test.sh BUILD WORK VERSION CONFIG
. "$(dirname "$0")/common.sh"
build=$1 work=$2 version=$3 config=${4:-}
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done
fresh_dir "$work"

(cd "$work" && cpack -G DEB ${config:+-C "$config"} -B "$work" --config "$build/CPackConfig.cmake") \
  >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$work/vantor_${version}_amd64.deb
[ -f "$deb" ] || { ls "$work" >&2; fail "no $(basename "$deb")"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vantor ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
for name in Maintainer Description Section; do
  [ -n "$(field "$name")" ] || fail "no $name field"
done
depends=$(field Depends)
depend_names=$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
# Derived from the programs' shared libraries, plus what the sweep imports.
for package in libc6 libstdc++6 python3 python3-numpy python3-matplotlib \
               python3-scipy; do
  grep -qxF "$package" <<<"$depend_names" ||
    fail "Depends lacks $package: $depends"
done
[ "$(field Recommends)" = openmpi-bin ] ||
  fail "Recommends: $(field Recommends), not openmpi-bin"
[ "$(field Suggests)" = libbenchmark-tools ] ||
  fail "Suggests: $(field Suggests), not libbenchmark-tools"
if [ -x "$build/vantor_gen" ]; then
  grep -q '^libopenblas' <<<"$depend_names" ||
    fail "Depends lacks the OpenBLAS library: $depends"
fi

dpkg-deb -x "$deb" "$work/root"
usr=$work/root/usr
for file in bin/vantor_sse bin/vantor_split bin/vantor_sweep \
            lib/vantor/sweeplib/cli.py lib/vantor/sweeplib/_version.py \
            share/doc/vantor/copyright share/doc/vantor/changelog.gz \
            share/doc/vantor/README.md share/vantor/build-info.json \
            share/man/man1/vantor_sse.1.gz share/man/man1/vantor_split.1.gz \
            share/man/man1/vantor_sweep.1.gz; do
  [ -e "$usr/$file" ] || fail "the package lacks /usr/$file"
done
gzip -t "$usr/share/doc/vantor/changelog.gz" || fail "changelog.gz is not gzip"
# Hardened: read-only relocations, every symbol bound at start.
for program in "$usr"/bin/vantor_*; do
  [ "$program" = "$usr/bin/vantor_sweep" ] && continue
  readelf -lW "$program" | grep -q GNU_RELRO || fail "$program has no RELRO"
  readelf -dW "$program" | grep -qE 'BIND_NOW|FLAGS_1.*NOW' ||
    fail "$program is not linked with -z now"
done
if [ -x "$usr/bin/vantor_gen" ]; then
  run_on_tiny_inputs "$usr/bin/vantor_gen" "$work/inputs" \
    "$usr/bin/vantor_sse" "$usr/bin/vantor_split"
fi

if command -v lintian >/dev/null; then
  # Errors, warnings and informational tags; only the tags that
  # docs/building.md justifies may remain.
  lintian -I --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
  cat "$work/lintian.log"
  ! grep -q '^E: ' "$work/lintian.log" || fail "lintian reports errors"
  ! grep -q '^W: ' "$work/lintian.log" || fail "lintian reports warnings"
  justified='binary-has-unneeded-section'
  unjustified=$(grep '^I: ' "$work/lintian.log" |
    grep -vE "^I: vantor: ($justified) " || true)
  [ -z "$unjustified" ] || fail "lintian tags not justified: $unjustified"
else
  echo "lintian not installed: the package is not linted"
fi
# Without dpkg-shlibdeps the package would lose its library dependencies:
# cpack must refuse it rather than make it.
mkdir "$work/no-shlibdeps"
cpack_path=$(command -v cpack)
if (cd "$work/no-shlibdeps" && PATH=/nonexistent "$cpack_path" -G DEB \
      ${config:+-C "$config"} -B "$work/no-shlibdeps" \
      --config "$build/CPackConfig.cmake") >"$work/no-shlibdeps.log" 2>&1; then
  fail "cpack made a package without dpkg-shlibdeps"
fi
grep -q 'dpkg-shlibdeps not found' "$work/no-shlibdeps.log" ||
  { cat "$work/no-shlibdeps.log" >&2; fail "cpack failed for another reason"; }
! ls "$work/no-shlibdeps"/*.deb >/dev/null 2>&1 ||
  fail "a package was left without dpkg-shlibdeps"
echo "package: $(basename "$deb") built, unpacked and run"

#!/usr/bin/env bash
# Builds what an operator installs on a board, into dist/:
#
#   basalt_VERSION_ARCH.deb              the Debian package: the daemon and the tools, the
#                                        example configuration, the systemd service
#   basalt-VERSION-linux-ARCH.tar.gz     the daemon with jansson, OpenSSL and the C++ run-time
#                                        linked in, for boards whose system is not Debian
#
# usage: scripts/package.sh amd64|armhf [deb|tarball]   (both when the second word is absent)
#
# The version is project()'s in CMakeLists.txt. The programs are built with optimisation and
# line tables (the build type the tests run), then stripped; the trees are build-pkg-ARCH and
# build-pkg-ARCH-static. Missing build packages are installed with apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

usage() {
  echo "usage: $0 amd64|armhf [deb|tarball]" >&2
  exit 2
}
arch=${1:-}
what=${2:-all}
case $what in deb | tarball | all) ;; *) usage ;; esac
case $arch in
  amd64)
    triplet=x86_64-linux-gnu
    compiler=g++
    cross=()
    ;;
  armhf)
    triplet=arm-linux-gnueabihf
    compiler=g++-arm-linux-gnueabihf
    cross=(-DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake)
    ;;
  *) usage ;;
esac

start=$SECONDS
say() { printf '[package %s %3ds] %s\n' "$arch" $((SECONDS - start)) "$*"; }

# Only what this build needs (the test set-up needs far more). Libraries are asked for with
# their architecture: on a machine that also builds for the board, "libjansson-dev" counts as
# installed when only the armhf copy is.
install_missing() {
  local packages=(cmake ninja-build pkg-config dpkg-dev binutils "$compiler"
    "libjansson-dev:$arch" "libssl-dev:$arch" "libb2-dev:$arch" "libstdc++6:$arch")
  local missing=() p sudo=
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  if [ "$arch" != "$(dpkg --print-architecture)" ] &&
    ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
  fi
  say "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
install_missing

# build DIR TARGETS... -- CMAKE_OPTIONS...
build() {
  local dir=$1 targets=()
  shift
  while [ "$1" != -- ]; do
    targets+=("$1")
    shift
  done
  shift
  nice cmake -S . -B "$dir" -G Ninja "${cross[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBASALT_TESTS=OFF -DBASALT_BENCH=OFF -DCMAKE_PROJECT_INCLUDE="$PWD/packaging/hardening.cmake" \
    "$@" >/dev/null
  nice cmake --build "$dir" -j 2 --target "${targets[@]}"
}

strip_into() {  # PROGRAM DESTINATION
  install -D -m 755 "$1" "$2"
  "$triplet-strip" --strip-unneeded --remove-section=.comment --remove-section=.note "$2"
}

# Files carry the commit's time, so that only what was built differs between two builds of
# one commit (the daemon's banner still names its build time).
epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
maintainer=$(sed -n 's/^Maintainer: //p' packaging/control.in)
mkdir -p dist

build_deb() {
  local dir=build-pkg-$arch
  say "building the programs in $dir"
  build "$dir" basalt basalt-sim basalt-pool basalt-powcheck -- \
    -DBASALT_STATIC_DEPS=OFF -DBASALT_VECTORS_DIR=/usr/share/basalt/vectors
  local version root=$dir/deb/debian/basalt p
  version=$(cat "$dir/version.txt")
  rm -rf "$dir/deb"
  for p in main/basalt sim/basalt-sim tools/pool/basalt-pool tools/powcheck/basalt-powcheck; do
    strip_into "$dir/$p" "$root/usr/bin/${p##*/}"
  done
  install -D -m 644 packaging/basalt.conf "$root/etc/basalt/basalt.conf"
  install -D -m 644 packaging/basalt.service "$root/lib/systemd/system/basalt.service"
  install -d "$root/usr/share/basalt/vectors"
  install -m 644 testdata/vectors/*.json "$root/usr/share/basalt/vectors/"
  local doc=$root/usr/share/doc/basalt
  install -D -m 644 packaging/README "$doc/README"
  install -m 644 packaging/copyright "$doc/copyright"
  {
    printf 'basalt (%s) unstable; urgency=medium\n\n' "$version"
    printf '  * basalt %s, built from commit %s.\n\n' "$version" "$commit"
    printf ' -- %s  %s\n' "$maintainer" "$(LC_ALL=C date -u -R -d "@$epoch")"
  } | gzip -9n >"$doc/changelog.gz"
  install -D -m 644 packaging/lintian-overrides "$root/usr/share/lintian/overrides/basalt"

  # The run-time dependencies, read from the programs by dpkg-shlibdeps (which looks for a
  # debian/control, and for the package's root by its DEBIAN folder).
  install -d "$root/DEBIAN"
  printf 'Source: basalt\n\nPackage: basalt\nArchitecture: any\n' >"$dir/deb/debian/control"
  local depends
  # (Debian's symbol list of the armhf C++ library leaves out __aeabi_atexit; the version
  # it asks for comes from the other symbols, so that warning is dropped.)
  depends=$(cd "$dir/deb" && CC=$triplet-gcc dpkg-architecture -a "$arch" -f -c \
    dpkg-shlibdeps -O debian/basalt/usr/bin/* 2> >(grep -v 'probably a plugin' >&2) |
    sed -n 's/^shlibs:Depends=//p')
  [ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }

  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
    -e "s/@SIZE@/$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)/" \
    packaging/control.in >"$root/DEBIAN/control"
  echo /etc/basalt/basalt.conf >"$root/DEBIAN/conffiles"
  install -m 755 packaging/postinst packaging/prerm packaging/postrm "$root/DEBIAN/"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  chmod 644 "$root/DEBIAN/md5sums" "$root/DEBIAN/conffiles" "$root/DEBIAN/control"
  find "$root" -exec touch -h -d "@$epoch" {} +

  local deb=dist/basalt_${version}_$arch.deb
  SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
  say "$deb ($(du -h "$deb" | cut -f1))"
}

# Runs a program built for $arch here: directly, or under qemu for the board.
run_here() {
  if [ "$arch" = armhf ]; then qemu-arm -L / "$@"; else "$@"; fi
}

build_tarball() {
  local dir=build-pkg-$arch-static
  say "building the self-contained daemon in $dir"
  build "$dir" basalt -- -DBASALT_STATIC_DEPS=ON
  local version name root
  version=$(cat "$dir/version.txt")
  name=basalt-$version-linux-$arch
  root=$dir/tar-root
  rm -rf "$root"
  strip_into "$dir/main/basalt" "$root/$name/basalt"

  # Only the C library and the kernel may be left to the board.
  local needed bad
  needed=$(readelf -d "$root/$name/basalt" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  bad=$(grep -vE '^(libc|libm|libpthread|libdl|librt|ld-linux[-a-z0-9_]*)\.so' <<<"$needed" || true)
  if [ -n "$bad" ]; then
    echo "the self-contained daemon still needs: $bad" >&2
    exit 1
  fi
  say "the self-contained daemon needs only: $(tr '\n' ' ' <<<"$needed")"
  if [ "$arch" = amd64 ] || command -v qemu-arm >/dev/null; then
    # Under another name: the daemon refuses to start beside a running "basalt".
    cp "$root/$name/basalt" "$dir/basalt-selfcheck"
    run_here "$dir/basalt-selfcheck" --help | grep -q '^Usage: BASALT' ||
      { echo "the self-contained daemon does not run" >&2; exit 1; }
    say "the self-contained daemon runs (--help)"
  fi

  # The newest C library version any of its symbols asks for; INSTALL names it.
  local glibc
  glibc=$(readelf -W -V "$root/$name/basalt" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' |
    sort -Vu | tail -1)

  install -m 644 packaging/basalt.conf packaging/README "$root/$name/"
  sed 's|/usr/bin/basalt|/usr/local/bin/basalt|' packaging/basalt.service >"$root/$name/basalt.service"
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@GLIBC@/$glibc/" \
    packaging/INSTALL >"$root/$name/INSTALL"
  chmod 644 "$root/$name/basalt.service" "$root/$name/INSTALL"
  local tarball=dist/$name.tar.gz
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -C "$root" -cf - "$name" |
    gzip -9n >"$tarball"
  say "$tarball ($(du -h "$tarball" | cut -f1))"
}

[ "$what" = tarball ] || build_deb
[ "$what" = deb ] || build_tarball
say "done"

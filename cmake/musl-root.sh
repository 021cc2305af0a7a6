#!/bin/sh
# musl-root.sh ARCH DIR [PACKAGE...]: unpacks Debian's musl for the
# architecture ARCH (i386, arm64, armhf, ppc64el, s390x) into DIR, where
# the toolchain files look for it (QV_MUSL_ROOT): DIR/usr/lib/TRIPLET,
# DIR/usr/include/TRIPLET; and the further packages named, of the same
# architecture, beside it (s390x's zlib, libdeflate and GoogleTest:
# cmake/toolchain-s390x.cmake). The packages are unpacked, not installed:
# they depend on that architecture's own compiler or C library, which this
# machine does not run. Needs the architecture in dpkg's list (dpkg
# --add-architecture ARCH) and its package lists (apt-get update).
set -eu
[ $# -ge 2 ] || { echo "usage: $0 ARCH DIR [PACKAGE...]" >&2; exit 2; }
arch=$1 dir=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
pkgs="musl:$arch musl-dev:$arch"
for p in "$@"; do
	pkgs="$pkgs $p:$arch"
done
(cd "$tmp" && apt-get download -q $pkgs)
mkdir -p "$dir"
for deb in "$tmp"/*.deb; do
	dpkg-deb -x "$deb" "$dir"
done

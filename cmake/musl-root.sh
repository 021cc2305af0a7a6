#!/bin/sh
# musl-root.sh ARCH DIR: unpacks Debian's musl for the architecture ARCH
# (i386, arm64) into DIR, where the toolchain files look for it
# (QV_MUSL_ROOT): DIR/usr/lib/TRIPLET, DIR/usr/include/TRIPLET. The
# packages are unpacked, not installed: they depend on that
# architecture's own compiler, which this machine does not run. Needs
# the architecture in dpkg's list (dpkg --add-architecture ARCH) and its
# package lists (apt-get update).
set -eu
[ $# -eq 2 ] || { echo "usage: $0 ARCH DIR" >&2; exit 2; }
arch=$1 dir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
(cd "$tmp" && apt-get download -q "musl:$arch" "musl-dev:$arch")
mkdir -p "$dir"
for deb in "$tmp"/*.deb; do
	dpkg-deb -x "$deb" "$dir"
done

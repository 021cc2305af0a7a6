#!/bin/sh
# The benchmark tree's product command. "qv install [options] DEST"
# copies the installation it runs from into DEST with cp -a; the other
# command lines that the installer uses answer briefly.
here=$(cd "$(dirname "$0")" && pwd -P)
case "$1" in
install)
	shift
	for a; do dest=$a; done
	exec cp -a "$here/." "$dest"
	;;
bin)	echo "$here" ;;
pwd)	cd "$2" && pwd -P ;;
version) echo "Quarvel benchmark tree" ;;
*)	exit 0 ;;
esac

#!/bin/sh
# The benchmark tree's product command. "qv install [options] DEST"
# copies the installation it runs from into DEST with cp -a; the other
# command lines that the installer uses answer briefly. It is started by
# its path, so $0 names the installation's directory.
case "$1" in
install)
	shift
	for a; do dest=$a; done
	exec cp -a "${0%/*}/." "$dest"
	;;
bin)	echo "${0%/*}" ;;
version) echo "Quarvel benchmark tree" ;;
*)	exit 0 ;;
esac

#!/bin/sh
# The benchmark tree's product command. "qv install [options] DEST"
# moves the installation it runs from to DEST, as the stand-in qv's
# install does with the tree an installer unpacked and removes after
# it: renamed when DEST is new and on the same file system, else copied
# with cp -a. It does nothing at all while QV_BENCH_IDLE is set, so that
# an installer's own work can be timed apart from the copy; both
# installers hand over to it alike. The other command lines that
# the installer uses answer briefly. While QV_BENCH_TRACE names a file,
# every command line first adds to it the checksum and size of this
# script and the subcommand: the benchmark learns from it which product
# command an installer handed over to. It is started by its path, so $0
# names the installation's directory.
[ -z "${QV_BENCH_TRACE-}" ] || echo "$(cksum <"$0") $1" >>"$QV_BENCH_TRACE"
case "$1" in
install)
	[ -z "${QV_BENCH_IDLE-}" ] || exit 0
	shift
	for a; do dest=$a; done
	here=$(cd "${0%/*}" && pwd)
	if [ ! -e "$dest" ] && mv -T "$here" "$dest" 2>/dev/null; then exit 0; fi
	exec cp -a "$here/." "$dest"
	;;
bin)	echo "${0%/*}" ;;
version) echo "Quarvel benchmark tree" ;;
*)	exit 0 ;;
esac

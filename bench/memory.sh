#!/usr/bin/env bash
# The installer's own memory against the size of its payload: for each
# SIZE (MiB of incompressible files beside the stand-in qv) an installer
# is made with the build's mkinstaller, then run into a scratch
# destination on each processor count of CPUS (the first N processors
# this script may use), while its /proc/PID/status is read every few
# milliseconds. The table gives, per size and count, the installer's
# peak resident memory (VmHWM) and the most of its file-backed (RssFile)
# and anonymous (RssAnon) resident memory seen, in KB. Only the
# installer's own process is measured, not the archive tool or qv that
# it starts.
#
#	bench/memory.sh [-b BUILD] [-d DIR] [-s "SIZE ..."] [-c "N ..."]
#	    [-i INSTALLER]
#
# BUILD is the build directory (default: build beside this script's
# directory); DIR holds the tree, the installer and the runs (default:
# $TMPDIR/qvmemory or /tmp/qvmemory) and is emptied after each size.
# A size needs about six times its bytes free in DIR. With -i, the
# installer INSTALLER alone is run, on each count, in place of the sizes.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/build
work=${TMPDIR:-/tmp}/qvmemory
sizes="16 256 1024 3072"
counts="1 4"
given=
while getopts b:d:s:c:i: c; do
	case $c in
	b) build=$OPTARG ;;
	d) work=$OPTARG ;;
	s) sizes=$OPTARG ;;
	c) counts=$OPTARG ;;
	i) given=$(cd "$(dirname "$OPTARG")" && pwd)/$(basename "$OPTARG") ;;
	*) echo "usage: bench/memory.sh [-b BUILD] [-d DIR] [-s SIZES]" \
	    "[-c COUNTS] [-i INSTALLER]" >&2; exit 1 ;;
	esac
done
build=$(cd "$build" && pwd)
for f in mkinstaller installer.template vesk qv; do
	[ -e "$build/$f" ] || { echo "memory: no $build/$f" >&2; exit 1; }
done
mkdir -p "$work"
work=$(cd "$work" && pwd)
case "$work/" in
"$src"/*) echo "memory: $work is inside the source tree" >&2; exit 1 ;;
esac

# Sample: run the command with its status read every 2 ms until it ends;
# print its peak VmHWM and the most of RssFile and RssAnon, in KB, then
# its exit status.
sample='
import os, subprocess, sys, time
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
most = {"VmHWM": 0, "RssFile": 0, "RssAnon": 0}
while p.poll() is None:
    try:
        with open("/proc/%d/status" % p.pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in most:
                    most[k] = max(most[k], int(v.split()[0]))
    except (OSError, ValueError, IndexError):
        pass
    time.sleep(0.002)
print(most["VmHWM"], most["RssFile"], most["RssAnon"], p.returncode)
'

cpulist() {
	python3 -c 'import os, sys
print(",".join(map(str, sorted(os.sched_getaffinity(0))[:int(sys.argv[1])])))' "$1"
}

# Runs the installer $2 on each count, its rows named $1.
measure() {
	local name=$1 prog=$2 n r
	for n in $counts; do
		rm -rf "$work/run"
		mkdir -p "$work/run/tmp"
		r=$(cd "$work/run" && TMPDIR="$work/run/tmp" QV_NOLINKS=1 \
		    taskset -c "$(cpulist "$n")" python3 -c "$sample" \
		    "$prog" "$work/run/dest" </dev/null)
		set -- $r
		printf '%-9s %-5s %10s %10s %10s %s\n' "$name" "$n" "$1" "$2" \
		    "$3" "$4"
	done
	rm -rf "$work/run"
}

printf '%-9s %-5s %10s %10s %10s %s\n' payload cpus "VmHWM KB" \
    "RssFile KB" "RssAnon KB" status
if [ -n "$given" ]; then
	measure "$(basename "$given")" "$given"
	exit 0
fi
for s in $sizes; do
	rm -rf "$work/tree" "$work/installer"
	mkdir -p "$work/tree"
	cp "$build/qv" "$work/tree/qv"
	# files of 4 MiB of random bytes, the last one the rest
	left=$((s * 1048576))
	i=0
	while [ "$left" -gt 0 ]; do
		n=$((left < 4194304 ? left : 4194304))
		head -c "$n" /dev/urandom > "$work/tree/data$i"
		left=$((left - n))
		i=$((i + 1))
	done
	"$build/mkinstaller" -f -j 4 -o "$work/installer" \
	    --template "$build/installer.template" --vesk "$build/vesk" \
	    "$work/tree" 2>/dev/null
	rm -rf "$work/tree"
	measure "$s MiB" "$work/installer"
	rm -f "$work/installer"
done

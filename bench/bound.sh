#!/usr/bin/env bash
# Times, on each set of processors, what the benchmark tree's unpack and
# install cannot go under, beside the programs: the floor alone
# (bench/floor.cpp) against vesk -iqm and tar -xf; and the floor that
# also removes its tree (floor -u) plus bench/spill.cpp, the payload's
# intermediate files and inflating, against the two installers' own work
# (bench/qv.sh's install doing nothing). The two add up to less than an
# installer does: no archive tool is started, no name is checked, no
# fix-up is made, the installer's own small member is left out and the
# removal takes its names from the archive. Prints a Markdown table of
# medians and ratios to standard output.
#
#	bench/bound.sh [-d DIR] [-r RUNS] [-c CPUS]...
#
# DIR: the work directory of an earlier bench/run.sh (default as its:
# $QV_BENCH_DIR, else $TMPDIR/qvbench), whose build, archives and
# installers it takes; it builds the floor and spill under DIR/bound.
# CPUS: as bench/run.sh's -c (default "0 0,1 0-3"); every command runs
# with as many threads as its set has processors. RUNS: runs a command
# (default 30), after 5 warm-up runs.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=${QV_BENCH_DIR:-${TMPDIR:-/tmp}/qvbench}
runs=30
sets=()
while getopts d:r:c: c; do
	case $c in
	d) work=$OPTARG ;;
	r) runs=$OPTARG ;;
	c) read -ra more <<<"$OPTARG"; sets+=("${more[@]}") ;;
	*) echo "usage: bench/bound.sh [-d DIR] [-r RUNS] [-c CPUS]..." >&2
	   exit 1 ;;
	esac
done
[ ${#sets[@]} -gt 0 ] || sets=(0 0,1 0-3)
[ -d "$work" ] || {
	echo "bench: no $work: run bench/run.sh -d $work first" >&2
	exit 1
}
work=$(cd "$work" && pwd)
b=$work/build
for f in "$b/vesk" "$b/extractor" "$b/payload/veskball.gz" \
    "$work/veskball" "$work/tree.tar" "$work/installer.run"; do
	[ -e "$f" ] || {
		echo "bench: no $f: run bench/run.sh -d $work first" >&2
		exit 1
	}
done
mkdir -p "$work/bound"
g++ -std=c++20 -O2 -pthread -o "$work/bound/floor" "$src/bench/floor.cpp"
g++ -std=c++20 -O2 -pthread -I"$src" -o "$work/bound/spill" \
    "$src/bench/spill.cpp" -ldeflate
o=$work/bound/out
mkdir -p "$o" "$work/tmp"
export TMPDIR=$work/tmp
unset QV_BENCH_TRACE

for c in "${sets[@]}"; do
	taskset -pc "$c" $$ >/dev/null
	n=$(nproc)
	rm -rf "${o:?}"/*
	sync
	QV_BENCH_IDLE=1 hyperfine --style basic -w 5 -r "$runs" \
	    --export-json "$work/bound/times-$n.json" \
	    -n "vesk -iqm" -p "rm -rf $o/v && mkdir $o/v && sync" \
		"cd $o/v && $b/vesk -iqm < $work/veskball" \
	    -n "tar -xf" -p "rm -rf $o/t && mkdir $o/t && sync" \
		"cd $o/t && tar -xf $work/tree.tar" \
	    -n "floor" -p "rm -rf $o/f && mkdir $o/f && sync" \
		"cd $o/f && $work/bound/floor -j$n $work/veskball" \
	    -n "floor -u" -p "rm -rf $o/u && mkdir $o/u && sync" \
		"cd $o/u && $work/bound/floor -j$n -u $work/veskball" \
	    -n "spill" -p "rm -rf $o/s && mkdir $o/s && sync" \
		"$work/bound/spill -j$n $b/payload/veskball.gz $o/s" \
	    -n "extractor" -p "rm -rf $o/x && sync" "$b/extractor $o/x" \
	    -n "makeself installer" -p "rm -rf $o/m && sync" \
		"$work/installer.run $o/m" >&2
	echo "$n $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$$/status)"
done >"$work/bound/sets.txt"
rm -rf "${o:?}"

python3 - "$work/bound" <<'EOF'
import json, os, statistics, sys
d = sys.argv[1]
print("| processors (CPUs) | vesk -iqm | tar -xf | floor | floor / tar "
      "| vesk / floor | floor -u | spill | bound | extractor | makeself "
      "installer | bound / makeself | extractor / makeself |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for line in open(os.path.join(d, "sets.txt")):
    n, cpus = line.split()
    res = json.load(open(os.path.join(d, "times-%s.json" % n)))["results"]
    m = {r["command"]: statistics.median(r["times"]) * 1000 for r in res}
    bound = m["floor -u"] + m["spill"]
    mk = m["makeself installer"]
    print("| %s (%s) | %.1f | %.1f | %.1f | %.2f | %.2f | %.1f | %.1f | %.1f "
          "| %.1f | %.1f | %.2f | %.2f |"
          % (n, cpus, m["vesk -iqm"], m["tar -xf"], m["floor"],
             m["floor"] / m["tar -xf"], m["vesk -iqm"] / m["floor"],
             m["floor -u"], m["spill"], bound, m["extractor"], mk,
             bound / mk, m["extractor"] / mk))
EOF

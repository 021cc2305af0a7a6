#!/usr/bin/env bash
# Times two builds of the archive tool side by side in one hyperfine run
# per shape: the hostile archives of bench/hostile.py against their plain
# twins, the benchmark tree and the 30,000-file shape, each unpacked
# with -iqm. Prints a Markdown table of medians and ratios to standard
# output; everything it makes goes under DIR.
#
#	bench/compare.sh [-d DIR] [-c CPUS] [-r RUNS] [-n MEMBERS] \
#	    NAME=VESK NAME=VESK
#
# DIR: as bench/run.sh's (default $QV_BENCH_DIR, else $TMPDIR/qvbench);
# the trees and archives are made there when missing, with the build's
# own mkvesk beside the second VESK. CPUS: a taskset list (default the
# first four this script may use). RUNS: runs per command (default 10
# for the hostile archives, 20 for the trees), after 2 warm-up runs.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=${QV_BENCH_DIR:-${TMPDIR:-/tmp}/qvbench}
cpus=
runs=
members=160000
while getopts d:c:r:n: c; do
	case $c in
	d) work=$OPTARG ;;
	c) cpus=$OPTARG ;;
	r) runs=$OPTARG ;;
	n) members=$OPTARG ;;
	*) echo "usage: bench/compare.sh [-d DIR] [-c CPUS] [-r RUNS]" \
	    "[-n MEMBERS] NAME=VESK NAME=VESK" >&2; exit 1 ;;
	esac
done
shift $((OPTIND - 1))
[ $# -eq 2 ] || { echo "bench/compare.sh: two NAME=VESK wanted" >&2; exit 1; }
names=("${1%%=*}" "${2%%=*}")
tools=("$(realpath "${1#*=}")" "$(realpath "${2#*=}")")
mkvesk=$(dirname "${tools[1]}")/mkvesk
if [ -z "$cpus" ]; then
	cpus=$(python3 -c 'import os
print(",".join(map(str, sorted(os.sched_getaffinity(0))[:4])))')
fi
taskset -pc "$cpus" $$ >/dev/null
command -v hyperfine >/dev/null || {
	{ apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y hyperfine; } >&2
}
mkdir -p "$work"
work=$(cd "$work" && pwd)
say() { printf '== [%ds] %s\n' "$SECONDS" "$*" >&2; }

c=$work/compare
mkdir -p "$c"
if [ ! -s "$c/tree.vesk" ]; then
	say "making the benchmark tree"
	rm -rf "$c/tree" && mkdir -p "$c/tree"
	python3 "$src/bench/mktree.py" "$c/tree/quarvel"
	"$mkvesk" -m -C "$c/tree" quarvel >"$c/tree.vesk"
fi
if [ ! -s "$c/files.vesk" ]; then
	say "making the 30,000-file shape"
	rm -rf "$c/files" && mkdir -p "$c/files"
	python3 "$src/bench/shapes.py" files "$c/files/quarvel"
	"$mkvesk" -m -C "$c/files" quarvel >"$c/files.vesk"
fi
h=$c/hostile-$members
if [ ! -s "$h/links" ]; then
	say "making the hostile archives"
	python3 "$src/bench/hostile.py" -n "$members" "$h"
fi

o=$c/out
table=$c/table.md
echo "| archive | ${names[0]} ms | ${names[1]} ms | ${names[1]} / ${names[0]} |" >"$table"
echo "|---|---:|---:|---:|" >>"$table"
for a in "$h/links" "$h/links.plain" "$h/names" "$h/names.plain" \
    "$c/tree.vesk" "$c/files.vesk"; do
	n=$(basename "$a")
	r=${runs:-$([ "$(dirname "$a")" = "$h" ] && echo 10 || echo 20)}
	say "timing $n"
	rm -rf "$o" && mkdir -p "$o" && sync
	hyperfine --style basic -w 2 -r "$r" --export-json "$c/$n.json" \
	    -n "${names[0]}" -p "rm -rf $o/u && mkdir $o/u && sync" \
		"cd $o/u && ${tools[0]} -iqm < $a" \
	    -n "${names[1]}" -p "rm -rf $o/u && mkdir $o/u && sync" \
		"cd $o/u && ${tools[1]} -iqm < $a" >&2
	python3 - "$c/$n.json" "$n" >>"$table" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"]
m = [statistics.median(x["times"]) * 1000 for x in r]
print("| %s | %.1f | %.1f | %.2f |" % (sys.argv[2], m[0], m[1], m[1] / m[0]))
PY
done
rm -rf "$o"
python3 - "$table" "${names[@]}" <<'PY'
import re, sys
rows = {}
for line in open(sys.argv[1]):
    f = [x.strip() for x in line.strip().strip("|").split("|")]
    if len(f) == 4 and re.match(r"^[0-9.]+$", f[1]):
        rows[f[0]] = (float(f[1]), float(f[2]))
print(open(sys.argv[1]).read())
print("| hostile / plain twin | %s | %s |" % (sys.argv[2], sys.argv[3]))
print("|---|---:|---:|")
for a in ("links", "names"):
    h, p = rows[a], rows[a + ".plain"]
    print("| %s | %.2f | %.2f |" % (a, h[0] / p[0], h[1] / p[1]))
PY

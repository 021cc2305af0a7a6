#!/usr/bin/env bash
# Times the payload compressor, tools/gzmember, on the benchmark tree's
# archive and on the gigabyte shape's (bench/shapes.py): the one-thread
# zlib level 9 gzmember of revision 31ce2b4 against this tree's, with
# one thread and with four, and against gzip -9 and pigz -9 -p4, and
# writes the table as the section "Payload compression" of
# bench/RESULTS.md (bench/run.sh keeps that section when it rewrites the
# rest). It also gives the size of every level of the new one.
#
#	bench/compress.sh [-d DIR] [-c CPUS]
#
# DIR holds everything the run makes (default: $TMPDIR/qvcompress or
# /tmp/qvcompress) and is removed at the end. Everything runs on the
# processors CPUS, a taskset list (default: the first four of those this
# script may use).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=${TMPDIR:-/tmp}/qvcompress
old_rev=31ce2b4
cpus=
while getopts d:c: c; do
	case $c in
	d) work=$OPTARG ;;
	c) cpus=$OPTARG ;;
	*) echo "usage: bench/compress.sh [-d DIR] [-c CPUS]" >&2; exit 1 ;;
	esac
done
if [ -z "$cpus" ]; then
	cpus=$(python3 -c 'import os
print(",".join(map(str, sorted(os.sched_getaffinity(0))[:4])))')
fi
taskset -pc "$cpus" $$ >/dev/null || {
	echo "bench: cannot keep to processors $cpus" >&2; exit 1; }
cpus_used=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$$/status)

# What a fresh machine lacks: Debian's pigz and GNU time.
need=()
command -v pigz >/dev/null || need+=(pigz)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
fi

say() { printf '== [%ds] %s\n' "$SECONDS" "$*" >&2; }

mkdir -p "$work"
work=$(cd "$work" && pwd)
case "$work/" in
"$src"/*) echo "bench: $work is inside the source tree" >&2; exit 1 ;;
esac
trap 'rm -rf "$work"' EXIT
# the gigabyte tree, its archive and one output at a time: some 3 GB
avail=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$avail" -lt $((4 * 1024 * 1024)) ]; then
	echo "bench: $work has $((avail / 1024)) MB free, 4096 needed" >&2
	exit 1
fi

say "building gzmember of $old_rev and of this tree"
mkdir -p "$work/old"
git -C "$src" archive "$old_rev" tools/gzmember.cpp installer/pieces.h |
    tar -x -C "$work/old"
g++ -std=c++20 -O3 -DNDEBUG -I"$work/old" -o "$work/gzmember.old" \
    "$work/old/tools/gzmember.cpp" -lz
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/build" -j4 --target gzmember mkvesk \
    >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; exit 1; }
new=$work/build/gzmember

say "making and packing the trees"
python3 "$src/bench/mktree.py" "$work/tree/quarvel"
python3 "$src/bench/shapes.py" gigabyte "$work/gigabyte/quarvel"
"$work/build/mkvesk" -m -C "$work/tree" quarvel >"$work/bench.vesk"
"$work/build/mkvesk" -m -C "$work/gigabyte" quarvel >"$work/gigabyte.vesk"
rm -rf "$work/tree" "$work/gigabyte"

# time NAME ARCHIVE RUNS COMMAND...: the median of RUNS runs' wall-clock
# seconds and the output's size, as a line "NAME ARCHIVE SECONDS BYTES"
# of $work/results; the command's output is $work/out.
time_it() {
	local name=$1 archive=$2 runs=$3 i
	shift 3
	: >"$work/times"
	for ((i = 0; i < runs; i++)); do
		rm -f "$work/out"
		/usr/bin/time -f %e -a -o "$work/times" "$@" 2>/dev/null
	done
	echo "$name $archive $(sort -n "$work/times" |
	    awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }') \
	    $(stat -c %s "$work/out")" >>"$work/results"
	rm -f "$work/out"
}
: >"$work/results"
declare -A runs=([bench]=5 [gigabyte]=1)
for a in bench gigabyte; do
	in=$work/$a.vesk
	r=${runs[$a]}
	say "timing on $a.vesk"
	time_it "gzmember-$old_rev" "$a" "$r" "$work/gzmember.old" "$in" "$work/out"
	time_it "gzmember -j1" "$a" "$r" "$new" -j1 "$in" "$work/out"
	time_it "gzmember -j4" "$a" "$r" "$new" -j4 "$in" "$work/out"
	time_it "gzip -9" "$a" "$r" sh -c 'gzip -9nc "$1" >"$2"' sh "$in" "$work/out"
	time_it "pigz -9 -p4" "$a" "$r" sh -c 'pigz -9nc -p4 "$1" >"$2"' sh "$in" \
	    "$work/out"
	for l in 1 2 3 4 5 6 7 8 9 10 11 12; do
		time_it "gzmember -j4 -l$l" "$a" 1 "$new" -j4 -l"$l" "$in" "$work/out"
	done
done
bench_size=$(stat -c %s "$work/bench.vesk")
gig_size=$(stat -c %s "$work/gigabyte.vesk")

say "writing bench/RESULTS.md"
python3 - "$work/results" "$src/bench/RESULTS.md" "$old_rev" "$cpus_used" \
    "$bench_size" "$gig_size" "$(nproc)" "$(gzip --version | head -1)" \
    "$(pigz --version 2>&1 | head -1)" <<'EOF'
import sys
results, md, rev, cpus, bsize, gsize, nproc, gz, pz = sys.argv[1:]
rows = {}
for line in open(results):
    *name, archive, secs, size = line.split()
    rows[(" ".join(name), archive)] = (float(secs), int(size))
old = "gzmember-" + rev
out = ["## Payload compression", "",
       "Made by `bench/compress.sh` (%s processors open to it, everything on "
       "CPUs %s; %s, %s). The inputs are the archives `mkvesk -m` makes of "
       "the benchmark tree (%.1f MB) and of the `gigabyte` shape of "
       "`bench/shapes.py` (%.1f MB). `gzmember-%s` is the compressor of "
       "that revision, one thread at zlib's level 9; `gzmember -jN` is "
       "this one, libdeflate at its default level; gzip and pigz write one "
       "member of the whole. Times are wall-clock seconds, the median of 5 "
       "runs for the benchmark tree and one run for the gigabyte one; "
       "speed-up is against `gzmember-%s`, size against its output."
       % (nproc, cpus, gz, pz, int(bsize) / 1e6, int(gsize) / 1e6, rev, rev),
       "",
       "| command | benchmark tree s | MB | speed-up | size | gigabyte s | MB "
       "| speed-up | size |",
       "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
names = [old, "gzmember -j1", "gzmember -j4", "gzip -9", "pigz -9 -p4"]
for n in names:
    cells = []
    for a in ("bench", "gigabyte"):
        t, s = rows[(n, a)]
        t0, s0 = rows[(old, a)]
        cells += ["%.2f" % t, "%.2f" % (s / 1e6), "%.1fx" % (t0 / t),
                  "%.5f" % (s / s0)]
    out.append("| %s | %s |" % (n, " | ".join(cells)))
out.append("")
met = []
for a, label in (("bench", "benchmark tree"), ("gigabyte", "gigabyte tree")):
    t0, s0 = rows[(old, a)]
    t4, s4 = rows[("gzmember -j4", a)]
    met.append("%s: %.1fx faster with 4 threads (target 4x: %s), %.5f of "
               "the size (target at most 1: %s)"
               % (label, t0 / t4, "met" if t0 / t4 >= 4 else "not met",
                  s4 / s0, "met" if s4 <= s0 else "not met"))
out.append("Targets: " + "; ".join(met) + ".")
out.append("")
out.append("Every level of the new one with 4 threads, one run each, size "
           "against `gzmember-%s`; the default is the fastest level whose "
           "size is at most 1 on both trees:" % rev)
out.append("")
out.append("| level | benchmark tree s | size | gigabyte s | size |")
out.append("|---:|---:|---:|---:|---:|")
for l in range(1, 13):
    cells = []
    for a in ("bench", "gigabyte"):
        t, s = rows[("gzmember -j4 -l%d" % l, a)]
        cells += ["%.2f" % t, "%.5f" % (s / rows[(old, a)][1])]
    out.append("| %d | %s |" % (l, " | ".join(cells)))
section = "\n".join(out) + "\n"
try:
    text = open(md).read()
except OSError:
    text = ""
at = text.find("\n## Payload compression\n")
if at >= 0:
    text = text[:at + 1]
elif text and not text.endswith("\n\n"):
    text += "\n"
open(md, "w").write(text + section)
sys.stdout.write(section)
EOF

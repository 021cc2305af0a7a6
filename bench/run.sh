#!/usr/bin/env bash
# Benchmarks the archive tool and the installer against tar and a
# self-extracting shell archive on a product-like tree, and writes the
# tables to bench/RESULTS.md. The same is timed on three more shapes of
# tree (bench/shapes.py: 30,000 small files, 50 directories deep, one
# file of 256 MiB), each with an installer of its own, and on every
# shape against the floor, bench/floor.cpp: the archive's tree made with
# nothing but mkdir, open, write, close, symlink and link, by as many
# threads as there are processors. A fifth shape, "idle", is the
# benchmark tree with a product command whose install does nothing
# (bench/qv.sh under QV_BENCH_IDLE): the installers' own work, apart
# from the copy. It also times the archive tool on hostile shapes of
# archive against plain twins (bench/hostile.py, MEMBERS members each)
# and counts the system calls of an unpack of every shape.
#
#	bench/run.sh [-d DIR] [-r RUNS] [-w WARMUP] [-n MEMBERS] [-c CPUS]...
#
# DIR holds everything the run makes (default: $QV_BENCH_DIR, else
# $TMPDIR/qvbench or /tmp/qvbench): the trees, the archives, builds of
# the project whose installers carry the trees, and the outputs. Nothing
# is written to the source tree but bench/RESULTS.md. Every shape is
# timed and its peak memory taken on each set of processors CPUS in
# turn, a taskset list; -c may be given more than once, and each takes
# one list or several parted by blanks ("-c 4 -c 4,5 -c 4-7" or
# -c "4 4,5 4-7"). The default is three sets: the first one, two and
# four of the processors this script may use ("0", "0,1" and "0-3" on
# an idle machine). The set-up runs on all the sets' processors
# together; the hostile shapes and the system calls, which do not
# follow the processors, are timed and counted once, on the largest set.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=${QV_BENCH_DIR:-${TMPDIR:-/tmp}/qvbench}
runs=40
# Ten warm-up runs: the file system is still settling from the set-up
# (hundreds of MB written and removed) when the first command starts,
# and five left its median some 15 % high.
warmup=10
# The hostile archives take seconds a run, not milliseconds: fewer runs.
members=160000
hruns=10
hwarmup=2
# The further shapes, with runs and warm-up runs of their own (no more
# than RUNS and WARMUP), chosen so that they add some five minutes a set
# of processors: with the removal and the sync before it, a run of the
# 30,000 files takes some three seconds, one of the others one or two.
# The deep tree is unpacked in some 30 ms, where one run differs from
# the next by a third on a busy machine: it takes four times the runs.
# The idle shape is the benchmark tree's and takes its runs.
shapes="files deep huge"
declare -A sruns=([files]=8 [deep]=40 [huge]=8)
declare -A swarmup=([files]=2 [deep]=5 [huge]=2)
# The shell archive's tar format is ustar but where that cannot hold the
# tree: the deep tree's paths and link targets run past its 256 and 100
# bytes, so it takes GNU tar's own format, the one of tar -cf.
declare -A mkformat=([files]=ustar [deep]=gnu [huge]=ustar)
sets=()
while getopts d:r:w:n:c: c; do
	case $c in
	d) work=$OPTARG ;;
	r) runs=$OPTARG ;;
	w) warmup=$OPTARG ;;
	n) members=$OPTARG ;;
	c) read -ra more <<<"$OPTARG"; sets+=("${more[@]}") ;;
	*) echo "usage: bench/run.sh [-d DIR] [-r RUNS] [-w WARMUP]" \
	    "[-n MEMBERS] [-c CPUS]..." >&2; exit 1 ;;
	esac
done
for s in $shapes; do
	[ "${sruns[$s]}" -le "$runs" ] || sruns[$s]=$runs
	[ "${swarmup[$s]}" -le "$warmup" ] || swarmup[$s]=$warmup
done

# The processors: each set's in turn, all of them for the set-up.
nproc_all=$(nproc --all)
nproc_was=$(nproc)
if [ ${#sets[@]} -eq 0 ]; then
	# on fewer than four processors, fewer sets: none twice
	mapfile -t sets < <(python3 -c 'import os
c, made = sorted(os.sched_getaffinity(0)), []
for n in 1, 2, 4:
    s = ",".join(map(str, c[:n]))
    if s not in made:
        made.append(s)
print("\n".join(made))')
fi
# the processors of all sets together, as one taskset list
union=$(python3 - "${sets[@]}" <<'EOF'
import sys
cpus = set()
for a in sys.argv[1:]:
    for part in a.split(","):
        span, _, step = part.partition(":")
        lo, _, hi = span.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1, int(step or 1)))
print(",".join(map(str, sorted(cpus))))
EOF
) || { echo "bench: not a list of processors: ${sets[*]}" >&2; exit 1; }
keep_to() {	# this shell and everything it starts keep to processors $1
	taskset -pc "$1" $$ >/dev/null || {
		echo "bench: cannot keep to processors $1" >&2; exit 1; }
	cpus_used=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' \
	    /proc/$$/status)
	nproc_now=$(nproc)
}
# every set must be one this script can keep to, before anything is made
for c in "${sets[@]}"; do keep_to "$c"; done
keep_to "$union"
mkdir -p "$work"
work=$(cd "$work" && pwd)
case "$work/" in
"$src"/*) echo "bench: $work is inside the source tree" >&2; exit 1 ;;
esac

# What a fresh machine lacks: Debian's hyperfine, makeself, GNU time,
# strace and, for the floor, g++.
need=()
command -v g++ >/dev/null || need+=(g++)
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v makeself >/dev/null || need+=(makeself)
[ -x /usr/bin/time ] || need+=(time)
command -v strace >/dev/null || need+=(strace)
if [ ${#need[@]} -gt 0 ]; then
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
fi

# progress, with the seconds since the start
say() { printf '== [%ds] %s\n' "$SECONDS" "$*" >&2; }

# An installed qv on PATH would make the installer carry its config over.
if command -v qv >/dev/null; then
	echo "bench: $(command -v qv) is on PATH; run without it" >&2
	exit 1
fi
# The product command's switches are the benchmark's to set, run by run.
unset QV_BENCH_IDLE QV_BENCH_TRACE

# The tree: made again only when its generator changes.
stamp=$(cat "$src/bench/mktree.py" "$src/bench/qv.sh" | md5sum | cut -c1-32)
tree=$work/tree/quarvel
big=$work/big/quarvel
if [ "$(cat "$work/tree.stamp" 2>/dev/null)" != "$stamp" ]; then
	say "making the tree in $work/tree"
	rm -rf "$work/tree" "$work/big" "$work/tree.stamp"
	mkdir -p "$work/tree" "$big"
	python3 "$src/bench/mktree.py" "$tree"
	# ten times the tree: ten copies side by side
	for i in 0 1 2 3 4 5 6 7 8 9; do cp -a "$tree" "$big/part$i"; done
	echo "$stamp" >"$work/tree.stamp"
fi

# The further shapes, the same way, each in $work/shapes/SHAPE/quarvel;
# the shell archive of each is made again with its tree only (packing
# 256 MiB at gzip -9 takes long).
sstamp=$(cat "$src/bench/shapes.py" "$src/bench/mktree.py" "$src/bench/qv.sh" |
    md5sum | cut -c1-32)
for s in $shapes; do
	if [ "$(cat "$work/$s.stamp" 2>/dev/null)" != "$sstamp" ]; then
		say "making the $s tree in $work/shapes/$s"
		rm -rf "$work/shapes/$s" "$work/$s.run" "$work/$s.stamp"
		mkdir -p "$work/shapes/$s"
		python3 "$src/bench/shapes.py" "$s" "$work/shapes/$s/quarvel"
		echo "$sstamp" >"$work/$s.stamp"
	fi
done

# The hostile archives and their twins, the same way.
h=$work/hostile
hstamp=$( (cat "$src/bench/hostile.py"; echo "$members") | md5sum |
    cut -c1-32)
if [ "$(cat "$work/hostile.stamp" 2>/dev/null)" != "$hstamp" ]; then
	say "making the hostile archives in $h"
	rm -rf "$h" "$work/hostile.stamp"
	python3 "$src/bench/hostile.py" -n "$members" "$h"
	echo "$hstamp" >"$work/hostile.stamp"
fi

say "building in $work/build"
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
    -DQV_PAYLOAD_TREE="$tree" >/dev/null
cmake --build "$work/build" -j"$(nproc)" --target vesk mkvesk extractor \
    >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; exit 1; }
b=$work/build
# an installer for every further shape, each in a build of its own
for s in $shapes; do
	say "building in $work/build-$s"
	cmake -S "$src" -B "$work/build-$s" -DCMAKE_BUILD_TYPE=Release \
	    -DQV_PAYLOAD_TREE="$work/shapes/$s/quarvel" >/dev/null
	cmake --build "$work/build-$s" -j"$(nproc)" --target extractor \
	    >"$work/build-$s.log" 2>&1 ||
	    { tail -30 "$work/build-$s.log" >&2; exit 1; }
done
# the floor and the peak memory's wrapper, on their own
g++ -std=c++20 -O2 -pthread -o "$work/floor" "$src/bench/floor.cpp"
g++ -std=c++20 -O2 -o "$work/peak" "$src/bench/peak.cpp"

say "packing"
"$b/mkvesk" -m -C "$work/tree" quarvel >"$work/veskball"
"$b/mkvesk" -m -C "$work/big" quarvel >"$work/veskball.big"
tar -cf "$work/tree.tar" -C "$work/tree" quarvel
gzip -9nc "$work/tree.tar" >"$work/tree.tar.gz"
# the shell archive: default compression and checks, the same copy
rm -f "$work/installer.run"
makeself "$tree" "$work/installer.run" "Quarvel benchmark" ./qv install \
    >"$work/makeself.log" 2>&1
for s in $shapes; do
	t=$work/shapes/$s
	"$b/mkvesk" -m -C "$t" quarvel >"$work/$s.vesk"
	tar -cf "$work/$s.tar" -C "$t" quarvel
	if [ ! -f "$work/$s.run" ]; then
		makeself --tar-format "${mkformat[$s]}" "$t/quarvel" \
		    "$work/$s.run.tmp" "Quarvel benchmark" ./qv install \
		    >"$work/makeself-$s.log" 2>&1 ||
		    { tail -5 "$work/makeself-$s.log" >&2; exit 1; }
		mv "$work/$s.run.tmp" "$work/$s.run"
	fi
done

o=$work/out
mkdir -p "$o" "$work/tmp"
# both installers unpack under TMPDIR and remove what they unpacked
export TMPDIR=$work/tmp

say "checking the outputs"
# Every shape: the archive tool, tar and the floor make the same tree
# (names, bytes, modes, link counts), and so do the two installers,
# each by handing over to the product command of the tree it carries,
# bench/qv.sh, byte for byte the same: its trace names its checksum.
# (a directory's own size is left out: it follows the order its names
# came in)
listing() {
	(cd "$1" && find . \( -type d -printf '%n %M %p\n' \) -o \
	    -printf '%n %M %s %p %l\n' | sort)
}
qvsum=$(cksum <"$src/bench/qv.sh")
handed() {	# installer, destination, trace: it ran our qv's install
	rm -f "$3"
	QV_BENCH_TRACE=$3 "$1" "$2" >"$work/handed.log" 2>&1 || {
		tail -5 "$work/handed.log" >&2
		echo "bench: $1 $2 failed" >&2
		exit 1
	}
	if [ "$(grep -c " install\$" "$3" 2>/dev/null)" != 1 ] ||
	    [ "$(sed -n 's/ install$//p' "$3")" != "$qvsum" ]; then
		echo "bench: $1 did not hand over to bench/qv.sh once" >&2
		exit 1
	fi
	if [ -n "$(ls -A "$work/tmp")" ]; then
		echo "bench: $1 left files in $work/tmp" >&2
		exit 1
	fi
}
check() {	# archive, tar file, installer, shell archive
	rm -rf "$o"/* "$work/tmp"/*
	mkdir "$o/vesk" "$o/tar" "$o/floor1" "$o/floor4"
	(cd "$o/vesk" && "$b/vesk" -iqm <"$1")
	(cd "$o/tar" && tar -xf "$2")
	(cd "$o/floor1" && "$work/floor" -j1 "$1")
	(cd "$o/floor4" && "$work/floor" -j4 "$1")
	diff -r --no-dereference "$o/vesk" "$o/tar"
	listing "$o/vesk" >"$work/list.vesk"
	for d in floor1 floor4; do
		diff -r --no-dereference "$o/vesk" "$o/$d"
		listing "$o/$d" | cmp -s - "$work/list.vesk" || {
			echo "bench: $d made another tree of $1" >&2; exit 1; }
	done
	handed "$3" "$o/dest-x" "$work/trace-x"
	handed "$4" "$o/dest-m" "$work/trace-m"
	diff -r --no-dereference -x tmp "$o/dest-x" "$o/dest-m"
}
check "$work/veskball" "$work/tree.tar" "$b/extractor" "$work/installer.run"
for s in $shapes; do
	check "$work/$s.vesk" "$work/$s.tar" "$work/build-$s/extractor" \
	    "$work/$s.run"
done
# and the idle shape: both installers succeed and install nothing
rm -rf "$o"/*
export QV_BENCH_IDLE=1
handed "$b/extractor" "$o/dest-x" "$work/trace-x"
handed "$work/installer.run" "$o/dest-m" "$work/trace-m"
unset QV_BENCH_IDLE
if [ -n "$(ls -A "$o")" ]; then
	echo "bench: an installer installed something with QV_BENCH_IDLE" >&2
	exit 1
fi
rm -f "$work/list.vesk" "$work/trace-x" "$work/trace-m" "$work/handed.log"

# Peak resident memory in KB of a command with standard input from $2,
# over $1 runs: the median, least and most of the command's own peak
# (VmHWM at its exit, by $work/peak), then the median of the largest
# peak of it and of its children (what /usr/bin/time -f %M shows). A
# single run's peak varies by some 150 KB either way (the pages that the
# kernel maps around a fault differ from run to run).
peak() {
	local i n=$1 in=$2
	shift 2
	for i in $(seq "$n"); do
		rm -rf "$o/rss"
		mkdir "$o/rss"
		(cd "$o/rss" && "$work/peak" "$work/rss" "$@" \
		    <"$in" >/dev/null 2>&1)
		cat "$work/rss"
	done >"$work/rss.all"
	mid() { sort -n | awk '{ v[NR] = $1 }
	    END { print v[int((NR + 1) / 2)], v[1], v[NR] }'; }
	echo "$(cut -d' ' -f1 "$work/rss.all" | mid)" \
	    "$(cut -d' ' -f2 "$work/rss.all" | mid | cut -d' ' -f1)"
	rm -rf "$o/rss" "$work/rss" "$work/rss.all"
}

# One set of processors: every shape timed, in a hyperfine run of its
# own, and its peak memory, into $work/set$1; a line about the set in
# $work/sets.txt.
time_set() {
	local i=$1 d=$work/set$1 n s x load0 load1 sload0 sload1
	keep_to "$2"
	n=$nproc_now
	rm -rf "$d"
	mkdir -p "$d"
	say "timing on CPUs $cpus_used (nproc $n)"
	# Every run starts with nothing left to write back: sync after
	# removing the last run's output, so that no run pays for the one
	# before.
	rm -rf "$o"/*
	sync
	sleep 1
	load0=$(cut -d' ' -f1 /proc/loadavg)
	hyperfine --style basic -w "$warmup" -r "$runs" \
	    --export-json "$d/times-tree.json" \
	    -n "vesk -iqm" -p "rm -rf $o/vesk && mkdir $o/vesk && sync" \
		"cd $o/vesk && $b/vesk -iqm < $work/veskball" \
	    -n "tar -xf" -p "rm -rf $o/tar && mkdir $o/tar && sync" \
		"cd $o/tar && tar -xf $work/tree.tar" \
	    -n "extractor" -p "rm -rf $o/dest-x && sync" \
		"$b/extractor $o/dest-x" \
	    -n "makeself installer" -p "rm -rf $o/dest-m && sync" \
		"$work/installer.run $o/dest-m" \
	    -n "cp -a" -p "rm -rf $o/dest-c && sync" \
		"cp -a $tree $o/dest-c" \
	    -n "gzip -dc" -p "sync" \
		"gzip -dc $work/tree.tar.gz > /dev/null" \
	    -n "floor -j$n" -p "rm -rf $o/floor && mkdir $o/floor && sync" \
		"cd $o/floor && $work/floor -j$n $work/veskball" >&2
	load1=$(cut -d' ' -f1 /proc/loadavg)

	say "timing the idle tree"
	rm -rf "$o"/*
	sync
	sleep 1
	QV_BENCH_IDLE=1 hyperfine --style basic -w "$warmup" -r "$runs" \
	    --export-json "$d/times-idle.json" \
	    -n "extractor" -p "rm -rf $o/dest-x && sync" \
		"$b/extractor $o/dest-x" \
	    -n "makeself installer" -p "rm -rf $o/dest-m && sync" \
		"$work/installer.run $o/dest-m" >&2

	# The further shapes: the same commands but for cp -a and gzip -dc.
	sload0=$(cut -d' ' -f1 /proc/loadavg)
	for s in $shapes; do
		say "timing the $s tree"
		rm -rf "$o"/*
		sync
		sleep 1
		x=$work/build-$s/extractor
		hyperfine --style basic -w "${swarmup[$s]}" -r "${sruns[$s]}" \
		    --export-json "$d/times-$s.json" \
		    -n "vesk -iqm" -p "rm -rf $o/vesk && mkdir $o/vesk && sync" \
			"cd $o/vesk && $b/vesk -iqm < $work/$s.vesk" \
		    -n "tar -xf" -p "rm -rf $o/tar && mkdir $o/tar && sync" \
			"cd $o/tar && tar -xf $work/$s.tar" \
		    -n "extractor" -p "rm -rf $o/dest-x && sync" \
			"$x $o/dest-x" \
		    -n "makeself installer" -p "rm -rf $o/dest-m && sync" \
			"$work/$s.run $o/dest-m" \
		    -n "floor -j$n" \
			-p "rm -rf $o/floor && mkdir $o/floor && sync" \
			"cd $o/floor && $work/floor -j$n $work/$s.vesk" >&2
	done
	rm -rf "$o"/*
	sload1=$(cut -d' ' -f1 /proc/loadavg)

	# Peak memory: fifteen runs for the benchmark tree, five for the
	# further shapes, whose runs take seconds. The installer's own
	# peak does not follow the product's copy, which runs in a child
	# of its own: it is taken with the install doing nothing.
	say "peak memory"
	export QV_BENCH_IDLE=1
	{
		echo "tree $(peak 15 "$work/veskball" "$b/vesk" -iqm)" \
		    "$(peak 15 /dev/null "$b/extractor" "$o/rss/dest")"
		echo "big $(peak 15 "$work/veskball.big" "$b/vesk" -iqm)"
		for s in $shapes; do
			say "peak memory, the $s tree"
			echo "$s $(peak 5 "$work/$s.vesk" "$b/vesk" -iqm)" \
			    "$(peak 5 /dev/null "$work/build-$s/extractor" \
				"$o/rss/dest")"
		done
	} >"$d/memory.txt"
	unset QV_BENCH_IDLE
	rm -rf "$o"/*
	echo "$i $2 $cpus_used $n $load0 $load1 $sload0 $sload1" \
	    >>"$work/sets.txt"
}
rm -f "$work/sets.txt"
largest=0 most=0
for i in "${!sets[@]}"; do
	time_set "$i" "${sets[$i]}"
	[ "$nproc_now" -le "$most" ] || { largest=$i; most=$nproc_now; }
done

# The hostile shapes and the system calls, on the largest set.
keep_to "${sets[$largest]}"
say "timing the hostile shapes on CPUs $cpus_used"
# Every hostile archive verifies, and all but linkdirs and its twin
# (links and files where directories were) unpack.
rm -rf "$o"/*
mkdir "$o/v"
for a in links links.plain linkdirs linkdirs.plain names names.plain; do
	(cd "$o/v" && "$b/vesk" -pqm <"$h/$a")
done
for a in links links.plain names names.plain; do
	rm -rf "$o/h" && mkdir "$o/h"
	(cd "$o/h" && "$b/vesk" -iqm <"$h/$a")
done
rm -rf "$o/h"
hcmd=()
for a in links links.plain names names.plain; do
	hcmd+=(-n "vesk -iqm $a" -p "rm -rf $o/h && mkdir $o/h && sync"
	    "cd $o/h && $b/vesk -iqm < $h/$a")
done
for a in links links.plain linkdirs linkdirs.plain names names.plain; do
	hcmd+=(-n "vesk -pqm $a" -p "sync" "cd $o/v && $b/vesk -pqm < $h/$a")
done
sync
hyperfine --style basic -w "$hwarmup" -r "$hruns" \
    --export-json "$work/hostile.json" "${hcmd[@]}" >&2
rm -rf "$o"/*

say "counting system calls"
mkdir "$o/sys"
(cd "$o/sys" && strace -f -c -o "$work/strace.txt" "$b/vesk" -iqm \
    <"$work/veskball")
for s in $shapes; do
	rm -rf "$o/sys" && mkdir "$o/sys"
	(cd "$o/sys" && strace -f -c -o "$work/strace-$s.txt" "$b/vesk" -iqm \
	    <"$work/$s.vesk")
done
rm -rf "$o/sys"

# What the report says of each shape, a line each: name, runs, warm-up
# runs; entries, regular files, symbolic links, directories, bytes,
# deepest directory, further names of files; the bytes of its archive
# and of the installer's compressed archive member.
counts() {
	echo "$(find "$1" | wc -l) $(find "$1" -type f | wc -l)" \
	    "$(find "$1" -type l | wc -l) $(find "$1" -type d | wc -l)" \
	    "$(du -sb "$1" | cut -f1)" \
	    "$(find "$1" -type d -printf '%d\n' | sort -n | tail -1)" \
	    "$(( $(find "$1" -type f | wc -l) -
	        $(find "$1" -type f -printf '%i\n' | sort -u | wc -l) ))"
}
sz() { stat -c %s "$1"; }
{
	echo "tree $runs $warmup $(counts "$tree")" \
	    "$(sz "$work/veskball") $(sz "$b/payload/veskball.gz")"
	for s in $shapes; do
		echo "$s ${sruns[$s]} ${swarmup[$s]}" \
		    "$(counts "$work/shapes/$s/quarvel")" \
		    "$(sz "$work/$s.vesk")" \
		    "$(sz "$work/build-$s/payload/veskball.gz")"
	done
} >"$work/shapes.txt"

export QV_SIZES="$(sz "$b/extractor") $(sz "$b/payload/vesk.gz") \
$(sz "$b/payload/veskball.gz") $(sz "$work/installer.run") \
$(sz "$work/veskball") $(sz "$work/veskball.big")"
export QV_ENTRIES="$(find "$tree" | wc -l) $(find "$tree" -type f | wc -l) \
$(find "$tree" -type l | wc -l) $(find "$tree" -type d | wc -l) \
$(du -sb "$tree" | cut -f1)"
export QV_MACHINE="$nproc_all processors, $(uname -sr), \
$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
export QV_VERSIONS="$(hyperfine --version), $(tar --version | head -1), \
$(gzip --version | head -1), $(makeself --version | head -1)"
export QV_WORK=$work QV_RUNS=$runs QV_WARMUP=$warmup QV_B=$b
export QV_HRUNS=$hruns QV_HWARMUP=$hwarmup QV_MEMBERS=$members
export QV_CPUS="$nproc_was $nproc_all $union $cpus_used" QV_SHAPES=$shapes

python3 - "$work/sets.txt" "$src/bench/RESULTS.md" "$work/hostile.json" \
    "$work/strace.txt" "$work/shapes.txt" <<'EOF'
import json, os, sys, time

w, b = os.environ["QV_WORK"], os.environ["QV_B"]
hres = {r["command"]: r for r in json.load(open(sys.argv[3]))["results"]}
ext, vgz, bgz, mks, ball, bigball = map(int, os.environ["QV_SIZES"].split())
n, nf, nl, nd, nb = map(int, os.environ["QV_ENTRIES"].split())
nwas, nall, union, hcpus = os.environ["QV_CPUS"].split()

def ms(x):
    return "%.1f" % (x * 1000)

def results(path):
    return {r["command"]: r for r in json.load(open(path))["results"]}

# The shapes, the benchmark tree first; then the idle one, the benchmark
# tree whose install does nothing.
shapes = []
for line in open(sys.argv[5]):
    f = line.split()
    sh = {"name": f[0], "runs": f[1], "warmup": f[2]}
    (sh["n"], sh["nf"], sh["nl"], sh["nd"], sh["bytes"], sh["depth"],
     sh["nh"], sh["archive"], sh["member"]) = map(int, f[3:12])
    sh["calls"] = sys.argv[4] if f[0] == "tree" else os.path.join(
        w, "strace-%s.txt" % f[0])
    shapes.append(sh)
title = {"tree": "benchmark tree", "files": "30,000 files",
         "deep": "50 deep", "huge": "256 MiB file",
         "idle": "benchmark tree, install doing nothing"}

# The sets of processors, in the order they ran: the times of every
# shape, and the peak memory, of each.
sets = []
for line in open(sys.argv[1]):
    f = line.split()
    st = {"i": f[0], "given": f[1], "cpus": f[2], "n": int(f[3]),
          "load": f[4:6], "sload": f[6:8]}
    d = os.path.join(w, "set" + st["i"])
    st["res"] = {sh["name"]: results(os.path.join(
        d, "times-%s.json" % sh["name"])) for sh in shapes}
    st["res"]["idle"] = results(os.path.join(d, "times-idle.json"))
    st["floor"] = "floor -j%d" % st["n"]
    st["rss"] = {}
    for m in open(os.path.join(d, "memory.txt")):
        g = m.split()
        st["rss"][g[0]] = list(map(int, g[1:]))
    sets.append(st)

def procs(st):
    return "%d processor%s" % (st["n"], "" if st["n"] == 1 else "s")

def setname(st):
    return "%s (CPUs %s)" % (procs(st), st["cpus"])

# The ratios compare medians: a run that other work on the machine
# slowed moves a mean much more than a median.
def ratio(st, shape, a, c):
    r = st["res"][shape]
    return r[a]["median"] / r[c]["median"]

out = []
out.append("# Benchmark results\n")
out.append("Made by `bench/run.sh` on %s (%s); %s.\n" % (
    time.strftime("%Y-%m-%d"), os.environ["QV_MACHINE"],
    os.environ["QV_VERSIONS"]))
out.append("Processors: the machine has %s (`nproc --all`), %s of them open "
           "to the script (`nproc`). The set-up ran on CPUs %s; then every "
           "shape was timed, and its peak memory taken, on each of these "
           "sets of processors in turn, all in this one run of the script: "
           "a set's commands in hyperfine runs of their own, with the "
           "script's shell kept to the set by `taskset -pc` (and so "
           "everything it started). The hostile shapes and the system "
           "calls, which do not follow the processors, were timed and "
           "counted once, on CPUs %s.\n" % (nall, nwas, union, hcpus))
out.append("| set | CPUs given (`-c`) | CPUs the shell kept to | `nproc` "
           "under it | load average before and after the benchmark tree "
           "| before and after the further shapes |")
out.append("|---|---|---|---:|---|---|")
for st in sets:
    out.append("| %s | %s | %s | %d | %s, %s | %s, %s |" % (
        procs(st), st["given"], st["cpus"], st["n"], *st["load"],
        *st["sload"]))
out.append("")
out.append("The tree: %d entries (%d regular files, %d symbolic links, "
           "%d directories, a few hard links), %.1f MB; the ten-times tree "
           "holds ten copies of it. Its commands, and the idle shape's, are "
           "timed over %s runs after %s warm-up runs, with the output "
           "directory removed and the file system synced before every "
           "run. The further shapes take fewer runs (their runs take "
           "seconds), given under Tree shapes.\n" % (
               n, nf, nl, nd, nb / 1e6, os.environ["QV_RUNS"],
               os.environ["QV_WARMUP"]))

# The targets, each a ratio from this one run on each set: vesk against
# tar -xf by the processors (none between one and four), against the
# floor with as many threads as processors; the extractor against the
# shell archive.
def tar_max(nproc):
    return 0.25 if nproc >= 4 else 0.50 if nproc == 1 else None

mks_max = {"tree": 0.40, "files": 0.50, "huge": 0.25, "idle": 0.35}
floor_max, rssv_max, rssx_max = 1.00, 2560, 8192
names = [sh["name"] for sh in shapes]

out.append("## Targets\n")
out.append("Every ratio is one of medians from this run, on each set of "
           "processors; the floor is `bench/floor.cpp` with as many "
           "threads as the set has processors. Peak memory is the "
           "process's own (VmHWM at its exit), the most of its runs "
           "(fifteen for the benchmark tree, five for the others), in KB. "
           "A cell without a verdict has no target on that set.\n")
out.append("| measure | target | " + " | ".join(setname(st) for st in sets)
           + " |")
out.append("|---|---|" + "---:|" * len(sets))

def row(what, target, cells):
    out.append("| %s | %s | %s |" % (what, target, " | ".join(cells)))

def cell(v, lim, text=None):
    text = "%.2f" % v if text is None else text
    if lim is None:
        return text
    return "%s %s" % (text, "yes" if v <= lim else "NO")

for k in names:
    row("vesk -iqm / tar -xf, %s" % title[k],
        "≤ 0.25 on 4 processors, ≤ 0.50 on 1",
        [cell(ratio(st, k, "vesk -iqm", "tar -xf"), tar_max(st["n"]))
         for st in sets])
for k in names:
    row("vesk -iqm / floor, %s" % title[k], "≤ %.2f" % floor_max,
        [cell(ratio(st, k, "vesk -iqm", st["floor"]), floor_max)
         for st in sets])
for k in ["tree", "files", "idle", "huge"]:
    row("extractor / makeself installer, %s" % title[k],
        "≤ %.2f" % mks_max[k],
        [cell(ratio(st, k, "extractor", "makeself installer"), mks_max[k])
         for st in sets])
row("vesk peak RSS, 16 MB archive", "≤ %d KB" % rssv_max,
    [cell(st["rss"]["tree"][2], rssv_max, "%d" % st["rss"]["tree"][2])
     for st in sets])
row("vesk peak RSS, 160 MB archive",
    "≤ %d KB, median within 128 KB of the 16 MB one" % rssv_max,
    ["%d %s" % (st["rss"]["big"][2], "yes" if st["rss"]["big"][2] <= rssv_max
                and abs(st["rss"]["big"][0] - st["rss"]["tree"][0]) <= 128
                else "NO") for st in sets])
for k in names[1:]:
    row("vesk peak RSS, %s" % title[k], "≤ %d KB" % rssv_max,
        [cell(st["rss"][k][2], rssv_max, "%d" % st["rss"][k][2])
         for st in sets])
for k in names:
    row("extractor's own peak RSS, %s" % title[k], "< %d KB" % rssx_max,
        [cell(st["rss"][k][6] + 1, rssx_max, "%d" % st["rss"][k][6])
         for st in sets])
out.append("")
out.append("The installer's size above its archive member: %d KB (target "
           "≤ 192 KB: %s).\n" % ((ext - bgz) // 1024,
                                  "yes" if ext - bgz <= 192 * 1024 else "NO"))

out.append("## Tree shapes\n")
out.append("The benchmark tree and three more of `bench/shapes.py`, each "
           "with an installer of its own around it. `files`: 30,000 small "
           "regular files, their sizes spread as a source tree's are, in a "
           "few hundred directories, with symbolic links and a few hard "
           "links. `deep`: two chains of directories 50 deep, files and "
           "links at every level. `huge`: one file of 256 MiB beside `qv`. "
           "The idle shape is the benchmark tree and its two installers "
           "with `QV_BENCH_IDLE=1`, under which the tree's product command "
           "`qv` (`bench/qv.sh`) installs nothing: what is timed is the "
           "installers' own work, the check, the inflating, the unpacking, "
           "the fix-ups and the removal (the extractor's `version` and "
           "`bin` commands then find no `qv` in the destination). Both "
           "installers hand over to that same `qv`, whose install renames "
           "the tree the installer unpacked to the destination (both "
           "installers unpack under TMPDIR, here on the destination's file "
           "system, and remove the tree afterwards), as the stand-in "
           "product command's install does; the `cp -a` row times the copy "
           "it spares. Before the timing, every installer of every shape is "
           "run once with `QV_BENCH_TRACE` set, and its trace must show "
           "one install by `bench/qv.sh`, byte for byte. Each shape is "
           "timed in a hyperfine run of its own on each set, with the "
           "output directory removed and the file system synced before "
           "every run. The floor is `bench/floor.cpp`: it maps and parses "
           "the archive first, then makes its tree with mkdir, open, "
           "write, close, symlink and link alone, the directories first "
           "and in order, the files and symbolic links by N threads "
           "taking them from one shared index (`-jN`, N the set's "
           "processors), the hard links last. The slow shapes take fewer "
           "runs than the benchmark tree, so that the three sets stay "
           "within some 45 minutes.\n")
out.append("Peak memory is resident memory in KB, taken on every set: the "
           "median, least and most of fifteen runs for the benchmark tree "
           "(and for `vesk` alone on the ten-times tree) and of five for "
           "the others. A program's own peak is its process's VmHWM, read "
           "at its exit by `bench/peak.cpp`, which runs it traced and "
           "stops it there; \"with children\" is the median of the "
           "largest peak of the installer and of the programs it waited "
           "for (`wait4`'s ru_maxrss, what `/usr/bin/time -f %M` shows), "
           "which is often a child's. The installer runs with its install "
           "doing nothing: the product's copy runs in a child of its own "
           "and the installer's own memory does not follow it. The "
           "installer's member is the compressed archive that the "
           "installer carries, its payload.\n")
out.append("| shape | entries | regular files | symbolic links | hard links "
           "| directories | deepest | MB | archive MB | installer's member "
           "MB | runs (warm-up) |")
out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for sh in shapes:
    out.append("| %s | %d | %d | %d | %d | %d | %d | %.1f | %.1f | %.1f "
               "| %s (%s) |" % (
        title[sh["name"]], sh["n"], sh["nf"] - sh["nh"], sh["nl"], sh["nh"],
        sh["nd"], sh["depth"], sh["bytes"] / 1e6, sh["archive"] / 1e6,
        sh["member"] / 1e6, sh["runs"], sh["warmup"]))
t = shapes[0]
out.append("| %s | %d | %d | %d | %d | %d | %d | %.1f | %.1f | %.1f "
           "| %s (%s) |" % (
    title["idle"], t["n"], t["nf"] - t["nh"], t["nl"], t["nh"], t["nd"],
    t["depth"], t["bytes"] / 1e6, t["archive"] / 1e6, t["member"] / 1e6,
    t["runs"], t["warmup"]))
out.append("")
out.append("Regular files are counted once however many names they have; "
           "hard links are their further names. Deepest: the levels of "
           "directories below the top one. The archive is `mkvesk -m` of "
           "the tree; the installer's member is its gzip member of it.\n")

for st in sets:
    out.append("## On %s\n" % setname(st))
    out.append("### Medians, ms\n")
    snames = ["vesk -iqm", "tar -xf", st["floor"], "extractor",
              "makeself installer"]
    out.append("| shape | " + " | ".join(snames) + " | cp -a | gzip -dc |")
    out.append("|---|" + "---:|" * (len(snames) + 2))
    for k in names + ["idle"]:
        r = st["res"][k]
        out.append("| %s | %s |" % (title[k], " | ".join(
            ms(r[c]["median"]) if c in r else "–"
            for c in snames + ["cp -a", "gzip -dc"])))
    out.append("")
    out.append("### Every command of every shape\n")
    out.append("| shape | command | median ms | mean ms | σ ms | min ms "
               "| max ms | user ms | system ms |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for k in names + ["idle"]:
        for c, r in st["res"][k].items():
            out.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                title[k], c, ms(r["median"]), ms(r["mean"]),
                ms(r["stddev"] or 0), ms(r["min"]), ms(r["max"]),
                ms(r["user"]), ms(r["system"])))
    out.append("")
    out.append("### Peak memory, KB\n")
    out.append("As told under Tree shapes: own peaks, the median and in "
               "brackets the least and the most.\n")
    out.append("| shape | archive MB | installer's member MB | vesk -iqm "
               "| extractor, own | extractor, with children |")
    out.append("|---|---:|---:|---:|---:|---:|")
    def kb(v):
        return "%d (%d–%d)" % tuple(v)
    sizes = {sh["name"]: (sh["archive"], "%.1f" % (sh["member"] / 1e6))
             for sh in shapes}
    sizes["big"] = (bigball, "–")
    for k in ["tree", "big"] + names[1:]:
        v = st["rss"][k]
        out.append("| %s | %.1f | %s | %s | %s | %s |" % (
            "ten times the benchmark tree" if k == "big" else title[k],
            sizes[k][0] / 1e6, sizes[k][1], kb(v[0:3]),
            kb(v[4:7]) if len(v) > 4 else "–",
            "%d" % v[7] if len(v) > 4 else "–"))
    out.append("")

def syscalls(path):
    c = {}
    for line in open(path):
        f = line.split()
        if len(f) >= 5 and f[0][0].isdigit() and f[3].isdigit():
            c[f[-1]] = int(f[3])
    return c

out.append("## System calls of vesk -iqm by shape\n")
out.append("`strace -f -c` of an unpack into an empty directory, on CPUs "
           "%s: the calls in all, then a member's share of each (members: "
           "the entries but the directories).\n" % hcpus)
for sh in shapes:
    sh["c"] = syscalls(sh["calls"])
    sh["m"] = sh["n"] - sh["nd"]
# the calls that a shape of many members makes once in a hundred members
# or more, the benchmark tree's most frequent first; the rest together
often = {k for sh in shapes if sh["m"] >= 100 for k, v in sh["c"].items()
         if k != "total" and v >= 0.01 * sh["m"]}
cols = sorted(often, key=lambda k: (-shapes[0]["c"].get(k, 0), k))[:10]
out.append("| shape | members | calls | a member | " + " | ".join(cols) +
           " | others |")
out.append("|---|---:|---:|---:|" + "---:|" * (len(cols) + 1))
for sh in shapes:
    c, m = sh["c"], sh["m"]
    rest = c["total"] - sum(c.get(k, 0) for k in cols)
    out.append("| %s | %d | %d | %.2f | %s | %.2f |" % (
        title[sh["name"]], m, c["total"], c["total"] / m,
        " | ".join("%.2f" % (c.get(k, 0) / m) for k in cols), rest / m))
out.append("")
out.append("## Hostile shapes\n")
out.append("Archives of `bench/hostile.py`, %s members each, against plain "
           "twins of as many members and bytes, in a hyperfine run of its "
           "own on CPUs %s, of %s runs after %s warm-up runs each. `links`: a file in each "
           "of many small trees with three symbolic links and a hard link "
           "beside it. `linkdirs`: links at every directory of many small "
           "trees, deepest first, each naming a directory that earlier "
           "members went through; its twin has files there, and neither "
           "can be unpacked (nothing replaces a directory), so both are "
           "only verified. `names`: a file in each of as many top-level "
           "directories, whose names' 64-bit FNV-1a hashes agree in their "
           "low 24 bits; its twin's names are numbered.\n" % (
               os.environ["QV_MEMBERS"], hcpus, os.environ["QV_HRUNS"],
               os.environ["QV_HWARMUP"]))
out.append("| shape | command | median ms | plain twin median ms | ratio "
           "| target | met |")
out.append("|---|---|---:|---:|---:|---:|:-:|")
for shape, cmds in [("links", "ip"), ("linkdirs", "p"), ("names", "ip")]:
    for c in cmds:
        hot = hres["vesk -%sqm %s" % (c, shape)]["median"]
        cold = hres["vesk -%sqm %s.plain" % (c, shape)]["median"]
        out.append("| %s | vesk -%sqm | %s | %s | %.2f | ≤ 1.50 | %s |" % (
            shape, c, ms(hot), ms(cold), hot / cold,
            "yes" if hot / cold <= 1.5 else "NO"))
out.append("")

# The reader at cfc27fc, counted the same way: calls for its 2917 members.
before = ("cfc27fc", 2917, {
    "total": 12026, "newfstatat": 2976, "openat": 2840, "write": 2828,
    "close": 2773, "read": 282, "symlink": 142, "mkdir": 73, "access": 68,
    "fchmod": 13, "mmap": 8, "linkat": 6, "brk": 3, "mprotect": 3,
    "pread64": 2, "arch_prctl": 1, "execve": 1, "getrandom": 1, "lseek": 1,
    "munmap": 1, "prlimit64": 1, "rseq": 1, "set_robust_list": 1,
    "set_tid_address": 1})
calls = {}
for line in open(sys.argv[4]):
    f = line.split()
    if len(f) >= 5 and f[0][0].isdigit() and f[3].isdigit():
        calls[f[-1]] = int(f[3])
m = n - nd
out.append("## System calls\n")
out.append("`strace -f -c` of `vesk -iqm < $W/veskball` in an empty "
           "directory: %d calls for the archive's %d members, %.2f a "
           "member; the reader at %s made %.2f.\n" % (
               calls["total"], m, calls["total"] / m, before[0],
               before[2]["total"] / before[1]))
out.append("| call | %s: calls | per member | now: calls | per member |" %
           before[0])
out.append("|---|---:|---:|---:|---:|")
# the most frequent calls, now and before
def top(c):
    return sorted(c, key=lambda k: (k != "total", -c[k], k))[:13]
rows = top(calls)
for k in rows + [k for k in top(before[2]) if k not in rows]:
    was = before[2].get(k)
    out.append("| %s | %s | %s | %d | %.2f |" % (
        "all" if k == "total" else k, "–" if was is None else was,
        "–" if was is None else "%.2f" % (was / before[1]),
        calls.get(k, 0), calls.get(k, 0) / m))
out.append("")
out.append("## Sizes\n")
out.append("| file | bytes |")
out.append("|---|---:|")
for k, v in [("extractor", ext), ("its member vesk.gz", vgz),
             ("its member veskball.gz", bgz),
             ("makeself installer", mks), ("veskball (16 MB tree)", ball),
             ("veskball (160 MB tree)", bigball)]:
    out.append("| %s | %d |" % (k, v))
out.append("")
out.append("## Commands\n")
out.append("`bench/run.sh [-d DIR] [-r RUNS] [-w WARMUP] [-n MEMBERS] "
           "[-c CPUS]...` makes everything in DIR (here `%s`, shown as "
           "`$W`), and times on each set of processors CPUS (here %s), "
           "with `TMPDIR=$W/tmp` and the build in `$W/build` (configured "
           "with `-DQV_PAYLOAD_TREE=$W/tree/quarvel`), N being the set's "
           "processors:\n" % (w, ", ".join(st["cpus"] for st in sets)))
cmds = [
    ("vesk -iqm", "rm -rf $W/out/vesk && mkdir $W/out/vesk && sync",
     "cd $W/out/vesk && $W/build/vesk -iqm < $W/veskball"),
    ("tar -xf", "rm -rf $W/out/tar && mkdir $W/out/tar && sync",
     "cd $W/out/tar && tar -xf $W/tree.tar"),
    ("extractor", "rm -rf $W/out/dest-x && sync",
     "$W/build/extractor $W/out/dest-x"),
    ("makeself installer", "rm -rf $W/out/dest-m && sync",
     "$W/installer.run $W/out/dest-m"),
    ("cp -a", "rm -rf $W/out/dest-c && sync",
     "cp -a $W/tree/quarvel $W/out/dest-c"),
    ("gzip -dc", "sync", "gzip -dc $W/tree.tar.gz > /dev/null"),
    ("floor -jN", "rm -rf $W/out/floor && mkdir $W/out/floor && sync",
     "cd $W/out/floor && $W/floor -jN $W/veskball"),
]
out.append("| name | before every run | command |")
out.append("|---|---|---|")
for name, prep, cmd in cmds:
    out.append("| %s | `%s` | `%s` |" % (name, prep, cmd))
out.append("")
out.append("The inputs: `mkvesk -m -C $W/tree quarvel > $W/veskball` (and of "
           "`$W/big` for the 160 MB archive), `tar -cf $W/tree.tar -C $W/tree "
           "quarvel`, `gzip -9n` of that, and `makeself $W/tree/quarvel "
           "$W/installer.run \"Quarvel benchmark\" ./qv install`. The idle "
           "shape times `$W/build/extractor $W/out/dest-x` and "
           "`$W/installer.run $W/out/dest-m`, with the same steps before "
           "every run, under `QV_BENCH_IDLE=1`. Peak RSS is "
           "`$W/peak $W/rss COMMAND` (`g++ -std=c++20 -O2 -o $W/peak "
           "bench/peak.cpp`) over fifteen runs in an empty directory, the "
           "installer's with `QV_BENCH_IDLE=1` and the destination "
           "`$W/out/rss/dest`: the median, with the least and the most in "
           "brackets; the limits hold for the most.")
out.append("")
out.append("The further shapes: `shapes.py SHAPE $W/shapes/SHAPE/quarvel` "
           "for SHAPE `files`, `deep` and `huge`; their installers built in "
           "`$W/build-SHAPE`, configured with "
           "`-DQV_PAYLOAD_TREE=$W/shapes/SHAPE/quarvel`; the floor "
           "`g++ -std=c++20 -O2 -pthread -o $W/floor bench/floor.cpp`. "
           "Each shape's hyperfine run times, with the same steps before "
           "every run as above:\n")
out.append("| name | command |")
out.append("|---|---|")
for name, cmd in [
        ("vesk -iqm", "cd $W/out/vesk && $W/build/vesk -iqm < $W/SHAPE.vesk"),
        ("tar -xf", "cd $W/out/tar && tar -xf $W/SHAPE.tar"),
        ("extractor", "$W/build-SHAPE/extractor $W/out/dest-x"),
        ("makeself installer", "$W/SHAPE.run $W/out/dest-m"),
        ("floor -jN", "cd $W/out/floor && $W/floor -jN $W/SHAPE.vesk")]:
    out.append("| %s | `%s` |" % (name, cmd))
out.append("")
out.append("with `mkvesk -m -C $W/shapes/SHAPE quarvel > $W/SHAPE.vesk`, "
           "`tar -cf $W/SHAPE.tar -C $W/shapes/SHAPE quarvel` and `makeself "
           "--tar-format FORMAT $W/shapes/SHAPE/quarvel $W/SHAPE.run "
           "\"Quarvel benchmark\" ./qv install` (FORMAT: `ustar`, makeself's "
           "default, but `gnu` for the deep tree, whose names do not fit "
           "ustar); their peak RSS as the benchmark tree's but over five "
           "runs, their system calls `strace -f -c -o $W/strace-SHAPE.txt $W/build/vesk -iqm < "
           "$W/SHAPE.vesk` in an empty directory.")
out.append("")
out.append("The hostile archives: `hostile.py -n %s $W/hostile`, then "
           "`cd $W/out/h && $W/build/vesk -iqm < $W/hostile/NAME` with "
           "`rm -rf $W/out/h && mkdir $W/out/h && sync` before every run, "
           "and `cd $W/out/v && $W/build/vesk -pqm < $W/hostile/NAME`, in an "
           "empty directory, with `sync` before it. The system calls: "
           "`cd $W/out/sys && strace -f -c -o $W/strace.txt "
           "$W/build/vesk -iqm < $W/veskball`, in an empty directory." %
           os.environ["QV_MEMBERS"])
text = "\n".join(out) + "\n"
# bench/compress.sh's section, last in the file, is its own to rewrite
try:
    kept = open(sys.argv[2]).read()
except OSError:
    kept = ""
if "\n## Payload compression\n" in kept:
    text += kept[kept.index("\n## Payload compression\n"):]
open(sys.argv[2], "w").write(text)
sys.stdout.write(text)
EOF

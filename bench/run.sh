#!/usr/bin/env bash
# Benchmarks the archive tool and the installer against tar and a
# self-extracting shell archive on a product-like tree, and writes the
# table to bench/RESULTS.md. The same is timed on three more shapes of
# tree (bench/shapes.py: 30,000 small files, 50 directories deep, one
# file of 256 MiB), each with an installer of its own, and on every
# shape against the floor, bench/floor.cpp: the archive's tree made with
# nothing but mkdir, open, write, close, symlink and link, by one thread
# and by four. It also times the archive tool on hostile shapes of
# archive against plain twins (bench/hostile.py, MEMBERS members each)
# and counts the system calls of an unpack of every shape.
#
#	bench/run.sh [-d DIR] [-r RUNS] [-w WARMUP] [-n MEMBERS] [-c CPUS]
#
# DIR holds everything the run makes (default: $QV_BENCH_DIR, else
# $TMPDIR/qvbench or /tmp/qvbench): the trees, the archives, builds of
# the project whose installers carry the trees, and the outputs. Nothing
# is written to the source tree but bench/RESULTS.md. Everything runs on
# the processors CPUS, a taskset list (default: the first four of those
# this script may use, "0-3" on an idle machine).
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
# than RUNS and WARMUP), chosen so that they add some ten minutes in
# all: with the removal and the sync before it, a run of the 30,000
# files takes some three seconds, one of the others one or two. The deep
# tree is unpacked in some 30 ms, where one run differs from the next by
# a third on a busy machine: it takes four times the runs.
shapes="files deep huge"
declare -A sruns=([files]=8 [deep]=40 [huge]=8)
declare -A swarmup=([files]=2 [deep]=5 [huge]=2)
# The shell archive's tar format is ustar but where that cannot hold the
# tree: the deep tree's paths and link targets run past its 256 and 100
# bytes, so it takes GNU tar's own format, the one of tar -cf.
declare -A mkformat=([files]=ustar [deep]=gnu [huge]=ustar)
cpus=
while getopts d:r:w:n:c: c; do
	case $c in
	d) work=$OPTARG ;;
	r) runs=$OPTARG ;;
	w) warmup=$OPTARG ;;
	n) members=$OPTARG ;;
	c) cpus=$OPTARG ;;
	*) echo "usage: bench/run.sh [-d DIR] [-r RUNS] [-w WARMUP]" \
	    "[-n MEMBERS] [-c CPUS]" >&2; exit 1 ;;
	esac
done
for s in $shapes; do
	[ "${sruns[$s]}" -le "$runs" ] || sruns[$s]=$runs
	[ "${swarmup[$s]}" -le "$warmup" ] || swarmup[$s]=$warmup
done

# The processors: this shell and everything it starts keep to CPUS.
nproc_all=$(nproc --all)
nproc_was=$(nproc)
if [ -z "$cpus" ]; then
	cpus=$(python3 -c 'import os
print(",".join(map(str, sorted(os.sched_getaffinity(0))[:4])))')
fi
taskset -pc "$cpus" $$ >/dev/null || {
	echo "bench: cannot keep to processors $cpus" >&2; exit 1; }
cpus_used=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$$/status)
nproc_now=$(nproc)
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
# the floor, on its own
g++ -std=c++20 -O2 -pthread -o "$work/floor" "$src/bench/floor.cpp"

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
# (names, bytes, modes, link counts), and so do the two installers.
# (a directory's own size is left out: it follows the order its names
# came in)
listing() {
	(cd "$1" && find . \( -type d -printf '%n %M %p\n' \) -o \
	    -printf '%n %M %s %p %l\n' | sort)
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
	"$3" "$o/dest-x" >/dev/null 2>&1
	"$4" "$o/dest-m" >/dev/null 2>&1
	diff -r --no-dereference -x tmp "$o/dest-x" "$o/dest-m"
	if [ -n "$(ls -A "$work/tmp")" ]; then
		echo "bench: an installer left files in $work/tmp" >&2
		exit 1
	fi
}
check "$work/veskball" "$work/tree.tar" "$b/extractor" "$work/installer.run"
for s in $shapes; do
	check "$work/$s.vesk" "$work/$s.tar" "$work/build-$s/extractor" \
	    "$work/$s.run"
done
rm -f "$work/list.vesk"

say "timing"
# Every run starts with nothing left to write back: sync after removing
# the last run's output, so that no run pays for the one before.
rm -rf "$o"/*
sync
sleep 1
load0=$(cut -d' ' -f1 /proc/loadavg)
hyperfine --style basic -w "$warmup" -r "$runs" \
    --export-json "$work/times.json" \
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
    -n "floor -j1" -p "rm -rf $o/floor1 && mkdir $o/floor1 && sync" \
	"cd $o/floor1 && $work/floor -j1 $work/veskball" \
    -n "floor -j4" -p "rm -rf $o/floor4 && mkdir $o/floor4 && sync" \
	"cd $o/floor4 && $work/floor -j4 $work/veskball" >&2

load1=$(cut -d' ' -f1 /proc/loadavg)

# The further shapes: one hyperfine run each, the same commands but for
# cp -a and gzip -dc.
sload0=$(cut -d' ' -f1 /proc/loadavg)
for s in $shapes; do
	say "timing the $s tree"
	rm -rf "$o"/*
	sync
	sleep 1
	x=$work/build-$s/extractor
	hyperfine --style basic -w "${swarmup[$s]}" -r "${sruns[$s]}" \
	    --export-json "$work/times-$s.json" \
	    -n "vesk -iqm" -p "rm -rf $o/vesk && mkdir $o/vesk && sync" \
		"cd $o/vesk && $b/vesk -iqm < $work/$s.vesk" \
	    -n "tar -xf" -p "rm -rf $o/tar && mkdir $o/tar && sync" \
		"cd $o/tar && tar -xf $work/$s.tar" \
	    -n "extractor" -p "rm -rf $o/dest-x && sync" \
		"$x $o/dest-x" \
	    -n "makeself installer" -p "rm -rf $o/dest-m && sync" \
		"$work/$s.run $o/dest-m" \
	    -n "floor -j1" -p "rm -rf $o/floor1 && mkdir $o/floor1 && sync" \
		"cd $o/floor1 && $work/floor -j1 $work/$s.vesk" \
	    -n "floor -j4" -p "rm -rf $o/floor4 && mkdir $o/floor4 && sync" \
		"cd $o/floor4 && $work/floor -j4 $work/$s.vesk" >&2
done
rm -rf "$o"/*
sload1=$(cut -d' ' -f1 /proc/loadavg)

say "timing the hostile shapes"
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

say "peak memory"
# Peak RSS in KB, with standard input from $2: median, least and most of
# $1 runs, since a single run's peak varies by some 150 KB either way
# (the pages that the kernel maps around a fault differ from run to
# run). Fifteen for the benchmark tree, five for the further shapes, whose
# runs take seconds.
peak() {
	local i n=$1 in=$2
	shift 2
	for i in $(seq "$n"); do
		rm -rf "$o/rss"
		mkdir "$o/rss"
		(cd "$o/rss" && /usr/bin/time -o "$work/rss" -f %M "$@" \
		    <"$in" >/dev/null 2>&1)
		tail -1 "$work/rss"
	done | sort -n |
	    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[1], v[NR] }'
	rm -rf "$o/rss"
}
rss_vesk=$(peak 15 "$work/veskball" "$b/vesk" -iqm)
rss_big=$(peak 15 "$work/veskball.big" "$b/vesk" -iqm)
rss_x=$(peak 15 /dev/null "$b/extractor" "$o/rss/dest")
rm -rf "$o"/*

# What the report says of each shape, a line each: name, runs, warm-up
# runs; entries, regular files, symbolic links, directories, bytes,
# deepest directory, further names of files; peak RSS of vesk and of
# the installer (median, least, most).
counts() {
	echo "$(find "$1" | wc -l) $(find "$1" -type f | wc -l)" \
	    "$(find "$1" -type l | wc -l) $(find "$1" -type d | wc -l)" \
	    "$(du -sb "$1" | cut -f1)" \
	    "$(find "$1" -type d -printf '%d\n' | sort -n | tail -1)" \
	    "$(( $(find "$1" -type f | wc -l) -
	        $(find "$1" -type f -printf '%i\n' | sort -u | wc -l) ))"
}
{
	echo "tree $runs $warmup $(counts "$tree") $rss_vesk $rss_x"
	for s in $shapes; do
		say "peak memory, the $s tree"
		echo "$s ${sruns[$s]} ${swarmup[$s]}" \
		    "$(counts "$work/shapes/$s/quarvel")" \
		    "$(peak 5 "$work/$s.vesk" "$b/vesk" -iqm)" \
		    "$(peak 5 /dev/null "$work/build-$s/extractor" "$o/rss/dest")"
		rm -rf "$o"/*
	done
} >"$work/shapes.txt"

sz() { stat -c %s "$1"; }
export QV_SIZES="$(sz "$b/extractor") $(sz "$b/payload/vesk.gz") \
$(sz "$b/payload/veskball.gz") $(sz "$work/installer.run") \
$(sz "$work/veskball") $(sz "$work/veskball.big")"
export QV_RSS="$rss_vesk $rss_big $rss_x"
export QV_ENTRIES="$(find "$tree" | wc -l) $(find "$tree" -type f | wc -l) \
$(find "$tree" -type l | wc -l) $(find "$tree" -type d | wc -l) \
$(du -sb "$tree" | cut -f1)"
export QV_MACHINE="$nproc_all processors, $(uname -sr), \
$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
export QV_VERSIONS="$(hyperfine --version), $(tar --version | head -1), \
$(gzip --version | head -1), $(makeself --version | head -1)"
export QV_WORK=$work QV_RUNS=$runs QV_WARMUP=$warmup QV_B=$b
export QV_LOAD="$load0 $load1" QV_HRUNS=$hruns QV_HWARMUP=$hwarmup
export QV_MEMBERS=$members
export QV_CPUS="$cpus_used $nproc_now $nproc_was $nproc_all" QV_SHAPES=$shapes
export QV_SLOAD="$sload0 $sload1"

python3 - "$work/times.json" "$src/bench/RESULTS.md" "$work/hostile.json" \
    "$work/strace.txt" "$work/shapes.txt" <<'EOF'
import json, os, sys, time

res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
hres = {r["command"]: r for r in json.load(open(sys.argv[3]))["results"]}
names = ["vesk -iqm", "tar -xf", "extractor", "makeself installer",
         "cp -a", "gzip -dc", "floor -j1", "floor -j4"]
ext, vgz, bgz, mks, ball, bigball = map(int, os.environ["QV_SIZES"].split())
rv, rv0, rv1, rb, rb0, rb1, rx, rx0, rx1 = map(
    int, os.environ["QV_RSS"].split())
n, nf, nl, nd, nb = map(int, os.environ["QV_ENTRIES"].split())
w, b = os.environ["QV_WORK"], os.environ["QV_B"]

def ms(x):
    return "%.1f" % (x * 1000)

# The ratios compare medians: a run that other work on the machine
# slowed moves a mean much more than a median.
def ratio(a, b):
    return res[a]["median"] / res[b]["median"]

out = []
out.append("# Benchmark results\n")
out.append("Made by `bench/run.sh` on %s (%s); %s.\n" % (
    time.strftime("%Y-%m-%d"), os.environ["QV_MACHINE"],
    os.environ["QV_VERSIONS"]))
cpus, nnow, nwas, nall = os.environ["QV_CPUS"].split()
out.append("Processors: the machine has %s (`nproc --all`), %s of them open "
           "to the script (`nproc`); everything ran on CPUs %s "
           "(`taskset -pc %s` of the script's shell: `nproc` %s under "
           "it).\n" % (nall, nwas, cpus, cpus, nnow))
out.append("The tree: %d entries (%d regular files, %d symbolic links, "
           "%d directories, a few hard links), %.1f MB; the ten-times tree "
           "holds ten copies of it. Every time under Times is taken over "
           "%s runs after %s warm-up runs, all in one hyperfine run, with "
           "the output directory removed and the file system synced before "
           "every run; "
           "the load average was %s "
           "before the timing and %s after it.\n" % (
               n, nf, nl, nd, nb / 1e6, os.environ["QV_RUNS"],
               os.environ["QV_WARMUP"], *os.environ["QV_LOAD"].split()))
out.append("## Times\n")
out.append("| command | median ms | mean ms | σ ms | min ms | max ms |")
out.append("|---|---:|---:|---:|---:|---:|")
for k in names:
    r = res[k]
    out.append("| %s | %s | %s | %s | %s | %s |" % (
        k, ms(r["median"]), ms(r["mean"]), ms(r["stddev"]), ms(r["min"]),
        ms(r["max"])))
out.append("")
out.append("## Targets\n")
out.append("| measure | value | target | met |")
out.append("|---|---:|---:|:-:|")

def row(what, value, target, ok):
    out.append("| %s | %s | %s | %s |" % (what, value, target,
                                         "yes" if ok else "NO"))

# The ratios of the times, with their targets, are in each shape's table
# below.
def kb(med, lo, hi):
    return "%d KB (%d–%d)" % (med, lo, hi)

row("vesk peak RSS, 16 MB archive", kb(rv, rv0, rv1), "≤ 2560 KB",
    rv1 <= 2560)
row("vesk peak RSS, 160 MB archive", kb(rb, rb0, rb1),
    "≤ 2560 KB, median within 128 KB of the 16 MB one",
    rb1 <= 2560 and abs(rb - rv) <= 128)
lim = (vgz + bgz) // 1024 + 4096
row("extractor peak RSS", kb(rx, rx0, rx1),
    "≤ %d KB (members + 4 MB)" % lim, rx1 <= lim)
row("installer size above its archive member", "%d KB" % ((ext - bgz) // 1024),
    "≤ 192 KB", ext - bgz <= 192 * 1024)
out.append("")

# The shapes: the benchmark tree first, with the times above.
shapes = []
for line in open(sys.argv[5]):
    f = line.split()
    sh = {"name": f[0], "runs": f[1], "warmup": f[2]}
    (sh["n"], sh["nf"], sh["nl"], sh["nd"], sh["bytes"], sh["depth"],
     sh["nh"]) = map(int, f[3:10])
    sh["rv"] = list(map(int, f[10:13]))
    sh["rx"] = list(map(int, f[13:16]))
    if f[0] == "tree":
        sh["res"] = res
        sh["calls"] = sys.argv[4]
    else:
        sh["res"] = {r["command"]: r for r in json.load(open(
            os.path.join(w, "times-%s.json" % f[0])))["results"]}
        sh["calls"] = os.path.join(w, "strace-%s.txt" % f[0])
    shapes.append(sh)
title = {"tree": "benchmark tree", "files": "30,000 files",
         "deep": "50 deep", "huge": "256 MiB file"}
# The targets of each shape: vesk / tar -xf, extractor / makeself.
tar_max = {"tree": 0.50, "files": 0.50}
mks_max = {"tree": 0.55, "files": 0.70, "huge": 0.25}
floor_max, rssv_max, rssx_max = 1.30, 4096, 16384

def syscalls(path):
    c = {}
    for line in open(path):
        f = line.split()
        if len(f) >= 5 and f[0][0].isdigit() and f[3].isdigit():
            c[f[-1]] = int(f[3])
    return c

out.append("## Tree shapes\n")
out.append("The benchmark tree and three more of `bench/shapes.py`, each "
           "with an installer of its own around it. `files`: 30,000 small "
           "regular files, their sizes spread as a source tree's are, in a "
           "few hundred directories, with symbolic links and a few hard "
           "links. `deep`: two chains of directories 50 deep, files and "
           "links at every level. `huge`: one file of 256 MiB beside `qv`. "
           "Each shape is timed in a hyperfine run of its own (the "
           "benchmark tree's is the one under Times), with the output "
           "directory removed and the file system synced before every run; "
           "the load average was %s before the further shapes' runs and %s "
           "after them. The floor is `bench/floor.cpp`: it maps and parses "
           "the archive first, then makes its tree with mkdir, open, "
           "write, close, symlink and link alone, the directories first "
           "and in order, the files and symbolic links by one thread "
           "(`-j1`) or by four taking them from one shared index (`-j4`), "
           "the hard links last.\n" % tuple(os.environ["QV_SLOAD"].split()))
out.append("| shape | entries | regular files | symbolic links | hard links "
           "| directories | deepest | MB | runs (warm-up) |")
out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for sh in shapes:
    out.append("| %s | %d | %d | %d | %d | %d | %d | %.1f | %s (%s) |" % (
        title[sh["name"]], sh["n"], sh["nf"] - sh["nh"], sh["nl"], sh["nh"],
        sh["nd"], sh["depth"], sh["bytes"] / 1e6, sh["runs"], sh["warmup"]))
out.append("")
out.append("Regular files are counted once however many names they have; "
           "hard links are their further names. Deepest: the levels of "
           "directories below the top one.\n")
out.append("### Medians, ms\n")
snames = ["vesk -iqm", "tar -xf", "floor -j1", "floor -j4", "extractor",
          "makeself installer"]
out.append("| shape | " + " | ".join(snames) + " |")
out.append("|---|" + "---:|" * len(snames))
for sh in shapes:
    out.append("| %s | %s |" % (title[sh["name"]], " | ".join(
        ms(sh["res"][k]["median"]) for k in snames)))
out.append("")
out.append("### Against the targets\n")
out.append("Ratios of medians; peak RSS in KB, the median and the most "
           "of fifteen runs for the benchmark tree and of five for the "
           "others, the limit holding for the most. A cell without a limit "
           "has no target for that shape.\n")
out.append("| shape | vesk / tar -xf | vesk / floor -j4 | extractor / "
           "makeself | vesk peak RSS | extractor peak RSS "
           "| system calls a member |")
out.append("|---|---:|---:|---:|---:|---:|---:|")

def judged(v, text, lim, shown):
    if lim is None:
        return text
    return "%s (%s, %s)" % (text, shown, "yes" if v <= lim else "NO")

for sh in shapes:
    k, r = sh["name"], sh["res"]
    med = lambda c: r[c]["median"]
    vt = med("vesk -iqm") / med("tar -xf")
    vf = med("vesk -iqm") / med("floor -j4")
    xm = med("extractor") / med("makeself installer")
    lim = tar_max.get(k)
    cells = [judged(vt, "%.2f" % vt, lim, "≤ %.2f" % (lim or 0)),
             judged(vf, "%.2f" % vf, floor_max, "≤ %.2f" % floor_max)]
    lim = mks_max.get(k)
    cells.append(judged(xm, "%.2f" % xm, lim, "≤ %.2f" % (lim or 0)))
    rv, rx = sh["rv"], sh["rx"]
    cells.append(judged(rv[2] + 1, "%d / %d" % (rv[0], rv[2]), rssv_max,
                        "< %d" % rssv_max))
    cells.append(judged(rx[2] + 1, "%d / %d" % (rx[0], rx[2]), rssx_max,
                        "< %d" % rssx_max))
    c = syscalls(sh["calls"])
    sh["c"] = c
    sh["m"] = sh["n"] - sh["nd"]
    cells.append("%.2f" % (c["total"] / sh["m"]))
    out.append("| %s | %s |" % (title[k], " | ".join(cells)))
out.append("")
out.append("### Every command of every shape\n")
out.append("| shape | command | median ms | mean ms | σ ms | min ms "
           "| max ms |")
out.append("|---|---|---:|---:|---:|---:|---:|")
for sh in shapes:
    for k in snames:
        r = sh["res"][k]
        out.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            title[sh["name"]], k, ms(r["median"]), ms(r["mean"]),
            ms(r["stddev"]), ms(r["min"]), ms(r["max"])))
out.append("")
out.append("### System calls of vesk -iqm by shape\n")
out.append("`strace -f -c` of an unpack into an empty directory: the calls "
           "in all, then a member's share of each (members: the entries "
           "but the directories).\n")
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
           "twins of as many members and bytes, in a second hyperfine run "
           "of %s runs after %s warm-up runs each. `links`: a file in each "
           "of many small trees with three symbolic links and a hard link "
           "beside it. `linkdirs`: links at every directory of many small "
           "trees, deepest first, each naming a directory that earlier "
           "members went through; its twin has files there, and neither "
           "can be unpacked (nothing replaces a directory), so both are "
           "only verified. `names`: a file in each of as many top-level "
           "directories, whose names' 64-bit FNV-1a hashes agree in their "
           "low 24 bits; its twin's names are numbered.\n" % (
               os.environ["QV_MEMBERS"], os.environ["QV_HRUNS"],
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
           "[-c CPUS]` makes everything in DIR (here `%s`, shown as `$W`), "
           "on the processors CPUS (here %s), and times, "
           "with `TMPDIR=$W/tmp` and the build in `$W/build` (configured with "
           "`-DQV_PAYLOAD_TREE=$W/tree/quarvel`):\n" % (w, cpus))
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
    ("floor -j1", "rm -rf $W/out/floor1 && mkdir $W/out/floor1 && sync",
     "cd $W/out/floor1 && $W/floor -j1 $W/veskball"),
    ("floor -j4", "rm -rf $W/out/floor4 && mkdir $W/out/floor4 && sync",
     "cd $W/out/floor4 && $W/floor -j4 $W/veskball"),
]
out.append("| name | before every run | command |")
out.append("|---|---|---|")
for name, prep, cmd in cmds:
    out.append("| %s | `%s` | `%s` |" % (name, prep, cmd))
out.append("")
out.append("The inputs: `mkvesk -m -C $W/tree quarvel > $W/veskball` (and of "
           "`$W/big` for the 160 MB archive), `tar -cf $W/tree.tar -C $W/tree "
           "quarvel`, `gzip -9n` of that, and `makeself $W/tree/quarvel "
           "$W/installer.run \"Quarvel benchmark\" ./qv install`. Peak RSS is "
           "`/usr/bin/time -f %M` over fifteen runs: the median, with the "
           "least and the most in brackets; the limits hold for the most.")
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
        ("floor -j1", "cd $W/out/floor1 && $W/floor -j1 $W/SHAPE.vesk"),
        ("floor -j4", "cd $W/out/floor4 && $W/floor -j4 $W/SHAPE.vesk")]:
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

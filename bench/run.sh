#!/usr/bin/env bash
# Benchmarks the archive tool and the installer against tar and a
# self-extracting shell archive on a product-like tree, and writes the
# table to bench/RESULTS.md. It also times the archive tool on hostile
# shapes of archive against plain twins (bench/hostile.py, MEMBERS
# members each) and counts the system calls of an unpack.
#
#	bench/run.sh [-d DIR] [-r RUNS] [-w WARMUP] [-n MEMBERS]
#
# DIR holds everything the run makes (default: $QV_BENCH_DIR, else
# $TMPDIR/qvbench or /tmp/qvbench): the tree, the archives, a build of
# the project whose installer carries the tree, and the outputs. Nothing
# is written to the source tree but bench/RESULTS.md.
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
while getopts d:r:w:n: c; do
	case $c in
	d) work=$OPTARG ;;
	r) runs=$OPTARG ;;
	w) warmup=$OPTARG ;;
	n) members=$OPTARG ;;
	*) echo "usage: bench/run.sh [-d DIR] [-r RUNS] [-w WARMUP]" \
	    "[-n MEMBERS]" >&2; exit 1 ;;
	esac
done
mkdir -p "$work"
work=$(cd "$work" && pwd)
case "$work/" in
"$src"/*) echo "bench: $work is inside the source tree" >&2; exit 1 ;;
esac

# What a fresh machine lacks: Debian's hyperfine, makeself, GNU time and
# strace.
need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v makeself >/dev/null || need+=(makeself)
[ -x /usr/bin/time ] || need+=(time)
command -v strace >/dev/null || need+=(strace)
if [ ${#need[@]} -gt 0 ]; then
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
fi

say() { printf '== %s\n' "$*" >&2; }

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

say "packing"
"$b/mkvesk" -m -C "$work/tree" quarvel >"$work/veskball"
"$b/mkvesk" -m -C "$work/big" quarvel >"$work/veskball.big"
tar -cf "$work/tree.tar" -C "$work/tree" quarvel
gzip -9nc "$work/tree.tar" >"$work/tree.tar.gz"
# the shell archive: default compression and checks, the same copy
rm -f "$work/installer.run"
makeself "$tree" "$work/installer.run" "Quarvel benchmark" ./qv install \
    >"$work/makeself.log" 2>&1

o=$work/out
mkdir -p "$o" "$work/tmp"
# both installers unpack under TMPDIR and remove what they unpacked
export TMPDIR=$work/tmp

say "checking the outputs"
rm -rf "$o"/* "$work/tmp"/*
mkdir "$o/vesk" "$o/tar"
(cd "$o/vesk" && "$b/vesk" -iqm <"$work/veskball")
(cd "$o/tar" && tar -xf "$work/tree.tar")
diff -r --no-dereference "$o/vesk" "$o/tar"
"$b/extractor" "$o/dest-x" >/dev/null 2>&1
"$work/installer.run" "$o/dest-m" >/dev/null 2>&1
diff -r --no-dereference -x tmp "$o/dest-x" "$o/dest-m"
if [ -n "$(ls -A "$work/tmp")" ]; then
	echo "bench: an installer left files in $work/tmp" >&2
	exit 1
fi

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
	"gzip -dc $work/tree.tar.gz > /dev/null" >&2

load1=$(cut -d' ' -f1 /proc/loadavg)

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
rm -rf "$o/sys"

say "peak memory"
# Peak RSS in KB, with standard input from $1: median, least and most of
# fifteen runs, since a single run's peak varies by some 150 KB either
# way (the pages that the kernel maps around a fault differ from run to
# run).
peak() {
	local i in=$1
	shift
	for i in $(seq 15); do
		rm -rf "$o/rss"
		mkdir "$o/rss"
		(cd "$o/rss" && /usr/bin/time -o "$work/rss" -f %M "$@" \
		    <"$in" >/dev/null 2>&1)
		tail -1 "$work/rss"
	done | sort -n | awk '{ v[NR] = $1 } END { print v[8], v[1], v[NR] }'
	rm -rf "$o/rss"
}
rss_vesk=$(peak "$work/veskball" "$b/vesk" -iqm)
rss_big=$(peak "$work/veskball.big" "$b/vesk" -iqm)
rss_x=$(peak /dev/null "$b/extractor" "$o/rss/dest")
rm -rf "$o"/*

sz() { stat -c %s "$1"; }
export QV_SIZES="$(sz "$b/extractor") $(sz "$b/payload/vesk.gz") \
$(sz "$b/payload/veskball.gz") $(sz "$work/installer.run") \
$(sz "$work/veskball") $(sz "$work/veskball.big")"
export QV_RSS="$rss_vesk $rss_big $rss_x"
export QV_ENTRIES="$(find "$tree" | wc -l) $(find "$tree" -type f | wc -l) \
$(find "$tree" -type l | wc -l) $(find "$tree" -type d | wc -l) \
$(du -sb "$tree" | cut -f1)"
export QV_MACHINE="$(nproc) cores, $(uname -sr), \
$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
export QV_VERSIONS="$(hyperfine --version), $(tar --version | head -1), \
$(gzip --version | head -1), $(makeself --version | head -1)"
export QV_WORK=$work QV_RUNS=$runs QV_WARMUP=$warmup QV_B=$b
export QV_LOAD="$load0 $load1" QV_HRUNS=$hruns QV_HWARMUP=$hwarmup
export QV_MEMBERS=$members

python3 - "$work/times.json" "$src/bench/RESULTS.md" "$work/hostile.json" \
    "$work/strace.txt" <<'EOF'
import json, os, sys, time

res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
hres = {r["command"]: r for r in json.load(open(sys.argv[3]))["results"]}
names = ["vesk -iqm", "tar -xf", "extractor", "makeself installer",
         "cp -a", "gzip -dc"]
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

a = ratio("vesk -iqm", "tar -xf")
row("vesk / tar -xf (medians)", "%.2f" % a, "≤ 0.90", a <= 0.90)
a = ratio("extractor", "makeself installer")
row("extractor / makeself installer (medians)", "%.2f" % a, "≤ 0.75",
    a <= 0.75)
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
    "≤ 128 KB", ext - bgz <= 128 * 1024)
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
out.append("`bench/run.sh [-d DIR] [-r RUNS] [-w WARMUP] [-n MEMBERS]` "
           "makes everything in DIR (here `%s`, shown as `$W`) and times, "
           "with `TMPDIR=$W/tmp` and the build in `$W/build` (configured with "
           "`-DQV_PAYLOAD_TREE=$W/tree/quarvel`):\n" % w)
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
out.append("The hostile archives: `hostile.py -n %s $W/hostile`, then "
           "`cd $W/out/h && $W/build/vesk -iqm < $W/hostile/NAME` with "
           "`rm -rf $W/out/h && mkdir $W/out/h && sync` before every run, "
           "and `cd $W/out/v && $W/build/vesk -pqm < $W/hostile/NAME`, in an "
           "empty directory, with `sync` before it. The system calls: "
           "`cd $W/out/sys && strace -f -c -o $W/strace.txt "
           "$W/build/vesk -iqm < $W/veskball`, in an empty directory." %
           os.environ["QV_MEMBERS"])
text = "\n".join(out) + "\n"
open(sys.argv[2], "w").write(text)
sys.stdout.write(text)
EOF

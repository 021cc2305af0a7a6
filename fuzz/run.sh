#!/usr/bin/env bash
# fuzz/run.sh BUILD [SECONDS]: run every fuzz target of the QV_FUZZ build
# in BUILD for SECONDS (default 20) over its seeds and the findings kept
# in fuzz/regress/<target>. New inputs go to a working corpus in
# BUILD/fuzz/work/<target>, so the seeds in the tree stay as they are;
# findings go to BUILD/fuzz/findings/. Prints each target's closing
# figures and a tally; exits 1 if any target found something.
set -uo pipefail

build=${1:?usage: fuzz/run.sh BUILD [SECONDS]}
secs=${2:-20}
src=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
work=$build/fuzz/work
findings=$build/fuzz/findings
mkdir -p "$findings"

# target, then its extra options and seed directories
targets=(
	"vesk_in|-dict=$src/vesk_in.dict $build/fuzz/corpus/vesk_in"
	"shellsplit|-dict=$src/shellsplit.dict $src/corpus/shellsplit"
	"paths|-max_len=3000 $src/corpus/paths"
	"mcmp|$src/corpus/mcmp"
)

passed=0
failed=0
for entry in "${targets[@]}"; do
	t=${entry%%|*}
	read -r -a extra <<<"${entry#*|}"
	# what fuzzing once found starts every run as well
	[ -d "$src/regress/$t" ] && extra+=("$src/regress/$t")
	log=$work/$t.log
	mkdir -p "$work/$t"
	# The targets' own output (the reader's progress lines) is dropped;
	# libFuzzer keeps its report channel. Findings need an absolute
	# prefix: the archive reader runs in a scratch directory.
	"$build/fuzz_$t" -max_total_time="$secs" -rss_limit_mb=512 \
	    -close_fd_mask=3 -artifact_prefix="$findings/$t-" \
	    -print_final_stats=1 "$work/$t" "${extra[@]}" >"$log" 2>&1 \
	    </dev/null
	rc=$?
	if [ $rc -eq 0 ]; then
		passed=$((passed + 1))
		echo "fuzz_$t: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)"
		grep -E '^Done [0-9]+ runs' "$log" | sed "s/^/fuzz_$t: /"
	else
		failed=$((failed + 1))
		echo "fuzz_$t: FAILED (status $rc), the end of $log:"
		tail -n 60 "$log"
	fi
done
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]

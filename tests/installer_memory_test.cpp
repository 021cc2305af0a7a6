// The installer's own memory does not grow with its payload: its peak
// resident memory (VmHWM), read by the product command while the
// installer waits for it, after both members are written and inflated,
// stays under 8 MB for a payload of 128 MiB that deflate cannot shrink,
// with one processor and with four (or as many as the test may use).
#include <sched.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/support.h"

using namespace qvtest;

#ifndef QV_SANITIZE
#define QV_SANITIZE 0
#endif

namespace {

// The product command: install records the peak of its parent, the
// installer, beside the destination, and makes the destination.
const char QV_SCRIPT[] =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "install)\n"
    "\tshift\n"
    "\twhile [ \"${1#-}\" != \"$1\" ]; do shift; done\n"
    "\tsed -n 's/^VmHWM:[[:space:]]*\\([0-9]*\\) kB$/\\1/p' "
    "/proc/$PPID/status > \"$1.hwm\"\n"
    "\texec mkdir -p \"$1\" ;;\n"
    "*)\techo \"qv: $1: not here\" >&2; exit 1 ;;\n"
    "esac\n";

const int PAYLOAD_MIB = 128;
const long HWM_KB = 8 * 1024;

class InstallerMemory : public ScratchTest {};

}  // namespace

TEST_F(InstallerMemory, flatWhateverThePayload)
{
	if (QV_SANITIZE || QV_EMULATED) {
		GTEST_SKIP() << "the memory measured is the sanitizer's or "
		    "the emulator's";
	}
	std::string t = at("tree");
	put(t + "/qv", QV_SCRIPT, 0755);
	std::mt19937_64 r(29);
	std::string data(4 * 1024 * 1024, '\0');
	for (int f = 0; f < PAYLOAD_MIB / 4; f++) {
		for (size_t i = 0; i < data.size(); i += 8) {
			uint64_t x = r();
			memcpy(&data[i], &x, 8);
		}
		put(t + "/data" + std::to_string(f), data, 0644);
	}
	Launch mk;
	mk.argv = { MKINSTALLER, "-o", at("installer"), "--template", TEMPLATE,
	    "--vesk", VESK_PROG, t };
	Result m = run(mk, dir);
	ASSERT_EQ(m.status, 0) << m.err;
	removeTree(t);

	cpu_set_t all;
	ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
	for (int n : { 1, 4 }) {
		// the first n processors the test may use
		cpu_set_t some;
		CPU_ZERO(&some);
		for (int c = 0, k = 0; c < CPU_SETSIZE && k < n; c++) {
			if (CPU_ISSET(c, &all)) {
				CPU_SET(c, &some);
				k++;
			}
		}
		std::string dest = at("dest" + std::to_string(n));
		Launch s;
		s.argv = { at("installer"), dest };
		s.env = { { "QV_NOLINKS", "1" }, { "TMPDIR", at("tmp") } };
		s.before = [&some] {
			sched_setaffinity(0, sizeof(some), &some);
		};
		mkdir(at("tmp").c_str(), 0700);
		Result i = run(s, dir);
		ASSERT_EQ(i.status, 0) << i.err;
		std::string hwm = slurp(dest + ".hwm");
		ASSERT_FALSE(hwm.empty()) << n << " processors";
		EXPECT_LT(atol(hwm.c_str()), HWM_KB)
		    << n << " processors: VmHWM " << hwm;
	}
}

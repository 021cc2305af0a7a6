#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/cpus.h"

using namespace qvtest;

// The processors: as many as the affinity mask holds, and one with a
// mask of one.
TEST(Cpus, affinityMask)
{
	cpu_set_t set;
	ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
	EXPECT_EQ(cpus(), CPU_COUNT(&set));
	runAs(geteuid(), "", [&]() {
		cpu_set_t one;
		CPU_ZERO(&one);
		for (int i = 0; i < CPU_SETSIZE; i++) {
			if (CPU_ISSET(i, &set)) {
				CPU_SET(i, &one);
				break;
			}
		}
		ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
		EXPECT_EQ(cpus(), 1);
	});
}

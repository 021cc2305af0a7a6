// Test main for every GoogleTest program of the project: death tests run
// in the threadsafe style, since several tests fork or rewire descriptors.
#include <gtest/gtest.h>

int
main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	return (RUN_ALL_TESTS());
}

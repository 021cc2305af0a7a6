/*
 * Checks that safe_fclose closes an ordinary stream together with its descriptor and refuses null
 * with EBADF, that the slot table starts out empty, and that safe_fclose aborts on a stream
 * recorded in it.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "utils/library.h"

TEST(SafeFclose, ordinaryStream)
{
	FILE	*f = tmpfile();

	ASSERT_TRUE(f);
	int fd = fileno(f);
	EXPECT_EQ(safe_fclose(f), 0);
	// The descriptor went with the stream.
	errno = 0;
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST(SafeFclose, nullStream)
{
	testing::internal::CaptureStderr();
	errno = 0;
	EXPECT_EQ(safe_fclose(0), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PopenSlots, emptyAtStart)
{
	for (int j = 0; j < MAX_POPEN; j++) {
		EXPECT_EQ(child[j].pf, nullptr);
		EXPECT_EQ(child[j].pids, nullptr);
	}
}

TEST(SafeFcloseDeathTest, streamOfTheTable)
{
	// The statement runs in the death test's child, so the filled slot never shows in this
	// process's table.
	EXPECT_DEATH({
		FILE *f = tmpfile();
		child[MAX_POPEN - 1].pf = f;
		child[MAX_POPEN - 1].pids = (char **)calloc(2, sizeof(char *));
		safe_fclose(f);
	}, "utils/system:[0-9]+: .*safe_fclose.*Assertion `j == MAX_POPEN' failed");
}

/*
 * Runs small commands through spawnvpio and reads, writes and reaps them as a caller would, with
 * different sets of descriptors piped. Tests on the fixture compare the process state before and
 * after, so a leftover child or a changed standard descriptor fails them. A separate death test
 * covers a closed standard input.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/library.h"

using qvtest::lowestFree;
using qvtest::openStandardDescriptors;

// Everything read from fd up to end-of-file.
static std::string
drain(int fd)
{
	std::string s;
	char buf[512];
	ssize_t n;

	while ((n = read(fd, buf, sizeof(buf))) > 0) s.append(buf, n);
	return (s);
}

// The caller's descriptors 0, 1 and 2 are the same afterwards, and no
// child is left unreaped.
class Spawnvpio : public testing::Test {
protected:
	qvtest::ProcessState was;

	void SetUp() override
	{
		was = qvtest::processState();
	}
	void TearDown() override
	{
		qvtest::expectSameProcess(was);
	}
};

static int
reap(pid_t pid)
{
	// Stays -1 if waitpid fails, so that a failure cannot pass for exit status 0.
	int st = -1;

	EXPECT_EQ(waitpid(pid, &st, 0), pid);
	return (st);
}

TEST_F(Spawnvpio, outputOnly)
{
	int fd1 = -2;
	char *av[] = { (char *)"sh", (char *)"-c", (char *)"echo hello", 0 };
	pid_t pid = spawnvpio(0, &fd1, 0, av);
	ASSERT_GT(pid, 0);
	ASSERT_GT(fd1, 2);
	EXPECT_EQ(fcntl(fd1, F_GETFD), FD_CLOEXEC);
	EXPECT_EQ(drain(fd1), "hello\n");
	close(fd1);
	EXPECT_EQ(reap(pid), 0);
}

TEST_F(Spawnvpio, allThree)
{
	int fd0 = -2, fd1 = -2, fd2 = -2;
	char *av[] = { (char *)"sh", (char *)"-c",
	    (char *)"tr a-z A-Z; echo err >&2; exit 4", 0 };
	pid_t pid = spawnvpio(&fd0, &fd1, &fd2, av);
	ASSERT_GT(pid, 0);
	for (int fd : { fd0, fd1, fd2 }) {
		ASSERT_GT(fd, 2);
		EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
	}
	// Four bytes fit in the empty pipe, so this write does not block. Closing fd0 must come before
	// draining: tr reads until end-of-file, and drain(fd1) would wait forever.
	ASSERT_EQ(write(fd0, "abc\n", 4), 4);
	close(fd0);		// the program sees end-of-file
	EXPECT_EQ(drain(fd1), "ABC\n");
	EXPECT_EQ(drain(fd2), "err\n");
	close(fd1);
	close(fd2);
	int st = reap(pid);
	EXPECT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), 4);
}

TEST_F(Spawnvpio, errorOnlyLeavesOutputShared)
{
	// Standard output stays the caller's: redirect ours to a file and
	// see the program's output land there.
	std::string path = testing::TempDir() + "spawnvpio-outXXXXXX";
	int file = mkstemp(path.data());
	ASSERT_GE(file, 0);
	int save = dup(1);
	dup2(file, 1);
	int fd2 = -2;
	char *av[] = { (char *)"sh", (char *)"-c",
	    (char *)"echo out; echo err >&2", 0 };
	pid_t pid = spawnvpio(0, 0, &fd2, av);
	// Put back before the first assertion, which on failure would leave the test with descriptor 1
	// still on the file.
	dup2(save, 1);
	close(save);
	ASSERT_GT(pid, 0);
	EXPECT_EQ(drain(fd2), "err\n");
	close(fd2);
	EXPECT_EQ(reap(pid), 0);
	// The program wrote through the same open file and moved the shared offset to 4, so reading
	// has to start over from 0.
	lseek(file, 0, SEEK_SET);
	EXPECT_EQ(drain(file), "out\n");
	close(file);
	unlink(path.c_str());
}

TEST_F(Spawnvpio, notFound)
{
	// All three pipes are made before the lookup fails; starting from -2 shows that -1 was stored
	// through each pointer.
	int fd0 = -2, fd1 = -2, fd2 = -2;
	char *av[] = { (char *)"no-such-program-here", 0 };
	testing::internal::CaptureStderr();
	EXPECT_EQ(spawnvpio(&fd0, &fd1, &fd2, av), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(fd0, -1);
	EXPECT_EQ(fd1, -1);
	EXPECT_EQ(fd2, -1);
}

static void
startWithStdinClosed()
{
	int fd0;
	char *av[] = { (char *)"true", 0 };

	// EXPECT_DEATH runs this in a child process, so the test program's own descriptor 0 stays
	// open.
	close(0);
	spawnvpio(&fd0, 0, 0, av);
}

TEST(SpawnvpioDeathTest, closedStandardInput)
{
	// With descriptor 0 closed the pipe's read end would be 0 itself.
	EXPECT_DEATH(startWithStdinClosed(),
	    "utils/spawnvpio:[0-9]+: .*spawnvpio.*Assertion `p0\\[0\\] > 1' failed");
}

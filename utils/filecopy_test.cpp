#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/library.h"

namespace fs = std::filesystem;

class FileCopy : public qvtest::ScratchTest {
protected:
	mode_t	mask;

	void SetUp() override {
		// The old mask is saved before anything can fail, because GoogleTest runs TearDown even
		// after a fatal failure in SetUp.
		mask = umask(022);
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
	}
	void TearDown() override {
		umask(mask);
		ScratchTest::TearDown();
	}
	void write(const std::string &name, const std::string &data,
	    mode_t mode = 0644) {
		qvtest::put(at(name), data, mode);
	}
	std::string read(const std::string &name) {
		return qvtest::slurp(at(name));
	}
	mode_t mode(const std::string &name) {
		int m = qvtest::perm(at(name));
		return m < 0 ? 0 : (mode_t)m;
	}
};

// Sizes around the 8192-byte buffer; every byte value.
TEST_F(FileCopy, contents)
{
	// 0 ends at the first read and must still create the file; 8193 needs a second read for one
	// byte; 3 * 8192 + 17 ends on a short fourth block.
	for (size_t n : { 0, 1, 8191, 8192, 8193, 3 * 8192 + 17 }) {
		std::string data(n, 0);
		// 7 has no factor in common with 256, so 256 successive bytes take 256 different values,
		// NUL among them.
		for (size_t i = 0; i < n; i++) data[i] = (char)(i * 7 + n);
		write("from", data, 0751);
		std::string to = "to" + std::to_string(n);
		ASSERT_EQ(filecopy(at("from").c_str(), at(to).c_str()), 0);
		EXPECT_EQ(read(to), data) << n;
		EXPECT_EQ(mode(to), 0751u & ~022u) << n;	// from's, under umask
	}
}

TEST_F(FileCopy, existingTargetAndDirectories)
{
	write("from", "new");
	// Longer than the new data: without truncation the result would be "new contents, longer".
	write("to", "old contents, longer", 0600);
	ASSERT_EQ(filecopy(at("from").c_str(), at("to").c_str()), 0);
	EXPECT_EQ(read("to"), "new");
	EXPECT_EQ(mode("to"), 0600u);		// keeps its own bits

	ASSERT_EQ(filecopy(at("from").c_str(), at("a/b/c/to").c_str()), 0);
	EXPECT_TRUE(fs::is_directory(at("a/b")));
	EXPECT_EQ(read("a/b/c/to"), "new");
}

TEST_F(FileCopy, failures)
{
	write("from", "data");
	// A directory can be opened for reading but not for writing, and read on it fails, so this one
	// serves both EISDIR rows.
	ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
	ASSERT_EQ(link(at("from").c_str(), at("hard").c_str()), 0);
	std::string longto(1024, 'x');
	// Swapping the prefix for dir keeps the length at 1024, the first length filecopy refuses.
	longto.replace(0, dir.size(), dir);
	struct {
		std::string from, to, err;
		int errnum;
		bool made;	// to exists afterwards
	} t[] = {
		{ at("missing"), at("to"), "utils/filecopy:17: " + at("missing") +
		    ": No such file or directory\n", ENOENT, false },
		{ at("from"), at("dir"), "utils/filecopy:25: " + at("dir") +
		    ": Is a directory\n", EISDIR, true },
		// a read that fails is no end of file, and leaves no copy
		{ at("dir"), at("to"), "utils/filecopy:28: " + at("dir") +
		    ": Is a directory\n", EISDIR, false },
		// opening the target would truncate the source
		{ at("from"), at("from"), "utils/filecopy:23: " + at("from") +
		    ": Invalid argument\n", EINVAL, true },
		{ at("from"), at("hard"), "utils/filecopy:23: " + at("hard") +
		    ": Invalid argument\n", EINVAL, true },
		{ at("from"), longto, "utils/filecopy:12: " + longto +
		    ": File name too long\n", ENAMETOOLONG, false },
	};
	for (auto &c : t) {
		testing::internal::CaptureStderr();
		errno = 0;
		EXPECT_EQ(filecopy(c.from.c_str(), c.to.c_str()), -1) << c.err;
		// Checked before the captured text is fetched, since that does file work of its own and
		// could change errno.
		EXPECT_EQ(errno, c.errnum) << c.err;
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
		struct stat sb;
		EXPECT_EQ(lstat(c.to.c_str(), &sb) == 0, c.made) << c.err;
	}
	// The rows that aim at from or its hard link must be refused before the truncating open.
	EXPECT_EQ(read("from"), "data");
	EXPECT_EQ(fs::directory_iterator(at("dir")), fs::directory_iterator());
}

// A write that stops short (here at the file-size limit) fails the copy
// and removes the partial file; the child keeps the limit to itself.
TEST_F(FileCopy, shortWrite)
{
	write("from", std::string(100000, 'z'));
	std::string from = at("from"), to = at("to");
	// Capture starts before the fork so that the child inherits the redirected descriptor.
	testing::internal::CaptureStderr();
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// Two full blocks make 16384 bytes; the third write takes only 3616, and the retry with
		// the remaining 4576 fails with EFBIG.
		struct rlimit rl = { 20000, 20000 };
		// By default this signal kills the process; ignored, it lets write return the error.
		signal(SIGXFSZ, SIG_IGN);
		setrlimit(RLIMIT_FSIZE, &rl);
		int r = filecopy(from.c_str(), to.c_str());
		_exit(r == -1 && errno == EFBIG ? 0 : 1);
	}
	int st;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	    "utils/filecopy:30: " + to + ": File too large\n");
	EXPECT_FALSE(fs::exists(to));
}

// A signal that interrupts a read, its handler installed without
// SA_RESTART, holds up the copy and does not fail it. Here from is a
// FIFO that the child holds open for writing, so the copy waits in read
// until the timer's handler writes the data and closes its end; however
// late or early the timer comes, the copy must come out whole.
static int fifoWriter = -1;
static const char FIFODATA[] = "written by the handler\n";

TEST_F(FileCopy, interruptedRead)
{
	std::string from = at("fifo"), to = at("to");
	ASSERT_EQ(mkfifo(from.c_str(), 0644), 0);
	testing::internal::CaptureStderr();
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		struct sigaction sa = {};
		sa.sa_handler = [](int) {
			(void)!::write(fifoWriter, FIFODATA, sizeof(FIFODATA) - 1);
			close(fifoWriter);
		};
		sigemptyset(&sa.sa_mask);
		// one shot, well after the copy has opened from and waits
		struct itimerval once = { { 0, 0 }, { 0, 200000 } };
		if ((fifoWriter = open(from.c_str(), O_RDWR)) < 0 ||
		    sigaction(SIGALRM, &sa, 0) ||
		    setitimer(ITIMER_REAL, &once, 0)) {
			_exit(2);
		}
		_exit(filecopy(from.c_str(), to.c_str()) ? 1 : 0);
	}
	int st;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(read("to"), FIFODATA);
}

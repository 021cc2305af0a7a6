#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/library.h"

namespace fs = std::filesystem;

// The number the next open would get: a descriptor left open by the code
// under test takes exactly that number.
static int
nextFd()
{
	int fd = open("/dev/null", O_RDONLY);
	close(fd);
	return (fd);
}

class Mmap : public qvtest::ScratchTest {
protected:
	std::string write(const char *name, const std::string &data) {
		return (qvtest::put(at(name), data));
	}
	static std::string read(const std::string &p) {
		return (qvtest::slurp(p));
	}
};

TEST_F(Mmap, regularFile)
{
	std::string p = write("f", "hello\nworld\n");
	int next = nextFd();

	struct { const char *mode; int flags; } t[] = {
		{ "", MMAP_MAPPED },
		{ "b", MMAP_MAPPED|MMAP_BINARY },
		{ "rb", MMAP_MAPPED|MMAP_BINARY },	/* 'b' anywhere */
	};
	for (auto &c : t) {
		MMAP *m = mopen(p.c_str(), c.mode);
		ASSERT_TRUE(m) << c.mode;
		EXPECT_EQ(m->flags, c.flags) << c.mode;
		EXPECT_EQ(msize(m), 12u);
		EXPECT_EQ(m->where, m->mmap);
		EXPECT_EQ(m->end, m->mmap + 12);
		EXPECT_EQ(std::string(m->mmap, m->size), "hello\nworld\n");
		EXPECT_EQ(m->fd, next);
		EXPECT_NE(fcntl(m->fd, F_GETFD), -1);
		mclose(m);
		EXPECT_EQ(nextFd(), next) << c.mode;
	}
}

TEST_F(Mmap, writableMapping)
{
	std::string p = write("f", "abc\n");
	MMAP *m = mopen(p.c_str(), "w");
	ASSERT_TRUE(m);
	m->mmap[1] = 'X';
	mclose(m);
	EXPECT_EQ(read(p), "aXc\n");

	// Without 'w' the pages are read-only: a store is a fault.
	m = mopen(p.c_str(), "r");
	ASSERT_TRUE(m);
	// The child runs this test afresh in a scratch directory of its
	// own: it removes that before it dies. The mapping outlives the name.
	EXPECT_DEATH({ fs::remove_all(dir); m->mmap[0] = 'Y'; }, "");
	mclose(m);
	EXPECT_EQ(read(p), "aXc\n");
}

TEST_F(Mmap, emptyHandles)
{
	// None of these maps anything, and none is a failure.
	write("empty", "");
	ASSERT_EQ(mkdir((dir + "/d").c_str(), 0755), 0);
	ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
	int next = nextFd();

	for (const char *name : { "empty", "d", "fifo" }) {
		std::string p = dir + "/" + name;
		testing::internal::CaptureStderr();
		MMAP *m = mopen(p.c_str(), "b");
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
		ASSERT_TRUE(m) << name;
		EXPECT_EQ(m->mmap, nullptr);
		EXPECT_EQ(m->where, nullptr);
		EXPECT_EQ(m->end, nullptr);
		EXPECT_EQ(msize(m), 0u);
		EXPECT_EQ(m->fd, -1);
		EXPECT_EQ(m->flags, MMAP_BINARY) << name;
		EXPECT_EQ(nextFd(), next) << name;
		EXPECT_EQ(mpeekc(m), -1);
		EXPECT_EQ(mtell(m), 0);
		EXPECT_EQ(mcmp(m, "x\n"), 6);
		mclose(m);
	}
	mclose(0);
	EXPECT_EQ(msize(0), 0u);
}

TEST_F(Mmap, openFailures)
{
	std::string missing = dir + "/no/such";
	ASSERT_EQ(mkdir((dir + "/d").c_str(), 0755), 0);
	std::string d = dir + "/d";
	int next = nextFd();

	struct { std::string path; const char *mode, *want; } t[] = {
		{ missing, "b", "No such file or directory" },
		{ d, "w", "Is a directory" },
	};
	for (auto &c : t) {
		testing::internal::CaptureStderr();
		EXPECT_EQ(mopen(c.path.c_str(), c.mode), nullptr);
		EXPECT_EQ(testing::internal::GetCapturedStderr(),
		    "utils/mmap:35: " + c.path + ": " + c.want + "\n");
		EXPECT_EQ(nextFd(), next);
	}
}

TEST_F(Mmap, mapFailureReports67)
{
	// A file larger than the address space left to the process cannot
	// be mapped; the child answers whether its descriptor was closed.
	// It runs this test afresh in a scratch directory of its own, so it
	// removes that itself and the message names its own path.
#if QV_EMULATED
	GTEST_SKIP() << "the emulator does not apply RLIMIT_AS";
#endif
	std::string p = write("big", "");
	ASSERT_EQ(truncate(p.c_str(), (off_t)8 << 30), 0);
	auto child = [&]() {
		int next = nextFd();
		void *warm = calloc(1, sizeof(MMAP));
		free(warm);
		struct rlimit old, rl;
		getrlimit(RLIMIT_AS, &old);
		rl = old;
		rl.rlim_cur = (rlim_t)1 << 30;
		setrlimit(RLIMIT_AS, &rl);
		MMAP *m = mopen(p.c_str(), "b");
		setrlimit(RLIMIT_AS, &old);
		std::error_code ec;
		fs::remove_all(dir, ec);
		_exit(m == 0 && nextFd() == next ? 0 : 1);
	};
	EXPECT_EXIT(child(), testing::ExitedWithCode(0),
	    "^utils/mmap:67: /.*/big: Cannot allocate memory\n$");
}

TEST(MmapPosition, peekSeekTell)
{
	char data[] = { 'A', '\x80', '\xff', 0, '\n' };
	MMAP *m = mrange(data, data + sizeof(data), "b");
	ASSERT_TRUE(m);
	EXPECT_EQ(m->flags, MMAP_BINARY);
	EXPECT_EQ(m->fd, -1);
	EXPECT_EQ(msize(m), sizeof(data));

	int want[] = { 'A', -128, -1, 0, '\n' };
	for (off_t k = 0; k < (off_t)sizeof(data); k++) {
		mseekto(m, k);
		EXPECT_EQ(mtell(m), k);
		EXPECT_EQ(mpeekc(m), want[k]) << k;
		EXPECT_EQ(mtell(m), k);		/* peeking does not advance */
	}
	// Offsets outside the data stop at its ends.
	struct { off_t off, at; int c; } t[] = {
		{ 5, 5, -1 }, { 6, 5, -1 }, { (off_t)1 << 40, 5, -1 },
		{ -1, 0, 'A' }, { -((off_t)1 << 40), 0, 'A' },
	};
	for (auto &c : t) {
		mseekto(m, c.off);
		EXPECT_EQ(mtell(m), c.at) << c.off;
		EXPECT_EQ(mpeekc(m), c.c) << c.off;
	}
	mclose(m);
	EXPECT_EQ(data[0], 'A');	/* the caller's memory is untouched */

	m = mrange(data, data, "rb");	/* 'b' counts only first */
	ASSERT_TRUE(m);
	EXPECT_EQ(m->mmap, nullptr);
	EXPECT_EQ(m->flags, 0);
	EXPECT_EQ(mpeekc(m), -1);
	mseekto(m, 3);
	EXPECT_EQ(mtell(m), 0);
	mclose(m);
}

TEST(MmapCompare, lines)
{
	struct {
		std::string data;
		const char *sf;
		int want;
		off_t after;
	} t[] = {
		{ "abc\r\nx", "abc\n", 1, 5 },
		{ "abc\nx", "abc\r\n", 1, 4 },
		{ "abc\r\r\n", "abc\r\n", 1, 6 },
		{ "abc\n", "abc\r\r\n", 1, 4 },
		{ "\n", "\n", 1, 1 },
		{ "abc\n", "abd\n", 3, 0 },
		{ "abc\n", "ab\n", 3, 0 },
		{ "abc", "abc\n", 2, 3 },
		{ "abc", "abc\r\n", 2, 3 },
		{ "abc", "ab\n", 3, 0 },
		{ "abc", "abcd\n", 3, 0 },
		{ "abc\r", "abc\n", 3, 0 },	/* no '\n' after the '\r' */
		{ "abc\n", "", 5, 0 },
		{ "abc\n", 0, 5, 0 },
		// Outside the defined inputs: a zero byte in the data, an sf
		// without "\n". Such a line differs.
		{ std::string("a\0b\n", 4), "a\n", 3, 0 },
		{ std::string("a\0", 2), "a", 3, 0 },
		{ std::string("\0", 1), "", 5, 0 },
		{ "abc\n", "abc", 3, 0 },
		{ "abc", "abc", 3, 0 },
		{ "abc\r", "abc\r", 3, 0 },
	};
	for (auto &c : t) {
		// An exact-size copy: a read past the end is a fault under ASan.
		std::vector<char> buf(c.data.begin(), c.data.end());
		MMAP *m = mrange(buf.data(), buf.data() + buf.size(), "");
		EXPECT_EQ(mcmp(m, c.sf), c.want)
		    << "'" << c.data << "' '" << (c.sf ? c.sf : "(null)") << "'";
		EXPECT_EQ(mtell(m), c.after) << "'" << c.data << "'";
		mclose(m);
	}
}

TEST_F(Mmap, compareFileLineByLine)
{
	std::string p = write("f", "one\r\ntwo\nlast");
	MMAP *m = mopen(p.c_str(), "");
	ASSERT_TRUE(m);
	EXPECT_EQ(mcmp(m, "one\n"), 1);
	EXPECT_EQ(mcmp(m, "TWO\n"), 3);
	EXPECT_EQ(mcmp(m, "two\n"), 1);
	EXPECT_EQ(mcmp(m, ""), 5);
	EXPECT_EQ(mcmp(m, "last\n"), 2);
	EXPECT_EQ(mtell(m), 13);
	EXPECT_EQ(mcmp(m, ""), 4);
	EXPECT_EQ(mcmp(m, 0), 4);
	EXPECT_EQ(mcmp(m, "last\n"), 6);
	EXPECT_EQ(mtell(m), 13);
	mclose(m);
}

TEST(MmapDeathTest, nullHandle)
{
	EXPECT_DEATH(mpeekc(0),
	    "utils/mmap:10: .*mpeekc.*Assertion `m' failed");
	EXPECT_DEATH(mseekto(0, 0),
	    "utils/mmap:111: .*mseekto.*Assertion `m' failed");
	EXPECT_DEATH(mtell(0),
	    "utils/mmap:118: .*mtell.*Assertion `m' failed");
	EXPECT_DEATH(mcmp(0, "x\n"),
	    "utils/mmap:133: .*mcmp.*Assertion `gf' failed");
}

TEST(MmapDeathTest, reversedRange)
{
	char data[4];
	EXPECT_DEATH(mrange(data + 2, data, ""),
	    "utils/mmap:.*mrange.*Assertion `start <= stop' failed");
}

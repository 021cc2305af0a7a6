/*
 * Checks the file-status predicates against real files, links, a fifo and a pipe made in a scratch
 * directory. The expected values turn on whether a predicate judges a symbolic link as itself
 * (lstat) or follows it (stat), so switching one call for the other breaks a row. Failing calls
 * are covered too, and must answer 0.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/library.h"

namespace fs = std::filesystem;

class FileInfo : public qvtest::ScratchTest {
protected:
	void write(const char *name, const std::string &data, mode_t mode = 0644) {
		qvtest::put(at(name), data, mode);
	}
};

TEST_F(FileInfo, kinds)
{
	write("reg", "12345");
	write("empty", "");
	ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
	// Relative link targets resolve from the directory that holds the link, so the current
	// directory does not matter.
	ASSERT_EQ(symlink("dir", at("todir").c_str()), 0);
	ASSERT_EQ(symlink("reg", at("toreg").c_str()), 0);
	ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
	ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
	// This second name raises the link count of reg to 2, which turns onelink to 0 for reg and for
	// toreg.
	ASSERT_EQ(link(at("reg").c_str(), at("reg2").c_str()), 0);

	struct {
		const char *name;
		// The 0 for dir under onelink relies on a file system that counts a directory's "." entry
		// as a link.
		int exists, isdir, isdir_follow, isreg, isSymlnk, onelink;
		off_t size;
	} t[] = {
		{ "reg",	1, 0, 0, 1, 0, 0, 5 },	/* two links: reg2 */
		{ "empty",	1, 0, 0, 1, 0, 1, 0 },
		{ "dir",	1, 1, 1, 0, 0, 0, 0 },
		{ "todir",	1, 0, 1, 0, 1, 0, 0 },
		{ "toreg",	1, 0, 0, 0, 1, 0, 0 },	/* onelink follows: 2 */
		{ "dangling",	1, 0, 0, 0, 1, 0, 0 },
		{ "fifo",	1, 0, 0, 0, 0, 1, 0 },
		{ "missing",	0, 0, 0, 0, 0, 0, 0 },
	};
	for (auto &c : t) {
		std::string p = at(c.name);
		// s points into p, so p has to be a named string that outlives the calls below.
		const char *s = p.c_str();
		EXPECT_EQ(exists(s), c.exists) << c.name;
		EXPECT_EQ(isdir(s), c.isdir) << c.name;
		EXPECT_EQ(isdir_follow(s), c.isdir_follow) << c.name;
		EXPECT_EQ(isreg(s), c.isreg) << c.name;
		EXPECT_EQ(isSymlnk(s), c.isSymlnk) << c.name;
		EXPECT_EQ(onelink(s), c.onelink) << c.name;
		EXPECT_EQ(size(s), c.size) << c.name;
	}
}

TEST_F(FileInfo, sizeOfLinkToLargeFile)
{
	write("big", "");
	// The cast comes before the shift because 5 << 30 overflows an int. The size, 5368709120, does
	// not fit 32 bits, and truncate reaches it without writing data.
	ASSERT_EQ(truncate(at("big").c_str(), (off_t)5 << 30), 0);
	ASSERT_EQ(symlink("big", at("link").c_str()), 0);
	EXPECT_EQ(size(at("big").c_str()), (off_t)5 << 30);
	// lstat gives a link the length of its target text, 3 for "big"; the regular-file test turns
	// that into 0.
	EXPECT_EQ(size(at("link").c_str()), 0);
}

TEST_F(FileInfo, fsize)
{
	int	p[2];

	write("reg", std::string(4097, 'x'));
	int fd = open(at("reg").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fsize(fd), 4097);
	close(fd);
	fd = open(dir.c_str(), O_RDONLY);
	EXPECT_EQ(fsize(fd), 0);
	close(fd);
	ASSERT_EQ(pipe(p), 0);
	EXPECT_EQ(fsize(p[0]), 0);
	close(p[0]);
	close(p[1]);
	// fstat fails on a bad descriptor, and the answer is the same 0 as for a pipe.
	EXPECT_EQ(fsize(-1), 0);
}

TEST_F(FileInfo, hardlinked)
{
	// a and b are two names of one file; c and d are two names of
	// another file of the same size. The check is a cheap guess from
	// size and link count: it does not compare inodes, so a and c pass.
	write("a", "same");
	write("c", "same");
	// With a link count of 1, even a file compared with itself answers 0.
	write("single", "same");
	ASSERT_EQ(link(at("a").c_str(), at("b").c_str()), 0);
	ASSERT_EQ(link(at("c").c_str(), at("d").c_str()), 0);
	ASSERT_EQ(symlink("a", at("toa").c_str()), 0);

	struct { const char *a, *b; int want; } t[] = {
		{ "a", "b", 1 },
		{ "b", "a", 1 },
		{ "toa", "b", 1 },	/* stat follows the link */
		{ "a", "c", 1 },
		{ "b", "d", 1 },
		{ "single", "single", 0 },
		{ "a", "missing", 0 },
		{ "missing", "a", 0 },
	};
	for (auto &c : t)
		EXPECT_EQ(hardlinked(at(c.a).c_str(), at(c.b).c_str()), c.want)
		    << c.a << " " << c.b;
}

TEST_F(FileInfo, writable)
{
	struct { const char *name; mode_t mode; int want; } t[] = {
		{ "ro", 0444, 0 },
		{ "none", 0, 0 },
		{ "owner", 0200, 1 },
		{ "group", 0020, 1 },
		{ "other", 0002, 1 },
	};
	for (auto &c : t) {
		write(c.name, "");
		// chmod sets the exact bits whatever the umask; a umask of 022 applied at creation would
		// turn 0020 into 0.
		ASSERT_EQ(chmod(at(c.name).c_str(), c.mode), 0);
		EXPECT_EQ(writable(at(c.name).c_str()), c.want) << c.name;
	}
	// The target has no write bit, so following the link would give 0 instead of 1.
	ASSERT_EQ(symlink("ro", at("toro").c_str()), 0);
	EXPECT_EQ(writable(at("toro").c_str()), 1);
	EXPECT_EQ(writable(at("missing").c_str()), 0);
}

TEST_F(FileInfo, mtime)
{
	// The first entry is the access time and the second the modification time; they differ so that
	// returning the wrong one shows.
	struct timespec ts[2] = { { 1000000000, 0 }, { 1234567890, 0 } };
	struct timespec lts[2] = { { 1000000000, 0 }, { 987654321, 0 } };

	write("f", "x");
	ASSERT_EQ(symlink("f", at("l").c_str()), 0);
	ASSERT_EQ(utimensat(AT_FDCWD, at("f").c_str(), ts, 0), 0);
	// Without AT_SYMLINK_NOFOLLOW this would restamp f with 987654321 and leave the link's own
	// time alone.
	ASSERT_EQ(utimensat(AT_FDCWD, at("l").c_str(), lts,
	    AT_SYMLINK_NOFOLLOW), 0);
	EXPECT_EQ(mtime(at("f").c_str()), 1234567890);
	EXPECT_EQ(mtime(at("l").c_str()), 987654321);	/* the link's own */
	// Cleared so that ENOENT can only come from the calls that follow.
	errno = 0;
	EXPECT_EQ(mtime(at("missing").c_str()), 0);
	EXPECT_EQ(errno, ENOENT);
}

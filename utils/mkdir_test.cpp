#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/library.h"

namespace fs = std::filesystem;

// Every test runs inside its own scratch directory, so relative names
// stay in it.
class Mkdir : public qvtest::ScratchTest {
protected:
	int	home = -1;

	void SetUp() override {
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		home = open(".", O_RDONLY|O_DIRECTORY);
		ASSERT_GE(home, 0);
		ASSERT_EQ(chdir(dir.c_str()), 0);
	}
	void TearDown() override {
		if (home >= 0) {
			EXPECT_EQ(fchdir(home), 0);
			close(home);
		}
		ScratchTest::TearDown();
	}
	static void touch(const char *name) { qvtest::put(name, ""); }
	static bool isDir(const std::string &p) {
		return (qvtest::kind(p) == 'd');
	}
	static bool isReg(const std::string &p) {
		return (qvtest::kind(p) == 'f');
	}
};

TEST_F(Mkdir, mkdirpCreatesParents)
{
	ASSERT_EQ(mkdir("a", 0755), 0);
	std::string p = "a/b/c";
	EXPECT_EQ(mkdirp(p.data()), 0);
	EXPECT_EQ(p, "a/b/c");
	EXPECT_TRUE(isDir("a/b"));
	EXPECT_TRUE(isDir("a/b/c"));

	p = dir + "/x/y/z/";		/* absolute, with a trailing slash */
	EXPECT_EQ(mkdirp(p.data()), 0);
	EXPECT_EQ(p, dir + "/x/y/z/");
	EXPECT_TRUE(isDir("x/y/z"));

	p = "m//n";
	EXPECT_EQ(mkdirp(p.data()), 0);
	EXPECT_TRUE(isDir("m/n"));
}

TEST_F(Mkdir, mkdirpExistingNames)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	touch("f");
	ASSERT_EQ(symlink("d", "tod"), 0);

	// Whatever already has the name counts as made.
	for (const char *name : { "d", "f", "tod", "tod/e" }) {
		std::string p = name;
		errno = 0;
		EXPECT_EQ(mkdirp(p.data()), 0) << name;
		EXPECT_EQ(p, name);
	}
	EXPECT_TRUE(isReg("f"));
	EXPECT_TRUE(isDir("d/e"));
}

TEST_F(Mkdir, mkdirpUnderRegularFile)
{
	touch("f");
	std::string p = "f/x/y";
	errno = 0;
	EXPECT_EQ(mkdirp(p.data()), -1);
	EXPECT_EQ(errno, ENOTDIR);
	EXPECT_EQ(p, "f/x/y");
	EXPECT_TRUE(isReg("f"));

	p = "";
	EXPECT_EQ(mkdirp(p.data()), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(Mkdir, mkdirpLongName)
{
	// Components of 200 bytes, far past PATH_MAX in all: mkdir refuses
	// the long prefixes, and the caller's string comes back whole.
	std::string p;
	while (p.size() < 2 * PATH_MAX) p += std::string(200, 'd') + "/";
	p += "leaf";
	std::string copy = p;
	errno = 0;
	EXPECT_EQ(mkdirp(p.data()), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
	EXPECT_EQ(p, copy);
	EXPECT_EQ(mkdirf(p.data()), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
	EXPECT_EQ(p, copy);

	// The prefixes that fit were made; remove them deepest first by
	// their relative names, which stay short enough for rmdir.
	for (size_t i = p.rfind('/'); i != std::string::npos && i > 0;
	    i = p.rfind('/', i - 1))
		rmdir(p.substr(0, i).c_str());
	EXPECT_FALSE(fs::exists(std::string(200, 'd')));
}

TEST_F(Mkdir, mkdirf)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	ASSERT_EQ(symlink("d", "tod"), 0);
	touch("f");

	struct { const char *in; int ret; const char *mustDir; } t[] = {
		{ "name", 0, 0 },
		{ "d1/d2/f", 0, "d1/d2" },
		{ "d/new", 0, "d" },
		{ "tod/new", 0, 0 },		/* a link to a directory will do */
		{ "/name", 0, 0 },		/* the root is a directory */
		{ "e1/", 0, "e1" },
		{ "f/y/z", -1, 0 },
	};
	for (auto &c : t) {
		std::string p = c.in;
		errno = 0;
		EXPECT_EQ(mkdirf(p.data()), c.ret) << c.in;
		EXPECT_EQ(p, c.in);
		if (c.mustDir) {
			EXPECT_TRUE(isDir(c.mustDir)) << c.in;
		}
	}
	EXPECT_FALSE(fs::exists(fs::symlink_status("name")));
	EXPECT_FALSE(fs::exists(fs::symlink_status("d1/d2/f")));
	EXPECT_FALSE(fs::exists(fs::symlink_status("d/new")));
	EXPECT_TRUE(fs::is_symlink(fs::symlink_status("tod")));
	EXPECT_TRUE(isReg("f"));
}

TEST_F(Mkdir, testMkdirp)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	touch("f");
	errno = 0;
	int root = access("/", W_OK), rooterr = errno;

	struct { std::string in; int ret, err; } t[] = {
		{ "d", 0, 0 },
		{ "new/a/b", 0, 0 },
		{ "d/new/a", 0, 0 },
		{ dir + "/new/a", 0, 0 },
		{ "/no-such-dir-here/a/b", root, rooterr },
		{ "f/x", -1, ENOTDIR },
	};
	for (auto &c : t) {
		errno = 0;
		EXPECT_EQ(test_mkdirp(c.in.c_str()), c.ret) << c.in;
		if (c.ret) {
			EXPECT_EQ(errno, c.err) << c.in;
		}
	}
	EXPECT_FALSE(fs::exists("new"));
	EXPECT_FALSE(fs::exists("d/new"));
}

TEST_F(Mkdir, testMkdirpReadOnlyParent)
{
	if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
	ASSERT_EQ(mkdir("ro", 0555), 0);
	errno = 0;
	EXPECT_EQ(test_mkdirp("ro/x/y"), -1);
	EXPECT_EQ(errno, EACCES);
}

TEST_F(Mkdir, testMkdirpBufferBounds)
{
	// A name of n bytes made of missing 100-byte components: it fits
	// the 1024-byte buffer while prefix + n + 1 <= 1024.
	auto name = [](size_t n, bool abs) {
		std::string s = abs ? "/" : "";
		while (s.size() < n)
			s += (s.size() % 101 == 100) ? '/' : 'n';
		if (s.back() == '/') s.back() = 'n';
		return (s);
	};
	struct { size_t n; bool abs; bool fits; } t[] = {
		{ 1021, false, true },
		{ 1022, false, false },
		{ 1023, true, true },
		{ 1024, true, false },
		{ 100000, false, false },
	};
	int rootret = access("/", W_OK);
	for (auto &c : t) {
		std::string s = name(c.n, c.abs);
		ASSERT_EQ(s.size(), c.n);
		errno = 0;
		int ret = test_mkdirp(s.c_str());
		if (c.fits) {
			EXPECT_EQ(ret, c.abs ? rootret : 0) << c.n;
			EXPECT_NE(errno, ENAMETOOLONG) << c.n;
		} else {
			EXPECT_EQ(ret, -1) << c.n;
			EXPECT_EQ(errno, ENAMETOOLONG) << c.n;
		}
	}
}

TEST_F(Mkdir, smartMkdir)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	touch("f");
	ASSERT_EQ(symlink("d", "tod"), 0);
	mode_t old = umask(0);

	EXPECT_EQ(smartMkdir("d", 0700), 0);
	EXPECT_EQ(smartMkdir("new", 0710), 0);
	EXPECT_EQ(smartMkdir("f", 0700), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(smartMkdir("tod", 0700), -1);	/* a link is no directory */
	EXPECT_EQ(errno, EEXIST);
	umask(old);

	struct stat sb;
	ASSERT_EQ(lstat("d", &sb), 0);
	EXPECT_EQ(sb.st_mode & 07777, 0755u);	/* left as it was */
	ASSERT_EQ(lstat("new", &sb), 0);
	EXPECT_TRUE(S_ISDIR(sb.st_mode));
	EXPECT_EQ(sb.st_mode & 07777, 0710u);
}

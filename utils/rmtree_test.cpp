#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/library.h"

namespace fs = std::filesystem;
using qvtest::NOBODY;
using qvtest::runAs;

class Rmtree : public qvtest::ScratchTest {
protected:
	void file(const std::string &name, const std::string &data = "",
	    mode_t mode = 0644) {
		qvtest::put(at(name), data, mode);
	}
	void dirs(std::vector<std::string> names) {
		for (auto &n : names) {
			ASSERT_EQ(mkdir(at(n).c_str(), 0755), 0) << n;
		}
	}
	std::string read(const std::string &name) {
		return qvtest::slurp(at(name));
	}
	mode_t mode(const std::string &name) {
		int m = qvtest::perm(at(name));
		return m < 0 ? 0 : (mode_t)m;
	}
	bool exists(const std::string &name) {
		return qvtest::lexists(at(name));
	}
	// A tree with locked-up directories, files without permissions,
	// links into the canary directory outside it, and many entries.
	void tree() {
		dirs({ "canary", "t", "t/SCCS", "t/src", "t/src/deep",
		    "t/src/deep/er", "t/many", "t/many/sub.d", "t/locked",
		    "t/locked/inner", "t/noexec", "t/nowrite", "t/e.mpty" });
		file("canary/keep", "canary data", 0640);
		file("canary.txt", "outside", 0604);
		file("t/SCCS/s.a.c", "x");
		file("t/src/deep/er/f", "", 0);
		file("t/locked/inner/g");
		file("t/locked/h.c");
		file("t/noexec/i");
		file("t/nowrite/j");
		for (int i = 0; i < 3000; i++) {
			file("t/many/" + std::string(i % 3 ? "f" : "f.") +
			    std::to_string(i));
		}
		file("t/many/sub.d/k", "", 0400);
		ASSERT_EQ(symlink(at("canary").c_str(), at("t/todir").c_str()), 0);
		ASSERT_EQ(symlink("../../canary.txt", at("t/src/tofile").c_str()),
		    0);
		ASSERT_EQ(symlink("../canary", at("t/many/rel").c_str()), 0);
		ASSERT_EQ(symlink("nowhere", at("t/dangling").c_str()), 0);
		ASSERT_EQ(symlink(".", at("t/src/self").c_str()), 0);
		ASSERT_EQ(link(at("canary.txt").c_str(), at("t/hard").c_str()), 0);
		ASSERT_EQ(mkfifo(at("t/fifo").c_str(), 0600), 0);
		ASSERT_EQ(chmod(at("t/locked/inner").c_str(), 0), 0);
		ASSERT_EQ(chmod(at("t/locked").c_str(), 0), 0);
		ASSERT_EQ(chmod(at("t/noexec").c_str(), 0600), 0);
		ASSERT_EQ(chmod(at("t/nowrite").c_str(), 0500), 0);
	}
	// rmtree_at on name, through a descriptor of the scratch directory;
	// errno is kept for the caller.
	int removeAt(const std::string &name) {
		int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		EXPECT_GE(fd, 0);
		int r = rmtree_at(fd, name.c_str()), save = errno;
		close(fd);
		errno = save;
		return r;
	}
	// The tree goes, by path or through a descriptor, and nothing it
	// links to is touched.
	void removesTree(bool byFd) {
		tree();
		if (HasFatalFailure()) return;
		testing::internal::CaptureStderr();
		EXPECT_EQ(byFd ? removeAt("t") : rmtree(at("t").c_str()), 0);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
		EXPECT_FALSE(exists("t"));
		EXPECT_EQ(read("canary/keep"), "canary data");
		EXPECT_EQ(mode("canary/keep"), 0640u);
		EXPECT_EQ(mode("canary"), 0755u);
		EXPECT_EQ(read("canary.txt"), "outside");
		EXPECT_EQ(mode("canary.txt"), 0604u);
	}
	// A chain of n directories d/d/... under top, a file at its bottom.
	void chain(const std::string &top, int n) {
		std::string p = top;
		for (int i = 0; i < n; i++) p += "/d";
		fs::create_directories(at(p));
		file(p + "/f");
	}
};

TEST_F(Rmtree, wholeTree)
{
	removesTree(false);
}

TEST_F(Rmtree, wholeTreeUnprivileged)
{
	runAs(NOBODY, dir, [&]() { removesTree(false); });
}

TEST_F(Rmtree, wholeTreeAt)
{
	removesTree(true);
}

TEST_F(Rmtree, wholeTreeAtUnprivileged)
{
	runAs(NOBODY, dir, [&]() { removesTree(true); });
}

// rmtree_at takes one name of its directory, whatever it is, and says
// nothing when it is not there.
TEST_F(Rmtree, singleNamesAt)
{
	runAs(NOBODY, dir, [&]() {
		file("f", "data", 0);
		dirs({ "canary", "empty", "shut", "shut/in", "wo" });
		file("canary/keep", "k");
		file("shut/in/g", "", 0);
		file("wo/h", "", 0444);
		ASSERT_EQ(symlink(at("canary").c_str(), at("link").c_str()), 0);
		ASSERT_EQ(symlink("canary/keep", at("tofile").c_str()), 0);
		ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
		ASSERT_EQ(chmod(at("empty").c_str(), 0), 0);
		ASSERT_EQ(chmod(at("shut/in").c_str(), 0), 0);
		ASSERT_EQ(chmod(at("shut").c_str(), 0100), 0);
		ASSERT_EQ(chmod(at("wo").c_str(), 0300), 0);
		for (const char *n : { "f", "link", "tofile", "fifo", "empty", "shut",
		    "wo" }) {
			testing::internal::CaptureStderr();
			EXPECT_EQ(removeAt(n), 0) << n;
			EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << n;
			EXPECT_FALSE(exists(n)) << n;
		}
		EXPECT_EQ(read("canary/keep"), "k");
		EXPECT_EQ(mode("canary"), 0755u);

		testing::internal::CaptureStderr();
		errno = 0;
		EXPECT_EQ(removeAt("missing"), -1);
		EXPECT_EQ(errno, ENOENT);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	});
}

// A tree as deep as rmtree_at goes is removed whole; one level more is
// refused at the bottom, and nothing on the way goes.
TEST_F(Rmtree, depthAt)
{
	// a descriptor for each level
	struct rlimit rl;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
	if (rl.rlim_cur < RMTREE_MAXDEPTH + 64) {
		if (rl.rlim_max < RMTREE_MAXDEPTH + 64) {
			GTEST_SKIP() << "needs " << RMTREE_MAXDEPTH + 64 <<
			    " descriptors";
		}
		rl.rlim_cur = RMTREE_MAXDEPTH + 64;
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
	}
	chain("deep", RMTREE_MAXDEPTH - 1);
	chain("deeper", RMTREE_MAXDEPTH);
	EXPECT_EQ(removeAt("deep"), 0);
	EXPECT_FALSE(exists("deep"));
	errno = 0;
	EXPECT_EQ(removeAt("deeper"), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
	std::string p = "deeper";
	for (int i = 0; i < RMTREE_MAXDEPTH - 1; i++) p += "/d";
	EXPECT_TRUE(exists(p + "/d/f"));
}

TEST_F(Rmtree, singleNames)
{
	file("f", "data", 0);
	dirs({ "canary" });
	file("canary/keep", "k");
	ASSERT_EQ(symlink(at("canary").c_str(), at("link").c_str()), 0);
	dirs({ "empty" });
	ASSERT_EQ(chmod(at("empty").c_str(), 0), 0);
	for (const char *n : { "f", "link", "empty" }) {
		EXPECT_EQ(rmtree(at(n).c_str()), 0) << n;
		EXPECT_FALSE(exists(n)) << n;
	}
	EXPECT_EQ(read("canary/keep"), "k");

	testing::internal::CaptureStderr();
	EXPECT_EQ(rmtree(at("missing").c_str()), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	    "utils/dirs:42: " + at("missing") + ": No such file or directory\n"
	    "rmtree(" + at("missing") + ") failed.\n");
}

// Entries that cannot be removed: the walk stops at the first file that
// stays, and no directory goes; a directory that cannot be read counts
// as empty, so its rmdir fails. Root makes the obstacles.
TEST_F(Rmtree, obstacles)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root to set up";
	dirs({ "t", "t/ro", "u", "u/shut", "u/shut/x", "u/b" });
	file("t/a.c");
	file("t/ro/f");
	file("u/c");
	ASSERT_EQ(chown(dir.c_str(), NOBODY, NOBODY), 0);
	for (const char *n : { "t", "t/a.c", "u", "u/b", "u/c" }) {
		ASSERT_EQ(chown(at(n).c_str(), NOBODY, NOBODY), 0) << n;
	}
	ASSERT_EQ(chmod(at("u/shut").c_str(), 0), 0);
	runAs(NOBODY, dir, [&]() {
		testing::internal::CaptureStderr();
		EXPECT_EQ(rmtree(at("t").c_str()), 1);
		EXPECT_EQ(testing::internal::GetCapturedStderr(),
		    "Unable to unlink " + at("t/ro/f") + ", dir " + at("t/ro") +
		    " not writable.\n"
		    "utils/rmtree:39: " + at("t/ro/f") + ": Permission denied\n"
		    "rmtree(" + at("t") + ") failed.\n");
		EXPECT_FALSE(exists("t/a.c"));	// met before t/ro/f
		EXPECT_TRUE(exists("t/ro/f"));
		EXPECT_TRUE(exists("t/ro"));

		testing::internal::CaptureStderr();
		EXPECT_EQ(rmtree(at("u").c_str()), 1);
		EXPECT_EQ(testing::internal::GetCapturedStderr(),
		    "utils/dirs:190: " + at("u/shut") + ": Permission denied\n"
		    "rmtree(" + at("u") + ") failed.\n");
		EXPECT_FALSE(exists("u/c"));
		// deepest first: u/shut fails, and u/b is left alone
		EXPECT_TRUE(exists("u/b"));
		EXPECT_TRUE(exists("u"));
	});
	EXPECT_TRUE(exists("u/shut/x"));
}

// The same obstacles through a descriptor: rmtree_at stops at the first
// entry that stays, silently, with its errno, and the directories above
// it stay; what it may not change keeps its bits.
TEST_F(Rmtree, obstaclesAt)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root to set up";
	dirs({ "t", "t/ro", "u", "u/shut", "u/shut/x" });
	file("t/ro/f");
	ASSERT_EQ(chown(dir.c_str(), NOBODY, NOBODY), 0);
	for (const char *n : { "t", "u" }) {
		ASSERT_EQ(chown(at(n).c_str(), NOBODY, NOBODY), 0) << n;
	}
	ASSERT_EQ(chmod(at("t/ro").c_str(), 0555), 0);
	ASSERT_EQ(chmod(at("u/shut").c_str(), 0), 0);
	runAs(NOBODY, dir, [&]() {
		struct {
			const char *top, *stays;
		} t[] = {
			{ "t", "t/ro/f" },	// a file in a directory shut to us
			{ "u", "u/shut" },	// a directory we may not open
		};
		for (auto &c : t) {
			testing::internal::CaptureStderr();
			errno = 0;
			EXPECT_EQ(removeAt(c.top), -1) << c.top;
			EXPECT_EQ(errno, EACCES) << c.top;
			EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.top;
			EXPECT_TRUE(exists(c.stays)) << c.top;
		}
	});
	EXPECT_EQ(mode("t/ro"), 0555u);
	EXPECT_EQ(mode("u/shut"), 0u);
	EXPECT_TRUE(exists("u/shut/x"));
}

// The installer's temporary directory removed side by side: the
// subtrees under its top, as whoever runs the installer, on one
// processor or on all.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "installer/rmsubtrees.h"
#include "tests/support.h"
#include "utils/cpus.h"
#include "utils/rmtree.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

using RemoveSubtrees = ScratchTest;

}  // namespace

// A temporary directory as the installer leaves it, made by whoever runs
// the test: the members, the tree with subdirectories of every kind
// under its top (deep ones, many files, files and directories without
// write or read permission, links to a canary outside), a second top
// directory, and a top directory that only root may read.
static void
installerTmp(const std::string &t, const std::string &canary)
{
	put(t + "/vesk.exe", "vesk", 0755);
	put(t + "/veskball", "ball", 0644);
	put(t + "/quarvel/qv", "qv", 0755);
	put(t + "/quarvel/README", "r", 0444);
	put(t + "/quarvel/bin/qvinfo", "i", 0);
	put(t + "/quarvel/gnu/README", "g");
	ASSERT_EQ(mkdir((t + "/quarvel/gnu/tmp").c_str(), 0777), 0);
	std::string deep = t + "/quarvel/lib";
	for (int i = 0; i < 60; i++) deep += "/d" + std::to_string(i);
	put(deep + "/f", "deep", 0400);
	put(t + "/quarvel/lib/quarvel.txt", "l", 0444);
	for (int i = 0; i < 500; i++) {
		put(t + "/quarvel/many/f" + std::to_string(i), "",
		    i % 2 ? 0 : 0644);
	}
	put(t + "/quarvel/nowrite/a", "", 0444);
	put(t + "/quarvel/locked/inner/b", "");
	put(t + "/quarvel/noread/c", "");
	put(t + "/other/sub/x", "x");
	put(t + "/shut/sub/y", "y");
	ASSERT_EQ(symlink(canary.c_str(), (t + "/quarvel/out").c_str()), 0);
	ASSERT_EQ(symlink("../../../canary/keep",
	    (t + "/quarvel/bin/tocanary").c_str()), 0);
	ASSERT_EQ(symlink(canary.c_str(), (t + "/other/sub/todir").c_str()), 0);
	ASSERT_EQ(chmod((t + "/quarvel/nowrite").c_str(), 0500), 0);
	ASSERT_EQ(chmod((t + "/quarvel/locked/inner").c_str(), 0), 0);
	ASSERT_EQ(chmod((t + "/quarvel/locked").c_str(), 0), 0);
	ASSERT_EQ(chmod((t + "/quarvel/noread").c_str(), 0300), 0);
	ASSERT_EQ(chmod((deep + "/..").c_str(), 0500), 0);
	ASSERT_EQ(chmod((t + "/shut").c_str(), 0), 0);
}

// Every name under t, but below a directory that may not be read.
static std::set<std::string>
readable(const std::string &t)
{
	std::set<std::string> s;
	std::error_code ec;
	for (auto it = fs::recursive_directory_iterator(t,
	    fs::directory_options::skip_permission_denied, ec);
	    !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
		s.insert(it->path().lexically_relative(t));
	}
	EXPECT_FALSE(ec) << ec.message();
	return (s);
}

// The installer's temporary directory in dir goes: its subtrees first,
// side by side, with one thread when one processor is all there is; what
// is left is the top, which rmtree then removes without a word. Nothing
// outside is touched.
static void
removesInstallerTmp(const std::string &dir, bool oneCpu)
{
	if (oneCpu) {
		cpu_set_t one;
		CPU_ZERO(&one);
		CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
		ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
		ASSERT_EQ(cpus(), 1);
	}
	std::string tmp = dir + "/qvsetup1", canary = dir + "/canary";
	put(canary + "/keep", "canary data", 0640);
	ASSERT_NO_FATAL_FAILURE(installerTmp(tmp, canary));
	int fd = open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	testing::internal::CaptureStderr();
	EXPECT_EQ(remove_subtrees(fd), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	close(fd);
	// shut may be read by root alone, who finds nothing left there
	EXPECT_EQ(readable(tmp), (std::set<std::string>{ "vesk.exe",
	    "veskball", "quarvel", "quarvel/qv", "quarvel/README",
	    "quarvel/out", "other", "shut" }));
	testing::internal::CaptureStderr();
	EXPECT_EQ(rmtree(tmp.c_str()), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_FALSE(lexists(tmp));
	EXPECT_EQ(slurp(canary + "/keep"), "canary data");
	EXPECT_EQ(perm(canary + "/keep"), 0640);
	EXPECT_EQ(perm(canary), 0755);
	EXPECT_EQ(qvtest::tree(canary), std::set<std::string>{ "keep" });
	removeTree(canary);
}

TEST_F(RemoveSubtrees, installerTmp)
{
	struct {
		const char *what;
		uid_t uid;
		bool oneCpu;
	} t[] = {
		{ "as root, all processors", 0, false },
		{ "as root, one processor", 0, true },
		{ "unprivileged, all processors", NOBODY, false },
		{ "unprivileged, one processor", NOBODY, true },
	};
	for (auto &c : t) {
		if (c.uid == 0 && geteuid() != 0) continue;
		SCOPED_TRACE(c.what);
		runAs(c.uid, dir, [&]() { removesInstallerTmp(dir, c.oneCpu); });
	}
}

// A directory with no subdirectories at its top leaves everything to
// rmtree; one that is not a directory, or not open, is a failure.
TEST_F(RemoveSubtrees, nothingToDo)
{
	put(dir + "/t/f", "f");
	ASSERT_EQ(symlink(".", (dir + "/t/self").c_str()), 0);
	int fd = open((dir + "/t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(remove_subtrees(fd), 0);
	close(fd);
	EXPECT_EQ(qvtest::tree(dir + "/t"), (std::set<std::string>{ "f", "self" }));
	fd = open((dir + "/t/f").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(remove_subtrees(fd), -1);
	close(fd);
	EXPECT_EQ(remove_subtrees(-1), -1);
}

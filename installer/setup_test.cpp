// Tests of the temporary directory's root, of making that directory,
// which refuses a name that someone else could have planted, and of its
// removal side by side.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "installer/setup.h"
#include "tests/support.h"
#include "utils/cpus.h"
#include "utils/rmtree.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

class Setup : public ScratchTest {
protected:
	std::string	start, tmpdir;
	bool	hadTmpdir = false;

	void SetUp() override {
		start = fs::current_path();
		if (const char *e = getenv("TMPDIR")) {
			hadTmpdir = true;
			tmpdir = e;
		}
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
	}
	void TearDown() override {
		EXPECT_EQ(chdir(start.c_str()), 0);
		if (hadTmpdir) {
			setenv("TMPDIR", tmpdir.c_str(), 1);
		} else {
			unsetenv("TMPDIR");
		}
		ScratchTest::TearDown();
	}
};

}  // namespace

TEST_F(Setup, tmpRoot)
{
	struct {
		const char *tmpdir;	// null: unset
		std::string want;
	} t[] = {
		{ nullptr, "/tmp" },
		{ "", "/tmp" },
		{ "/var/scratch/", "/var/scratch/" },
		{ "rel/sub", dir + "/rel/sub" },
		{ "./x/../y", dir + "/y" },
	};
	ASSERT_EQ(chdir(dir.c_str()), 0);
	for (auto &c : t) {
		if (c.tmpdir) {
			setenv("TMPDIR", c.tmpdir, 1);
		} else {
			unsetenv("TMPDIR");
		}
		char *r = tmp_root();
		EXPECT_STREQ(r, c.want.c_str()) << (c.tmpdir ? c.tmpdir : "unset");
		free(r);
	}
}

TEST_F(Setup, hasDisplay)
{
	const char *e = getenv("DISPLAY");
	std::string was = e ? e : "";
	unsetenv("DISPLAY");
	EXPECT_EQ(has_display(), 0);
	setenv("DISPLAY", "", 1);
	EXPECT_EQ(has_display(), 1);
	if (e) {
		setenv("DISPLAY", was.c_str(), 1);
	} else {
		unsetenv("DISPLAY");
	}
}

TEST_F(Setup, makeTmpdir)
{
	std::string d = dir + "/qvsetup1";
	struct stat sb;
	mode_t mask = umask(0);

	EXPECT_EQ(make_tmpdir(d.c_str()), 0);
	ASSERT_EQ(lstat(d.c_str(), &sb), 0);
	EXPECT_TRUE(S_ISDIR(sb.st_mode));
	EXPECT_EQ(sb.st_mode & 07777, 0700u);
	// one of our own, closed to others, is reused as it is
	{
		std::ofstream(d + "/kept") << "x";
	}
	chmod(d.c_str(), 0755);
	EXPECT_EQ(make_tmpdir(d.c_str()), 0);
	EXPECT_TRUE(fs::exists(d + "/kept"));
	umask(mask);

	errno = 0;
	EXPECT_EQ(make_tmpdir((dir + "/no/qvsetup1").c_str()), -1);
	EXPECT_EQ(errno, ENOENT);
}

// A name that is there and is not our own private directory is refused
// with EEXIST and left as it is.
TEST_F(Setup, plantedNamesRefused)
{
	fs::create_directory(dir + "/elsewhere");
	struct {
		const char *what;
		void (*plant)(const std::string &d, const std::string &base);
		fs::file_type type;
	} t[] = {
		{ "link to a directory", [](const std::string &d,
		    const std::string &base) {
			fs::create_directory_symlink(base + "/elsewhere", d);
		}, fs::file_type::symlink },
		{ "dangling link", [](const std::string &d, const std::string &) {
			fs::create_symlink("nowhere", d);
		}, fs::file_type::symlink },
		{ "file", [](const std::string &d, const std::string &) {
			std::ofstream(d) << "x";
		}, fs::file_type::regular },
		{ "group-writable directory", [](const std::string &d,
		    const std::string &) {
			fs::create_directory(d);
			chmod(d.c_str(), 0770);
		}, fs::file_type::directory },
		{ "world-writable directory", [](const std::string &d,
		    const std::string &) {
			fs::create_directory(d);
			chmod(d.c_str(), 01777);
		}, fs::file_type::directory },
	};
	for (auto &c : t) {
		std::string d = dir + "/qvsetup2";
		fs::remove_all(d);
		c.plant(d, dir);
		auto before = fs::symlink_status(d).permissions();
		errno = 0;
		EXPECT_EQ(make_tmpdir(d.c_str()), -1) << c.what;
		EXPECT_EQ(errno, EEXIST) << c.what;
		EXPECT_EQ(fs::symlink_status(d).type(), c.type) << c.what;
		EXPECT_EQ(fs::symlink_status(d).permissions(), before) << c.what;
	}
	EXPECT_TRUE(fs::is_empty(dir + "/elsewhere"));
}

// Another user's directory: only root can make one here.
TEST_F(Setup, otherOwnerRefused)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root to chown";
	std::string d = dir + "/qvsetup3";
	ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
	ASSERT_EQ(chown(d.c_str(), 4242, 4242), 0);
	errno = 0;
	EXPECT_EQ(make_tmpdir(d.c_str()), -1);
	EXPECT_EQ(errno, EEXIST);
}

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

TEST_F(Setup, removeSubtrees)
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
TEST_F(Setup, removeSubtreesNothingToDo)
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

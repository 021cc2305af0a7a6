// Tests of the temporary directory's root, and of making that directory,
// which refuses a name that someone else could have planted.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "installer/setup.h"
#include "tests/support.h"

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

// The root as it is judged and used: full, and without links once it is
// there; a root that is not there yet stays as named.
TEST_F(Setup, tmpRoot)
{
	std::string real = fs::canonical(dir).string();
	ASSERT_EQ(mkdir((dir + "/real").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir + "/real/sub").c_str(), 0755), 0);
	ASSERT_EQ(symlink("real", (dir + "/lnk").c_str()), 0);
	std::string full = dir + "/lnk/sub";
	struct {
		const char *tmpdir;	// null: unset
		std::string want;
	} t[] = {
		{ nullptr, fs::canonical("/tmp").string() },
		{ "", fs::canonical("/tmp").string() },
		{ "/var/scratch/", "/var/scratch/" },
		{ "rel/sub", dir + "/rel/sub" },
		{ "./x/../y", dir + "/y" },
		{ "lnk", real + "/real" },
		{ "lnk/sub/", real + "/real/sub" },
		{ "real/../lnk/sub", real + "/real/sub" },
		{ full.c_str(), real + "/real/sub" },
	};
	ASSERT_FALSE(fs::exists("/var/scratch"));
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

// End-to-end tests of the stand-in product command: the built qv runs
// from an installation tree made in a scratch directory; installs go
// into the scratch directory and QV_LINKDIR points inside it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

// The scratch directory's name is physical, as qv reports names with
// links resolved.
class QvTest : public ScratchTest {
protected:
	std::string inst;

	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		inst = dir + "/inst";
		fs::create_directories(inst + "/bin");
		fs::copy_file(QV_PROG, inst + "/qv");
		ASSERT_EQ(chmod((inst + "/qv").c_str(), 0755), 0);
		put("inst/README", "read me\n", 0644);
		put("inst/lib/secret", "s", 0600);
		put("inst/symlinks", "../qv|bin/qv\n", 0644);
		put("inst/ro/f", "locked in", 0444);
		ASSERT_EQ(chmod((inst + "/ro").c_str(), 0555), 0);
		fs::create_symlink("../qv", inst + "/bin/qv");
		fs::create_directories(inst + "/gnu/tmp");
		ASSERT_EQ(chmod((inst + "/gnu/tmp").c_str(), 0777), 0);
		fs::create_directories(dir + "/links");
	}
	void put(const std::string &rel, const std::string &data, int mode)
	{
		qvtest::put(at(rel), data, mode);
	}

	Result qv(const std::vector<std::string> &args,
	    const std::string &input = "", const std::string &prog = "",
	    bool nolinks = false)
	{
		Launch s;
		s.argv.push_back(prog.empty() ? inst + "/qv" : prog);
		s.argv.insert(s.argv.end(), args.begin(), args.end());
		s.cwd = dir;
		s.env = { { "QV_LINKDIR", dir + "/links" } };
		if (nolinks) s.env["QV_NOLINKS"] = "";
		else s.unset = { "QV_NOLINKS" };
		s.text = input;
		return run(s, dir);
	}
};

// Every name of the source installation is in the destination with its
// kind, contents, link target and (but for links) permission bits.
void
expectInstalled(const std::string &from, const std::string &to)
{
	for (auto &e : fs::recursive_directory_iterator(from)) {
		std::string rel = e.path().lexically_relative(from).string();
		fs::path q = fs::path(to) / rel;
		struct stat sa, sb;
		ASSERT_EQ(lstat(e.path().c_str(), &sa), 0);
		ASSERT_EQ(lstat(q.c_str(), &sb), 0) << rel;
		ASSERT_EQ(sa.st_mode & S_IFMT, sb.st_mode & S_IFMT) << rel;
		if (S_ISLNK(sa.st_mode)) {
			EXPECT_EQ(fs::read_symlink(e.path()), fs::read_symlink(q)) << rel;
			continue;
		}
		EXPECT_EQ(sa.st_mode & 0777, sb.st_mode & 0777) << rel;
		if (S_ISREG(sa.st_mode)) {
			EXPECT_EQ(slurp(e.path()), slurp(q.string())) << rel;
		}
	}
}

}  // namespace

TEST_F(QvTest, binPwdVersion)
{
	Result r = qv({ "bin" });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, inst + "\n");
	// through a link elsewhere it still names the installation
	fs::create_symlink(inst + "/qv", dir + "/links/qv");
	r = qv({ "bin" }, "", dir + "/links/qv");
	EXPECT_EQ(r.out, inst + "\n");

	r = qv({ "pwd", "some/../rel" });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, dir + "/rel\n");

	r = qv({ "version" });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Quarvel version 1.0 (demo)");
	EXPECT_GE(std::count(r.out.begin(), r.out.end(), '\n'), 2);
}

TEST_F(QvTest, installWithLink)
{
	Result r = qv({ "install", "-S", "dest" });
	ASSERT_EQ(r.status, 0) << r.err;
	expectInstalled(inst, dir + "/dest");
	EXPECT_EQ(fs::read_symlink(dir + "/links/qv"), dir + "/dest/qv");
	// the installed program knows its own installation
	r = qv({ "bin" }, "", dir + "/dest/qv");
	EXPECT_EQ(r.out, dir + "/dest\n");
}

TEST_F(QvTest, upgradeNeedsFlag)
{
	ASSERT_EQ(qv({ "install", "dest" }).status, 0);
	EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/links/qv")));
	put("dest/README", "changed\n", 0600);
	put("dest/mine", "the user's own\n", 0644);

	Result r = qv({ "install", "-S", "dest" });
	EXPECT_EQ(r.status, 1);
	// the installer's -u finds what it upgrades through PATH
	EXPECT_EQ(r.err, "qv install: " + dir + "/dest already holds an "
	    "installation; to upgrade it, put it first on PATH and run the "
	    "installer with -u\n");
	EXPECT_EQ(slurp(dir + "/dest/README"), "changed\n");

	r = qv({ "install", "-u", "dest" });
	ASSERT_EQ(r.status, 0) << r.err;
	expectInstalled(inst, dir + "/dest");
	EXPECT_EQ(slurp(dir + "/dest/mine"), "the user's own\n");
}

TEST_F(QvTest, refusals)
{
	struct {
		std::vector<std::string> args;
		const char *msg;
	} t[] = {
		{ { "install", "-u", "inst" }, "into itself" },
		{ { "install", "-u", "inst/sub" }, "into itself" },
		{ { "install", "inst/README" }, "not a directory" },
		{ { "install", "-x", "d" }, "unknown option" },
		{ { "install" }, "usage" },
		{ { "frobnicate" }, "usage" },
		{ {}, "usage" },
		{ { "help", "nothing" }, "no help" },
	};
	for (auto &c : t) {
		Result r = qv(c.args);
		EXPECT_EQ(r.status, 1) << c.msg;
		EXPECT_NE(r.err.find(c.msg), std::string::npos) << r.err;
	}
	EXPECT_FALSE(fs::exists(inst + "/sub"));
	EXPECT_FALSE(fs::exists(dir + "/d"));
}

TEST_F(QvTest, linkDirNotWritable)
{
	Launch s;
	s.argv = { inst + "/qv", "install", "-S", dir + "/dest" };
	s.env = { { "QV_LINKDIR", dir + "/no/such/dir" } };
	s.text = "";
	Result r = run(s, dir);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("skipped the qv link"), std::string::npos) << r.err;
	EXPECT_TRUE(fs::exists(dir + "/dest/qv"));
	// a file that is not a link is never replaced
	put("links/qv", "not ours", 0644);
	r = qv({ "install", "-u", "-S", "dest" });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(slurp(dir + "/links/qv"), "not ours");
}

TEST_F(QvTest, installtool)
{
	Result r = qv({ "installtool" }, "");
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("cancelled"), std::string::npos) << r.out;

	r = qv({ "installtool" }, "tooldest\n");
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("[/usr/libexec/quarvel]"), std::string::npos);
	expectInstalled(inst, dir + "/tooldest");
	EXPECT_EQ(fs::read_symlink(dir + "/links/qv"), dir + "/tooldest/qv");

	// an installation that is there already is replaced only on a yes
	put("tooldest/README", "old\n", 0644);
	r = qv({ "installtool" }, "tooldest\nn\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(slurp(dir + "/tooldest/README"), "old\n");
	r = qv({ "installtool" }, "tooldest\ny\n");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(slurp(dir + "/tooldest/README"), "read me\n");

	r = qv({ "installtool", "--help" });
	EXPECT_EQ(r.status, 0);

	// QV_NOLINKS (set to anything) makes no link, as for install -S
	fs::remove(dir + "/links/qv");
	r = qv({ "installtool" }, "nolinks\n", "", true);
	ASSERT_EQ(r.status, 0) << r.err;
	expectInstalled(inst, dir + "/nolinks");
	EXPECT_FALSE(fs::exists(dir + "/links/qv"));
	EXPECT_TRUE(fs::is_empty(dir + "/links"));
}

TEST_F(QvTest, helpVesk)
{
	Result r = qv({ "help", "-s", "vesk" });
	EXPECT_EQ(r.status, 0);
	for (const char *opt : { "-i ", "-p ", "-o ", "-m ", "-q ", "-r ", "-e ",
	    "-f ", "-P<prefix>" }) {
		EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
	}
}

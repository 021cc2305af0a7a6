// End-to-end tests of the stand-in product command: the built qv runs
// from an installation tree made in a scratch directory; installs go
// into the scratch directory and QV_LINKDIR points inside it.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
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
	// Absolute path of the source installation; tests compare it textually with what the program
	// prints.
	std::string inst;

	// Builds a source tree with the kinds and modes a copy can get wrong: a private file, a
	// read-only file in a read-only directory, a relative link and a directory open to all.
	void SetUp() override
	{
		// A fatal failure in the base SetUp returns only from that function; without this check an
		// empty dir would make the paths below start at the root.
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		inst = dir + "/inst";
		fs::create_directories(inst + "/bin");
		fs::copy_file(QV_PROG, inst + "/qv");
		ASSERT_EQ(chmod((inst + "/qv").c_str(), 0755), 0);
		put("inst/README", "read me\n", 0644);
		put("inst/lib/secret", "s", 0600);
		put("inst/symlinks", "../qv|bin/qv\n", 0644);
		put("inst/ro/f", "locked in", 0444);
		// Done after its file is written, since an unprivileged user cannot create names in a 0555
		// directory. A copy that sets the directory's mode before filling it fails here.
		ASSERT_EQ(chmod((inst + "/ro").c_str(), 0555), 0);
		fs::create_symlink("../qv", inst + "/bin/qv");
		fs::create_directories(inst + "/gnu/tmp");
		// Set explicitly because the umask applies to created directories: with 022 it would come
		// out as 0755.
		ASSERT_EQ(chmod((inst + "/gnu/tmp").c_str(), 0777), 0);
		fs::create_directories(dir + "/links");
	}
	// Takes a name relative to dir and hides the shared put, hence the qualified call.
	void put(const std::string &rel, const std::string &data, int mode)
	{
		qvtest::put(at(rel), data, mode);
	}

	// The tree as the installer leaves it for qv install: the
	// installation in quarvel of qvsetup and the number of the process
	// that starts qv (this one), with README hard linked as lib/README.
	std::string unpack()
	{
		std::string u = at("qvsetup" + std::to_string(getpid()) + "/quarvel");
		fs::create_directories(u);
		fs::copy(inst, u, fs::copy_options::recursive |
		    fs::copy_options::copy_symlinks);
		// the bits as they are, whatever the copy made of them
		for (auto &e : fs::recursive_directory_iterator(inst)) {
			if (e.is_symlink()) continue;
			fs::path q = u / e.path().lexically_relative(inst);
			EXPECT_EQ(chmod(q.c_str(), (mode_t)perm(e.path())), 0) << q;
		}
		EXPECT_EQ(link((u + "/README").c_str(), (u + "/lib/README").c_str()), 0);
		return (u);
	}

	// qv install from the unpacked tree u into dest, with env added.
	Result installFrom(const std::string &u, const std::string &dest,
	    const std::map<std::string, std::string> &env = {})
	{
		Launch s;
		s.argv = { u + "/qv", "install", dest };
		s.cwd = dir;
		s.env = env;
		if (!env.count("QV_SAVE_INSTALL")) s.unset = { "QV_SAVE_INSTALL" };
		s.text = "";
		return (run(s, dir));
	}

	// A tmpfs of this size at rel; empty when it is there, else why not.
	std::string tmpfs(const std::string &rel, const std::string &size)
	{
		std::string why = ownMounts();
		if (!why.empty()) return ("no mount namespace: " + why);
		fs::create_directories(at(rel));
		if (mount("tmpfs", at(rel).c_str(), "tmpfs", 0,
		    ("size=" + size).c_str())) {
			return (std::string("no tmpfs: ") + strerror(errno));
		}
		return ("");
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
	// The walk covers only the source, so extra names in the destination pass; the upgrade test
	// needs that for the user's own file. Links are compared, not followed.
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

	// Neither some nor rel exists here, so the answer cannot depend on the names being present.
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
	// The destination was given as a relative name, but the link must hold the absolute one.
	EXPECT_EQ(fs::read_symlink(dir + "/links/qv"), dir + "/dest/qv");
	// the installed program knows its own installation
	r = qv({ "bin" }, "", dir + "/dest/qv");
	EXPECT_EQ(r.out, dir + "/dest\n");
}

TEST_F(QvTest, upgradeNeedsFlag)
{
	ASSERT_EQ(qv({ "install", "dest" }).status, 0);
	// symlink_status looks at the link itself, so even a dangling link would count as present.
	EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/links/qv")));
	// Both contents and mode differ from the source (0600 against 0644), so the upgrade has to
	// restore both.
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
	// Each row is a command line and a fragment its error output must contain; the empty row runs
	// the program without arguments.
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
	// A refusal must come before anything is created, so neither destination may exist.
	EXPECT_FALSE(fs::exists(inst + "/sub"));
	EXPECT_FALSE(fs::exists(dir + "/d"));
}

TEST_F(QvTest, linkDirNotWritable)
{
	// Built by hand because qv() points QV_LINKDIR at a directory that exists. cwd stays unset, so
	// the destination is given in full.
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
	// dest was filled by the first run, so -u is needed now; this time the link directory exists
	// but the name is taken by a regular file.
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
	// The trailing space keeps an option from being matched by a longer word that starts the same
	// way.
	for (const char *opt : { "-i ", "-p ", "-o ", "-m ", "-q ", "-r ", "-e ",
	    "-f ", "-P<prefix>" }) {
		EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
	}
}

// The installer's unpacked tree goes: one rename puts it into a new
// destination on its file system, and what is installed is what a copy
// gives (README and lib/README files of their own). Kept for a look
// (QV_SAVE_INSTALL), or going into a directory that is there already,
// it is copied and stays.
TEST_F(QvTest, installMovesUnpackedTree)
{
	struct {
		const char *what;
		std::map<std::string, std::string> env;
		bool made, moves;
	} t[] = {
		{ "a new destination", {}, false, true },
		{ "kept for a look", { { "QV_SAVE_INSTALL", "1" } }, false, false },
		{ "a destination that is there", {}, true, false },
	};
	for (auto &c : t) {
		removeTree(at("dest"));
		removeTree(at("qvsetup" + std::to_string(getpid())));
		std::string u = unpack();
		ino_t root = inode(u);
		if (c.made) fs::create_directories(at("dest"));
		Result r = installFrom(u, at("dest"), c.env);
		ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
		EXPECT_EQ(lexists(u), !c.moves) << c.what;
		EXPECT_EQ(inode(at("dest")) == root, c.moves) << c.what;
		expectInstalled(inst, at("dest"));
		EXPECT_NE(inode(at("dest/README")), inode(at("dest/lib/README")));
		EXPECT_EQ(entry(at("dest/README")).links, 1u) << c.what;
		EXPECT_EQ(slurp(at("dest/lib/README")), "read me\n");
	}
}

// Onto another file system the unpacked tree is copied; a copy that
// fills it up midway says so, fails and leaves no destination, the
// unpacked tree as it was.
TEST_F(QvTest, installOntoOtherFileSystem)
{
	std::string why = tmpfs("small", "512k");
	if (!why.empty()) GTEST_SKIP() << why;
	ASSERT_EQ(mkdir(at("big").c_str(), 0755), 0);
	ASSERT_EQ(mount("tmpfs", at("big").c_str(), "tmpfs", 0, "size=64m"), 0);
	std::string u = unpack();
	put("qvsetup" + std::to_string(getpid()) + "/quarvel/lib/large",
	    std::string(1 << 20, 'x'), 0644);
	auto was = snapshot(u);

	Result r = installFrom(u, at("big/dest"));
	ASSERT_EQ(r.status, 0) << r.err;
	expectInstalled(u, at("big/dest"));
	EXPECT_EQ(changes(was, snapshot(u)), "");

	r = installFrom(u, at("small/dest"));
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
	std::string last = "qv install: installation into " + at("small/dest") +
	    " failed\n";
	ASSERT_GE(r.err.size(), last.size());
	EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
	EXPECT_FALSE(lexists(at("small/dest")));
	EXPECT_EQ(changes(was, snapshot(u)), "");
}

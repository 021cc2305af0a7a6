// Tests of the fix-ups of the unpacked tree and of finding an existing
// installation, each in a scratch directory that stands for the
// installer's temporary directory.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/fixups.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

// Working in a scratch directory; the starting directory comes back.
class Tree : public ScratchTest {
protected:
	std::string	start;
	mode_t	mask;

	void SetUp() override {
		start = fs::current_path();
		mask = umask(022);
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		ASSERT_EQ(chdir(dir.c_str()), 0);
	}
	void TearDown() override {
		EXPECT_EQ(chdir(start.c_str()), 0);
		umask(mask);
		ScratchTest::TearDown();
	}
	// what a name is: "-" missing, "l TARGET" a link, "f", "d"
	std::string kind(const std::string &name) {
		std::string p = at(name);
		switch (qvtest::kind(p)) {
		case 0: return "-";
		case 'l': return "l " + fs::read_symlink(p).string();
		case 'd': return "d";
		default: return "f";
		}
	}
	bool backInDir() { return fs::current_path() == fs::path(dir); }
};

}  // namespace

TEST(ChdirDeathTest, failureExits)
{
	EXPECT_EXIT(must_chdir("no/such/dir"), testing::ExitedWithCode(1),
	    "^extractor:406: no/such/dir: No such file or directory\n$");
}

TEST_F(Tree, symlinkList)
{
	struct {
		const char *list;
		std::vector<std::pair<std::string, std::string>> want;
	} t[] = {
		{ "../lib/tool|bin/tool\n", { { "bin/tool", "l ../lib/tool" } } },
		// the list ends at the first line without a bar
		{ "a|one\n\nb|two\n", { { "one", "l a" }, { "two", "-" } } },
		{ "a|one\nno bar\nb|two\n", { { "one", "l a" }, { "two", "-" } } },
		// the first bar splits; later ones belong to the link path
		{ "t|l|x\r\n", { { "l|x", "l t" } } },
		// what cannot be made is skipped, the rest still made
		{ "a|bin/README\nb|no/dir/l\nc|last", {
			{ "bin/README", "f" }, { "no", "-" }, { "last", "l c" } } },
		{ "|empty-target\n", { { "empty-target", "-" } } },
	};
	for (auto &c : t) {
		fs::remove_all(dir + "/quarvel");
		put(dir + "/quarvel/bin/README", "readme");
		put(dir + "/quarvel/symlinks", c.list);
		make_symlinks();
		EXPECT_TRUE(backInDir());
		for (auto &w : c.want) {
			EXPECT_EQ(kind("quarvel/" + w.first), w.second)
			    << "list '" << c.list << "', " << w.first;
		}
		EXPECT_EQ(slurp(dir + "/quarvel/symlinks"), c.list);
	}
}

// An empty list, one that is a link and none at all are not read.
TEST_F(Tree, symlinkListNotRead)
{
	put(dir + "/list", "t|made\n");
	for (int i = 0; i < 3; i++) {
		fs::remove_all(dir + "/quarvel");
		fs::create_directory(dir + "/quarvel");
		if (i == 0) put(dir + "/quarvel/symlinks", "");
		if (i == 1) fs::create_symlink("../list", dir + "/quarvel/symlinks");
		make_symlinks();
		EXPECT_TRUE(backInDir());
		EXPECT_EQ(kind("quarvel/made"), "-") << i;
	}
}

// The carried config keeps the old one's permission bits, whatever the
// umask and whatever mode a config that the archive delivered had: one
// that only its group may read stays so, and none becomes writable by
// everybody unless the old one was.
TEST_F(Tree, carryConfig)
{
	struct stat sb;

	for (mode_t m : { 0640u, 0600u, 0444u, 0666u }) {
		for (bool delivered : { false, true }) {
			fs::remove_all(dir + "/quarvel");
			fs::create_directory(dir + "/quarvel");
			put(dir + "/old/config", "old settings\n", 0600);
			ASSERT_EQ(chmod((dir + "/old/config").c_str(), m), 0);
			// one that the archive delivered is replaced, to the
			// last byte
			if (delivered) {
				put(dir + "/quarvel/config", "a much longer config "
				    "from the archive\n", 0644);
			}
			mode_t was = umask(022);
			carry_config((dir + (delivered ? "/old/" : "/old")).c_str());
			umask(was);
			EXPECT_TRUE(backInDir());
			ASSERT_EQ(lstat("quarvel/config", &sb), 0);
			EXPECT_EQ(sb.st_mode & 07777, m) << std::oct << m << " "
			    << delivered;
			EXPECT_EQ(slurp("quarvel/config"), "old settings\n");
			EXPECT_EQ(slurp(dir + "/old/config"), "old settings\n");
		}
	}
}

TEST_F(Tree, carryConfigWithoutOne)
{
	fs::create_directories(dir + "/old");
	fs::create_directory(dir + "/quarvel");
	carry_config((dir + "/old").c_str());
	EXPECT_EQ(kind("quarvel/config"), "-");
	put(dir + "/quarvel/config", "from the archive\n", 0644);
	carry_config((dir + "/old").c_str());
	EXPECT_EQ(slurp("quarvel/config"), "from the archive\n");
}

TEST_F(Tree, gnuTmp)
{
	struct stat sb;

	fs::create_directory(dir + "/quarvel");
	make_gnu_tmp();
	EXPECT_EQ(kind("quarvel/gnu"), "-");
	fs::create_directory(dir + "/quarvel/gnu");
	make_gnu_tmp();
	ASSERT_EQ(lstat("quarvel/gnu/tmp", &sb), 0);
	EXPECT_TRUE(S_ISDIR(sb.st_mode));
	EXPECT_EQ(sb.st_mode & 07777, 0755u);	// 0777 under umask 022
	put(dir + "/quarvel/gnu/tmp/kept", "");
	make_gnu_tmp();
	EXPECT_EQ(kind("quarvel/gnu/tmp/kept"), "f");
}

// find_installed against a qv script on PATH that answers "bin" with
// $QV_T_BIN and "pwd" with $QV_T_PWD, and logs its arguments.
class Installed : public Tree {
protected:
	std::string	oldpath;

	void SetUp() override {
		Tree::SetUp();
		const char *p = getenv("PATH");
		oldpath = p ? p : "";
		fs::create_directory(dir + "/bin");
		setenv("PATH", (dir + "/bin").c_str(), 1);
		setenv("QV_T_LOG", (dir + "/log").c_str(), 1);
	}
	void TearDown() override {
		setenv("PATH", oldpath.c_str(), 1);
		unsetenv("QV_T_LOG");
		unsetenv("QV_T_BIN");
		unsetenv("QV_T_PWD");
		Tree::TearDown();
	}
	void qvScript() {
		put(dir + "/bin/qv",
		    "#!/bin/sh\n"
		    "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$QV_T_LOG\"; done\n"
		    "echo >> \"$QV_T_LOG\"\n"
		    "case $1 in\n"
		    "bin) printf '%s' \"$QV_T_BIN\";;\n"
		    "pwd) printf '%s' \"$QV_T_PWD\";;\n"
		    "esac\n", 0755);
	}
};

TEST_F(Installed, noQvOnPath)
{
	char *got = find_installed();
	EXPECT_EQ(got, nullptr);
	free(got);
}

// An answer counts when it is the whole output, one line naming the full
// path of a directory that holds an executable qv; "@" stands for the
// scratch directory. Anything else is no installation.
TEST_F(Installed, answers)
{
	struct {
		const char *bin, *pwd;
		const char *want;	// null: none
		const char *log;
	} t[] = {
		{ "@/old\n", "@/real\n", "@/real", "[bin]\n[pwd][@/old]\n" },
		{ "@/old", "@/real", "@/real", "[bin]\n[pwd][@/old]\n" },
		{ "@/old\r\n", "@/real/\r\n", "@/real/", "[bin]\n[pwd][@/old]\n" },
		// any name reaches qv pwd as one word
		{ "@/it's \"q\" v\\x `x` $HOME\n", "@/real\n", "@/real",
		    "[bin]\n[pwd][@/it's \"q\" v\\x `x` $HOME]\n" },
		// through links, to the directory and to the program
		{ "@/linked\n", "@/linkqv\n", "@/linkqv",
		    "[bin]\n[pwd][@/linked]\n" },
		{ "", "@/real\n", nullptr, "[bin]\n" },
		{ "\n", "@/real\n", nullptr, "[bin]\n" },
		{ "@/old\n", "", nullptr, "[bin]\n[pwd][@/old]\n" },
		// an error message, as a qv that is no installation prints it
		{ "qv: unknown command 'bin'\n", "@/real\n", nullptr, "[bin]\n" },
		{ "@/old\n", "qv: unknown command 'pwd'\n", nullptr,
		    "[bin]\n[pwd][@/old]\n" },
		// relative, though it names the installation from here
		{ "old\n", "@/real\n", nullptr, "[bin]\n" },
		{ "@/old\n", "real\n", nullptr, "[bin]\n[pwd][@/old]\n" },
		{ "@/none\n", "@/real\n", nullptr, "[bin]\n" },
		{ "@/old\n", "@/none\n", nullptr, "[bin]\n[pwd][@/old]\n" },
		// a directory without an executable qv
		{ "@/noqv\n", "@/real\n", nullptr, "[bin]\n" },
		{ "@/noexec\n", "@/real\n", nullptr, "[bin]\n" },
		{ "@/qvdir\n", "@/real\n", nullptr, "[bin]\n" },
		{ "@/old\n", "@/noexec\n", nullptr, "[bin]\n[pwd][@/old]\n" },
		{ "@/real/qv\n", "@/real\n", nullptr, "[bin]\n" },
		// only the first line counts
		{ "@/old\n@/none\n", "@/real\n", "@/real",
		    "[bin]\n[pwd][@/old]\n" },
		{ "@/old\n\n", "@/real\n", "@/real", "[bin]\n[pwd][@/old]\n" },
		{ "@/old\n", "@/real\nsecond line\n", "@/real",
		    "[bin]\n[pwd][@/old]\n" },
		{ "error\n@/old\n", "@/real\n", nullptr, "[bin]\n" },
	};
	for (std::string d : { "old", "real", "it's \"q\" v\\x `x` $HOME",
	    "elsewhere" }) {
		put(dir + "/" + d + "/qv", "#!/bin/sh\n", 0755);
	}
	fs::create_directory_symlink(dir + "/old", dir + "/linked");
	fs::create_directory(dir + "/linkqv");
	fs::create_symlink(dir + "/elsewhere/qv", dir + "/linkqv/qv");
	fs::create_directory(dir + "/noqv");
	put(dir + "/noqv/config", "");
	put(dir + "/noexec/qv", "#!/bin/sh\n", 0644);
	fs::create_directories(dir + "/qvdir/qv");
	qvScript();
	auto at = [&](const char *s) {
		std::string r;
		for (; *s; s++) r += *s == '@' ? dir : std::string(1, *s);
		return r;
	};
	for (auto &c : t) {
		fs::remove(dir + "/log");
		setenv("QV_T_BIN", at(c.bin).c_str(), 1);
		setenv("QV_T_PWD", at(c.pwd).c_str(), 1);
		char *got = find_installed();
		if (c.want) {
			EXPECT_EQ(got ? got : "<none>", at(c.want)) << c.bin;
		} else {
			EXPECT_EQ(got, nullptr) << c.bin << " " << c.pwd;
		}
		free(got);
		EXPECT_EQ(slurp(dir + "/log"), at(c.log)) << c.bin << " " << c.pwd;
		EXPECT_TRUE(backInDir());
	}
}

// The exit statuses are not looked at: an installation that answers
// with a failing status still counts.
TEST_F(Installed, statusIgnored)
{
	put(dir + "/old/qv", "#!/bin/sh\n", 0755);
	put(dir + "/bin/qv", "#!/bin/sh\necho \"" + dir + "/old\"\nexit 3\n",
	    0755);
	char *got = find_installed();
	EXPECT_EQ(got ? got : "<none>", dir + "/old");
	free(got);
}

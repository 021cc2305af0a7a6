// The archive reader's path-safety policy on its own: paths and link
// targets in, verdicts out. path_problem and normpath judge bytes; the
// walk (place) runs in a scratch directory, with a directory "outside"
// beside it that nothing may ever reach.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/vesk_paths.h"
#include "tests/support.h"

namespace fs = std::filesystem;

static const char EMPTY[] = "the path is empty";
static const char NUL[] = "the path holds a NUL byte";
static const char ABS[] = "the path is absolute";
static const char DOTDOT[] = "the path has a '..' component";
static const char NOFILE[] = "the path names no file";

static std::string
verdict(const std::string &p)
{
	const char *why = path_problem(p.data(), p.size());

	return (why ? why : "");
}

TEST(PathProblem, verdicts)
{
	struct {
		std::string path;
		const char *why;	// "" for a path that may be used
	} cases[] = {
		{ "", EMPTY },
		{ std::string("\0a", 2), EMPTY },
		{ std::string("a\0b", 3), NUL },
		{ std::string("a\0", 2), NUL },
		{ std::string("/\0", 2), NUL },
		{ "/", ABS },
		{ "/a", ABS },
		{ "//a/b", ABS },
		{ "..", DOTDOT },
		{ "../", DOTDOT },
		{ "../a", DOTDOT },
		{ "a/..", DOTDOT },
		{ "a/../b", DOTDOT },
		{ "a/b/..", DOTDOT },
		{ "./..", DOTDOT },
		{ ".", NOFILE },
		{ "./", NOFILE },
		{ "a/", NOFILE },
		{ "a//", NOFILE },
		{ "a/.", NOFILE },
		{ "a/./", NOFILE },
		{ "a/b/.", NOFILE },
		{ "a", "" },
		{ "a/b", "" },
		{ "./a", "" },
		{ "a//b", "" },
		{ "a/./b", "" },
		{ "...", "" },
		{ "..a", "" },
		{ "a..", "" },
		{ ".a/..b/c..", "" },
		{ ".../x", "" },
		{ std::string(VESK_MAXNAME, 'x'), "" },
	};
	for (auto &c : cases) {
		EXPECT_EQ(verdict(c.path), c.why) << "[" << c.path << "]";
	}
}

// Every spelling of a name comes out as one; the result is itself a path
// that may be used, and spelled the same again.
TEST(Normpath, oneSpelling)
{
	struct {
		const char *path, *norm;
	} cases[] = {
		{ "a", "a" },
		{ "a/b", "a/b" },
		{ "./a", "a" },
		{ "././a", "a" },
		{ "a//b", "a/b" },
		{ "a/./b", "a/b" },
		{ ".//a/.//b/./c", "a/b/c" },
		{ "...", "..." },
		{ ".a/..b", ".a/..b" },
	};
	for (auto &c : cases) {
		char out[VESK_MAXNAME + 1], again[VESK_MAXNAME + 1];

		ASSERT_EQ(verdict(c.path), "") << c.path;
		normpath(c.path, out);
		EXPECT_STREQ(out, c.norm) << c.path;
		EXPECT_EQ(verdict(out), "") << c.path;
		normpath(out, again);
		EXPECT_STREQ(again, out) << c.path;
	}
}

// The link members met when verifying: what stands at each name.
TEST(Links, kindsReplacedAndCleared)
{
	links_clear();
	EXPECT_EQ(links_kind("a"), 0);
	ASSERT_EQ(links_add("a", LINK_SYM), 0);
	ASSERT_EQ(links_add("a/b", LINK_HARD), 0);
	EXPECT_EQ(links_kind("a"), LINK_SYM);
	EXPECT_EQ(links_kind("a/b"), LINK_HARD);
	EXPECT_EQ(links_kind("a/"), 0);
	EXPECT_EQ(links_kind("ab"), 0);
	EXPECT_EQ(links_kind("b"), 0);
	// a later member at the name replaces the earlier one
	ASSERT_EQ(links_add("a", LINK_HARD), 0);
	EXPECT_EQ(links_kind("a"), LINK_HARD);
	links_clear();
	EXPECT_EQ(links_kind("a"), 0);
	EXPECT_EQ(links_kind("a/b"), 0);

	// enough names for the set to grow several times, none lost
	for (int i = 0; i < 5000; i++) {
		std::string n = "d";

		n += std::to_string(i);	// "d" + ...: a false -Wrestrict of g++ 12
		ASSERT_EQ(links_add(n.c_str(), i % 3 ? LINK_SYM : LINK_HARD), 0);
	}
	for (int i = 0; i < 5000; i++) {
		std::string n = "d";

		n += std::to_string(i);	// "d" + ...: a false -Wrestrict of g++ 12
		EXPECT_EQ(links_kind(n.c_str()), i % 3 ? LINK_SYM : LINK_HARD)
		    << n;
		EXPECT_EQ(links_kind((n + "/x").c_str()), 0) << n;
	}
	EXPECT_EQ(links_kind("d5000"), 0);
	links_clear();
	EXPECT_EQ(links_kind("d1"), 0);
}

using qvtest::kind;	// what is at a path, by lstat

// Whether descriptor fd is the directory at path p.
static bool
is_dir(int fd, const std::string &p)
{
	struct stat a, b;

	if (fd == AT_FDCWD) return (p == ".");
	return (fstat(fd, &a) == 0 && stat(p.c_str(), &b) == 0 &&
	    S_ISDIR(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino);
}

class Walk : public testing::Test {
protected:
	std::string top;	// the scratch directory
	std::string work;	// top/w, the walk's current directory
	std::string outside;	// top/outside, never to be reached
	std::string home;
	struct chain c = {};

	void SetUp() override
	{
		char cwd[4096];

		ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
		home = cwd;
		std::string t = testing::TempDir() + "vesk_paths.XXXXXX";
		ASSERT_TRUE(mkdtemp(t.data())) << strerror(errno);
		top = t;
		work = top + "/w";
		outside = top + "/outside";
		ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
		ASSERT_EQ(chdir(work.c_str()), 0);
		chain_reset(&c);
		links_clear();
	}
	void TearDown() override
	{
		chain_reset(&c);
		links_clear();
		ASSERT_EQ(chdir(home.c_str()), 0);
		fs::remove_all(top);
	}

	// Lay down "d:name" directories, "f:name" files and
	// "l:name>target" symbolic links, in order.
	void lay(const std::vector<std::string> &what)
	{
		for (auto &s : what) {
			std::string n = s.substr(2);
			if (s[0] == 'd') {
				ASSERT_EQ(mkdir(n.c_str(), 0755), 0) << n;
			} else if (s[0] == 'f') {
				int fd = open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL,
				    0644);
				ASSERT_GE(fd, 0) << n;
				close(fd);
			} else {
				size_t gt = n.find('>');
				std::string t = n.substr(gt + 1);
				if (t == "OUTSIDE") t = outside;
				ASSERT_EQ(symlink(t.c_str(),
				    n.substr(0, gt).c_str()), 0) << n;
			}
		}
	}

	// Everything under the current directory, with its kind.
	std::map<std::string, char> listing() { return (qvtest::kinds(work)); }

	bool outside_empty() { return (fs::is_empty(outside)); }
};

// One walk from a fresh chain: what is on disk and the link members met,
// a path, the mode (create: unpacking; judge: verifying), the verdict.
TEST_F(Walk, verdicts)
{
	struct {
		const char *label;
		std::vector<std::string> disk;
		std::vector<std::pair<const char *, int>> met;	// link members
		const char *path;
		int	create, judge;
		int	rc;
		const char *why;	// WALK_UNSAFE: the reason
		int	err;		// WALK_OK: 0 usable, else ABSENT's errno;
					// WALK_FAIL: w.err
		int	mkerr;		// WALK_FAIL: w.mkerr
	} cases[] = {
		{ "at the top", {}, {}, "f", 1, 0, WALK_OK, "", 0, 0 },
		{ "at the top, verifying", {}, {}, "f", 0, 1, WALK_OK, "", 0,
		    0 },
		{ "directories made", {}, {}, "a/b/c/f", 1, 0, WALK_OK, "", 0,
		    0 },
		{ "directories there", { "d:a", "d:a/b" }, {}, "a/b/f", 0, 1,
		    WALK_OK, "", 0, 0 },
		{ "missing, verifying", { "d:a" }, {}, "a/x/y/f", 0, 1,
		    WALK_OK, "", ENOENT, 0 },
		{ "missing, a hard link's target", {}, {}, "x/f", 0, 0,
		    WALK_OK, "", ENOENT, 0 },
		{ "a file in the way, verifying", { "f:x" }, {}, "x/y/f", 0, 1,
		    WALK_OK, "", ENOTDIR, 0 },
		{ "a file in the way", { "f:x" }, {}, "x/f", 1, 0,
		    WALK_FAIL, "", ENOTDIR, 0 },
		{ "a file above a directory to make", { "f:x" }, {}, "x/y/f",
		    1, 0, WALK_FAIL, "", ENOTDIR, ENOTDIR },

		// a symbolic link on the way, wherever it leads
		{ "a link out", { "l:s>OUTSIDE" }, {}, "s/f", 1, 0,
		    WALK_UNSAFE, "s is a symbolic link", 0, 0 },
		{ "a link out, verifying", { "l:s>OUTSIDE" }, {}, "s/f", 0, 1,
		    WALK_UNSAFE, "s is a symbolic link", 0, 0 },
		{ "a link out, a hard link's target", { "l:s>OUTSIDE" }, {},
		    "s/f", 0, 0, WALK_UNSAFE, "s is a symbolic link", 0, 0 },
		{ "a link inside", { "d:real", "l:s>real" }, {}, "s/f", 1, 0,
		    WALK_UNSAFE, "s is a symbolic link", 0, 0 },
		{ "a link deeper", { "d:a", "l:a/s>/" }, {}, "a/s/b/f", 1, 0,
		    WALK_UNSAFE, "a/s is a symbolic link", 0, 0 },
		{ "a link to nowhere", { "l:s>nowhere" }, {}, "s/f", 1, 0,
		    WALK_UNSAFE, "s is a symbolic link", 0, 0 },
		{ "a link to a file", { "f:t", "l:s>t" }, {}, "s/f", 1, 0,
		    WALK_UNSAFE, "s is a symbolic link", 0, 0 },
		{ "a link as the member itself", { "l:s>OUTSIDE" }, {}, "s", 1,
		    0, WALK_OK, "", 0, 0 },

		// verifying, the link members met stand for their links
		{ "a symbolic link member", { "d:a" }, { { "a", LINK_SYM } },
		    "a/f", 0, 1, WALK_UNSAFE, "a is a link in this archive", 0,
		    0 },
		{ "a hard link member", {}, { { "a/b", LINK_HARD } },
		    "a/b/c/f", 0, 1, WALK_UNSAFE,
		    "a/b is a link in this archive", 0, 0 },
		{ "a link member, not judged", {}, { { "a", LINK_SYM } },
		    "a/f", 0, 0, WALK_OK, "", ENOENT, 0 },
		{ "a link member, a longer name", {}, { { "a", LINK_SYM } },
		    "ab/f", 0, 1, WALK_OK, "", ENOENT, 0 },
		{ "a link member, a name below", {}, { { "a/b", LINK_SYM } },
		    "a/bc/f", 0, 1, WALK_OK, "", ENOENT, 0 },
		{ "a link member as the member itself", {},
		    { { "a", LINK_SYM } }, "a", 0, 1, WALK_OK, "", 0, 0 },
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.label);
		fs::remove_all(work);
		ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
		ASSERT_EQ(chdir(work.c_str()), 0);
		lay(k.disk);
		chain_reset(&c);
		links_clear();
		for (auto &m : k.met) ASSERT_EQ(links_add(m.first, m.second), 0);
		auto before = listing();

		const char *base = 0;
		struct walked w;
		int dfd = 0;
		int rc = place(&c, k.path, k.create, k.judge, &dfd, &base, &w);

		EXPECT_EQ(rc, k.rc);
		const char *slash = strrchr(k.path, '/');
		EXPECT_STREQ(base, slash ? slash + 1 : k.path);
		std::string dir = slash ? std::string(k.path, slash) : ".";
		if (rc == WALK_OK && k.err) {
			EXPECT_EQ(dfd, ABSENT);
			EXPECT_EQ(w.err, k.err) << strerror(w.err);
		} else if (rc == WALK_OK) {
			EXPECT_TRUE(is_dir(dfd, dir)) << dir;
		} else if (rc == WALK_UNSAFE) {
			EXPECT_EQ(dfd, -1);
			EXPECT_STREQ(w.why, k.why);
		} else {
			EXPECT_EQ(dfd, -1);
			EXPECT_EQ(w.err, k.err) << strerror(w.err);
			EXPECT_EQ(w.mkerr, k.mkerr) << strerror(w.mkerr);
		}
		// only unpacking a usable walk makes directories: the member's
		if (k.create && rc == WALK_OK) {
			EXPECT_EQ(kind(dir), 'd');
		} else {
			EXPECT_EQ(listing(), before);
		}
		EXPECT_TRUE(outside_empty());
		EXPECT_FALSE(fs::exists("nowhere"));
	}
}

// A directory swapped for a link once the walk holds it open: members
// still land in the directory that was opened; a walk that opens the
// name anew (after chain_forget, or on a fresh chain) meets the link.
TEST_F(Walk, swappedDirectory)
{
	const char *base;
	struct walked w;
	int dfd, dfd2;

	ASSERT_EQ(place(&c, "d/x", 1, 0, &dfd, &base, &w), WALK_OK);
	ASSERT_TRUE(is_dir(dfd, "d"));
	ASSERT_EQ(rename("d", "moved"), 0);
	ASSERT_EQ(symlink(outside.c_str(), "d"), 0);

	ASSERT_EQ(place(&c, "d/y", 1, 0, &dfd2, &base, &w), WALK_OK);
	EXPECT_EQ(dfd2, dfd);
	EXPECT_TRUE(is_dir(dfd2, "moved"));
	int fd = openat(dfd2, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
	    0644);
	ASSERT_GE(fd, 0);
	close(fd);
	EXPECT_EQ(kind("moved/y"), 'f');
	EXPECT_TRUE(outside_empty());

	struct chain fresh = {};
	chain_reset(&fresh);
	EXPECT_EQ(place(&fresh, "d/z", 1, 0, &dfd, &base, &w), WALK_UNSAFE);
	EXPECT_STREQ(w.why, "d is a symbolic link");
	chain_reset(&fresh);

	chain_forget(&c, "d");
	EXPECT_EQ(place(&c, "d/z", 1, 0, &dfd, &base, &w), WALK_UNSAFE);
	EXPECT_STREQ(w.why, "d is a symbolic link");
	EXPECT_TRUE(outside_empty());
}

// A link that the archive itself makes at a name the chain has already
// judged: once forgotten, the name is judged again, unpacking by what is
// on disk, verifying by the link members met.
TEST_F(Walk, linkMadeByTheArchive)
{
	const char *base;
	struct walked w;
	int dfd;

	// unpacking: a hard link's target chain, the directory not there
	ASSERT_EQ(place(&c, "s/t", 0, 0, &dfd, &base, &w), WALK_OK);
	EXPECT_EQ(dfd, ABSENT);
	ASSERT_EQ(symlinkat(outside.c_str(), AT_FDCWD, "s"), 0);
	chain_forget(&c, "s");
	EXPECT_EQ(place(&c, "s/u", 0, 0, &dfd, &base, &w), WALK_UNSAFE);
	EXPECT_STREQ(w.why, "s is a symbolic link");

	// unpacking: a link made inside a directory the walk holds
	ASSERT_EQ(place(&c, "d/s", 1, 0, &dfd, &base, &w), WALK_OK);
	ASSERT_EQ(symlinkat(outside.c_str(), dfd, base), 0);
	chain_forget(&c, "d/s");
	EXPECT_EQ(place(&c, "d/s/f", 1, 0, &dfd, &base, &w), WALK_UNSAFE);
	EXPECT_STREQ(w.why, "d/s is a symbolic link");
	EXPECT_TRUE(outside_empty());

	// verifying: nothing on disk, the member stands for the link
	ASSERT_EQ(place(&c, "a/f", 0, 1, &dfd, &base, &w), WALK_OK);
	EXPECT_EQ(dfd, ABSENT);
	ASSERT_EQ(links_add("a", LINK_SYM), 0);
	chain_forget(&c, "a");
	EXPECT_EQ(place(&c, "a/g", 0, 1, &dfd, &base, &w), WALK_UNSAFE);
	EXPECT_STREQ(w.why, "a is a link in this archive");
	EXPECT_EQ(kind("a"), 0);
}

// Forgetting a name closes its level and those below it, and no other.
TEST_F(Walk, forgetCutsBelowTheName)
{
	const char *base;
	struct walked w;
	int dfd;

	ASSERT_EQ(place(&c, "a/b/c/f", 1, 0, &dfd, &base, &w), WALK_OK);
	ASSERT_EQ(c.depth, 3);
	int a = c.fd[1];
	chain_forget(&c, "a/bc");
	chain_forget(&c, "a/b/c/f");
	EXPECT_EQ(c.depth, 3);
	chain_forget(&c, "a/b");
	EXPECT_EQ(c.depth, 1);
	EXPECT_EQ(c.fd[1], a);
	ASSERT_EQ(place(&c, "a/x", 1, 0, &dfd, &base, &w), WALK_OK);
	EXPECT_EQ(dfd, a);
}

// What a walk closes and makes, counted through the hooks the writers
// use, and the bound they judge their room by before the walk.
static int closes_seen, made_seen;

static void
count_close(int fd)
{
	closes_seen++;
	close(fd);
}

static void
count_made(int, const char *)
{
	made_seen++;
}

// The bound holds for every walk, and counts only what the walk leaves
// and opens: the levels a member shares with the last one are not
// counted twice, so a run deep down still has room for jobs.
TEST_F(Walk, closesBoundsTheWalk)
{
	struct {
		const char *n;
		int bound;	// chain_closes before the walk
		int closes, made;
	} walks[] = {
		{ "f", 0, 0, 0 },
		{ "a/b/c/f", 3, 0, 3 },
		{ "a/b/c/g", 3, 0, 0 },
		{ "a/b/c/d/f", 4, 0, 1 },
		{ "a/b/x/f", 5, 2, 1 },
		{ "a/f", 3, 2, 0 },
		{ "y/z/f", 3, 1, 2 },
		{ "g", 2, 2, 0 },
	};
	const char *base;
	struct walked w;
	int dfd;

	chain_hooks.close = count_close;
	chain_hooks.made = count_made;
	for (auto &t : walks) {
		EXPECT_EQ(chain_closes(&c, t.n), t.bound) << t.n;
		closes_seen = made_seen = 0;
		EXPECT_EQ(place(&c, t.n, 1, 0, &dfd, &base, &w), WALK_OK) << t.n;
		EXPECT_EQ(closes_seen, t.closes) << t.n;
		EXPECT_EQ(made_seen, t.made) << t.n;
	}
	chain_hooks.close = 0;
	chain_hooks.made = 0;
}

// Out of descriptors, the walk closes levels above the one it opens and
// opens them again when next needed, by the same rules: a level swapped
// for a link meanwhile is refused.
TEST_F(Walk, shedLevelsOpenedAgain)
{
	std::string deep;
	for (int i = 0; i < 12; i++) {
		deep += "d";
		deep += std::to_string(i);
		deep += "/";
	}
	std::string f = deep + "f", g = deep + "g";
	const char *base;
	struct walked w;
	int dfd;

	// room for three descriptors: the limit just above the highest one
	// open, every free one below it taken but three
	int high = 0;
	for (auto &e : fs::directory_iterator("/proc/self/fd")) {
		high = std::max(high, atoi(e.path().filename().c_str()));
	}
	int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(nul, 0);
	struct rlimit old, low;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
	low = old;
	low.rlim_cur = (rlim_t)std::max(high, nul) + 4;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	std::vector<int> held;
	for (int fd; (fd = dup(nul)) >= 0;) held.push_back(fd);
	for (int i = 0; i < 3 && !held.empty(); i++) {
		close(held.back());
		held.pop_back();
	}
	// shedding closes what the walk opened: still within the bound
	int bound = chain_closes(&c, f.c_str());
	chain_hooks.close = count_close;
	closes_seen = 0;
	int rc = place(&c, f.c_str(), 1, 0, &dfd, &base, &w);
	int e = w.err;
	chain_hooks.close = 0;
	for (int fd : held) close(fd);
	close(nul);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
	ASSERT_EQ(rc, WALK_OK) << strerror(e);
	EXPECT_TRUE(is_dir(dfd, deep.substr(0, deep.size() - 1)));
	int shed = 0;
	for (int l = 1; l <= c.depth; l++) shed += c.fd[l] == SHED;
	EXPECT_GT(shed, 0);
	EXPECT_GT(closes_seen, 0);
	EXPECT_LE(closes_seen, bound);

	ASSERT_EQ(rename("d0/d1", "d0/moved"), 0);
	ASSERT_EQ(symlink(outside.c_str(), "d0/d1"), 0);
	EXPECT_EQ(place(&c, g.c_str(), 1, 0, &dfd, &base, &w), WALK_UNSAFE);
	EXPECT_STREQ(w.why, "d0/d1 is a symbolic link");
	EXPECT_TRUE(outside_empty());
}

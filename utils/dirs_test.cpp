#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/library.h"

namespace fs = std::filesystem;
using namespace qvtest;

// What a visitor saw: the path below the top and the file-type bits.
struct Seen {
	std::string	top;
	std::vector<std::string>	paths;
	std::map<std::string, mode_t>	type;
	std::map<std::string, int>	answer;	// result per path, else 0
	size_t	longest = 0;
};

static int
record(const char *path, const struct stat *sb, void *data)
{
	Seen	*s = (Seen *)data;
	std::string	p = path;

	s->longest = std::max(s->longest, p.size());
	p = p.size() > s->top.size() ? p.substr(s->top.size() + 1) : ".";
	s->paths.push_back(p);
	s->type[p] = sb->st_mode & S_IFMT;
	auto	a = s->answer.find(p);
	return (a == s->answer.end() ? 0 : a->second);
}

class Walk : public ScratchTest {
protected:
	// names ending in '/' are directories, others empty files
	void make(std::vector<std::string> names) {
		for (auto &n : names) {
			if (n.back() == '/') {
				ASSERT_EQ(mkdir(at(n).c_str(), 0755), 0) << n;
			} else {
				int fd = open(at(n).c_str(), O_WRONLY|O_CREAT, 0644);
				ASSERT_GE(fd, 0) << n;
				close(fd);
			}
		}
	}
	// the directory counts its subdirectories in its link count
	bool countsLinks() {
		struct stat sb;
		std::string d = at("probe");
		mkdir(d.c_str(), 0755);
		mkdir((d + "/sub").c_str(), 0755);
		bool ok = lstat(d.c_str(), &sb) == 0 && sb.st_nlink == 3;
		fs::remove_all(d);
		return ok;
	}
	Seen walk(const std::string &top, std::map<std::string, int> answer = {},
	    int want = 0) {
		Seen s;
		s.top = top;
		s.answer = answer;
		EXPECT_EQ(walkdir(top.c_str(), record, &s), want);
		return s;
	}
};

using Paths = std::vector<std::string>;

TEST(EntryOrder, weights)
{
	std::vector<const char *> v = {
		"src", "a.c", "SCCS", "Makefile", ".x", "b", "SCCS.old", "B",
	};
	char **l = 0;
	for (auto s : v) l = addLine(l, (void *)s);
	sortLines(l, entry_order);
	std::vector<std::string> got;
	for (int i = 1; i <= nLines(l); i++) got.push_back(l[i]);
	EXPECT_EQ(got, (Paths{ "SCCS", "B", "Makefile", "b", "src",
	    ".x", "SCCS.old", "a.c" }));
	freeLines(l, 0);
}

// Every entry of a directory comes before anything below it; a directory
// comes before its contents; subdirectories are entered in entry order.
TEST_F(Walk, levelsBeforeDescent)
{
	make({ "t/", "t/src/", "t/a.c", "t/SCCS/", "t/Makefile", "t/src/x.c",
	    "t/src/in/", "t/src/in/deep", "t/SCCS/s.a.c", "t/src/y" });
	Seen s = walk(at("t"));
	EXPECT_EQ(s.paths, (Paths{ ".", "SCCS", "Makefile", "src", "a.c",
	    "SCCS/s.a.c", "src/in", "src/y", "src/x.c", "src/in/deep" }));
	EXPECT_EQ(s.type["."], S_IFDIR);
	EXPECT_EQ(s.type["src/in"], S_IFDIR);
}

// The link count says how many subdirectories are left: once they have
// all been met, the rest are passed with type 0 and no lstat.
TEST_F(Walk, linkCountSkipsLstat)
{
	if (!countsLinks()) GTEST_SKIP() << "directories do not count links";
	make({ "t/", "t/SCCS/", "t/Makefile", "t/d/", "t/a.c", "t/b.h",
	    "t/d/one", "t/d/two", "t/d/three.c",
	    "t/e/", "t/e/x.y/", "t/e/z.c" });
	ASSERT_EQ(symlink("/", at("t/d/link").c_str()), 0);
	Seen s = walk(at("t"));
	struct { const char *path; mode_t type; } t[] = {
		{ "SCCS", S_IFDIR },
		{ "Makefile", S_IFREG },	// links still 3: lstat'ed
		{ "d", S_IFDIR },
		{ "e", S_IFDIR },		// the last subdirectory
		{ "a.c", 0 },
		{ "b.h", 0 },
		{ "d/link", 0 },		// d has link count 2
		{ "d/one", 0 },
		{ "d/three.c", 0 },
		{ "d/two", 0 },
		{ "e/x.y", S_IFDIR },		// dotted, but links were 3
		{ "e/z.c", 0 },
	};
	for (auto &c : t) {
		ASSERT_TRUE(s.type.count(c.path)) << c.path;
		EXPECT_EQ(s.type[c.path], c.type) << c.path;
	}
	EXPECT_EQ(s.paths.size(), std::size(t) + 1);
}

TEST_F(Walk, visitorResults)
{
	make({ "t/", "t/a/", "t/b/", "t/c/", "t/a/x", "t/a/y", "t/a/sub/",
	    "t/a/sub/z", "t/b/q", "t/c/r", "t/f.c" });
	struct {
		std::map<std::string, int> answer;
		int want;
		Paths seen;
	} t[] = {
		// stop: nothing after the stopping entry
		{ { { "a/x", 5 } }, 5, { ".", "a", "b", "c", "f.c", "a/sub",
		    "a/x" } },
		// a stop from deeper down that is not positive
		{ { { "a/sub/z", -7 } }, -7, { ".", "a", "b", "c", "f.c",
		    "a/sub", "a/x", "a/y", "a/sub/z" } },
		// -1: not into a, its siblings still
		{ { { "a", -1 } }, 0, { ".", "a", "b", "c", "f.c", "b/q",
		    "c/r" } },
		// -1 for a file is 0
		{ { { "f.c", -1 } }, 0, { ".", "a", "b", "c", "f.c", "a/sub",
		    "a/x", "a/y", "a/sub/z", "b/q", "c/r" } },
		// -2 in a: rest of a and a/sub skipped, b goes on
		{ { { "a/sub", -2 } }, 0, { ".", "a", "b", "c", "f.c", "a/sub",
		    "b/q", "c/r" } },
		// -2 at the top level: nothing further
		{ { { "b", -2 } }, 0, { ".", "a", "b" } },
		// the start: -1 leaves it, a positive result is returned,
		// other results walk into it
		{ { { ".", -1 } }, 0, { "." } },
		{ { { ".", 3 } }, 3, { "." } },
		{ { { ".", -2 } }, 0, { ".", "a", "b", "c", "f.c", "a/sub",
		    "a/x", "a/y", "a/sub/z", "b/q", "c/r" } },
		{ { { ".", -9 } }, 0, { ".", "a", "b", "c", "f.c", "a/sub",
		    "a/x", "a/y", "a/sub/z", "b/q", "c/r" } },
	};
	for (auto &c : t) {
		Seen s = walk(at("t"), c.answer, c.want);
		EXPECT_EQ(s.paths, c.seen) << "answer for "
		    << c.answer.begin()->first << ": " << c.answer.begin()->second;
	}
}

TEST_F(Walk, startPath)
{
	make({ "f" });
	Seen s = walk(at("f"));
	EXPECT_EQ(s.paths, Paths{ "." });
	EXPECT_EQ(s.type["."], S_IFREG);

	testing::internal::CaptureStderr();
	EXPECT_EQ(walkdir(at("missing").c_str(), record, &s), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	    "utils/dirs:42: " + at("missing") + ": No such file or directory\n");
}

// Paths that do not fit the 1024-byte buffer are refused with a report;
// the visitor never sees one, and one of 1023 bytes still passes.
TEST_F(Walk, pathBuffer)
{
	std::string top = at("t");
	ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
	std::string d = top;
	while (d.size() < 900) {
		d += '/';
		d.append(std::min<size_t>(100, 950 - d.size()), 'd');
		ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
	}
	std::string fits = d + "/" + std::string(1023 - d.size() - 1, 'f');
	ASSERT_EQ(fits.size(), 1023u);
	make({ fits.substr(dir.size() + 1) });
	Seen s = walk(top);
	EXPECT_EQ(s.longest, 1023u);

	std::string over = fits + "g";
	make({ over.substr(dir.size() + 1) });
	testing::internal::CaptureStderr();
	s = walk(top, {}, -1);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(errno, ENAMETOOLONG);
	EXPECT_EQ(err, "utils/dirs:165: " + over + ": File name too long\n");
	EXPECT_LE(s.longest, 1023u);

	std::string start(1024, 'x');
	start.replace(0, top.size(), top);
	testing::internal::CaptureStderr();
	EXPECT_EQ(walkdir(start.c_str(), record, &s), -1);
	err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(errno, ENAMETOOLONG);
	EXPECT_EQ(err, "utils/dirs:42: " + start + ": File name too long\n");
}

TEST_F(Walk, readEntries)
{
	make({ "t/", "t/b", "t/a", "t/.hidden", "t/c/" });
	struct stat sb, now;
	memset(&sb, 0, sizeof(sb));	// stale: forces a second reading
	char **l = read_entries(at("t").c_str(), &sb);
	ASSERT_EQ(nLines(l), 4);
	EXPECT_STREQ(l[1], ".hidden");
	EXPECT_STREQ(l[2], "a");
	EXPECT_STREQ(l[3], "b");
	EXPECT_STREQ(l[4], "c");
	freeLines(l, free);
	ASSERT_EQ(lstat(at("t").c_str(), &now), 0);
	EXPECT_EQ(sb.st_ino, now.st_ino);	// refreshed
	EXPECT_EQ(sb.st_nlink, now.st_nlink);

	testing::internal::CaptureStderr();
	EXPECT_EQ(read_entries(at("gone").c_str(), &sb), nullptr);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Walk, unreadableDirectory)
{
	runAs(NOBODY, dir, [&]() {
		make({ "t/", "t/shut/", "t/shut/x", "t/open/", "t/open/y" });
		ASSERT_EQ(chmod(at("t/shut").c_str(), 0), 0);
		testing::internal::CaptureStderr();
		Seen s = walk(at("t"));
		EXPECT_EQ(testing::internal::GetCapturedStderr(),
		    "utils/dirs:190: " + at("t/shut") + ": Permission denied\n");
		EXPECT_EQ(s.paths, (Paths{ ".", "open", "shut", "open/y" }));
	});
}

// A directory that can be listed but not searched: no entry can be
// lstat'ed, so its subdirectories go unseen and the link count says the
// listing is wrong. The death test's child makes its own tree, and
// removes it on the way out, since the walk ends the process.
class WalkDeathTest : public Walk {};

static std::string	doomed;

static void
removeDoomed()
{
	chmod((doomed + "/t").c_str(), 0755);
	fs::remove_all(doomed);
}

TEST_F(WalkDeathTest, linkCountContradicted)
{
	if (!countsLinks()) GTEST_SKIP() << "directories do not count links";
	EXPECT_EXIT({
		doomed = dir;
		if (geteuid() == 0 && (chown(dir.c_str(), 65534, 65534) ||
		    setgid(65534) || setuid(65534))) {
			_exit(2);
		}
		atexit(removeDoomed);
		for (const char *d : { "t", "t/s1", "t/s2" }) {
			mkdir(at(d).c_str(), 0755);
		}
		close(open(at("t/f").c_str(), O_WRONLY|O_CREAT, 0644));
		chmod(at("t").c_str(), 0400);
		Seen s;
		s.top = at("t");
		walkdir(s.top.c_str(), record, &s);
	}, testing::ExitedWithCode(1),
	    "^walkdir\\(\\) hit unexpected condition:\n"
	    "\tdir=[^\n]*/t \\(links=4 files=3 dirs=0\\)\n$");
}

// End-to-end tests of build/vesk against hostile archives and write
// faults. Each run unpacks or verifies in the scratch directory's x,
// beside a canary directory and a file in the parent; whatever the
// archive tries, and whatever another process does in x meanwhile,
// nothing outside x may change or appear, and unpack and verify mode
// must agree on the verdict. Write faults (a file-size
// limit, a read-only directory, a full or inode-less file system) must
// give a clear report and status 1, remove the failing member's partial
// file and keep the members before it. Made by a few threads, an archive
// must come out as the serial run makes it, failures and all.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/veskwrite.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

const std::string CANARY = "canary\n";	// the canary file's contents
const std::string SAMESIZE = "CANARY\n";	// as long, other bytes

using Adder = std::function<void(vwriter *)>;

void
file(vwriter *w, const std::string &p, const std::string &data)
{
	EXPECT_EQ(vw_file(w, p.c_str(), data.data(), (uint32_t)data.size(),
	    0644), 0) << p;
}

void
sym(vwriter *w, const std::string &p, const std::string &target)
{
	EXPECT_EQ(vw_symlink(w, p.c_str(), target.c_str(), 0777), 0) << p;
}

void
hard(vwriter *w, const std::string &p, const std::string &target)
{
	EXPECT_EQ(vw_hardlink(w, p.c_str(), target.c_str(), 0644), 0) << p;
}

// s0 -> s1 -> ... -> s<n-1> -> end: more links than a lookup follows.
const int CHAIN = 50;
std::string
link_name(int i)
{
	std::string s = "s";
	return (s += std::to_string(i));
}
void
chain(vwriter *w, const std::string &end)
{
	for (int i = 0; i < CHAIN; i++) {
		sym(w, link_name(i), i + 1 < CHAIN ? link_name(i + 1) : end);
	}
}

void
setTime(const std::string &p, time_t t)
{
	struct timespec ts[2] = { { t, 0 }, { t, 0 } };
	ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0)
	    << p;
}

class VeskHostile : public ScratchTest {
    protected:
	const std::string &top = dir;	// the scratch directory
	std::string x;		// top/x: where vesk runs
	std::string io;		// top/io: the archive and vesk's output

	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		x = top + "/x";
		io = top + "/io";
		ASSERT_EQ(mkdir(io.c_str(), 0755), 0);
		// the canary: a directory beside x with a file and a
		// subdirectory, and a file in the parent, all with old times
		std::string c = top + "/canary";
		ASSERT_EQ(mkdir(c.c_str(), 0750), 0);
		ASSERT_EQ(mkdir((c + "/sub").c_str(), 0700), 0);
		put(c + "/keep", CANARY);
		put(c + "/sub/deep", "deep\n");
		put(top + "/parentfile", CANARY);
		ASSERT_EQ(chmod((c + "/keep").c_str(), 0640), 0);
		ASSERT_EQ(chmod((top + "/parentfile").c_str(), 0600), 0);
		for (auto p : { c + "/keep", c + "/sub/deep", c + "/sub", c,
		    top + "/parentfile" }) {
			setTime(p, 1000000000);
		}
		fresh();
	}

	// An empty x for the next run.
	void fresh()
	{
		removeTree(x);
		ASSERT_EQ(mkdir(x.c_str(), 0755), 0);
	}

	// Everything in the scratch directory but x and io.
	std::map<std::string, Entry> outside()
	{
		auto m = snapshot(top, { "x", "io" });
		for (auto it = m.begin(); it != m.end();) {
			const std::string &p = it->first;
			bool mine = p == "x" || p == "io" ||
			    p.rfind("x/", 0) == 0 || p.rfind("io/", 0) == 0;
			it = mine ? m.erase(it) : std::next(it);
		}
		return (m);
	}

	Result vesk(const std::vector<std::string> &args,
	    const std::string &bytes, std::function<void()> before = 0,
	    uid_t uid = 0, std::map<std::string, std::string> env = {})
	{
		put(io + "/archive", bytes);
		Launch s;
		s.argv = { VESK };
		s.argv.insert(s.argv.end(), args.begin(), args.end());
		s.cwd = x;
		s.input = io + "/archive";
		s.env = env;
		s.unset = { "QV_NO_VESK_PREFIX", "_QV_VIA_REMOTE",
		    "_QV_ALLOW_BAD_CRC" };
		s.before = before;
		s.uid = uid;
		return (run(s, io));
	}
};

struct Hostile {
	const char *name;
	Adder add;
	int rc;			// status of -i, and of -p unless vrc says
	std::string err;	// in what -i prints
	std::string verr = "";	// in what -p prints; empty: err
	std::function<void(const std::string &)> setup = 0;	// in x, first
	std::vector<std::string> absent = {};	// names in x after -i
	std::string flags = "";	// more option letters
	int vrc = -1;		// status of -p where it differs from -i
};

// The classes of archive that extractors have been broken by, each tried
// in both variants and both modes. The top of the scratch directory is
// spelled out for absolute names.
TEST_F(VeskHostile, archivesStayInside)
{
	std::string c = top + "/canary";
	std::string through = "Unsafe path [l/new]: l is a";
	Hostile t[] = {
	    { "parent component",
	      [](vwriter *w) { file(w, "../canary/new", "x"); }, 1,
	      "Unsafe path [../canary/new]: the path has a '..' component" },
	    { "parent component onto an existing file",
	      [](vwriter *w) { file(w, "../canary/keep", SAMESIZE); }, 1,
	      "Unsafe path [../canary/keep]: the path has a '..' component" },
	    { "parent component after directories",
	      [](vwriter *w) { file(w, "a/b/../../../parentfile", "x"); }, 1,
	      "Unsafe path [a/b/../../../parentfile]: the path has a '..' "
	      "component", "", 0, { "a" } },
	    { "bare parent",
	      [](vwriter *w) { file(w, "..", ""); }, 1,
	      "Unsafe path [..]: the path has a '..' component" },
	    { "parent as a symbolic link's name",
	      [](vwriter *w) { sym(w, "../l", "x"); }, 1,
	      "Unsafe path [../l]: the path has a '..' component" },
	    { "absolute name",
	      [&](vwriter *w) { file(w, c + "/new", "x"); }, 1,
	      "Unsafe path [" + c + "/new]: the path is absolute" },
	    { "absolute name of an existing file",
	      [&](vwriter *w) { file(w, c + "/keep", SAMESIZE); }, 1,
	      "Unsafe path [" + c + "/keep]: the path is absolute" },
	    { "absolute symbolic-link name",
	      [&](vwriter *w) { sym(w, c + "/l", "x"); }, 1,
	      "Unsafe path [" + c + "/l]: the path is absolute" },
	    { "absolute hard-link name",
	      [&](vwriter *w) { file(w, "f", "x"); hard(w, c + "/h", "f"); },
	      1, "Unsafe path [" + c + "/h]: the path is absolute" },
	    { "symbolic link, then a file through it",
	      [](vwriter *w) { sym(w, "l", "../canary");
		  file(w, "l/new", "x"); }, 1, through },
	    { "absolute symbolic link, then onto a file through it",
	      [&](vwriter *w) { sym(w, "l", c); file(w, "l/keep", SAMESIZE); },
	      1, "Unsafe path [l/keep]: l is a" },
	    { "symbolic link, then a deeper file through it",
	      [](vwriter *w) { sym(w, "l", "../canary");
		  file(w, "l/sub/new", "x"); }, 1,
	      "Unsafe path [l/sub/new]: l is a" },
	    { "symbolic link, then a symbolic link through it",
	      [](vwriter *w) { sym(w, "l", "../canary"); sym(w, "l/s", "/"); },
	      1, "Unsafe path [l/s]: l is a" },
	    { "symbolic link, then a hard link through it",
	      [](vwriter *w) { file(w, "f", "x"); sym(w, "l", "../canary");
		  hard(w, "l/h", "f"); }, 1, "Unsafe path [l/h]: l is a" },
	    { "symbolic link spelled with dot and empty components",
	      [](vwriter *w) { sym(w, "./d/l", "../../canary");
		  file(w, "d//./l/new", "x"); }, 1,
	      "Unsafe path [d//./l/new]: d/l is a" },
	    { "symbolic link already there",
	      [](vwriter *w) { file(w, "l/new", "x"); }, 1,
	      "Unsafe path [l/new]: l is a symbolic link", "",
	      [](const std::string &d) {
		  ASSERT_EQ(symlink("../canary", (d + "/l").c_str()), 0); } },
	    { "absolute symbolic link already there, deeper",
	      [](vwriter *w) { file(w, "d/l/keep", SAMESIZE); }, 1,
	      "Unsafe path [d/l/keep]: d/l is a symbolic link", "",
	      [&](const std::string &d) {
		  ASSERT_EQ(mkdir((d + "/d").c_str(), 0755), 0);
		  ASSERT_EQ(symlink(c.c_str(), (d + "/d/l").c_str()), 0); } },
	    // Verify mode judges no file that is already there, so only
	    // unpacking meets the link; it writes nothing through it.
	    { "symbolic link already there, then data at its name",
	      [](vwriter *w) { file(w, "f", SAMESIZE); }, 1,
	      "../vesk:802: f: File exists\n", "f\n", [](const std::string &d) {
		  ASSERT_EQ(symlink("../canary/keep", (d + "/f").c_str()), 0);
	      }, {}, "", 0 },
	    { "symbolic link already there, replaced by force",
	      [](vwriter *w) { sym(w, "l", "elsewhere");
		  file(w, "l/new", "x"); }, 1,
	      "Unsafe path [l/new]: l is a", "", [](const std::string &d) {
		  ASSERT_EQ(symlink("../canary", (d + "/l").c_str()), 0);
	      }, {}, "f" },
	    { "hard link to a file outside, then data",
	      [](vwriter *w) { hard(w, "h", "../canary/keep");
		  file(w, "h", SAMESIZE); }, 1,
	      "Unsafe link target [../canary/keep] for h: the path has a "
	      "'..' component", "", 0, { "h" } },
	    { "hard link to an absolute file, then data",
	      [&](vwriter *w) { hard(w, "h", top + "/parentfile");
		  file(w, "h", SAMESIZE); }, 1,
	      "Unsafe link target [" + top + "/parentfile] for h: the path "
	      "is absolute", "", 0, { "h" } },
	    { "hard link through a symbolic link, then data",
	      [](vwriter *w) { sym(w, "l", "../canary");
		  hard(w, "h", "l/keep"); file(w, "h", SAMESIZE); }, 1,
	      "Unsafe link target [l/keep] for h: l is a", "", 0, { "h" } },
	    { "hard link through a symbolic link already there, then data",
	      [](vwriter *w) { hard(w, "h", "l/keep"); file(w, "h", SAMESIZE); },
	      1, "Unsafe link target [l/keep] for h: l is a symbolic link", "",
	      [](const std::string &d) {
		  ASSERT_EQ(symlink("../canary", (d + "/l").c_str()), 0);
	      }, { "h" } },
	    { "hard link to a symbolic link, then a file through it",
	      [](vwriter *w) { sym(w, "s", "../canary"); hard(w, "h", "s");
		  file(w, "h/new", "x"); }, 1, "Unsafe path [h/new]: h is a" },
	    { "hard link to a symbolic link, then data at its name",
	      [](vwriter *w) { sym(w, "s", "../canary/keep"); hard(w, "h", "s");
		  file(w, "h", SAMESIZE); }, 1, "../vesk:802: h: File exists\n",
	      "Unsafe path [h]: h is a link in this archive" },
	    { "chain of symbolic links, then a file through it",
	      [](vwriter *w) { chain(w, "../canary"); file(w, "s0/new", "x"); },
	      1, "Unsafe path [s0/new]: s0 is a" },
	    { "chain of symbolic links, then data at its head",
	      [](vwriter *w) { chain(w, "../canary/new"); file(w, "s0", "x"); },
	      1, "../vesk:951: s0: File exists\n../vesk:802: s0: File exists\n",
	      "Unsafe path [s0]: s0 is a link in this archive" },
	    { "chain of symbolic links already there",
	      [](vwriter *w) { file(w, "s0/new", "x"); }, 1,
	      "Unsafe path [s0/new]: s0 is a symbolic link", "",
	      [](const std::string &d) {
		  for (int i = 0; i < CHAIN; i++) {
			  std::string to = i + 1 < CHAIN ? link_name(i + 1) :
			      "../canary";
			  ASSERT_EQ(symlink(to.c_str(),
			      (d + "/" + link_name(i)).c_str()), 0);
		  } } },
	    { "symbolic link named like a directory made earlier",
	      [](vwriter *w) { file(w, "d/f", "x"); sym(w, "d", "../canary");
		  file(w, "d/new", "x"); }, 1, "../vesk:701: d: File exists",
	      "Unsafe path [d/new]: d is a link in this archive", 0,
	      { "d/new" } },
	    { "symbolic link named like a directory made earlier, forced",
	      [](vwriter *w) { file(w, "d/f", "x"); sym(w, "d", "../canary");
		  file(w, "d/new", "x"); }, 1, "../vesk:701: d: File exists",
	      "Unsafe path [d/new]: d is a link in this archive", 0,
	      { "d/new" }, "f" },
	    { "hard link named like a directory made earlier",
	      [](vwriter *w) { file(w, "d/f", "x"); file(w, "g", "y");
		  hard(w, "d", "g"); file(w, "d/new", "x"); }, 1,
	      "../vesk:755: d: File exists",
	      "Unsafe path [d/new]: d is a link in this archive", 0,
	      { "d/new" } },
	    { "dot and empty components",
	      [](vwriter *w) { file(w, "./a", "1"); file(w, "b/./c", "2");
		  file(w, "d//e", "3"); sym(w, "./s", "a"); hard(w, "h", "./b//c");
	      }, 0, "./a\nb/./c\nd//e\n./s\nh\n" },
	    { "a dot name",
	      [](vwriter *w) { file(w, ".", "x"); }, 1,
	      "Unsafe path [.]: the path names no file" },
	    { "a trailing dot component",
	      [](vwriter *w) { file(w, "d/.", "x"); }, 1,
	      "Unsafe path [d/.]: the path names no file", "", 0, { "d" } },
	    { "a trailing slash",
	      [](vwriter *w) { file(w, "d/", "x"); }, 1,
	      "Unsafe path [d/]: the path names no file", "", 0, { "d" } },
	    { "a symbolic link with a trailing slash",
	      [](vwriter *w) { sym(w, "l/", "../canary");
		  file(w, "l/new", "x"); }, 1,
	      "Unsafe path [l/]: the path names no file", "", 0, { "l" } },
	    { "a hard link with a trailing slash",
	      [](vwriter *w) { file(w, "f", "x"); hard(w, "h/", "f"); }, 1,
	      "Unsafe path [h/]: the path names no file", "", 0, { "h" } },
	    { "a hard link to a trailing slash",
	      [](vwriter *w) { file(w, "f", "x"); hard(w, "h", "f/"); }, 1,
	      "Unsafe link target [f/] for h: the path names no file", "", 0,
	      { "h" } },
	    { "a hard link to the directory itself",
	      [](vwriter *w) { hard(w, "h", "."); }, 1,
	      "Unsafe link target [.] for h: the path names no file", "", 0,
	      { "h" } },
	};
	int tried = 0, refused = 0;
	for (auto &h : t) {
		for (int modes : { 0, 1 }) {
			std::string bytes = archive(modes, h.add);
			int rc[2];
			for (int extract : { 1, 0 }) {
				std::string opt = std::string("-") +
				    (extract ? "i" : "p") + (modes ? "m" : "") +
				    h.flags;
				SCOPED_TRACE(std::string(h.name) + ", vesk " + opt);
				fresh();
				if (h.setup) h.setup(x);
				auto out0 = outside();
				auto in0 = snapshot(x);
				auto r = vesk({ opt }, bytes);
				rc[extract] = r.status;
				EXPECT_EQ(r.status, extract || h.vrc < 0 ?
				    h.rc : h.vrc) << r.err;
				std::string want = extract || h.verr.empty() ?
				    h.err : h.verr;
				EXPECT_NE(r.err.find(want), std::string::npos)
				    << "want [" << want << "] in\n" << r.err;
				EXPECT_EQ(changes(out0, outside()), "");
				if (!extract) {
					EXPECT_EQ(changes(in0,
					    snapshot(x)), "");
				}
				for (auto &a : h.absent) {
					EXPECT_FALSE(lexists(x + "/" + a)) << a;
				}
			}
			tried++;
			if (rc[1] != 0) refused++;
			if (h.vrc < 0) {
				EXPECT_EQ(rc[0], rc[1]) << h.name
				    << ": verify and unpack disagree";
			}
		}
	}
	printf("hostile archives: %d tried (both variants), %d refused, "
	    "%d handled\n", tried, refused, tried - refused);
}

// What the names with dot and empty components made: the same tree as
// the plain names would, inside x.
TEST_F(VeskHostile, dotComponentsStayPlainNames)
{
	auto r = vesk({ "-iq" }, archive(0, [](vwriter *w) {
		file(w, "./a", "1");
		file(w, "b/./c", "2");
		file(w, "d//e", "3");
		sym(w, "./s", "a");
		hard(w, "h", "./b//c");
	}));
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(slurp(x + "/a"), "1");
	EXPECT_EQ(slurp(x + "/b/c"), "2");
	EXPECT_EQ(slurp(x + "/d/e"), "3");
	EXPECT_EQ(fs::read_symlink(x + "/s"), "a");
	struct stat a, b;
	ASSERT_EQ(lstat((x + "/h").c_str(), &a), 0);
	ASSERT_EQ(lstat((x + "/b/c").c_str(), &b), 0);
	EXPECT_EQ(a.st_ino, b.st_ino);
}

// A file, a hard link to it, then a file at the link's name: unpacking
// meets the first file's data there. The same bytes are the member
// already in place, which both modes accept; other bytes of the same
// size are refused, and neither name is written.
TEST_F(VeskHostile, fileOverHardLinkToFile)
{
	struct {
		const char *name;
		std::string again;	// the second x's bytes
		int rc;			// of -i
		std::string err;	// in what -i prints
		int vrc;		// of -p; -1: not judged
	} t[] = {
	    { "the same bytes", "same\n", 0,
	      "x existed but contents match, skipped.\n", 0 },
	    { "other bytes of the same size", "SAME\n", 1,
	      "x already exists.\n", -1 },
	};
	for (auto &c : t) {
		for (int modes : { 0, 1 }) {
			std::string bytes = archive(modes, [&](vwriter *w) {
				file(w, "f", "same\n");
				hard(w, "x", "f");
				file(w, "x", c.again);
			});
			for (int extract : { 1, 0 }) {
				std::string opt = std::string("-") +
				    (extract ? "i" : "p") + (modes ? "m" : "");
				SCOPED_TRACE(std::string(c.name) + ", vesk " + opt);
				if (!extract && c.vrc < 0) continue;
				fresh();
				auto out0 = outside();
				auto r = vesk({ opt }, bytes);
				EXPECT_EQ(r.status, extract ? c.rc : c.vrc) << r.err;
				EXPECT_EQ(changes(out0, outside()), "");
				if (!extract) {
					EXPECT_FALSE(lexists(x + "/f"));
					continue;
				}
				EXPECT_NE(r.err.find(c.err), std::string::npos)
				    << "want [" << c.err << "] in\n" << r.err;
				EXPECT_EQ(slurp(x + "/f"), "same\n");
				EXPECT_EQ(slurp(x + "/x"), "same\n");
				EXPECT_NE(inode(x + "/f"), 0u);
				EXPECT_EQ(inode(x + "/x"), inode(x + "/f"));
			}
		}
	}
}

// A hard link whose target is its own name finds the file there and
// leaves it alone, with -f too: removing the name first would lose the
// file that the link was to be made from.
TEST_F(VeskHostile, hardLinkToItself)
{
	for (std::string target : { "keep.txt", "./keep.txt" }) {
		for (int modes : { 0, 1 }) {
			std::string bytes = archive(modes, [&](vwriter *w) {
				hard(w, "keep.txt", target);
			});
			for (const char *flags : { "", "f" }) {
				std::string opt = std::string("-i") +
				    (modes ? "m" : "") + flags;
				SCOPED_TRACE("to " + target + ", vesk " + opt);
				fresh();
				put(x + "/keep.txt", CANARY);
				ino_t was = inode(x + "/keep.txt");
				auto out0 = outside();
				auto r = vesk({ opt }, bytes);
				EXPECT_EQ(r.status, 1) << r.err;
				EXPECT_NE(r.err.find("../vesk:755: keep.txt: File "
				    "exists"), std::string::npos) << r.err;
				EXPECT_EQ(slurp(x + "/keep.txt"), CANARY);
				EXPECT_EQ(inode(x + "/keep.txt"), was);
				EXPECT_EQ(changes(out0, outside()), "");
			}
		}
	}
}

// The swapper: in dir, as who unless 0, until it is killed. Whenever d
// is a directory it renames it aside and puts a symbolic link to to in
// its place; with again it also takes its link away once it stands, so
// that d is made anew and the swap comes round again.
void
swapper(const std::string &dir, uid_t who, const std::string &to, bool again)
{
	if (chdir(dir.c_str()) || (who && (setgroups(0, nullptr) ||
	    setgid(who) || setuid(who)))) {
		_exit(126);
	}
	for (unsigned n = 0;; n++) {
		struct stat st;
		char aside[32];

		if (lstat("d", &st)) continue;
		if (S_ISDIR(st.st_mode)) {
			snprintf(aside, sizeof(aside), "d.%u", n);
			if (rename("d", aside) == 0) symlink(to.c_str(), "d");
		} else if (again && S_ISLNK(st.st_mode)) {
			unlink("d");
		}
	}
}

// Another process swaps a directory that members go into for a symbolic
// link while vesk unpacks, in a directory it may write: what vesk found
// to be a directory may be a link by the next member. A member that
// meets the link is refused; nothing may land outside x. As root the
// swapper runs unprivileged, and the directory it points at is root's
// alone, so only vesk could write there.
TEST_F(VeskHostile, directorySwappedForLink)
{
	std::string to = top + "/outside";
	uid_t who = geteuid() == 0 ? NOBODY : 0;

	ASSERT_EQ(mkdir(to.c_str(), 0700), 0);
	if (who) {
		ASSERT_EQ(chown(x.c_str(), who, who), 0);
		pid_t p = fork();
		if (p == 0) {
			if (chdir(x.c_str()) || setgroups(0, nullptr) ||
			    setgid(who) || setuid(who) || mkdir("probe", 0755)) {
				_exit(1);
			}
			_exit(0);
		}
		int st = -1;
		ASSERT_EQ(waitpid(p, &st, 0), p);
		if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
			GTEST_SKIP() << "uid " << who << " cannot write in " << x
			    << ": swapping not tried";
		}
	}
	std::string bytes[2];
	for (int modes : { 0, 1 }) {
		bytes[modes] = archive(modes, [](vwriter *w) {
			char n[32];
			for (int i = 0; i < 3000; i++) {
				snprintf(n, sizeof(n), i < 2000 ? "d/f%04d" :
				    "d/s/f%04d", i);
				file(w, n, "x");
			}
			file(w, "z", "last\n");
		});
	}
	for (int run = 0; run < 24; run++) {
		int modes = run & 1;
		bool again = run & 2;
		SCOPED_TRACE("run " + std::to_string(run) + (modes ? ", -imq" :
		    ", -iq") + (again ? ", link taken away again" : ""));
		fresh();
		if (who) {
			ASSERT_EQ(chown(x.c_str(), who, who), 0);
		}
		auto out0 = outside();
		pid_t p = fork();
		if (p == 0) swapper(x, who, to, again);
		ASSERT_GT(p, 0);
		auto r = vesk({ modes ? "-imq" : "-iq" }, bytes[modes]);
		kill(p, SIGKILL);
		waitpid(p, 0, 0);
		EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n"
		    << r.err;
		std::string moved = changes(out0, outside());
		if (!moved.empty()) {
			ADD_FAILURE() << "written through the link:\n"
			    << moved.substr(0, 600);
			break;
		}
	}
}

// Write faults. Each archive has a small file, a file of several chunks
// that the fault stops, and a file after it; the first stays whole, the
// failing one leaves nothing, the last is never made. The big file is
// large enough for the writer threads to write it piece by piece while
// it is read, and each fault is met with one thread and with four, to
// the same report.
struct Fault {
	const char *name;
	std::string report;
	std::function<void()> before;	// in the child, before exec
};

class VeskFault : public VeskHostile {
    protected:
	std::string big = std::string(1100000, 'z');

	std::string threeFiles(int modes, const std::string &dir = "")
	{
		return (archive(modes, [&](vwriter *w) {
			file(w, "a", "first\n");
			file(w, dir + "big", big);
			file(w, "c", "last\n");
		}));
	}

	std::string serial[2];	// -i's and -im's reports with one thread

	// Runs -i and -im, checks the report, the status and the files.
	void expectFault(const std::string &report, const std::string &dir,
	    std::function<void()> before, uid_t uid = 0)
	{
		for (int t = 0; t < 4; t++) {
			int modes = t & 1;
			const char *threads = t < 2 ? "1" : "4";
			SCOPED_TRACE(std::string(modes ? "-im" : "-i") + ", " +
			    threads + " threads");
			auto out0 = outside();
			auto r = vesk({ modes ? "-im" : "-i" },
			    threeFiles(modes, dir), before, uid,
			    { { "QV_VESK_THREADS", threads } });
			EXPECT_EQ(r.status, 1) << r.err;
			EXPECT_NE(r.err.find(report), std::string::npos)
			    << "want [" << report << "] in\n" << r.err;
			if (t < 2) {
				serial[modes] = r.err;
			} else {
				EXPECT_EQ(r.err, serial[modes]);
			}
			EXPECT_EQ(slurp(x + "/a"), "first\n");
			EXPECT_EQ(entry(x + "/a").mode,
			    modes ? 0644u : 0444u);
			EXPECT_FALSE(lexists(x + "/" + dir + "big"));
			EXPECT_FALSE(lexists(x + "/c"));
			EXPECT_EQ(changes(out0, outside()), "");
			unlink((x + "/a").c_str());
		}
	}
};

// The limit with SIGXFSZ ignored, as a caller may hand it down, and at
// its default, which ends a process that writes past the limit unless
// the process itself sets the signal aside.
TEST_F(VeskFault, fileSizeLimit)
{
	for (auto disposition : { SIG_IGN, SIG_DFL }) {
		SCOPED_TRACE(disposition == SIG_IGN ? "SIGXFSZ ignored" :
		    "SIGXFSZ at its default");
		expectFault("a\n../vesk:822: big: File too large\n", "", [=] {
			signal(SIGXFSZ, disposition);
			struct rlimit l = { 50000, 50000 };
			setrlimit(RLIMIT_FSIZE, &l);
		});
	}
}

// Root passes permission bits by, so the run takes an unprivileged uid;
// x belongs to it and its directory ro does not let it write.
TEST_F(VeskFault, readOnlyDirectory)
{
	if (geteuid() != 0) {
		// an ordinary user is held by the bits anyway
		ASSERT_EQ(mkdir((x + "/ro").c_str(), 0555), 0);
		expectFault("../vesk:802: ro/big: Permission denied\n", "ro/", 0);
		return;
	}
	ASSERT_EQ(chown(x.c_str(), NOBODY, NOBODY), 0);
	ASSERT_EQ(chmod(top.c_str(), 0755), 0);
	auto probe = vesk({ "-p" }, "", 0, NOBODY);
	if (probe.status != 1) {
		GTEST_SKIP() << "uid " << NOBODY << " cannot run " << VESK
		    << " (status " << probe.status << "): read-only directory "
		    "not tried";
	}
	ASSERT_EQ(mkdir((x + "/ro").c_str(), 0555), 0);
	ASSERT_EQ(chown((x + "/ro").c_str(), NOBODY, NOBODY), 0);
	expectFault("../vesk:802: ro/big: Permission denied\n", "ro/", 0,
	    NOBODY);
	// a missing directory below it cannot be made either; the second
	// report carries the second attempt's errno
	expectFault("\n../vesk:957: ro/sub/big: Permission denied\n"
	    "../vesk:802: ro/sub/big: No such file or directory\n", "ro/sub/",
	    0, NOBODY);
	// nor can links be made there
	for (int hardlink : { 0, 1 }) {
		auto r = vesk({ "-i" }, archive(0, [&](vwriter *w) {
			file(w, "a", "first\n");
			if (hardlink) hard(w, "ro/l", "a");
			else sym(w, "ro/l", "a");
			file(w, "c", "last\n");
		}), 0, NOBODY);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, std::string("a\n../vesk:") +
		    (hardlink ? "755" : "701") + ": ro/l: Permission denied\n");
		EXPECT_FALSE(lexists(x + "/ro/l"));
		EXPECT_FALSE(lexists(x + "/c"));
		unlink((x + "/a").c_str());
	}
}

// A small tmpfs on x, in a mount namespace of this test process's own,
// so that the mount goes away with the process whatever happens.
class VeskFull : public VeskFault {
    protected:
	bool mounted = false;

	void mountX(const char *options)
	{
		std::string why = ownMounts();
		if (!why.empty()) {
			GTEST_SKIP() << "no mount namespace of our own (" << why
			    << "): full file system not tried";
		}
		if (mount("tmpfs", x.c_str(), "tmpfs", 0, options)) {
			GTEST_SKIP() << "cannot mount a tmpfs with " << options
			    << " (" << strerror(errno) << "): not tried";
		}
		mounted = true;
	}
	void TearDown() override
	{
		if (mounted) {
			EXPECT_EQ(umount2(x.c_str(), MNT_DETACH), 0);
		}
		VeskFault::TearDown();
	}
};

TEST_F(VeskFull, noSpaceLeft)
{
	mountX("size=64k,mode=0755");
	if (!mounted) return;
	expectFault("a\n../vesk:822: big: No space left on device\n", "", 0);
	// the space of the removed partial file came back
	auto r = vesk({ "-iq" }, archive(0, [](vwriter *w) {
		file(w, "small", std::string(30000, 's'));
	}));
	EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(VeskFull, noInodeLeft)
{
	// the mount's root and the first file take what there is
	mountX("size=1m,nr_inodes=2,mode=0755");
	if (!mounted) return;
	expectFault("a\n../vesk:802: big: No space left on device\n", "", 0);
	expectFault("\n../vesk:957: sub/big: No space left on device\n"
	    "../vesk:802: sub/big: No such file or directory\n", "sub/", 0);
	// a member whose directory cannot be made, of every kind, says why
	struct {
		const char *name;
		Adder add;
		std::string report;
	} t[] = {
	    { "file", [](vwriter *w) { file(w, "sub/m", "x\n"); },
	      "\n../vesk:957: sub/m: No space left on device\n"
	      "../vesk:802: sub/m: No such file or directory\n" },
	    { "symbolic link", [](vwriter *w) { sym(w, "sub/m", "../a"); },
	      "../vesk:701: sub/m: No space left on device\n" },
	    { "hard link", [](vwriter *w) { hard(w, "sub/m", "a"); },
	      "../vesk:755: sub/m: No space left on device\n" },
	};
	for (auto &c : t) {
		for (int n = 0; n < 4; n++) {
			const char *flags = n & 1 ? "-if" : "-i";
			const char *threads = n < 2 ? "1" : "4";
			SCOPED_TRACE(std::string(c.name) + ", " + flags + ", " +
			    threads + " threads");
			auto r = vesk({ flags }, archive(0, [&](vwriter *w) {
				file(w, "a", "first\n");
				c.add(w);
				file(w, "c", "last\n");
			}), 0, 0, { { "QV_VESK_THREADS", threads } });
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.err, "a\n" + c.report);
			EXPECT_FALSE(lexists(x + "/sub"));
			EXPECT_FALSE(lexists(x + "/c"));
			unlink((x + "/a").c_str());
		}
	}
}

// The members made by a few threads side by side (QV_VESK_THREADS sets
// how many) against the serial run: a member that fails after thousands
// of small files, with more behind it, leaves the same tree, the same
// reports and the same status with one thread and with four.
class VeskThreads : public VeskFull {
    protected:
	// Everything in x, without the times: what the runs must agree on.
	std::string listing()
	{
		std::string s;
		for (auto &[name, e] : snapshot(x)) {
			char m[32];
			snprintf(m, sizeof(m), " %c %o %d ", e.kind,
			    (unsigned)e.mode, (int)e.links);
			s += name + m + e.body + "\n";
		}
		return (s);
	}

	// x emptied, leaving x itself, which may be a mount point.
	void clear()
	{
		for (auto &d : fs::directory_iterator(x)) {
			removeTree(d.path().string());
		}
	}

	// Runs args with 1 and with 4 threads (4 twice: the threads' order
	// differs from run to run); each from the state setup makes.
	void expectSerial(const std::vector<std::string> &args,
	    const std::string &bytes, std::function<void()> setup, int rc,
	    const std::string &report)
	{
		clear();
		if (setup) setup();
		auto r1 = vesk(args, bytes, 0, 0, { { "QV_VESK_THREADS", "1" } });
		EXPECT_EQ(r1.status, rc) << r1.err.substr(0, 2000);
		EXPECT_NE(r1.err.find(report), std::string::npos)
		    << "want [" << report << "] in\n"
		    << r1.err.substr(r1.err.size() > 2000 ?
		    r1.err.size() - 2000 : 0);
		std::string tree1 = listing();
		for (int again = 0; again < 2; again++) {
			clear();
			if (setup) setup();
			auto r4 = vesk(args, bytes, 0, 0,
			    { { "QV_VESK_THREADS", "4" } });
			EXPECT_EQ(r4.status, r1.status);
			EXPECT_EQ(r4.err, r1.err);
			EXPECT_EQ(r4.out, r1.out);
			EXPECT_EQ(listing(), tree1);
		}
	}
};

const int MANY = 2000;

// A large file's data, different in every block, so that a piece
// written at the wrong offset shows. It starts with a line naming the
// seed, which finds it in an archive faster than its whole bytes would.
std::string
largeData(size_t len, int seed)
{
	std::string s(len, 0);
	for (size_t i = 0; i < len; i++) {
		s[i] = (char)('a' + (i / 4096 + (size_t)seed) % 26);
	}
	std::string head = "large file " + std::to_string(seed) + "\n";
	s.replace(0, head.size(), head);
	return (s);
}

// MANY small files in 20 directories, a symbolic link and a hard link
// now and then, with large files among them, the member fail adds,
// then more of each.
std::string
manyThen(int modes, const Adder &fail, bool large = false)
{
	return (archive(modes, [&](vwriter *w) {
		char n[64];
		for (int i = 0; i < MANY; i++) {
			snprintf(n, sizeof(n), "d%02d/f%04d", i / 100, i);
			if (large && i % 400 == 200) {
				file(w, std::string(n) + ".big",
				    largeData(600000 + (size_t)i, i));
			}
			EXPECT_EQ(vw_file(w, n, n, (uint32_t)strlen(n) - i % 7,
			    i % 3 ? 0644 : 0755), 0);
			if (i % 97 == 0) sym(w, std::string(n) + ".l", "../x");
			if (i % 500 == 499) hard(w, std::string(n) + ".h", n);
		}
		fail(w);
		for (int i = 0; i < 300; i++) {
			snprintf(n, sizeof(n), "after/s%d/f%04d", i / 50, i);
			file(w, n, n);
			if (i % 50 == 0) sym(w, std::string(n) + ".l", "f");
		}
	}));
}

TEST_F(VeskThreads, failingMemberMidway)
{
	const std::string bad = "a member with this data is damaged\n";
	const std::string large = largeData(1500000, 7);
	const std::string head = large.substr(0, 16);	// finds it
	struct {
		const char *name;
		Adder fail;
		std::function<void()> setup;
		std::string report;
	} t[] = {
	    { "bad checksum", [&](vwriter *w) { file(w, "mid/bad", bad); },
	      0, "Checksum mismatch" },
	    { "path through a link member",
	      [](vwriter *w) {
		sym(w, "mid/l", ".");
		file(w, "mid/l/inside", "x\n");
	      }, 0, "Unsafe path [mid/l/inside]: mid/l is a symbolic link\n" },
	    { "a file there with other data",
	      [](vwriter *w) { file(w, "mid/there", "the archive's\n"); },
	      [&] { put(x + "/mid/there", "other bytes!!\n"); },
	      "mid/there already exists.\n" },
	    { "a dangling link in the way",
	      [](vwriter *w) { file(w, "mid/there", "the archive's\n"); },
	      [&] {
		ASSERT_EQ(mkdir((x + "/mid").c_str(), 0755), 0);
		ASSERT_EQ(symlink("nowhere", (x + "/mid/there").c_str()), 0);
	      }, "../vesk:951: mid/there: File exists\n"
	      "../vesk:802: mid/there: File exists\n" },
	    { "a hard link to nothing",
	      [](vwriter *w) { hard(w, "mid/h", "mid/none"); }, 0,
	      "../vesk:755: mid/h: No such file or directory\n" },
	    { "bad checksum in a large file",
	      [&](vwriter *w) { file(w, "mid/big", large); }, 0,
	      "Checksum mismatch" },
	    { "input ending in a large file",
	      [&](vwriter *w) { file(w, "mid/big", large); }, 0,
	      "Premature EOF on mid/big\n" },
	};
	for (auto &c : t) {
		for (int modes : { 0, 1 }) {
			SCOPED_TRACE(std::string(c.name) + (modes ? ", -im" : ", -i"));
			std::string bytes = manyThen(modes, c.fail, true);
			if (c.report == "Checksum mismatch") {
				bool big = strstr(c.name, "large");
				size_t at = bytes.find(big ? head : bad);
				ASSERT_NE(at, std::string::npos);
				bytes[at + (big ? large.size() / 2 : 0)] ^= 1;
			}
			if (c.report.rfind("Premature EOF", 0) == 0) {
				size_t at = bytes.find(head);
				ASSERT_NE(at, std::string::npos);
				bytes.resize(at + large.size() / 2);
			}
			// a file there already with the same bytes is skipped
			expectSerial({ modes ? "-im" : "-i" }, bytes, [&] {
				put(x + "/d07/f0700", "d07/f0700");
				if (c.setup) c.setup();
			}, 1, c.report);
			if (HasFailure()) return;
		}
	}
}

// Hard links go to the writers too, each waiting only for the job that
// makes its target: what they make and say is still a serial run's, with
// the target a file or a link just handed over, a hard link itself, below
// a symbolic link in flight, or a member that fails.
TEST_F(VeskThreads, hardLinksToJobsInFlight)
{
	struct {
		const char *name;
		Adder add;
		std::function<void()> setup;
		int rc;
		std::string report;
	} t[] = {
	    { "files, links and links to links",
	      [](vwriter *w) {
		char n[64], m[64];
		for (int i = 0; i < 600; i++) {
			snprintf(n, sizeof(n), "d%d/f%04d", i / 100, i);
			snprintf(m, sizeof(m), "e%d/g%04d", i / 150, i);
			file(w, n, n);
			hard(w, std::string(n) + ".h", n);
			hard(w, m, std::string(n) + ".h");
			if (i % 40 == 0) {
				sym(w, std::string(n) + ".s", "nowhere");
				hard(w, std::string(m) + ".s", std::string(n) + ".s");
			}
		}
	      }, 0, 0, "" },
	    { "a target below a symbolic link in flight",
	      [](vwriter *w) {
		file(w, "a/f", "x\n");
		sym(w, "l", "a");
		hard(w, "h", "l/f");
	      }, 0, 1, "Unsafe link target [l/f] for h: " },
	    { "a target whose member fails",
	      [](vwriter *w) {
		for (int i = 0; i < 50; i++) file(w, "m/f" + std::to_string(i), "f");
		file(w, "mid/there", "the archive's\n");
		hard(w, "mid/h", "mid/there");
		file(w, "later", "later\n");
	      }, [&] { put(x + "/mid/there", "other bytes!!\n"); }, 1,
	      "mid/there already exists.\n" },
	};
	for (auto &c : t) {
		for (int modes : { 0, 1 }) {
			SCOPED_TRACE(std::string(c.name) + (modes ? ", -im" : ", -i"));
			std::string bytes = archive(modes, c.add);
			expectSerial({ modes ? "-im" : "-i" }, bytes, c.setup, c.rc,
			    c.report);
			if (HasFailure()) return;
		}
	}
}

// Running out of inodes or of space amid thousands of small files: the
// first member that fails is a serial run's, though with threads later
// members may have taken what it needed first.
TEST_F(VeskThreads, resourceRunsOut)
{
	struct {
		const char *mount;
		std::string report;
	} t[] = {
	    { "size=1m,nr_inodes=700,mode=0755", "No space left on device" },
	    { "size=400k,mode=0755", "No space left on device" },
	};
	std::string bytes = manyThen(1, [](vwriter *) {});
	for (auto &c : t) {
		SCOPED_TRACE(c.mount);
		mountX(c.mount);
		if (!mounted) return;
		expectSerial({ "-im" }, bytes, 0, 1, c.report);
		expectSerial({ "-iqm" }, bytes, 0, 1, c.report);
		clear();
		ASSERT_EQ(umount2(x.c_str(), MNT_DETACH), 0);
		mounted = false;
		if (HasFailure()) return;
	}
}

// Whether a process of uid who (or of this one, when who is 0) holding
// RLIMIT_NPROC at 1 is refused a thread, as a process limit refuses
// the writers their threads.
bool
threadsRefused(uid_t who)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid < 0) return (false);
	if (pid == 0) {
		struct rlimit l = { 1, 1 };
		pthread_t t;
		if ((who && (setgroups(0, nullptr) || setgid(who) ||
		    setuid(who))) || setrlimit(RLIMIT_NPROC, &l)) {
			_exit(2);
		}
		_exit(pthread_create(&t, nullptr, [](void *) -> void * {
			return (nullptr);
		}, nullptr) ? 0 : 1);
	}
	int st;
	return (waitpid(pid, &st, 0) == pid && WIFEXITED(st) &&
	    WEXITSTATUS(st) == 0);
}

// Four threads asked for and none to be had, under a process limit: the
// run is the serial one, whatever the first member does. The members
// after the one that fails are never made.
TEST_F(VeskThreads, noThreadStarts)
{
	uid_t who = geteuid() == 0 ? NOBODY : 0;
	if (!threadsRefused(who)) {
		GTEST_SKIP() << "RLIMIT_NPROC does not refuse uid " << who
		    << " a thread here: not tried";
	}
	if (who) {
		ASSERT_EQ(chown(x.c_str(), who, who), 0);
		ASSERT_EQ(chmod(top.c_str(), 0755), 0);
	}
	auto limit = [] {
		struct rlimit l = { 1, 1 };
		setrlimit(RLIMIT_NPROC, &l);
	};
	std::map<std::string, std::string> limited = {
		{ "QV_VESK_THREADS", "4" } };
#ifdef QV_SANITIZE
	// the leak check at the end takes a thread of its own, which the
	// limit refuses as well
	const char *asan = getenv("ASAN_OPTIONS");
	limited["ASAN_OPTIONS"] = std::string(asan && *asan ? asan : "") +
	    (asan && *asan ? ":" : "") + "detect_leaks=0";
#endif
	// an emulator that runs the program needs threads of its own
	auto probe = vesk({ "-p" }, "", limit, who, limited);
	if (probe.status != 1) {
		GTEST_SKIP() << "uid " << who << " cannot run " << VESK
		    << " under the limit (status " << probe.status << ": "
		    << probe.err << "): not tried";
	}
	const std::string bad = "a member with this data is damaged\n";
	// read by the main thread while the writers would write it
	const std::string large = largeData(1100000, 3);
	auto good = [](vwriter *w) {
		file(w, "b", "second\n");
		sym(w, "c.l", "b");
		file(w, "d/e", "fifth\n");
	};
	struct {
		const char *name;
		Adder add;
		std::function<void()> setup;
		int rc;
		std::string report;
	} t[] = {
	    { "all good", [&](vwriter *w) { file(w, "a", "first\n"); good(w); },
	      0, 0, "a\nb\nc.l\nd/e\n" },
	    { "the first file cannot be made",
	      [&](vwriter *w) { file(w, "a", "first\n"); good(w); },
	      [&] { put(x + "/a", "of another size\n"); }, 1,
	      "../vesk:802: a: File exists\n" },
	    { "the first file is there with other data",
	      [&](vwriter *w) { file(w, "a", "first\n"); good(w); },
	      [&] { put(x + "/a", "other\n"); }, 1, "a already exists.\n" },
	    { "the first link cannot be made",
	      [&](vwriter *w) { sym(w, "a", "b"); good(w); },
	      [&] { put(x + "/a", "in the way\n"); }, 1,
	      "../vesk:701: a: File exists\n" },
	    { "the first file is damaged",
	      [&](vwriter *w) { file(w, "a", bad); good(w); }, 0, 1,
	      "Checksum mismatch" },
	    { "the first file is large and damaged",
	      [&](vwriter *w) { file(w, "a", bad + large); good(w); }, 0, 1,
	      "Checksum mismatch" },
	    { "the first file is large",
	      [&](vwriter *w) { file(w, "a", large); good(w); }, 0, 0,
	      "a\nb\nc.l\nd/e\n" },
	    { "a later file cannot be made",
	      [&](vwriter *w) {
		file(w, "a", "first\n");
		file(w, "z", "third\n");
		good(w);
	      }, [&] { put(x + "/z", "of another size\n"); }, 1,
	      "a\n../vesk:802: z: File exists\n" },
	};
	for (auto &c : t) {
		for (int modes : { 0, 1 }) {
			SCOPED_TRACE(std::string(c.name) + (modes ? ", -im" : ", -i"));
			std::string bytes = archive(modes, c.add);
			if (c.report == "Checksum mismatch") {
				size_t at = bytes.find(bad);
				ASSERT_NE(at, std::string::npos);
				bytes[at] ^= 1;
			}
			std::vector<std::string> args = { modes ? "-im" : "-i" };
			clear();
			if (c.setup) c.setup();
			auto r1 = vesk(args, bytes, 0, who,
			    { { "QV_VESK_THREADS", "1" } });
			EXPECT_EQ(r1.status, c.rc) << r1.err;
			EXPECT_NE(r1.err.find(c.report), std::string::npos)
			    << "want [" << c.report << "] in\n" << r1.err;
			if (c.rc) {
				EXPECT_FALSE(lexists(x + "/b"));
			}
			std::string tree1 = listing();
			clear();
			if (c.setup) c.setup();
			auto r4 = vesk(args, bytes, limit, who, limited);
			EXPECT_EQ(r4.status, r1.status);
			EXPECT_EQ(r4.err, r1.err);
			EXPECT_EQ(r4.out, r1.out);
			EXPECT_EQ(listing(), tree1);
		}
	}
}

}  // namespace

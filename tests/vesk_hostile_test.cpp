// End-to-end tests of build/vesk against hostile archives and write
// faults. Each run unpacks or verifies in the scratch directory's x,
// beside a canary directory and a file in the parent; whatever the
// archive tries, and whatever another process does in x meanwhile,
// nothing outside x may change or appear, and unpack and verify mode
// must agree on the verdict. Write faults (a file-size
// limit, a read-only directory, a full or inode-less file system) must
// give a clear report and status 1, remove the failing member's partial
// file and keep the members before it.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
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
#include "tests/vesk_fixture.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

const std::string SAMESIZE = "CANARY\n";	// as long, other bytes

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

// A write fault: its name, its report, and what sets it in the child.
struct Fault {
	const char *name;
	std::string report;
	std::function<void()> before;	// in the child, before exec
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

}  // namespace

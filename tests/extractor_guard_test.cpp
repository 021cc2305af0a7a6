// End-to-end tests of what guards the installer's temporary directory:
// temporary roots that someone else could change are refused before
// anything is made, a temporary directory exchanged for another one
// under the installer stops the run before anything starts from it, an
// interrupt removes the directory and ends the installer by its signal,
// and destinations that are empty or hold a backquote. REC_EXTRACTOR's
// archive holds the recording qv (tests/rectree/qv), EXTRACTOR the
// product's own. Every run has QV_NOLINKS set and writes nowhere but in
// the scratch directory; the runs as another user, and the other user
// who attacks, drop to uid 65534 and need root.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/installer_texts.h"
#include "tests/rec_log.h"
#include "tests/support.h"

#ifndef RENAME_EXCHANGE
#define	RENAME_EXCHANGE	(1 << 1)
#endif

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

using Words = std::vector<std::string>;


const char REFUSED_HINT[] =
    ".\nSet TMPDIR to a directory that only you (or root) can change.\n";

// The installer's temporary directories in root.
Words
qvsetups(const std::string &root)
{
	Words w;
	std::error_code ec;
	for (auto &e : fs::directory_iterator(root, ec)) {
		std::string n = e.path().filename();
		if (n.rfind("qvsetup", 0) == 0) w.push_back(n);
	}
	return w;
}

int
swapNames(const std::string &a, const std::string &b)
{
	return syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
	    RENAME_EXCHANGE);
}

// What /proc says of a process: its children, its name, its state.
std::vector<pid_t>
children(pid_t pid)
{
	std::vector<pid_t> v;
	std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/task/" +
	    std::to_string(pid) + "/children"));
	for (pid_t c; in >> c;) v.push_back(c);
	return v;
}

std::string
comm(pid_t pid)
{
	std::string c = slurp("/proc/" + std::to_string(pid) + "/comm");
	if (!c.empty() && c.back() == '\n') c.pop_back();
	return c;
}

char
state(pid_t pid)
{
	std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
	size_t at = s.rfind(')');
	return at == std::string::npos || at + 2 >= s.size() ? 0 : s[at + 2];
}

// Polls ready() until it holds while pid runs; false when pid ended
// first (it is left to be reaped) or the poll gave up.
bool
waitUntil(pid_t pid, const std::function<bool()> &ready)
{
	for (long i = 0; i < 100000; i++) {
		if (ready()) return true;
		siginfo_t si = {};
		if (waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
		    si.si_pid == pid) {
			return false;
		}
		usleep(100);
	}
	return false;
}

// The lines of text that begin with word.
Words
linesWith(const std::string &text, const std::string &word)
{
	Words w;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);) {
		if (l.rfind(word, 0) == 0) w.push_back(l + "\n");
	}
	return w;
}

// The scratch directory dir is searchable by all.
class ExtractorGuard : public ScratchTest {
protected:
	std::string	tmp;	// dir/tmp, the usual TMPDIR
	std::string	bin;	// first on the user's PATH
	std::string	home;	// HOME, the destinations and the record;
				// uid 65534's when we are root
	std::string	dest;
	std::map<std::string, std::string> env;

	void SetUp() override {
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
		tmp = dir + "/tmp";
		bin = dir + "/bin";
		home = dir + "/home";
		dest = home + "/dest";
		ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
		ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
		if (geteuid() == 0) {
			ASSERT_EQ(chown(home.c_str(), NOBODY, NOBODY), 0);
		}
		env = {
			{ "PATH", bin + ":/usr/bin:/bin" },
			{ "TMPDIR", tmp },
			{ "HOME", home },
			{ "QV_NOLINKS", "1" },
			// never /usr/bin, whatever happens
			{ "QV_LINKDIR", dir + "/links" },
			{ "QV_REC_LOG", home + "/rec.log" },
		};
	}
	// One run of a program in dir, with exactly the environment env.
	Launch job(const Words &args, const std::string &prog = REC_EXTRACTOR) {
		Launch j;
		j.argv = { prog };
		j.argv.insert(j.argv.end(), args.begin(), args.end());
		j.env = env;
		j.clean = true;
		j.cwd = dir;
		j.before = [] {
			// the interrupts as a shell leaves them to its jobs
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			for (int s : { SIGINT, SIGTERM, SIGHUP }) signal(s, SIG_DFL);
			umask(022);
		};
		return j;
	}

	// Starts j with its output and error going to dir's .out and .err;
	// finish waits for it and collects them.
	pid_t start(const Launch &j) { return qvtest::start(j, dir); }
	Result finish(pid_t pid) { return qvtest::finish(pid, dir); }
	Result run(const Launch &j) { return finish(start(j)); }

	// A directory holding a qv and a quarvel/qv that log their runs in
	// the file marker: what an attacker puts in place of the installer's
	// temporary directory.
	void foreignTree(const std::string &d, const std::string &marker) {
		std::string qv = "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\n";
		put(d + "/qv", qv, 0755);
		put(d + "/quarvel/qv", qv, 0755);
	}
};

// Temporary roots that someone other than root and the user could
// change are refused with the reason, status 1, before anything is
// made; the ones that nobody else can change are used. A link is judged
// by where it leads, and PATH gets that name.
TEST_F(ExtractorGuard, temporaryRoots)
{
	auto made = [](const std::string &d, mode_t mode, uid_t owner = 0) {
		return [=] {
			ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
			ASSERT_EQ(chmod(d.c_str(), mode), 0) << d;
			if (owner) {
				ASSERT_EQ(chown(d.c_str(), owner, owner), 0) << d;
			}
		};
	};
	auto both = [](std::function<void()> a, std::function<void()> b) {
		return [=] { a(); b(); };
	};
	auto link = [](const std::string &to, const std::string &l) {
		return [=] { fs::create_directory_symlink(to, l); };
	};
	std::string ww = dir + "/ww", ww2 = dir + "/ww2", nob = dir + "/nob";
	std::string theirs = dir + "/theirs", stk = dir + "/stk";
	std::string other = dir + "/other";
	const std::string writable = "others may write in ";
	const std::string noSticky = ", which has no sticky bit";
	struct {
		const char *what;
		std::string tmpdir;	// TMPDIR
		std::function<void()> make;
		std::string root;	// as the installer names it
		std::string reason;	// empty: used
		uid_t uid;		// the installer's, 0: ours
		bool needsRoot;		// to be set up
	} t[] = {
		{ "a name holding ':'", dir + "/my:tmp",
		    made(dir + "/my:tmp", 0700), dir + "/my:tmp",
		    "its name holds ':', which cannot stand in PATH", 0, false },
		{ "a group-writable directory on the way", dir + "/gw/tmp",
		    both(made(dir + "/gw", 0775), made(dir + "/gw/tmp", 0700)),
		    dir + "/gw/tmp", writable + dir + "/gw" + noSticky, 0, false },
		{ "a world-writable root", ww, made(ww, 0777), ww,
		    writable + ww + noSticky, 0, false },
		{ "a link to a world-writable root", dir + "/ln",
		    both(made(ww2, 0777), link(ww2, dir + "/ln")), ww2,
		    writable + ww2 + noSticky, 0, false },
		{ "a directory of another user on the way", nob + "/tmp",
		    both(made(nob, 0755, NOBODY), made(nob + "/tmp", 0700)),
		    nob + "/tmp", nob + " belongs to another user (uid 65534)",
		    0, true },
		{ "a root of another user", theirs, made(theirs, 0700, NOBODY),
		    theirs, theirs + " belongs to another user (uid 65534)", 0,
		    true },
		{ "a sticky directory of another user on the way", stk + "/tmp",
		    both(made(stk, 01777, NOBODY), made(stk + "/tmp", 0700)),
		    stk + "/tmp", stk + " belongs to another user (uid 65534)",
		    0, true },
		{ "as uid 65534, a directory of uid 65533 on the way",
		    other + "/tmp", both(made(other, 0755, NOBODY - 1),
		    made(other + "/tmp", 0700, NOBODY)), other + "/tmp",
		    other + " belongs to another user (uid 65533)", NOBODY, true },
		{ "a sticky world-writable root, as /tmp is", dir + "/sticky",
		    made(dir + "/sticky", 01777), dir + "/sticky", "", 0, false },
		{ "a link holding ':' to a private root", dir + "/my:ln",
		    link(tmp, dir + "/my:ln"), tmp, "", 0, false },
		{ "as uid 65534, its own root", dir + "/own",
		    made(dir + "/own", 0700, NOBODY), dir + "/own", "", NOBODY,
		    true },
	};
	for (auto &c : t) {
		SCOPED_TRACE(c.what);
		if (c.needsRoot && geteuid() != 0) {
			printf("skipped \"%s\": needs root\n", c.what);
			continue;
		}
		c.make();
		if (HasFatalFailure()) return;
		fs::remove(home + "/rec.log");
		auto before = tree(dir);
		Launch j = job({ dest });
		j.env["TMPDIR"] = c.tmpdir;
		j.uid = c.uid;
		pid_t pid = start(j);
		Result r = finish(pid);
		std::string td = c.root + "/qvsetup" + std::to_string(pid);
		if (!c.reason.empty()) {
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.err, "Cannot unpack in " + c.root + ": " +
			    c.reason + REFUSED_HINT);
			auto after = tree(dir);
			after.erase(".out");
			after.erase(".err");
			before.erase(".out");
			before.erase(".err");
			EXPECT_EQ(after, before);
			EXPECT_TRUE(qvsetups(c.root).empty());
			EXPECT_FALSE(fs::exists(dest));
			continue;
		}
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err.rfind("Please wait while we unpack in " + td +
		    " ...\n", 0), 0u) << r.err;
		auto v = records(home + "/rec.log");
		ASSERT_FALSE(v.empty());
		EXPECT_EQ(v[0].prog, td + "/quarvel/qv");
		EXPECT_EQ(v[0].args, (Words{ "install", dest }));
		EXPECT_TRUE(qvsetups(c.root).empty());
		fs::remove_all(dest);
	}
}

// Another user who may write in the temporary root watches it for the
// installer's directory, to exchange it for one of their own while the
// archive tool runs: where they could, the root is refused before the
// directory is made; in a sticky root, as /tmp is, the exchange is not
// theirs to make. Their qv never runs.
TEST_F(ExtractorGuard, exchangeByAnotherUser)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
	std::string marker = dir + "/foreign";
	struct {
		const char *what;
		std::string root;
		mode_t mode;
		uid_t owner;
		std::string reason;	// empty: used
	} t[] = {
		{ "a root that others may write", dir + "/shared", 0777, 0,
		    "others may write in " + dir + "/shared, which has no "
		    "sticky bit" },
		{ "a root of theirs", dir + "/theirs", 0755, NOBODY,
		    dir + "/theirs belongs to another user (uid 65534)" },
		{ "a sticky root that all may write", dir + "/sticky", 01777, 0,
		    "" },
	};
	for (auto &c : t) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(mkdir(c.root.c_str(), 0700), 0);
		ASSERT_EQ(chmod(c.root.c_str(), c.mode), 0);
		ASSERT_EQ(chown(c.root.c_str(), c.owner, c.owner), 0);
		fs::remove(home + "/rec.log");
		fs::remove(marker);
		int ready[2], stop[2];
		ASSERT_EQ(pipe(ready), 0);
		ASSERT_EQ(pipe(stop), 0);
		fflush(stdout);
		pid_t attacker = fork();
		ASSERT_GE(attacker, 0);
		if (attacker == 0) {
			// 0: found nothing, 1: could not exchange, 2: did
			close(ready[0]);
			close(stop[1]);
			if (setgroups(0, nullptr) || setgid(NOBODY) ||
			    setuid(NOBODY)) {
				_exit(9);
			}
			std::string decoy = c.root + "/decoy";
			foreignTree(decoy, marker);
			if (write(ready[1], "r", 1) != 1) _exit(9);
			// the directory's name tells the installer's pid, and
			// /proc tells anyone when its archive tool runs
			int result = 0;
			for (;;) {
				struct pollfd p = { stop[0], POLLIN, 0 };
				if (poll(&p, 1, 0) > 0) break;
				DIR *d = opendir(c.root.c_str());
				for (struct dirent *e; d && (e = readdir(d));) {
					if (strncmp(e->d_name, "qvsetup", 7)) continue;
					result = 1;
					bool tool = false;
					for (pid_t k : children(atoi(e->d_name + 7))) {
						tool = tool || comm(k) == "vesk.exe";
					}
					if (tool && !swapNames(c.root + "/" + e->d_name,
					    decoy)) {
						_exit(2);
					}
				}
				if (d) closedir(d);
				usleep(50);
			}
			_exit(result);
		}
		close(ready[1]);
		close(stop[0]);
		char b;
		EXPECT_EQ(read(ready[0], &b, 1), 1);
		close(ready[0]);

		Launch j = job({ dest });
		j.env["TMPDIR"] = c.root;
		pid_t pid = start(j);
		Result r = finish(pid);
		close(stop[1]);
		int st = 0;
		ASSERT_EQ(waitpid(attacker, &st, 0), attacker);
		ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 9);
		EXPECT_NE(WEXITSTATUS(st), 2) << "the directory was exchanged";
		EXPECT_FALSE(fs::exists(marker)) << slurp(marker);
		EXPECT_TRUE(qvsetups(c.root).empty());
		if (!c.reason.empty()) {
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.err, "Cannot unpack in " + c.root + ": " +
			    c.reason + REFUSED_HINT);
			EXPECT_EQ(WEXITSTATUS(st), 0) << "it saw the directory";
			EXPECT_FALSE(fs::exists(dest));
			EXPECT_FALSE(fs::exists(home + "/rec.log"));
			continue;
		}
		EXPECT_EQ(r.status, 0) << r.err;
		auto v = records(home + "/rec.log");
		ASSERT_FALSE(v.empty());
		EXPECT_EQ(v[0].prog, c.root + "/qvsetup" + std::to_string(pid) +
		    "/quarvel/qv");
		fs::remove_all(dest);
	}
}

// The temporary directory exchanged for another one, holding a qv of
// its own, by someone who still may (the test, which owns the root): the
// installer and what it runs are stopped as a moment comes, for the
// exchange, and go on after it. The installer stops with status 1 and
// never runs that qv. While the archive tool runs, the exchange is seen
// at the step after it, and nothing is written into the directory put in
// place; as the members are written it is seen at the next step, or the
// member's own next step finds its file gone, and the clean-up at that
// exit says that the directory stays, not being the one made.
TEST_F(ExtractorGuard, exchangedTemporaryDirectory)
{
	if (!fs::exists("/proc/self/task/" + std::to_string(getpid()) +
	    "/children")) {
		GTEST_SKIP() << "/proc shows no children of a process";
	}
	std::string marker = dir + "/foreign", decoy = dir + "/decoy";
	struct {
		const char *what;
		const char *file;	// in the temporary directory; null: the
					// archive tool runs
	} t[] = {
		{ "as the archive tool is written", "vesk.exe" },
		{ "as the archive is written", "veskball" },
		{ "while the archive tool runs", nullptr },
	};
	for (auto &c : t) {
		for (int round = 0; round < 3; round++) {
			SCOPED_TRACE(std::string(c.what) + ", round " +
			    std::to_string(round));
			// a loaded machine may let the moment pass unseen: that
			// run goes its own way, and another one is tried
			bool exchanged = false;
			for (int tries = 0; tries < 20 && !exchanged; tries++) {
				fs::remove(marker);
				fs::remove_all(decoy);
				foreignTree(decoy, marker);
				auto planted = tree(decoy);
				Launch j = job({ dest }, EXTRACTOR);
				j.group = true;
				pid_t pid = start(j);
				ASSERT_GT(pid, 0);
				std::string td = tmp + "/qvsetup" + std::to_string(pid);
				auto running = [&] {
					std::string r;
					for (pid_t k : children(pid)) r += comm(k) + " ";
					return r;
				};
				bool seen = waitUntil(pid, [&] {
					return c.file ? fs::exists(td + "/" + c.file) :
					    running() == "vesk.exe ";
				});
				kill(-pid, SIGSTOP);
				std::vector<pid_t> all = children(pid);
				all.push_back(pid);
				bool still = waitUntil(pid, [&] {
					for (pid_t p : all) {
						char s = state(p);
						if (s != 'T' && s != 0) return false;
					}
					return true;
				});
				// in time: before the hand-off
				std::string now = running();
				bool inTime = seen && still && !fs::exists(dest) &&
				    (now == "vesk.exe " || (now.empty() && c.file));
				int ex = inTime ? swapNames(td, decoy) : -1;
				int why = errno;
				kill(-pid, SIGCONT);
				Result r = finish(pid);
				EXPECT_FALSE(fs::exists(marker)) << slurp(marker);
				if (!inTime) {
					EXPECT_EQ(r.status, 0) << r.err;
					fs::remove_all(dest);
					continue;
				}
				if (ex && (why == EINVAL || why == ENOSYS)) {
					GTEST_SKIP() << "no exchange of names here: " <<
					    strerror(why);
				}
				ASSERT_EQ(ex, 0) << strerror(why);
				exchanged = true;
				EXPECT_EQ(r.status, 1) << r.err;
				Words lines = linesWith(r.err, "");
				std::string last = lines.empty() ? "" : lines.back();
				std::string stop = td + " is no longer the directory "
				    "this installer made: stopping.\n";
				if (now == "vesk.exe ") {
					EXPECT_EQ(last, stop) << r.err;
					EXPECT_EQ(tree(td), planted);
				} else {
					std::string stays = td + " is not the directory "
					    "this installer made and stays.\n";
					std::string report = lines.size() > 1 ?
					    lines[lines.size() - 2] : "";
					EXPECT_TRUE(last == stop || (last == stays &&
					    report.rfind("extractor:", 0) == 0 &&
					    report.find(" " + td + "/") != std::string::npos))
					    << r.err;
				}
				EXPECT_FALSE(fs::exists(dest));
				fs::remove_all(td);
			}
			EXPECT_TRUE(exchanged) << "the moment never came in time";
		}
	}
}

// An interrupt at three moments: while the user's qv answers, as the
// unpacking starts, and during the hand-off. Sent to the whole process
// group, as a terminal does, the command running gets it too; sent to
// the installer alone, the installer waits for that command to end.
// Either way it removes its temporary directory, or keeps it when
// QV_SAVE_INSTALL is set, says so in one line and ends by the signal;
// when qv install was cut short, a second line says that the destination
// may be incomplete.
TEST_F(ExtractorGuard, interrupts)
{
	enum Moment { USER_QV, UNPACKING, HAND_OFF };
	struct {
		const char *what;
		int sig;
		bool group;		// to the process group, else alone
		Moment moment;
		bool graphical;		// else a batch install
		bool save;		// QV_SAVE_INSTALL set
		const char *mark;	// the hand-off qv's mark after; null:
					// not looked at
	} t[] = {
		{ "SIGHUP to the group during qv install", SIGHUP, true,
		    HAND_OFF, false, false, "start\n" },
		{ "SIGINT to the group during qv install, directory kept",
		    SIGINT, true, HAND_OFF, false, true, "start\n" },
		{ "SIGTERM to the installer during qv installtool", SIGTERM,
		    false, HAND_OFF, true, false, "start\nend\n" },
		{ "SIGINT to the group while the user's qv answers", SIGINT,
		    true, USER_QV, false, false, nullptr },
		{ "SIGTERM to the installer as it unpacks", SIGTERM, false,
		    UNPACKING, true, false, nullptr },
		{ "SIGHUP to the installer as it unpacks, directory kept",
		    SIGHUP, false, UNPACKING, true, true, nullptr },
	};
	std::string mark = dir + "/mark", userMark = dir + "/user.mark";
	for (auto &c : t) {
		SCOPED_TRACE(c.what);
		fs::remove(mark);
		fs::remove(userMark);
		fs::remove(bin + "/qv");
		Launch j = job(c.graphical ? Words{} : Words{ dest });
		j.group = true;
		if (c.graphical) j.env["DISPLAY"] = ":0";
		if (c.save) j.env["QV_SAVE_INSTALL"] = "1";
		// long enough to be caught in the act; an interrupt of the
		// group ends it at once
		j.env["QV_REC_MARK"] = mark;
		j.env["QV_REC_SLEEP"] = "1";
		if (c.moment == USER_QV) {
			// no fork after the mark, so that no child can miss
			// the interrupt of the group
			put(bin + "/qv", "#!/bin/sh\n: > '" + userMark +
			    "'\nexec sleep 5\n", 0755);
		}
		pid_t pid = start(j);
		ASSERT_GT(pid, 0);
		bool seen = waitUntil(pid, [&] {
			switch (c.moment) {
			case USER_QV: return fs::exists(userMark);
			case UNPACKING: return slurp(dir + "/.err").find(
			    "Please wait while we unpack") != std::string::npos;
			default: return slurp(mark) == "start\n";
			}
		});
		kill(c.group ? -pid : pid, c.sig);
		Result r = finish(pid);
		ASSERT_TRUE(seen) << r.err;
		std::string td = tmp + "/qvsetup" + std::to_string(pid);
		EXPECT_EQ(-r.status, c.sig) << "status " << r.status << ": " << r.err;
		if (c.moment == USER_QV) {
			EXPECT_EQ(r.err, "Interrupted.\n");
		} else {
			std::string line = c.save ? "Interrupted; the temporary "
			    "directory " + td + " stays.\n" :
			    "Interrupted; removing " + td + ".\n";
			EXPECT_EQ(linesWith(r.err, "Interrupted"), Words{ line })
			    << r.err;
		}
		std::string cut = "The installation in " + dest + " may be "
		    "incomplete: run the installer again.\n";
		bool install = c.moment == HAND_OFF && !c.graphical;
		EXPECT_EQ(linesWith(r.err, "The installation in"),
		    install ? Words{ cut } : Words{}) << r.err;
		if (install) {
			EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(),
			    cut.size())), cut);
		}
		EXPECT_EQ(r.err.find("Cleaning up"), std::string::npos) << r.err;
		if (c.mark) {
			EXPECT_EQ(slurp(mark), c.mark);
		}
		EXPECT_EQ(qvsetups(tmp), c.save ? Words{ fs::path(td).filename() }
		    : Words{});
		fs::remove_all(td);
		fs::remove_all(dest);
	}
}

// An empty destination, as an unset variable gives: the usage text and
// status 1, not an installation into the current directory.
TEST_F(ExtractorGuard, emptyDestination)
{
	std::string cwd = dir + "/cwd";
	ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
	struct {
		Words args;
		const char *display;	// null: unset
	} t[] = {
		{ { "" }, nullptr },
		{ { "" }, ":0" },
		{ { "", "more" }, nullptr },
	};
	for (auto &c : t) {
		SCOPED_TRACE(std::to_string(c.args.size()) + " arguments, " +
		    (c.display ? "a display" : "no display"));
		Launch j = job(c.args);
		j.cwd = cwd;
		if (c.display) j.env["DISPLAY"] = c.display;
		Result r = run(j);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, std::string("usage: ") + REC_EXTRACTOR +
		    " [-u || <directory>]\n" + USAGE_TEXT);
		EXPECT_TRUE(fs::is_empty(cwd));
		EXPECT_TRUE(qvsetups(tmp).empty());
		EXPECT_FALSE(fs::exists(home + "/rec.log"));
	}
}

// A backquote in the destination or in the temporary root: the install
// goes through, and qv gets the destination as the one word it is.
TEST_F(ExtractorGuard, backquotes)
{
	struct {
		std::string dest, root;
	} t[] = {
		{ home + "/back`quote", tmp },
		{ dest, dir + "/t`mp" },
		{ home + "/`a b`", dir + "/`t`" },
	};
	for (auto &c : t) {
		SCOPED_TRACE(c.dest + " from " + c.root);
		fs::remove(home + "/rec.log");
		if (!fs::exists(c.root)) {
			ASSERT_EQ(mkdir(c.root.c_str(), 0700), 0);
		}
		Launch j = job({ c.dest });
		j.env["TMPDIR"] = c.root;
		pid_t pid = start(j);
		Result r = finish(pid);
		EXPECT_EQ(r.status, 0) << r.err;
		auto v = records(home + "/rec.log");
		ASSERT_EQ(v.size(), 3u) << r.err;
		EXPECT_EQ(v[0].prog, c.root + "/qvsetup" + std::to_string(pid) +
		    "/quarvel/qv");
		EXPECT_EQ(v[0].args, (Words{ "install", c.dest }));
		EXPECT_EQ(v[1].prog, c.dest + "/qv");
		EXPECT_EQ(v[2].prog, c.dest + "/qv");
		EXPECT_TRUE(qvsetups(c.root).empty());
		fs::remove_all(c.dest);
	}
}

}  // namespace

// End-to-end tests of build/vesk: its command line, exit statuses and
// environment checks, run in a scratch directory on archives made by the
// writer, with a recording stand-in qv first on PATH for the help command.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/veskwrite.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace qvtest;
using Words = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

namespace {

const char HELP[] = "help -s vesk\n";

// The common case: one file "a" holding "abc\n", mode 640 where it counts.
std::string
oneFile(int modes)
{
	return (archive(modes, [](vwriter *w) {
		EXPECT_EQ(vw_file(w, "a", "abc\n", 4, 0640), 0);
	}));
}

class VeskCli : public ScratchTest {
    protected:
	std::string work, bin;

	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		work = dir + "/work";
		bin = dir + "/bin";
		ASSERT_TRUE(fs::create_directory(work));
		ASSERT_TRUE(fs::create_directory(bin));
		// Logs its arguments, says something, and fails: vesk must
		// pass the text through and ignore the status.
		std::ofstream(bin + "/qv") << "#!/bin/sh\n"
		    "printf '%s\\n' \"$*\" >> '" << dir << "/qv.log'\n"
		    "echo 'usage: vesk'\n"
		    "exit 3\n";
		fs::permissions(bin + "/qv", fs::perms(0755));
	}
	// vesk in work. The environment is the test's own without the
	// variables vesk reads, plus env, with bin first on PATH unless env
	// sets PATH.
	Launch launch(const Words &args, const Env &env)
	{
		Launch s;
		s.argv = { VESK };
		s.argv.insert(s.argv.end(), args.begin(), args.end());
		s.cwd = work;
		s.unset = { "PATH", "QV_NO_VESK_PREFIX", "_QV_VIA_REMOTE",
		    "_QV_ALLOW_BAD_CRC" };
		const char *path = getenv("PATH");
		s.env = env;
		if (!s.env.count("PATH")) {
			s.env["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
		}
		return (s);
	}

	// Runs vesk with infd as standard input.
	Result run(const Words &args, int infd, const Env &env = {})
	{
		Launch s = launch(args, env);
		s.before = [infd] {
			if (dup2(infd, 0) < 0) _exit(126);
		};
		return (qvtest::run(s, dir));
	}

	// The same with input as standard input, read from a file.
	Result run(const Words &args, const std::string &input,
	    const Env &env = {})
	{
		Launch s = launch(args, env);
		s.text = input;
		return (qvtest::run(s, dir));
	}

	// What the stand-in qv was asked, one line per call.
	std::string helpLog() { return (slurp(dir + "/qv.log")); }

	// Entries of the work directory, as relative paths.
	Words tree()
	{
		std::set<std::string> s = qvtest::tree(work);
		return (Words(s.begin(), s.end()));
	}

	void clearWork()
	{
		fs::remove_all(work);
		fs::create_directory(work);
		fs::remove(dir + "/qv.log");
	}
};

std::string
show(const Words &args)
{
	std::string s = "vesk";
	for (auto &a : args) s += " '" + a + "'";
	return (s);
}

// Every misuse runs "qv help -s vesk" once, passes its output through,
// prints nothing of its own, touches nothing and exits 1 whatever the
// help command's status.
TEST_F(VeskCli, usageErrors)
{
	std::string ar = oneFile(VW_PLAIN);
	std::string list = dir + "/list";
	std::ofstream(list) << "x\ny\n";

	Words t[] = {
		{},
		{ "-q" },
		{ "-i", "-p" },
		{ "-i", "-i" },
		{ "-io" },
		{ "-i", "foo" },
		{ "-i", "-", "-" },
		{ "-i", "foo", "-" },
		{ "-i", "--", "-", "x" },
		{ "-x", "-i" },
		{ "-iz" },
		{ "-P", "pre", "-i" },	// its text only counts attached
		{ "-i", "-P" },
		{ "-Pprei" },		// the i belongs to the prefix: no mode
		{ "-b", "-i" },
		{ "-i", "-b" },
		{ "-i", "-afoo" },
		{ "-p", "-A" + list },
		{ "-i", "-K" },
		{ "-pK" },
		{ "-i", "-a" },
	};
	for (auto &args : t) {
		clearWork();
		Result r = run(args, ar);
		EXPECT_EQ(r.status, 1) << show(args);
		EXPECT_EQ(helpLog(), HELP) << show(args);
		EXPECT_EQ(r.out, "usage: vesk\n") << show(args);
		EXPECT_EQ(r.err, "") << show(args);
		EXPECT_EQ(tree(), Words{}) << show(args);
	}
}

// Where no qv is on PATH, as when the tool runs on its own, a misuse
// gets the tool's own short usage and nothing of the shell's; where one
// is, its help is the whole usage, whatever its status. PATH is set
// outright, so what the machine holds does not count.
TEST_F(VeskCli, usageWithAndWithoutQv)
{
	std::string ar = oneFile(VW_PLAIN);
	std::string own = "usage: vesk -i|-p [-m] [-q] [-r] [-e] [-f] "
	    "[-Pprefix] < archive\n";

	fs::remove(bin + "/qv");
	for (const char *path : { "", "/nonexistent", ":" }) {
		Result r = run({ "-x" }, ar, { { "PATH", bin + path } });
		EXPECT_EQ(r.status, 1) << path;
		EXPECT_EQ(r.out, "") << path;
		EXPECT_EQ(r.err.rfind(own, 0), 0u) << path << ": " << r.err;
		EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
		EXPECT_EQ(tree(), Words{}) << path;
	}

	// A qv whose help ends with the status of a command not found.
	std::ofstream(bin + "/qv") << "#!/bin/sh\n"
	    "printf '%s\\n' \"$*\" >> '" << dir << "/qv.log'\n"
	    "echo 'usage: vesk'\n"
	    "exit 127\n";
	fs::permissions(bin + "/qv", fs::perms(0755));
	Result r = run({ "-x" }, ar, { { "PATH", bin } });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(helpLog(), HELP);
	EXPECT_EQ(r.out, "usage: vesk\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(tree(), Words{});
}

// An archive never comes from a terminal: -i and -p refuse one before
// reading anything, so what was typed is still there. -o reads nothing
// and minds no terminal.
TEST_F(VeskCli, terminalInputRefused)
{
	const char *refused = "vesk: the archive must come on standard input, "
	    "not from a terminal.\n";
	std::string ar = oneFile(VW_PLAIN);
	struct {
		Words args;
		int status;
		const char *err;
	} t[] = {
		{ { "-i" }, 1, refused },
		{ { "-iqm" }, 1, refused },
		{ { "-p", "-" }, 1, refused },
		{ { "-o" }, 0, "" },
	};
	for (auto &c : t) {
		clearWork();
		int master = posix_openpt(O_RDWR | O_NOCTTY);
		ASSERT_GE(master, 0) << strerror(errno);
		ASSERT_EQ(grantpt(master), 0);
		ASSERT_EQ(unlockpt(master), 0);
		int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
		ASSERT_GE(slave, 0) << strerror(errno);
		// raw: what is typed is there at once, a byte at a time
		struct termios tio;
		ASSERT_EQ(tcgetattr(slave, &tio), 0);
		cfmakeraw(&tio);
		ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);
		ASSERT_EQ(write(master, ar.data(), ar.size()),
		    (ssize_t)ar.size());

		Result r = run(c.args, slave);
		EXPECT_EQ(r.status, c.status) << show(c.args);
		EXPECT_EQ(r.err, c.err) << show(c.args);
		EXPECT_EQ(r.out, "") << show(c.args);
		EXPECT_EQ(helpLog(), "") << show(c.args);
		EXPECT_EQ(tree(), Words{}) << show(c.args);

		std::string left(ar.size() + 1, '\0');
		ASSERT_EQ(fcntl(slave, F_SETFL, O_NONBLOCK), 0);
		ssize_t n = read(slave, &left[0], left.size());
		EXPECT_EQ(n, (ssize_t)ar.size()) << show(c.args);
		left.resize(n > 0 ? (size_t)n : 0);
		EXPECT_EQ(left, ar) << show(c.args);
		close(slave);
		close(master);
	}
}

// Command lines that run: the mode, its options, and what they show.
TEST_F(VeskCli, acceptedCommandLines)
{
	struct {
		Words args;
		int modes;
		Env env;
		const char *err;	// standard error
		bool unpacks;
	} t[] = {
		{ { "-i" }, VW_PLAIN, {}, "a\n", true },
		{ { "-iq" }, VW_PLAIN, {}, "", true },
		{ { "-i", "-q", "-m" }, VW_MODES, {}, "", true },
		{ { "-p" }, VW_PLAIN, {}, "a\n", false },
		{ { "-p", "-" }, VW_PLAIN, {}, "a\n", false },
		{ { "-pm", "--", "-" }, VW_MODES, {}, "a\n", false },
		{ { "-i", "--", "-" }, VW_PLAIN, {}, "a\n", true },
		{ { "-i", "--" }, VW_PLAIN, {}, "a\n", true },
		{ { "-bfoo", "-i" }, VW_PLAIN, {}, "a\n", true },
		{ { "-iblq" }, VW_PLAIN, {}, "a\n", true },  // "lq" is -b's
		{ { "-ieflH" }, VW_PLAIN, {}, "a\n", true },
		{ { "-Ppre/", "-i" }, VW_PLAIN, {}, "pre/a\n", true },
		{ { "-iPpre/" }, VW_PLAIN, {}, "pre/a\n", true },
		{ { "-Ppre/", "-i" }, VW_PLAIN, { { "QV_NO_VESK_PREFIX", "" } },
		    "a\n", true },
		{ { "-Ppre/", "-p" }, VW_PLAIN, { { "QV_NO_VESK_PREFIX", "1" } },
		    "a\n", false },
		// a list file that cannot be read adds nothing to the list
		{ { "-A" + dir + "/no/such", "-i" }, VW_PLAIN, {}, "a\n", true },
	};
	for (auto &c : t) {
		clearWork();
		Result r = run(c.args, oneFile(c.modes), c.env);
		EXPECT_EQ(r.status, 0) << show(c.args) << "\n" << r.err;
		EXPECT_EQ(r.err, c.err) << show(c.args);
		EXPECT_EQ(r.out, "") << show(c.args);
		EXPECT_EQ(helpLog(), "") << show(c.args);
		if (!c.unpacks) {
			EXPECT_EQ(tree(), Words{}) << show(c.args);
			continue;
		}
		ASSERT_EQ(tree(), Words{ "a" }) << show(c.args);
		EXPECT_EQ(slurp(work + "/a"), "abc\n");
		struct stat st;
		ASSERT_EQ(lstat((work + "/a").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, c.modes ? 0640u : 0444u)
		    << show(c.args);
	}
}

// The output mode neither reads standard input nor writes anything:
// what waits in the pipe is still there after vesk is gone.
TEST_F(VeskCli, outputModeLeavesStdinUnread)
{
	std::string list = dir + "/list";
	std::ofstream(list) << "x\ny\n";
	Words t[] = {
		{ "-o" },
		{ "-o", "-afoo" },
		{ "-afoo", "-abar", "-o", "-" },
		{ "-oA" + list },
		{ "-oK" },
		{ "-oBHKlefqrmbx", "-Ppre", "-" },
	};
	for (auto &args : t) {
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		ASSERT_EQ(write(p[1], "names\n", 6), 6);
		Result r = run(args, p[0]);
		close(p[1]);
		EXPECT_EQ(r.status, 0) << show(args);
		EXPECT_EQ(r.out, "") << show(args);
		EXPECT_EQ(r.err, "") << show(args);
		EXPECT_EQ(helpLog(), "") << show(args);
		char buf[16];
		EXPECT_EQ(read(p[0], buf, sizeof(buf)), 6) << show(args);
		close(p[0]);
	}
	EXPECT_EQ(tree(), Words{});

	// Not even a standard input that cannot be read is touched.
	int fd = open("/dev/null", O_WRONLY);
	ASSERT_GE(fd, 0);
	Result r = run({ "-o", "-afoo" }, fd);
	close(fd);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
}

// Under _QV_VIA_REMOTE only -B and -K runs go on; the test comes after
// the options and before the operand and mode tests.
TEST_F(VeskCli, remoteIsLimitedToKeys)
{
	const char *limited = "Remote is limited to keys.\n";
	std::string empty = archive(VW_PLAIN, [](vwriter *) {});
	std::string one = oneFile(VW_PLAIN);
	struct {
		Words args;
		std::string input;
		int status;
		const char *err;
		bool help;
	} t[] = {
		{ { "-i" }, one, 1, limited, false },
		{ { "-p" }, one, 1, limited, false },
		{ { "-o" }, one, 1, limited, false },
		{ {}, one, 1, limited, false },
		{ { "-i", "bad" }, one, 1, limited, false },
		{ { "-i", "-p" }, one, 1, "", true },	// usage at the second mode
		{ { "-x", "-i" }, one, 1, "", true },	// an unknown letter first
		{ { "-iB" }, empty, 0, "", false },
		{ { "-iB" }, one, 1, "Unsupported.\n", false },
		{ { "-oK" }, one, 0, "", false },
		{ { "-iK" }, one, 1, "", true },
		{ { "-B" }, one, 1, "", true },
	};
	for (auto &c : t) {
		clearWork();
		Result r = run(c.args, c.input, { { "_QV_VIA_REMOTE", "1" } });
		EXPECT_EQ(r.status, c.status) << show(c.args);
		EXPECT_EQ(r.err, c.err) << show(c.args);
		EXPECT_EQ(helpLog(), c.help ? HELP : "") << show(c.args);
		EXPECT_EQ(tree(), Words{}) << show(c.args);
	}
	// An empty value counts as set.
	Result r = run({ "-i" }, one, { { "_QV_VIA_REMOTE", "" } });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, limited);
}

// The reader's outcome is the exit status: 0 at the end of the archive,
// 1 for a damaged one, N for a writer error code -N in the trailer.
TEST_F(VeskCli, archiveStatuses)
{
	auto withCode = [](int code) {
		return (archive(VW_PLAIN, [](vwriter *w) {
			EXPECT_EQ(vw_file(w, "a", "abc\n", 4, 0), 0);
		}, code));
	};
	std::string one = oneFile(VW_PLAIN);
	std::string continued = archive(VW_PLAIN, [](vwriter *w) {
		EXPECT_EQ(vw_file(w, "a", "abc\n", 4, 0), 0);
		EXPECT_EQ(vw_continue(w), 0);
		EXPECT_EQ(vw_file(w, "b", "", 0, 0), 0);
	});
	struct {
		std::string input;
		int status;
		const char *err;	// a line of standard error
	} t[] = {
		{ one, 0, "a\n" },
		{ archive(VW_PLAIN, [](vwriter *w) {
			EXPECT_EQ(vw_file(w, "a", "abc\n", 4, 0), 0);
		}, NOTRAILER), 0, "a\n" },
		{ continued, 0, "b\n" },
		{ "", 1, "../vesk:521: read: Success\nThe input ended before an "
		    "archive's header: standard input is empty or too short.\n" },
		{ oneFile(VW_MODES), 1,
		    "Version mismatch [VESK vm1.4]<>[VESK v 1.4]\n" },
		{ std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + one, 1,
		    "This input is gzip-compressed: decompress it first, "
		    "e.g. gzip -dc FILE | vesk -i\n" },
		{ one.substr(0, one.size() - 16), 1, "Premature EOF on a\n" },
		{ withCode(2), 2, "Incomplete archive: lstat failed\n" },
		{ withCode(5), 5, "Incomplete archive: file changed size\n" },
		{ withCode(6), 6, "Incomplete archive: BAM lookup failed\n" },
		{ withCode(1), 1, "Incomplete archive: unknown error 1\n" },
		{ withCode(255), 255, "Incomplete archive: unknown error 255\n" },
		// Beyond 8 bits the code would wrap, 256 to a success.
		{ withCode(256), 1, "Incomplete archive: unknown error 256\n" },
		{ withCode(512), 1, "Incomplete archive: unknown error 512\n" },
		{ withCode(999), 1, "Incomplete archive: unknown error 999\n" },
	};
	for (auto &c : t) {
		for (const char *mode : { "-i", "-p" }) {
			clearWork();
			Result r = run({ mode }, c.input);
			EXPECT_EQ(r.status, c.status) << mode << ": " << c.err;
			EXPECT_NE(r.err.find(c.err), std::string::npos)
			    << mode << ": " << r.err;
			EXPECT_EQ(helpLog(), "") << mode;
		}
	}
}

// A few thousand members through a pipe, so the archive is read once
// from front to back; -i creates the tree, -p in an empty directory
// creates nothing and lists every member.
TEST_F(VeskCli, thousandsOfMembers)
{
	const int DIRS = 29, FILES = 100, LINKS = 50;
	auto fname = [](int d, int f) {
		char b[32];
		snprintf(b, sizeof(b), "d%02d/f%03d", d, f);
		return (std::string(b));
	};
	auto body = [](int d, int f) {
		return ("data of " + std::to_string(d * 1000 + f) + "\n" +
		    std::string((size_t)(d * 37 + f) % 300, 'x'));
	};
	std::string ar = archive(VW_MODES, [&](vwriter *w) {
		for (int d = 0; d < DIRS; d++) {
			for (int f = 0; f < FILES; f++) {
				std::string b = body(d, f);
				ASSERT_EQ(vw_file(w, fname(d, f).c_str(), b.data(),
				    (uint32_t)b.size(), 0600 | (f % 2) * 0100), 0);
			}
		}
		for (int i = 0; i < LINKS; i++) {
			std::string s = "links/s" + std::to_string(i);
			std::string h = "links/h" + std::to_string(i);
			std::string t = "../" + fname(i % DIRS, i);
			ASSERT_EQ(vw_symlink(w, s.c_str(), t.c_str(), 0777), 0);
			ASSERT_EQ(vw_hardlink(w, h.c_str(),
			    fname(i % DIRS, i).c_str(), 0), 0);
		}
	});
	const size_t MEMBERS = DIRS * FILES + 2 * LINKS;
	ASSERT_EQ(MEMBERS, 3000u);

	auto viaPipe = [&](const Words &args) {
		int p[2];
		EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
		std::thread writer([&] {
			size_t off = 0;
			while (off < ar.size()) {
				ssize_t n = write(p[1], ar.data() + off,
				    ar.size() - off);
				if (n <= 0) break;
				off += (size_t)n;
			}
			close(p[1]);
		});
		Result r = run(args, p[0]);
		writer.join();
		close(p[0]);
		return (r);
	};

	Result r = viaPipe({ "-p", "-m" });
	EXPECT_EQ(r.status, 0) << r.err.substr(0, 500);
	EXPECT_EQ((size_t)std::count(r.err.begin(), r.err.end(), '\n'),
	    MEMBERS);
	EXPECT_EQ(tree(), Words{});

	r = viaPipe({ "-iqm" });
	EXPECT_EQ(r.status, 0) << r.err.substr(0, 500);
	EXPECT_EQ(r.err, "");
	size_t files = 0, links = 0;
	for (auto &e : fs::recursive_directory_iterator(work)) {
		if (e.is_symlink()) links++;
		else if (e.is_regular_file()) files++;
	}
	EXPECT_EQ(files, (size_t)(DIRS * FILES + LINKS));
	EXPECT_EQ(links, (size_t)LINKS);
	for (int d = 0; d < DIRS; d++) {
		for (int f = 0; f < FILES; f++) {
			std::string p = work + "/" + fname(d, f);
			ASSERT_EQ(slurp(p), body(d, f)) << p;
			struct stat st;
			ASSERT_EQ(lstat(p.c_str(), &st), 0);
			ASSERT_EQ(st.st_mode & 07777,
			    0600u | (unsigned)(f % 2) * 0100) << p;
		}
	}
	for (int i = 0; i < LINKS; i++) {
		std::string s = work + "/links/s" + std::to_string(i);
		std::string h = work + "/links/h" + std::to_string(i);
		std::string t = work + "/" + fname(i % DIRS, i);
		EXPECT_EQ(fs::read_symlink(s), "../" + fname(i % DIRS, i));
		EXPECT_EQ(slurp(s), body(i % DIRS, i));
		struct stat a, b;
		ASSERT_EQ(lstat(h.c_str(), &a), 0);
		ASSERT_EQ(lstat(t.c_str(), &b), 0);
		EXPECT_EQ(a.st_ino, b.st_ino) << h;
		EXPECT_EQ(a.st_nlink, 2u) << h;
	}
}

}  // namespace

// End-to-end tests of build/vesk's writer threads against its serial
// run. Made by a few threads, an archive must come out as the serial run
// makes it, failures and all: the same tree, the same reports, the same
// status.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/veskwrite.h"
#include "tests/support.h"
#include "tests/vesk_fixture.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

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
		for (int i = 0; i < 50; i++) {
			std::string n = "m/f";	// not "m/f" + ...: a false
			n += std::to_string(i);	// -Wrestrict of g++ 12 on s390x
			file(w, n, "f");
		}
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

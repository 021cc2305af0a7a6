#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/library.h"

namespace fs = std::filesystem;
using qvtest::openStandardDescriptors;
using qvtest::put;
using qvtest::slurp;

// A scratch directory with a bin directory that stands alone on PATH;
// the caller's descriptors and PATH are the same afterwards, and no child
// is left unreaped.
class Spawn : public qvtest::ScratchTest {
protected:
	std::string bin, oldPath;
	qvtest::ProcessState was;

	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		bin = dir + "/bin";
		fs::create_directory(bin);
		oldPath = getenv("PATH");
		was = qvtest::processState();
		spawn_preHook = 0;
	}
	void TearDown() override
	{
		spawn_preHook = 0;
		if (!oldPath.empty()) setenv("PATH", oldPath.c_str(), 1);
		ScratchTest::TearDown();
		qvtest::expectSameProcess(was, false);
	}
	// A shell script in bin, found on PATH by name.
	void script(const char *name, const std::string &body)
	{
		put(bin + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
	}
	void binOnly() { setenv("PATH", bin.c_str(), 1); }
};

static int hookCalls, hookFlags;
static char **hookAv;

static void
hook(int flags, char **av)
{
	hookCalls++;
	hookFlags = flags;
	hookAv = av;
}

TEST_F(Spawn, notOnPathForksNothing)
{
	binOnly();
	spawn_preHook = hook;
	hookCalls = 0;
	char *av[] = { (char *)"sh", (char *)"-c", (char *)"exit 0", 0 };
	testing::internal::CaptureStderr();
	EXPECT_EQ(qv_spawnvp(SPAWN_WAIT, "sh", av), -1);
	EXPECT_EQ(qv_spawnvp(SPAWN_NOWAIT, "sh", av), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(hookCalls, 0);
}

TEST_F(Spawn, waitStatusUndecoded)
{
	script("st", "case $1 in kill) kill -9 $$;; esac; exit $1");
	binOnly();
	struct { const char *arg; int want; } t[] = {
		{ "0", 0 },
		{ "3", 3 << 8 },
		{ "255", 255 << 8 },
		{ "kill", SIGKILL },
	};
	for (auto &c : t) {
		char *av[] = { (char *)"st", (char *)c.arg, 0 };
		EXPECT_EQ(qv_spawnvp(SPAWN_WAIT, "st", av), c.want) << c.arg;
	}
}

TEST_F(Spawn, noWaitGivesThePid)
{
	script("st", "exit 7");
	binOnly();
	spawn_preHook = hook;
	hookCalls = 0;
	char *av[] = { (char *)"st", 0 };
	pid_t pid = qv_spawnvp(SPAWN_NOWAIT, "st", av);
	ASSERT_GT(pid, 0);
	EXPECT_EQ(hookCalls, 1);
	EXPECT_EQ(hookFlags, SPAWN_NOWAIT);
	EXPECT_EQ(hookAv, av);
	int st;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), 7);
}

TEST_F(Spawn, av0AsGiven)
{
	// The program is found by cmdname and sees av[0] as the caller gave
	// it; sh -c takes the word after the script as $0.
	std::string out = dir + "/cmdline";
	char *av[] = { (char *)"custom", (char *)"-c",
	    (char *)"cat /proc/$$/cmdline > \"$0\"", (char *)out.c_str(), 0 };
	EXPECT_EQ(qv_spawnvp(SPAWN_WAIT, "sh", av), 0);
	EXPECT_EQ(slurp(out).substr(0, 7), std::string("custom\0", 7));
}

TEST_F(Spawn, cannotExecuteExits19)
{
	// Executable by its mode, but no program: execv fails.
	put(bin + "/junk", "\x7f" "ELF garbage", 0755);
	binOnly();
	char *av[] = { (char *)"junk", 0 };
	testing::internal::CaptureStderr();
	int st = qv_spawnvp(SPAWN_WAIT, "junk", av);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), 19);
	EXPECT_EQ(err, "utils/spawn:43: " + bin +
	    "/junk: Exec format error\n");
}

// Which descriptors a child started with flags holds, as its shell sees
// them, and the session it ends up in.
struct ChildView {
	std::vector<int> fds;
	pid_t sid;
};

static ChildView
childView(const std::string &dir, int flags)
{
	std::string fdsFile = dir + "/fds", sidFile = dir + "/sid";
	// The shell's own test, before any redirection of its own.
	std::string cmd = "r=; for f in 0 1 2 5 99 120; do "
	    "[ -e /proc/$$/fd/$f ] && r=\"$r $f\"; done; "
	    "read a b c d e sid rest < /proc/$$/stat; "
	    "echo $r > " + fdsFile + "; echo $sid > " + sidFile;
	char *av[] = { (char *)"sh", (char *)"-c", (char *)cmd.c_str(), 0 };
	pid_t pid = qv_spawnvp(flags, "sh", av);
	int st = -1;
	EXPECT_GT(pid, 0);
	if (pid > 0) {
		EXPECT_EQ(waitpid(pid, &st, 0), pid);
	}
	EXPECT_EQ(st, 0);
	ChildView v;
	std::istringstream in(slurp(fdsFile));
	for (int fd; in >> fd;) v.fds.push_back(fd);
	v.sid = atoi(slurp(sidFile).c_str());
	return (v);
}

static bool
has(const std::vector<int> &v, int fd)
{
	return (std::find(v.begin(), v.end(), fd) != v.end());
}

TEST_F(Spawn, descriptorsThreeTo99Closed)
{
	int fd = open("/dev/null", O_RDONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(dup2(fd, 5), 5);
	ASSERT_EQ(dup2(fd, 99), 99);
	ASSERT_EQ(dup2(fd, 120), 120);
	close(fd);
	ChildView v = childView(dir, SPAWN_NOWAIT);
	close(5);
	close(99);
	close(120);
	for (int k = 0; k < 3; k++) EXPECT_TRUE(has(v.fds, k)) << k;
	EXPECT_FALSE(has(v.fds, 5));
	EXPECT_FALSE(has(v.fds, 99));
	EXPECT_TRUE(has(v.fds, 120));
	EXPECT_EQ(v.sid, getsid(0));
}

TEST_F(Spawn, detachClosesStandardDescriptors)
{
	int fd = open("/dev/null", O_RDONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(dup2(fd, 120), 120);
	close(fd);

	setenv("_NO_SETSID", "", 1);
	ChildView v = childView(dir, SPAWN_DETACH);
	unsetenv("_NO_SETSID");
	for (int k = 0; k < 3; k++) EXPECT_FALSE(has(v.fds, k)) << k;
	EXPECT_TRUE(has(v.fds, 120));
	EXPECT_EQ(v.sid, getsid(0));

	// Without _NO_SETSID the child leads a session of its own.
	v = childView(dir, SPAWN_DETACH);
	close(120);
	for (int k = 0; k < 3; k++) EXPECT_FALSE(has(v.fds, k)) << k;
	EXPECT_NE(v.sid, getsid(0));
}

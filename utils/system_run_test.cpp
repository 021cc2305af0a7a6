// The command runner: safe_system, safe_popen, popenvp, safe_pclose and
// shell. Every test runs in a scratch directory and checks afterwards that
// the caller's descriptors are what they were and that no child is left.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/library.h"

namespace fs = std::filesystem;
using qvtest::lowestFree;
using qvtest::openStandardDescriptors;
using qvtest::put;
using qvtest::slurp;

// Every regular file of a directory with its contents.
static std::map<std::string, std::string>
files(const std::string &dir)
{
	std::map<std::string, std::string> m;
	for (auto &e : fs::directory_iterator(dir)) {
		m[e.path().filename().string()] = slurp(e.path().string());
	}
	return (m);
}

static int spawns;

static void
countSpawns(int, char **)
{
	spawns++;
}

class Runner : public qvtest::ScratchTest {
protected:
	std::string work, bin, oldPath, oldCwd;
	qvtest::ProcessState was;

	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		work = dir + "/work";
		bin = dir + "/bin";
		fs::create_directory(work);
		fs::create_directory(bin);
		oldPath = getenv("PATH");
		oldCwd = fs::current_path().string();
		ASSERT_EQ(chdir(work.c_str()), 0);
		signal(SIGPIPE, SIG_DFL);
		was = qvtest::processState();
		spawns = 0;
		spawn_preHook = countSpawns;
	}
	void TearDown() override
	{
		spawn_preHook = 0;
		if (oldCwd.empty()) return ScratchTest::TearDown();
		setenv("PATH", oldPath.c_str(), 1);
		EXPECT_EQ(chdir(oldCwd.c_str()), 0);
		ScratchTest::TearDown();
		qvtest::expectSameProcess(was);
		for (int j = 0; j < MAX_POPEN; j++) {
			EXPECT_EQ(child[j].pf, nullptr) << "slot " << j;
			EXPECT_EQ(child[j].pids, nullptr) << "slot " << j;
		}
	}

	// safe_system with our standard output and error going to files,
	// whose contents land in *out and *err.
	int run(const std::string &line, std::string *out = 0,
	    std::string *err = 0)
	{
		std::string o = dir + "/run.out", e = dir + "/run.err";
		int fo = open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int fe = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int s1 = dup(1), s2 = dup(2);
		dup2(fo, 1);
		dup2(fe, 2);
		close(fo);
		close(fe);
		int st = safe_system(line.c_str());
		dup2(s1, 1);
		dup2(s2, 2);
		close(s1);
		close(s2);
		if (out) *out = slurp(o);
		if (err) *err = slurp(e);
		return (st);
	}
	void inputs(const std::string &d)
	{
		put(d + "/in", "b\na\nc\n");
		put(d + "/old", "old\n");
	}
};

// The exit code a shell reports for a wait status.
static int
shellCode(int st)
{
	if (WIFEXITED(st)) return (WEXITSTATUS(st));
	if (WIFSIGNALED(st)) return (128 + WTERMSIG(st));
	return (-1);
}

// bash -o pipefail -c line in d, its output going to the file out.
static int
bashRun(const std::string &line, const std::string &d, const std::string &out)
{
	pid_t pid = fork();
	if (pid == 0) {
		int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int fe = open("/dev/null", O_WRONLY);
		if (chdir(d.c_str()) || fo < 0 || fe < 0) _exit(120);
		dup2(fo, 1);
		dup2(fe, 2);
		execlp("bash", "bash", "-o", "pipefail", "-c", line.c_str(),
		    (char *)0);
		_exit(121);
	}
	int st = -1;
	waitpid(pid, &st, 0);
	return (st);
}

TEST_F(Runner, sameAsPipefailShell)
{
	std::string many = "echo";
	for (int i = 1; i <= 97; i++) many += " w" + std::to_string(i);
	const std::string t[] = {
		"true",
		"false",
		"sh -c 'exit 3'",
		"sh -c 'kill -9 $$'",
		"echo hello > out",
		"echo hello >> old",
		"echo x 1> out",
		"cat < in > out",
		"cat 0< in 1> out",
		"cat in | tr a-z A-Z > out",
		"tr a-z A-Z < in | sort | cat > out",
		"cat in | sort | wc -l > out",
		"cat < in | sh -c 'read x; echo \"$x$x\"' > out",
		"sh -c 'exit 2' | sh -c 'exit 3'",
		"sh -c 'exit 2' | true",
		"true | sh -c 'exit 2' | true",
		"false | false | true",
		"sh -c 'exit 2' | true | sh -c 'exit 5' | true",
		"cat in | sh -c 'exit 4' | cat > out",
		"yes | head -n 2 > out",
		"cat nosuch 2> err",
		"cat in nosuch > out 2> err",
		"cat in nosuch > out 2>&1",
		"cat nosuch 2>&1 > out",
		"echo '|' \"a  b\" 'c'\\''d' a\\ b '>' > out",
		"echo x 3> three",
		"echo x 3> three 1>&3",
		"echo to-stdout",
		"cat in | cat",
		many,
		many + " > out",
	};
	int n = 0;
	for (auto &line : t) {
		std::string c = dir + "/case" + std::to_string(n++);
		std::string ours = c + "/ours", theirs = c + "/bash";
		fs::create_directories(ours);
		fs::create_directories(theirs);
		inputs(ours);
		inputs(theirs);

		ASSERT_EQ(chdir(ours.c_str()), 0);
		std::string out;
		int st = run(line, &out);
		ASSERT_EQ(chdir(work.c_str()), 0);
		int bst = bashRun(line, theirs, c + "/bash.out");

		// bash may end up as the line's one program itself.
		EXPECT_EQ(shellCode(st), shellCode(bst)) << line;
		EXPECT_EQ(out, slurp(c + "/bash.out")) << line;
		EXPECT_EQ(files(ours), files(theirs)) << line;

		errno = 0;
		EXPECT_EQ(waitpid(-1, 0, WNOHANG), -1) << line;
		EXPECT_EQ(errno, ECHILD) << line;
	}
}

// Redirections act on our own descriptors as they are read, so one made
// before a pipe holds for the commands after it too, and descriptor 1
// goes to the pipe whatever it was redirected to before.
TEST_F(Runner, redirectionsBeforeAPipe)
{
	std::string out, err;
	EXPECT_EQ(run("sh -c 'echo e >&2' 2>&1 | cat > piped", &out), 0);
	EXPECT_EQ(out, "e\n");
	EXPECT_EQ(slurp("piped"), "");

	put("f", "old contents\n");
	EXPECT_EQ(run("echo x > f | cat > piped"), 0);
	EXPECT_TRUE(fs::exists("f"));
	EXPECT_EQ(fs::file_size("f"), 0u);
	EXPECT_EQ(slurp("piped"), "x\n");

	EXPECT_EQ(run("sh -c 'echo e1 >&2' 2>/dev/null | "
	    "sh -c 'echo e2 >&2'", &out, &err), 0);
	EXPECT_EQ(err, "");
}

TEST_F(Runner, programFromPathReadsItsInput)
{
	put(bin + "/vesk.exe",
	    "#!/bin/sh\necho \"$*\" > args\ncat > unpacked\n", 0755);
	put("veskball", "archive bytes\n");
	setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
	EXPECT_EQ(run("vesk.exe -iqm < veskball"), 0);
	EXPECT_EQ(spawns, 1);
	EXPECT_EQ(slurp("args"), "-iqm\n");
	EXPECT_EQ(slurp("unpacked"), "archive bytes\n");
}

TEST_F(Runner, startFailures)
{
	struct {
		const char *line, *err;
		int spawns;
	} t[] = {
		{ "no-such-cmd-qv", "", 0 },
		{ "no-such-cmd-qv | cat", "", 0 },
		// Started, then killed and reaped: sleep never ends by itself.
		{ "sleep 1000 | no-such-cmd-qv", "", 1 },
		{ "sleep 1000 | sleep 1000 | no-such-cmd-qv", "", 2 },
		{ "touch started < nosuch",
		    "utils/system:61: nosuch: No such file or directory\n", 0 },
		{ "touch started > nodir/f",
		    "utils/system:83: nodir/f: No such file or directory\n", 0 },
		// Reported on the standard error that 2> would have replaced.
		{ "sleep 1000 | touch started 2> nodir/f",
		    "utils/system:83: nodir/f: No such file or directory\n", 1 },
		{ "cat 0<&3", "Unknown shell function (0<&3) in (cat 0<&3)\n", 0 },
		{ "touch started | cat 0<&3",
		    "Unknown shell function (0<&3) in (touch started | cat 0<&3)\n",
		    0 },
	};
	for (auto &c : t) {
		std::string out, err;
		spawns = 0;
		EXPECT_EQ(run(c.line, &out, &err), -1) << c.line;
		EXPECT_EQ(err, c.err) << c.line;
		EXPECT_EQ(out, "") << c.line;
		EXPECT_EQ(spawns, c.spawns) << c.line;
		EXPECT_FALSE(fs::exists("started")) << c.line;
		errno = 0;
		EXPECT_EQ(waitpid(-1, 0, WNOHANG), -1) << c.line;
		EXPECT_EQ(errno, ECHILD) << c.line;
	}
}

TEST_F(Runner, malformedLinesStartNothing)
{
	std::string many = "touch f";
	for (int i = 1; i <= 97; i++) many += " w" + std::to_string(i);
	struct { std::string line, err; } t[] = {
		{ "", "no command in ()\n" },
		{ "  \t", "no command in (  \t)\n" },
		{ "> f", "no command in (> f)\n" },
		{ "| cat", "missing command before | in (| cat)\n" },
		{ "touch f | | cat", "missing command before | in (touch f | | cat)\n" },
		{ "touch f > f |", "missing command after | in (touch f > f |)\n" },
		// a missing file name is reported as a file that cannot be
		// opened, input with 61 and output with 83
		{ "touch f | cat >", "utils/system:83: No such file or directory\n" },
		{ "touch f <", "utils/system:61: No such file or directory\n" },
		{ "touch f >>", "utils/system:83: No such file or directory\n" },
		{ "cat 2<", "utils/system:61: No such file or directory\n" },
		{ "touch f 2>", "utils/system:83: No such file or directory\n" },
		{ many + " | cat",
		    "more than 98 words in a command in (" + many + " | cat)\n" },
	};
	for (auto &c : t) {
		std::string out, err;
		spawns = 0;
		EXPECT_EQ(run(c.line, &out, &err), -1) << c.line;
		EXPECT_EQ(err, c.err) << c.line;
		EXPECT_EQ(spawns, 0) << c.line;
		EXPECT_FALSE(fs::exists("f")) << c.line;
	}
	// 98 words is the most a command may have.
	many.erase(many.rfind(' '));
	EXPECT_EQ(run(many), 0);
	EXPECT_TRUE(fs::exists("w96"));
}

TEST_F(Runner, descriptorsThreeToNineComeBack)
{
	// A redirection of 3 to 9 reaches no program, and the caller's own
	// descriptor is what it was afterwards: open, closed, close-on-exec.
	put("mine", "");
	int fd = open("mine", O_RDONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(dup2(fd, 5), 5);
	ASSERT_EQ(dup3(fd, 6, O_CLOEXEC), 6);
	close(fd);
	close(7);
	struct stat before, sb;
	ASSERT_EQ(fstat(5, &before), 0);

	EXPECT_EQ(run("echo x 5> f5 6> f6 7> f7 2>&5"), 0);
	EXPECT_EQ(slurp("f5"), "");
	ASSERT_EQ(fstat(5, &sb), 0);
	EXPECT_EQ(sb.st_ino, before.st_ino);
	EXPECT_EQ(fcntl(5, F_GETFD), 0);
	ASSERT_EQ(fstat(6, &sb), 0);
	EXPECT_EQ(sb.st_ino, before.st_ino);
	EXPECT_EQ(fcntl(6, F_GETFD), FD_CLOEXEC);
	EXPECT_EQ(fcntl(7, F_GETFD), -1);
	EXPECT_EQ(fs::file_size("mine"), 0u);
	close(5);
	close(6);
}

TEST_F(Runner, closedStandardInput)
{
	// Pipes and files then come out at 0; they must not stay there.
	put("in", "b\na\n");
	int save = dup(0);
	close(0);
	int st = safe_system("cat in | tr a-z A-Z | sort > out");
	int st2 = safe_system("cat in > out2");
	errno = 0;
	int gone = fcntl(0, F_GETFD) == -1 && errno == EBADF;
	dup2(save, 0);
	close(save);
	EXPECT_EQ(st, 0);
	EXPECT_EQ(st2, 0);
	EXPECT_TRUE(gone);
	EXPECT_EQ(slurp("out"), "A\nB\n");
	EXPECT_EQ(slurp("out2"), "b\na\n");
}

TEST_F(Runner, popenRead)
{
	put("in", "b\na\n");
	for (const char *type : { "r", "rb" }) {
		FILE *f = safe_popen("cat in | tr a-z A-Z", type);
		ASSERT_TRUE(f) << type;
		char buf[64] = "";
		EXPECT_EQ(fread(buf, 1, sizeof(buf) - 1, f), 4u);
		EXPECT_STREQ(buf, "B\nA\n");
		EXPECT_EQ(safe_pclose(f), 0);
	}
	// The last command's output going to a file leaves the stream empty.
	FILE *f = safe_popen("echo x > f", "r");
	ASSERT_TRUE(f);
	EXPECT_EQ(fgetc(f), EOF);
	EXPECT_EQ(safe_pclose(f), 0);
	EXPECT_EQ(slurp("f"), "x\n");
}

TEST_F(Runner, popenWrite)
{
	FILE *f = safe_popen("tr a-z A-Z | sort > out", "w");
	ASSERT_TRUE(f);
	fputs("b\na\n", f);
	EXPECT_EQ(safe_pclose(f), 0);
	EXPECT_EQ(slurp("out"), "A\nB\n");
}

TEST_F(Runner, pcloseStatus)
{
	struct { const char *line; int want; } t[] = {
		{ "sh -c 'exit 3'", 3 << 8 },
		{ "sh -c 'exit 2' | sh -c 'exit 0'", 2 << 8 },
		{ "sh -c 'exit 2' | sh -c 'exit 4'", 4 << 8 },
		{ "sh -c 'kill -9 $$'", SIGKILL },
	};
	for (auto &c : t) {
		FILE *f = safe_popen(c.line, "r");
		ASSERT_TRUE(f) << c.line;
		EXPECT_EQ(safe_pclose(f), c.want) << c.line;
	}
	errno = 0;
	EXPECT_EQ(safe_pclose(0), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST_F(Runner, popenFailures)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(safe_popen("true", "a"), nullptr);
	EXPECT_EQ(safe_popen("no-such-cmd-qv", "r"), nullptr);
	EXPECT_EQ(safe_popen("cat < nosuch", "w"), nullptr);
	char *av[] = { (char *)"no-such-cmd-qv", 0 };
	EXPECT_EQ(popenvp(av, "r"), nullptr);
	EXPECT_EQ(popenvp(av, "x"), nullptr);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	    "popen: unknown type a\n"
	    "popen: can not spawn cmd \"no-such-cmd-qv\"\n"
	    "utils/system:61: nosuch: No such file or directory\n"
	    "popen: can not spawn cmd \"cat < nosuch\"\n"
	    "popenvp: spawn failed\n"
	    "popen: unknown type x\n");
}

// A refused line ends the process before our standard input or output is
// rewired: what stdout still holds reaches its own file. The child ends
// as the death tests' children do, through exit.
TEST_F(Runner, refusedPopenKeepsBufferedOutput)
{
	struct { const char *line, *type, *msg; } t[] = {
		{ "echo $HOME", "r", "command line (echo $HOME) contains "
		    "unhandled shell expressions.\n" },
		{ "echo 'x", "r", "unmatched ' in (echo 'x)\n" },
		{ "cat \"x", "w", "unmatched \" in (cat \"x)\n" },
	};
	std::string out = dir + "/out", err = dir + "/err";
	for (auto &c : t) {
		fflush(stdout);
		pid_t pid = fork();
		if (pid == 0) {
			int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (o < 0 || e < 0) _exit(120);
			dup2(o, 1);
			dup2(e, 2);
			setvbuf(stdout, 0, _IOFBF, BUFSIZ);
			fputs("buffered\n", stdout);
			safe_popen(c.line, c.type);
			_exit(121);
		}
		int st = -1;
		ASSERT_EQ(waitpid(pid, &st, 0), pid);
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << c.line;
		EXPECT_EQ(slurp(out), "buffered\n") << c.line << " " << c.type;
		EXPECT_EQ(slurp(err), c.msg);
	}
}

TEST_F(Runner, twentyStreams)
{
	FILE *f[MAX_POPEN];
	for (int i = 0; i < MAX_POPEN; i++) {
		f[i] = safe_popen(("echo " + std::to_string(i)).c_str(), "r");
		ASSERT_TRUE(f[i]) << i;
	}
	testing::internal::CaptureStderr();
	EXPECT_EQ(safe_popen("echo more", "r"), nullptr);
	char *av[] = { (char *)"echo", (char *)"more", 0 };
	EXPECT_EQ(popenvp(av, "r"), nullptr);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	    "Too many popen()s.\nToo many popen()s.\n");

	// A closed slot is the first free one again. Its line is read first:
	// closed before the child has written, the child would die of
	// SIGPIPE, which a busy machine shows.
	char line[32] = "";
	ASSERT_TRUE(fgets(line, sizeof(line), f[5]));
	EXPECT_STREQ(line, "5\n");
	EXPECT_EQ(safe_pclose(f[5]), 0);
	f[5] = safe_popen("echo again", "r");
	ASSERT_TRUE(f[5]);
	EXPECT_EQ(child[5].pf, f[5]);
	for (int i = 0; i < MAX_POPEN; i++) {
		char buf[32] = "";
		ASSERT_TRUE(fgets(buf, sizeof(buf), f[i]));
		EXPECT_EQ(std::string(buf),
		    i == 5 ? "again\n" : std::to_string(i) + "\n");
		EXPECT_EQ(safe_pclose(f[i]), 0);
	}
}

TEST_F(Runner, popenvpBothWays)
{
	char *rav[] = { (char *)"sh", (char *)"-c",
	    (char *)"echo hi; exit 6", 0 };
	FILE *f = popenvp(rav, "r");
	ASSERT_TRUE(f);
	char buf[16] = "";
	ASSERT_TRUE(fgets(buf, sizeof(buf), f));
	EXPECT_STREQ(buf, "hi\n");
	EXPECT_EQ(safe_pclose(f), 6 << 8);

	char *wav[] = { (char *)"sh", (char *)"-c",
	    (char *)"tr a-z A-Z > out", 0 };
	f = popenvp(wav, "w");
	ASSERT_TRUE(f);
	fputs("abc\n", f);
	EXPECT_EQ(safe_pclose(f), 0);
	EXPECT_EQ(slurp("out"), "ABC\n");
}

TEST_F(Runner, shellChoice)
{
	setenv("QV_SHELL", "/my/shell", 1);
	EXPECT_EQ(shell(), getenv("QV_SHELL"));
	unsetenv("QV_SHELL");

	put(bin + "/sh", "#!/bin/true\n", 0755);
	setenv("PATH", bin.c_str(), 1);
	char *sh = shell();
	EXPECT_EQ(std::string(sh), bin + "/sh");
	free(sh);
	put(bin + "/ksh", "#!/bin/true\n", 0755);
	sh = shell();
	EXPECT_EQ(std::string(sh), bin + "/ksh");
	free(sh);
}

class RunnerDeathTest : public Runner {};

TEST_F(RunnerDeathTest, refusedLineEndsTheProcess)
{
	EXPECT_EXIT(safe_system("touch started; echo $HOME"),
	    testing::ExitedWithCode(1), "command line \\(touch started; "
	    "echo \\$HOME\\) contains unhandled shell expressions.");
	EXPECT_FALSE(fs::exists("started"));
}

TEST_F(RunnerDeathTest, noShell)
{
	unsetenv("QV_SHELL");
	setenv("PATH", bin.c_str(), 1);
	EXPECT_DEATH(shell(), "utils/system:[0-9]+: .*shell.*"
	    "Assertion `\"No shell\" == 0' failed");
}

TEST_F(RunnerDeathTest, pcloseOfAnOrdinaryStream)
{
	EXPECT_DEATH({
		FILE *f = fopen("/dev/null", "r");
		safe_pclose(f);
	}, "utils/system:[0-9]+: .*safe_pclose.*Assertion `j != MAX_POPEN' failed");
}

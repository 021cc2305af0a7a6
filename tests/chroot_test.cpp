// The shipped programs alone in an empty root: a scratch directory that
// the child enters before it executes the program, holding the program,
// an empty /tmp open to all (mode 1777) and what a case puts there; no
// shell, no C library, no loader, no /proc and no /dev. The child enters
// it with chroot when it runs as root, else from a user namespace of its
// own in which it keeps its ids; where neither is allowed the cases are
// skipped. Only static programs can start in such a root, so a build
// whose shipped programs are linked dynamically skips them too.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/veskwrite.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace qvtest;
using Words = std::vector<std::string>;

namespace {

// Writes text to a file of /proc; 0, or -1 with errno set.
int
writeProc(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0) return (-1);
	ssize_t n = write(fd, text.data(), text.size());
	int e = errno;
	close(fd);
	errno = e;
	return (n == (ssize_t)text.size() ? 0 : -1);
}

std::string
failed(const std::string &what)
{
	return (what + ": " + strerror(errno));
}

// Makes root this process's root directory and cwd (a name in it) its
// working directory: chroot as root; else, or when that is refused, first
// a user namespace of its own that maps our uid and gid to themselves,
// so that the program still runs as us. Empty when done, else why not.
// Meant for a child about to execute a program.
std::string
enterRoot(const std::string &root, const std::string &cwd)
{
	std::string why;
	if (geteuid() == 0) {
		if (chroot(root.c_str()) == 0) {
			return (chdir(cwd.c_str()) ? failed("chdir " + cwd) : "");
		}
		why = failed("chroot") + "; ";
	}
	uid_t uid = geteuid();
	gid_t gid = getegid();
	if (unshare(CLONE_NEWUSER)) return (why + failed("unshare"));
	// setgroups must be denied before an unprivileged gid_map; kernels
	// older than that file have no such rule
	if (writeProc("/proc/self/setgroups", "deny") && errno != ENOENT) {
		return (why + failed("setgroups"));
	}
	if (writeProc("/proc/self/uid_map",
	    std::to_string(uid) + " " + std::to_string(uid) + " 1\n")) {
		return (why + failed("uid_map"));
	}
	if (writeProc("/proc/self/gid_map",
	    std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
		return (why + failed("gid_map"));
	}
	if (chroot(root.c_str())) return (why + failed("chroot in a user namespace"));
	return (chdir(cwd.c_str()) ? failed("chdir " + cwd) : "");
}

// Whether a child may enter root: empty when it may, else why not.
std::string
mayEnter(const std::string &root)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC)) return (failed("pipe"));
	fflush(stdout);
	pid_t pid = fork();
	if (pid < 0) return (failed("fork"));
	if (pid == 0) {
		close(p[0]);
		std::string why = enterRoot(root, "/");
		(void)!write(p[1], why.data(), why.size());
		_exit(0);
	}
	close(p[1]);
	std::string why;
	char buf[256];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof(buf))) > 0) why.append(buf, n);
	close(p[0]);
	int st;
	if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) ||
	    WEXITSTATUS(st) != 0) {
		why += " (the child ended with status " + std::to_string(st) + ")";
	}
	return (why);
}

class EmptyRoot : public ScratchTest {
protected:
	std::string	root;

	void SetUp() override {
		if (!QV_STATIC) {
			GTEST_SKIP() << "the shipped programs are linked dynamically "
			    "and cannot start without the C library";
		}
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		root = dir + "/root";
		ASSERT_EQ(mkdir(root.c_str(), 0755), 0) << strerror(errno);
		ASSERT_EQ(mkdir((root + "/tmp").c_str(), 0700), 0);
		ASSERT_EQ(chmod((root + "/tmp").c_str(), 01777), 0);
		std::string why = mayEnter(root);
		if (!why.empty()) GTEST_SKIP() << "cannot enter a root: " << why;
	}
	// A copy of the program prog at name in the root.
	void place(const std::string &prog, const std::string &name) {
		ASSERT_TRUE(fs::copy_file(prog, root + "/" + name));
		ASSERT_EQ(chmod((root + "/" + name).c_str(), 0755), 0);
	}
	// Runs argv in the root, in cwd there, with env as its whole
	// environment and input (a file outside the root, or /dev/null of
	// the test when empty) as its standard input.
	Result inRoot(const Words &argv, const std::string &cwd,
	    const std::map<std::string, std::string> &env,
	    const std::string &input = "") {
		Launch s;
		s.argv = argv;
		s.env = env;
		s.clean = true;
		s.input = input;
		s.before = [r = root, cwd] {
			if (!enterRoot(r, cwd).empty()) _exit(125);
		};
		return (qvtest::run(s, dir));
	}
	// The names at the top of the root.
	std::set<std::string> top() {
		std::set<std::string> s;
		for (auto &e : fs::directory_iterator(root)) {
			s.insert(e.path().filename());
		}
		return (s);
	}
};

// A tree as its snapshot gives it, without the times, which differ
// between two installs.
std::map<std::string, Entry>
shape(const std::string &dir)
{
	auto s = snapshot(dir);
	for (auto &kv : s) kv.second.mtime = 0;
	return (s);
}

}  // namespace

// A batch install with nothing on the system: the installer unpacks
// itself, runs the archive tool and the product's qv from its temporary
// directory, and leaves the same installation as it does on a full
// system, answers its qv version and bin, and removes its directory. The
// installed qv then runs there too. Only the demo tree is known to be
// able to: a tree of QV_PAYLOAD_TREE has a qv of its own, which may well
// need a shell or a C library that the root does not have.
TEST_F(EmptyRoot, chrootedInstallerInstallsTheDemo)
{
	if (!QV_DEMO_PAYLOAD) GTEST_SKIP() << "the payload is not the demo tree";
	ASSERT_NO_FATAL_FAILURE(place(EXTRACTOR, "extractor"));
	Result r = inRoot({ "/extractor", "/inst" }, "/",
	    { { "TMPDIR", "/tmp" }, { "QV_NOLINKS", "1" } });
	ASSERT_EQ(r.status, 0) << r.err;
	std::string setup = "qvsetup" + std::to_string(r.pid);
	EXPECT_EQ(r.err,
	    "Please wait while we unpack in /tmp/" + setup + " ...\n"
	    "Installing Quarvel in /inst\n"
	    "\nInstalled version information:\n\n"
	    "\nInstallation directory: \n"
	    "Cleaning up temp files in " + setup + " ...\n");
	// qv version, then qv bin, which finds its directory without /proc
	EXPECT_EQ(r.out.rfind("Quarvel version", 0), 0u) << r.out;
	ASSERT_GE(r.out.size(), 7u);
	EXPECT_EQ(r.out.substr(r.out.size() - 7), "\n/inst\n") << r.out;
	EXPECT_TRUE(tree(root + "/tmp").empty());
	EXPECT_EQ(top(), (std::set<std::string>{ "extractor", "inst", "tmp" }));

	std::string inst = root + "/inst";
	EXPECT_EQ(kinds(inst), (std::map<std::string, char>{
		{ "README", 'f' }, { "bin", 'd' }, { "bin/delta", 'l' },
		{ "bin/get", 'l' }, { "bin/quarvel.txt", 'l' }, { "bin/qv", 'l' },
		{ "bin/qvinfo", 'f' }, { "gnu", 'd' }, { "gnu/README", 'f' },
		{ "gnu/tmp", 'd' }, { "lib", 'd' }, { "lib/quarvel.txt", 'f' },
		{ "qv", 'f' }, { "symlinks", 'f' },
	}));
	EXPECT_EQ(perm(inst + "/qv") & 0111, 0111);
	EXPECT_EQ(fs::read_symlink(inst + "/bin/qv"), "../qv");

	// the same installation as the installer makes outside the root
	std::string tmp = dir + "/tmp";
	ASSERT_TRUE(fs::create_directory(tmp));
	Launch s;
	s.argv = { EXTRACTOR, dir + "/outside" };
	s.env = { { "TMPDIR", tmp }, { "QV_NOLINKS", "1" } };
	s.clean = true;
	Result o = qvtest::run(s, dir);
	ASSERT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(changes(shape(dir + "/outside"), shape(inst)), "");

	Result v = inRoot({ "/inst/qv", "version" }, "/", {});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.out.rfind("Quarvel version", 0), 0u) << v.out;
	EXPECT_EQ(v.err, "");
}

// The archive tool unpacks and verifies an archive of files, directories,
// a symbolic and a hard link, in either variant, and writes nothing but
// the tree in its working directory.
TEST_F(EmptyRoot, chrootedArchiveToolUnpacksAndVerifies)
{
	ASSERT_NO_FATAL_FAILURE(place(VESK, "vesk"));
	struct {
		const char *what;
		int modes;
		const char *unpack, *verify;
	} t[] = {
		{ "plain", VW_PLAIN, "-i", "-p" },
		{ "with modes", VW_MODES, "-im", "-pm" },
	};
	for (auto &c : t) {
		std::string ball = put(dir + "/ball", archive(c.modes, [](vwriter *w) {
			EXPECT_EQ(vw_file(w, "top.txt", "top\n", 4, 0644), 0);
			EXPECT_EQ(vw_file(w, "sub/run", "#!run\n", 6, 0755), 0);
			EXPECT_EQ(vw_file(w, "sub/deeper/own", "own\n", 4, 0600), 0);
			EXPECT_EQ(vw_symlink(w, "sub/link", "deeper/own", 0777), 0);
			EXPECT_EQ(vw_hardlink(w, "hard", "sub/run", 0755), 0);
		}));
		std::string work = root + "/home/work";
		fs::remove_all(root + "/home");
		ASSERT_TRUE(fs::create_directories(work));

		Result r = inRoot({ "/vesk", c.unpack }, "/home/work", {}, ball);
		EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
		EXPECT_EQ(kinds(work), (std::map<std::string, char>{
			{ "hard", 'f' }, { "sub", 'd' }, { "sub/deeper", 'd' },
			{ "sub/deeper/own", 'f' }, { "sub/link", 'l' },
			{ "sub/run", 'f' }, { "top.txt", 'f' },
		})) << c.what;
		EXPECT_EQ(slurp(work + "/top.txt"), "top\n") << c.what;
		EXPECT_EQ(slurp(work + "/sub/run"), "#!run\n") << c.what;
		EXPECT_EQ(slurp(work + "/sub/link"), "own\n") << c.what;
		EXPECT_EQ(entry(work + "/sub/link").body, "deeper/own") << c.what;
		EXPECT_EQ(inode(work + "/hard"), inode(work + "/sub/run")) << c.what;
		if (c.modes == VW_MODES) {
			EXPECT_EQ(perm(work + "/sub/run"), 0755) << c.what;
			EXPECT_EQ(perm(work + "/sub/deeper/own"), 0600) << c.what;
		}
		EXPECT_EQ(top(), (std::set<std::string>{ "home", "tmp", "vesk" }))
		    << c.what;
		EXPECT_TRUE(tree(root + "/tmp").empty()) << c.what;

		auto before = snapshot(root);
		r = inRoot({ "/vesk", c.verify }, "/home/work", {}, ball);
		EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
		EXPECT_EQ(changes(before, snapshot(root)), "") << c.what;
	}
}

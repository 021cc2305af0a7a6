// What the tests share; see support.h.
#include "tests/support.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// Gives the tests scratch directories, records of file state and child processes. A fixture's
// SetUp makes a directory that TearDown removes; in between, put writes files, and snapshot and
// changes tell what a run did to a tree. Programs go through start, which sends their output to
// .out and .err in the io directory, and finish, which waits and reads those files back. Both
// calls need the same io, and runs that overlap need different ones. processState and
// expectSameProcess bracket code that must leave the test's own descriptors and children as they
// were.
extern "C" char **environ;

namespace qvtest {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, with no test failure.
std::string
slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return (s.str());
}

std::string
put(const std::string &path, const std::string &data, mode_t mode)
{
	fs::path parent = fs::path(path).parent_path();
	std::error_code ec;
	if (!parent.empty()) fs::create_directories(parent, ec);
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << data;
	// Closed before the check, so that an error in writing out the last buffered bytes is seen
	// too.
	f.close();
	if (!f) {
		ADD_FAILURE() << "cannot write " << path << ": " << strerror(errno);
	} else if (chmod(path.c_str(), mode)) {
		ADD_FAILURE() << "chmod " << path << ": " << strerror(errno);
	}
	return (path);
}

char
kind(const std::string &path)
{
	struct stat st;

	if (lstat(path.c_str(), &st)) return (0);
	if (S_ISREG(st.st_mode)) return ('f');
	if (S_ISLNK(st.st_mode)) return ('l');
	if (S_ISDIR(st.st_mode)) return ('d');
	return ('?');
}

bool
lexists(const std::string &path)
{
	struct stat st;
	return (lstat(path.c_str(), &st) == 0);
}

int
perm(const std::string &path)
{
	struct stat st;

	if (lstat(path.c_str(), &st)) return (-1);
	return (st.st_mode & 07777);
}

// 0 stands for a name that is not there, so two missing names compare equal.
ino_t
inode(const std::string &path)
{
	struct stat st;
	return (lstat(path.c_str(), &st) ? 0 : st.st_ino);
}

std::set<std::string>
tree(const std::string &dir)
{
	std::set<std::string> s;
	std::error_code ec;
	// An error ends the walk quietly: a missing directory gives an empty set.
	for (auto it = fs::recursive_directory_iterator(dir, ec);
	    !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
		s.insert(it->path().lexically_relative(dir));
	}
	return (s);
}

std::map<std::string, char>
kinds(const std::string &dir)
{
	std::map<std::string, char> m;
	for (auto &p : tree(dir)) m[p] = kind(dir + "/" + p);
	return (m);
}

std::ostream &
operator<<(std::ostream &o, const Entry &e)
{
	return (o << e.kind << " " << std::oct << e.mode << std::dec << " "
	    << e.size << " bytes, " << e.links << " links, mtime " << e.mtime
	    << " [" << e.body << "]");
}

Entry
entry(const std::string &p)
{
	struct stat st;
	Entry e;

	if (lstat(p.c_str(), &st)) return (e);
	e.kind = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' :
	    S_ISLNK(st.st_mode) ? 'l' : 'o';
	e.mode = st.st_mode & 07777;
	e.size = st.st_size;
	// One number in nanoseconds: 2 s and 5 ns give 2000000005.
	e.mtime = (long long)st.st_mtim.tv_sec * 1000000000 +
	    st.st_mtim.tv_nsec;
	e.links = st.st_nlink;
	if (e.kind == 'f') e.body = slurp(p);
	if (e.kind == 'l') e.body = fs::read_symlink(p).string();
	return (e);
}

std::map<std::string, Entry>
snapshot(const std::string &root, const std::set<std::string> &skip)
{
	std::map<std::string, Entry> m;
	m[""] = entry(root);
	// Without an error code this walk throws, for instance when root does not exist.
	auto it = fs::recursive_directory_iterator(root,
	    fs::directory_options::skip_permission_denied);
	for (; it != fs::recursive_directory_iterator(); ++it) {
		std::string p = it->path().lexically_relative(root).string();
		m[p] = entry(it->path().string());
		// A skipped directory keeps its own entry; only what is below it is left out. This must
		// come before the iterator moves on.
		if (skip.count(p)) it.disable_recursion_pending();
	}
	return (m);
}

std::string
changes(const std::map<std::string, Entry> &a,
    const std::map<std::string, Entry> &b)
{
	std::stringstream s;
	for (auto &[p, e] : a) {
		auto it = b.find(p);
		if (it == b.end()) s << "gone: " << p << "\n";
		else if (!(it->second == e)) {
			s << "changed: " << p << ": " << e << " -> "
			    << it->second << "\n";
		}
	}
	for (auto &[p, e] : b) {
		if (!a.count(p)) s << "new: " << p << " " << e << "\n";
	}
	return (s.str());
}

std::string
makeScratch(const std::string &name)
{
	std::string n = name;
	// A suite name may hold slashes, which would name directories that do not exist: A/0 becomes
	// A_0.
	for (auto &c : n) {
		if (c == '/') c = '_';
	}
	std::string t = testing::TempDir() + n + ".XXXXXX";
	if (!mkdtemp(t.data())) return ("");
	std::error_code ec;
	fs::path p = fs::canonical(t, ec);
	return (ec ? t : p.string());
}

void
removeTree(const std::string &root)
{
	struct stat st;
	std::error_code ec;

	if (root.empty() || lstat(root.c_str(), &st)) return;
	if (S_ISDIR(st.st_mode)) {
		// A directory such as one of mode 0555 would not let an ordinary user delete what it
		// holds.
		chmod(root.c_str(), 0700);
		for (auto it = fs::recursive_directory_iterator(root,
		    fs::directory_options::skip_permission_denied, ec);
		    !ec && it != fs::recursive_directory_iterator();
		    it.increment(ec)) {
			// The status is that of the name itself, so a link to a directory is passed over and
			// chmod does not reach outside the tree.
			std::error_code e;
			// opened before the walk goes into it
			if (it->symlink_status(e).type() == fs::file_type::directory) {
				chmod(it->path().c_str(), 0700);
			}
		}
	}
	fs::remove_all(root, ec);
}

// The variable that hands a shared scratch directory to a death test's
// child.
static const char SHARED_SCRATCH[] = "QV_TEST_SHARED_SCRATCH";

void
ScratchTest::SetUp()
{
	if (shared) {
		if (const char *e = getenv(SHARED_SCRATCH)) {
			dir = e;
			return;
		}
	}
	const testing::TestInfo *t =
	    testing::UnitTest::GetInstance()->current_test_info();
	dir = makeScratch(t ? t->test_suite_name() : "scratch");
	if (dir.empty()) {
		GTEST_FAIL() << "no scratch directory in " << testing::TempDir()
		    << ": " << strerror(errno);
	}
	// Set only where the directory was made: a process that took the name from the environment
	// leaves the removal to the maker.
	owner = true;
	if (shared) setenv(SHARED_SCRATCH, dir.c_str(), 1);
}

void
ScratchTest::TearDown()
{
	if (!owner) return;
	if (shared) unsetenv(SHARED_SCRATCH);
	removeTree(dir);
	owner = false;
}

// The variable that names a program to start every program under: run
// with the program's path and arguments, it executes them in the same
// process.
static const char LAUNCHER[] = "QV_TEST_LAUNCHER";

// fd as the descriptor to, whose close-on-exec flag is clear.
static int
moveTo(int fd, int to)
{
	// dup2 onto the same number does nothing and would leave close-on-exec set, so the program
	// would start without that descriptor.
	if (fd == to) return (fcntl(fd, F_SETFD, 0));
	return (dup2(fd, to) < 0 ? -1 : 0);
}

// The child reports a failed setup as exit status 126 and a failed execve as 127; the parent gets
// -1 when there is no child.
pid_t
start(const Launch &s, const std::string &io)
{
	std::vector<std::string> e;
	if (!s.clean) {
		for (char **p = environ; *p; p++) {
			// Names that s.env sets are dropped here, so that each of them is not in the list
			// twice.
			std::string v = *p, k = v.substr(0, v.find('='));
			if (!s.unset.count(k) && !s.env.count(k)) e.push_back(v);
		}
	}
	for (auto &kv : s.env) e.push_back(kv.first + "=" + kv.second);
	std::vector<char *> av, ev;
	// a launcher that every program runs under (the old-kernel one),
	// with the program and its arguments for its own
	const char *launcher = getenv(LAUNCHER);
	if (launcher && *launcher) av.push_back(const_cast<char *>(launcher));
	for (auto &a : s.argv) av.push_back(const_cast<char *>(a.c_str()));
	av.push_back(nullptr);
	// These point into the strings of e, which must not change from here on.
	for (auto &v : e) ev.push_back(v.data());
	ev.push_back(nullptr);

	std::string in = s.input.empty() ? "/dev/null" : s.input;
	std::string out = io + "/.out", err = io + "/.err";
	if (s.text) {
		in = io + "/.in";
		std::ofstream(in, std::ios::binary) << *s.text;
	}
	// no output of an earlier run for a look during this one to see
	unlink(out.c_str());
	unlink(err.c_str());
	// The pipe holds the child back until s.started has returned in the parent.
	int go[2] = { -1, -1 };
	if (s.started && pipe2(go, O_CLOEXEC)) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		return (-1);
	}
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0) {
		if (s.started) {
			char c;
			// With its own write end closed, the child reads end of file and exits if the parent
			// dies, instead of waiting forever.
			close(go[1]);
			if (read(go[0], &c, 1) != 1) _exit(126);
		}
		int i = open(in.c_str(), O_RDONLY | O_CLOEXEC);
		int o = open(out.c_str(),
		    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		int x = open(err.c_str(),
		    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (i < 0 || o < 0 || x < 0) _exit(126);
		// The opens return rising numbers, so o is at least 1 and x at least 2, and no move
		// overwrites one still to be moved. With 1 and 2 closed and no pipe they are 1, 2 and 3.
		if (moveTo(i, 0) || moveTo(o, 1) || moveTo(x, 2)) _exit(126);
		if (s.group && setpgid(0, 0)) _exit(126);
		if (!s.cwd.empty() && chdir(s.cwd.c_str())) _exit(126);
		// Groups go first, as the right to change them is lost with setuid. A uid of 0 means no
		// change.
		if (s.uid && (setgroups(0, nullptr) || setgid(s.uid) ||
		    setuid(s.uid))) {
			_exit(126);
		}
		if (s.before) s.before();
		// No PATH search is made, and a relative name counts from s.cwd, already entered.
		execve(av[0], av.data(), ev.data());
		_exit(127);
	}
	if (pid < 0) ADD_FAILURE() << "fork: " << strerror(errno);
	// the group is there before the test can signal it
	if (pid > 0 && s.group) setpgid(pid, pid);
	if (s.started) {
		close(go[0]);
		if (pid > 0) s.started(pid);
		(void)!write(go[1], "x", 1);
		close(go[1]);
	}
	return (pid);
}

Result
finish(pid_t pid, const std::string &io)
{
	Result r;
	int st = 0;
	r.pid = pid;
	if (pid > 0) {
		pid_t w;
		while ((w = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {}
		if (w != pid) {
			ADD_FAILURE() << "waitpid " << pid << ": " << strerror(errno);
		} else if (WIFEXITED(st)) {
			r.status = WEXITSTATUS(st);
		} else if (WIFSIGNALED(st)) {
			// A signal shows as a negative status: SIGKILL gives -9.
			r.status = -WTERMSIG(st);
		}
	}
	r.out = slurp(io + "/.out");
	r.err = slurp(io + "/.err");
	return (r);
}

Result
run(const Launch &s, const std::string &io)
{
	return (finish(start(s, io), io));
}

int
lowestFree()
{
	// dup takes the lowest unused number: 3 with only 0 to 2 open, 4 if a leak holds 3.
	int fd = dup(0);
	if (fd < 0) fd = dup(1);
	close(fd);
	return (fd);
}

ProcessState
processState()
{
	ProcessState ps;

	// Comes first, since filling a closed one later would change the lowest free number.
	openStandardDescriptors();
	for (int k = 0; k < 3; k++) EXPECT_EQ(fstat(k, &ps.std[k]), 0);
	ps.free = lowestFree();
	return (ps);
}

void
expectSameProcess(const ProcessState &was, bool lowest)
{
	for (int k = 0; k < 3; k++) {
		struct stat sb;
		ASSERT_EQ(fstat(k, &sb), 0) << "descriptor " << k;
		EXPECT_EQ(sb.st_dev, was.std[k].st_dev) << "descriptor " << k;
		EXPECT_EQ(sb.st_ino, was.std[k].st_ino) << "descriptor " << k;
	}
	if (lowest) {
		EXPECT_EQ(lowestFree(), was.free);
	}
	errno = 0;
	// Only a process without children gets -1 and ECHILD; a running child gives 0 and an ended one
	// its number.
	EXPECT_EQ(waitpid(-1, 0, WNOHANG), -1);
	EXPECT_EQ(errno, ECHILD);
}

void
openStandardDescriptors()
{
	for (int k = 0; k < 3; k++) {
		// Going upwards, the lower numbers are already open, so open normally returns k itself and
		// it stays.
		if (fcntl(k, F_GETFD) >= 0) continue;
		int fd = open("/dev/null", O_RDWR);
		if (fd > k) {
			dup2(fd, k);
			close(fd);
		}
	}
}

std::string
ownMounts()
{
	// Runs once in a process; later calls return the first result without another unshare.
	static std::string why = [] {
		if (unshare(CLONE_NEWNS)) {
			return (std::string("unshare: ") + strerror(errno));
		}
		// Private, so that mounts made by the test do not spread to the namespace it came from.
		if (mount(0, "/", 0, MS_REC | MS_PRIVATE, 0)) {
			return (std::string("mount: ") + strerror(errno));
		}
		return (std::string());
	}();
	return (why);
}

}  // namespace qvtest

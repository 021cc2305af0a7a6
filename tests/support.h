// What the tests share: a scratch directory for each test, a runner for
// the built programs, files and trees read with lstat, snapshots of a
// tree to compare, a test body run as another user, archives made in
// memory by the writer, and the archive tool's options as its main
// gives them.
#ifndef QV_TESTS_SUPPORT_H
#define QV_TESTS_SUPPORT_H

#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct opts;
struct vwriter;

namespace qvtest {

// The unprivileged identity that tests needing permission bits run as.
const uid_t NOBODY = 65534;

// Files. slurp gives a file's whole contents ("" when it cannot be
// read); put writes one with the given mode, its directories made as
// needed, and gives its path. The others look with lstat: kind is 'f',
// 'd', 'l', '?' for another kind, 0 for nothing; perm the permission
// bits, -1 for nothing; inode 0 for nothing.
std::string slurp(const std::string &path);
std::string put(const std::string &path, const std::string &data,
    mode_t mode = 0644);
char kind(const std::string &path);
bool lexists(const std::string &path);
int perm(const std::string &path);
ino_t inode(const std::string &path);

// Every name under dir, relative to it, without following links; none
// when dir is gone. kinds gives each with its kind, as kind says it.
std::set<std::string> tree(const std::string &dir);
std::map<std::string, char> kinds(const std::string &dir);

// One name in a tree, as lstat and the contents show it.
struct Entry {
	char kind = '?';	// f file, d directory, l symbolic link, o other
	mode_t mode = 0;
	off_t size = 0;
	long long mtime = 0;	// nanoseconds
	nlink_t links = 0;
	std::string body;	// file contents or link target

	bool operator==(const Entry &o) const
	{
		return (kind == o.kind && mode == o.mode && size == o.size &&
		    mtime == o.mtime && links == o.links && body == o.body);
	}
};

std::ostream &operator<<(std::ostream &o, const Entry &e);
Entry entry(const std::string &path);

// Every name under root, root itself as "", without following links and
// without descending into the names in skip (they are listed themselves).
std::map<std::string, Entry> snapshot(const std::string &root,
    const std::set<std::string> &skip = {});

// Explains the differences between two snapshots, empty when none.
std::string changes(const std::map<std::string, Entry> &a,
    const std::map<std::string, Entry> &b);

// A private directory TempDir()/name.XXXXXX, named with links resolved;
// "" (errno set) when it cannot be made.
std::string makeScratch(const std::string &name);

// Removes a tree, first opening up the directories that a test or an
// unprivileged run left without read, write or search permission.
void removeTree(const std::string &root);

// The fixture of the tests that work in a scratch directory: dir is made
// for each test and removed after it. A death test's child runs SetUp
// again and gets a directory of its own, unless the fixture was made
// with shared true: then it works in its parent's directory.
class ScratchTest : public testing::Test {
protected:
	std::string	dir;

	explicit ScratchTest(bool share = false) : shared(share) {}
	void SetUp() override;
	void TearDown() override;
	std::string at(const std::string &name) const { return (dir + "/" + name); }

private:
	bool	shared;
	bool	owner = false;
};

// How to run a program.
struct Launch {
	std::vector<std::string> argv;	// argv[0] is the program's path
	std::string cwd;		// the child's working directory; empty:
					// the test's
	std::map<std::string, std::string> env;	// set on top of the test's
	std::set<std::string> unset;	// dropped from the test's
	bool clean = false;		// the environment is env alone
	std::string input;		// a file for standard input
	std::optional<std::string> text;	// or what standard input holds;
					// neither: /dev/null
	std::function<void()> before;	// in the child, last before exec
	std::function<void(pid_t)> started;	// in the test with the child's
					// pid, while the child waits to go on
	uid_t uid = 0;			// non-zero: run as this uid and gid
	bool group = false;		// in a process group of its own, as a
					// shell starts a job
};

// What status holds when the program could not be started or waited for.
const int NOT_RUN = -1000;

// How a run ended, and what it wrote.
struct Result {
	int status = NOT_RUN;	// exit status, or minus the signal
	pid_t pid = -1;
	std::string out, err;
};

// Starts the program with its standard output and error going to the
// files .out and .err of the directory io (and the text for its input,
// if any, in .in); finish waits for it and collects them. run does both.
// When QV_TEST_LAUNCHER names a program, the program runs under it: that
// one is executed with the program's path and arguments after its own
// name (tests/oldkernel.h).
pid_t start(const Launch &s, const std::string &io);
Result finish(pid_t pid, const std::string &io);
Result run(const Launch &s, const std::string &io);

// Runs body in a child process that, when started by root, first hands
// dir (unless empty) to uid and then becomes uid, so that permission
// bits count. The child's test failures fail the test.
template <class F>
void
runAs(uid_t uid, const std::string &dir, F body)
{
	fflush(stdout);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (geteuid() == 0 &&
		    ((!dir.empty() && chown(dir.c_str(), uid, uid)) ||
		    setgid(uid) || setuid(uid))) {
			_exit(2);
		}
		body();
		fflush(stdout);
		_exit(testing::Test::HasFailure() ? 1 : 0);
	}
	int st;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

// The lowest free descriptor: a leaked one moves it.
int lowestFree();

// A process's standard descriptors and its lowest free one, taken before
// a test of code that rewires descriptors and starts children (the
// standard ones opened first), and checked after it: 0, 1 and 2 lead to
// the same files, the lowest free descriptor is the same unless lowest
// is false, and no child is left unreaped.
struct ProcessState {
	struct stat std[3];
	int free;
};
ProcessState processState();
void expectSameProcess(const ProcessState &was, bool lowest = true);

// The standard descriptors must be open for the checks that compare
// them (a run without standard input has 0 closed): stand /dev/null in
// for any that is not.
void openStandardDescriptors();

// Moves this process into a mount namespace of its own, once, so that
// what a test mounts goes away with the process whatever happens. Empty
// when done, else why not.
std::string ownMounts();

// An archive as bytes, in either variant (VW_PLAIN, VW_MODES): the
// header, what add writes, then the trailer with the code trailer, or
// none with NOTRAILER.
const int NOTRAILER = 1000;
std::string archive(int modes, const std::function<void(vwriter *)> &add,
    int trailer = 0);

// The first offset at or after off where flipping the bits mask of a
// gzip file gz (members in series) changes what it inflates to, or
// makes it fail: the damage that a test means. Deflate leaves a few bits
// that nothing reads (padding, codes of symbols no block uses), and
// where those fall moves with the data. npos when there is none.
size_t damaging(const std::string &gz, size_t off, unsigned char mask);

// A fresh options record of the archive tool, as its main makes it:
// zero-filled, then its defaults. Freed with free().
struct opts *freshOpts();

}  // namespace qvtest

#endif

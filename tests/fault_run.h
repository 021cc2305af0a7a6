// Test helpers for the fault and hostile-input tests of the programs:
// running a built program in a child whose limits, identity or mount
// namespace are set up just before exec, and taking a snapshot of a tree
// (kinds, modes, sizes, times, contents and link targets, read with
// lstat) so that a test can prove that nothing outside the place a
// program may write to was touched.
#ifndef QV_TESTS_FAULT_RUN_H
#define QV_TESTS_FAULT_RUN_H

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/file_util.h"

namespace fault {

namespace fs = std::filesystem;

extern "C" char **environ;

// The unprivileged identity that faults needing permission bits run as.
const uid_t NOBODY = 65534;

using ::slurp;

inline void
put(const std::string &path, const std::string &data)
{
	std::ofstream(path, std::ios::binary) << data;
}

struct Run {
	int status = -1;	// exit status, or minus the signal
	std::string out, err;
};

struct Launch {
	std::vector<std::string> argv;
	std::string cwd;		// the child's working directory
	std::string input;		// a file for standard input; empty: /dev/null
	std::map<std::string, std::string> env;	// set on top of the test's
	std::set<std::string> unset;	// dropped from the test's
	std::function<void()> before;	// in the child, last before exec
	uid_t uid = 0;			// non-zero: run as this uid and gid
};

// Starts the program with its output and error going to files under io;
// finish waits for it and collects them.
inline pid_t
start(const Launch &s, const std::string &io)
{
	std::vector<std::string> e;
	for (char **p = environ; *p; p++) {
		std::string v = *p, k = v.substr(0, v.find('='));
		if (!s.unset.count(k) && !s.env.count(k)) e.push_back(v);
	}
	for (auto &kv : s.env) e.push_back(kv.first + "=" + kv.second);
	std::vector<char *> av, ev;
	for (auto &a : s.argv) av.push_back(const_cast<char *>(a.c_str()));
	av.push_back(nullptr);
	for (auto &v : e) ev.push_back(v.data());
	ev.push_back(nullptr);

	std::string out = io + "/out", err = io + "/err";
	pid_t pid = fork();
	if (pid == 0) {
		int i = open(s.input.empty() ? "/dev/null" : s.input.c_str(),
		    O_RDONLY);
		int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int x = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (i < 0 || o < 0 || x < 0) _exit(126);
		if (dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(x, 2) < 0) {
			_exit(126);
		}
		if (!s.cwd.empty() && chdir(s.cwd.c_str())) _exit(126);
		if (s.uid && (setgroups(0, nullptr) || setgid(s.uid) ||
		    setuid(s.uid))) {
			_exit(126);
		}
		if (s.before) s.before();
		execve(av[0], av.data(), ev.data());
		_exit(127);
	}
	return (pid);
}

inline Run
finish(pid_t pid, const std::string &io)
{
	Run r;
	int st = 0;
	if (pid > 0 && waitpid(pid, &st, 0) == pid) {
		r.status = WIFEXITED(st) ? WEXITSTATUS(st) :
		    WIFSIGNALED(st) ? -WTERMSIG(st) : -1;
	}
	r.out = slurp(io + "/out");
	r.err = slurp(io + "/err");
	return (r);
}

// Runs the program with its output and error collected in files under io.
inline Run
run(const Launch &s, const std::string &io)
{
	return (finish(start(s, io), io));
}

// One name in a tree, as lstat and the contents show it.
struct Entry {
	char kind = '?';	// f file, d directory, l symbolic link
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

inline std::ostream &
operator<<(std::ostream &o, const Entry &e)
{
	return (o << e.kind << " " << std::oct << e.mode << std::dec << " "
	    << e.size << " bytes, " << e.links << " links, mtime " << e.mtime
	    << " [" << e.body << "]");
}

inline Entry
entry(const std::string &p)
{
	struct stat st;
	Entry e;

	if (lstat(p.c_str(), &st)) return (e);
	e.kind = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' :
	    S_ISLNK(st.st_mode) ? 'l' : 'o';
	e.mode = st.st_mode & 07777;
	e.size = st.st_size;
	e.mtime = (long long)st.st_mtim.tv_sec * 1000000000 +
	    st.st_mtim.tv_nsec;
	e.links = st.st_nlink;
	if (e.kind == 'f') e.body = slurp(p);
	if (e.kind == 'l') e.body = fs::read_symlink(p).string();
	return (e);
}

// Every name under root, root itself as "", without following links and
// without descending into the names in skip (they are listed themselves).
inline std::map<std::string, Entry>
snapshot(const std::string &root, const std::set<std::string> &skip = {})
{
	std::map<std::string, Entry> m;
	m[""] = entry(root);
	auto it = fs::recursive_directory_iterator(root,
	    fs::directory_options::skip_permission_denied);
	for (; it != fs::recursive_directory_iterator(); ++it) {
		std::string p = it->path().lexically_relative(root).string();
		m[p] = entry(it->path().string());
		if (skip.count(p)) it.disable_recursion_pending();
	}
	return (m);
}

// Explains the differences between two snapshots, empty when none.
inline std::string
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

// Moves this process into a mount namespace of its own, once, so that
// what a test mounts goes away with the process whatever happens. Empty
// when done, else why not.
inline std::string
ownMounts()
{
	static std::string why = [] {
		if (unshare(CLONE_NEWNS)) {
			return (std::string("unshare: ") + strerror(errno));
		}
		if (mount(0, "/", 0, MS_REC | MS_PRIVATE, 0)) {
			return (std::string("mount: ") + strerror(errno));
		}
		return (std::string());
	}();
	return (why);
}

// A scratch directory under the test's temporary directory.
inline std::string
scratch(const char *name)
{
	std::string t = testing::TempDir() + name + ".XXXXXX";
	if (!mkdtemp(t.data())) return ("");
	return (t);
}

// Removes a tree that an unprivileged run or a test may have left
// without write or search permission.
inline void
removeTree(const std::string &root)
{
	std::error_code ec;
	if (!fs::exists(fs::symlink_status(root))) return;
	for (auto it = fs::recursive_directory_iterator(root,
	    fs::directory_options::skip_permission_denied, ec);
	    !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
		if (it->is_directory(ec) && !it->is_symlink(ec)) {
			chmod(it->path().c_str(), 0755);
		}
	}
	chmod(root.c_str(), 0755);
	fs::remove_all(root, ec);
}

}  // namespace fault

#endif

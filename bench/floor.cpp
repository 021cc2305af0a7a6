/*
 * floor [-j N] [-u] ARCHIVE: make the tree of ARCHIVE, an archive of the
 * modes variant, in the current directory with nothing but the calls
 * that any unpacking must make. It is what the benchmark holds the
 * archive tool's unpacking against, and the benchmark's archives are its
 * own, so it checks nothing: no checksum, no path, no link, no name that
 * is there already.
 *
 * First the whole archive is mapped and parsed: every directory that a
 * member's path names, in the order the paths first name it, and every
 * member. Then it creates, and only that:
 *
 *	the directories, in order, by one thread: mkdirat, and a descriptor
 *	of each (O_PATH) that the names below it are made in;
 *	the files and symbolic links, by N threads (default 1) that take
 *	them from one shared index: openat(O_CREAT | O_EXCL), write, close,
 *	or symlinkat;
 *	the hard links, in order, once every thread is done, so that every
 *	target is there: linkat.
 *
 * With -u it then unmakes the tree again, and only that: unlinkat of
 * every member by the N threads from one shared index, then of the
 * directories, by one thread, every one before the one above it. That
 * is the least that removing the tree takes: the names come from the
 * archive, where a removal must read them from the directories.
 *
 * The umask is cleared, so files get their modes outright, as the
 * archive tool gives them with -m; directories get 0777 less the umask
 * that was set.
 *
 * bench/run.sh builds it on its own, into its work directory:
 *
 *	g++ -std=c++20 -O2 -pthread -o floor bench/floor.cpp
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::string_view MAGIC = "VESK vm1.4";
constexpr size_t LEN_W = 4, KIND_W = 10, TAG_W = 6, SUM_W = 10, MODE_W = 3;
constexpr int CONTINUE = 7;

[[noreturn]] void
die(const char *what, const char *name)
{
	// from any thread: the message, and out at once
	char buf[1400];
	int n = snprintf(buf, sizeof(buf), "floor: %s%s%s%s%s\n", what,
	    name ? ": " : "", name ? name : "", errno ? ": " : "",
	    errno ? strerror(errno) : "");
	if (write(2, buf, n > 0 && (size_t)n < sizeof(buf) ? n : 0) < 0) {
		// nothing more to say
	}
	_exit(1);
}

// Names are kept in one string, archive::names, each ended by a NUL: an
// offset into it stands for a name.
struct dir {
	int parent;		// index; 0 is the current directory
	uint32_t name;		// the last component
	int fd;
};

enum kind : uint8_t { FILE_, SYMLINK, HARDLINK };

struct member {
	kind k;
	mode_t mode;
	int dir;
	uint32_t name;
	uint32_t target;	// a symbolic link's, or a hard link's name in
	int tdir;		// the directory tdir
	const char *data;	// a file's bytes, in the mapping
	size_t len;
};

struct archive {
	const char *p;
	size_t size, at;
	std::string names;
	std::vector<dir> dirs;
	std::unordered_map<std::string_view, int> index;
	std::string_view last;	// the directory found last
	int lastdir = 0;
	std::vector<member> members;

	uint32_t keep(std::string_view s)
	{
		uint32_t at = (uint32_t)names.size();
		names.append(s);
		names.push_back(0);
		return at;
	}
	const char *name(uint32_t at) const { return names.data() + at; }
};

std::string_view
take(archive &a, size_t n)
{
	if (a.size - a.at < n) {
		errno = 0;
		die("archive cut short", nullptr);
	}
	std::string_view s(a.p + a.at, n);
	a.at += n;
	return s;
}

size_t
number(std::string_view s, int base)
{
	size_t v = 0;

	for (char c : s) {
		if (c < '0' || c >= '0' + base) {
			errno = 0;
			die("not an archive of the modes variant", nullptr);
		}
		v = v * base + (c - '0');
	}
	return v;
}

// The directory of path, registered (with the ones above it) when new.
int
dir_of(archive &a, std::string_view path, std::string_view &base)
{
	size_t slash = path.rfind('/');

	if (slash == std::string_view::npos) {
		base = path;
		return 0;
	}
	base = path.substr(slash + 1);
	std::string_view d = path.substr(0, slash);
	// the walk that wrote the archive keeps a directory's names together
	if (d == a.last) return a.lastdir;
	auto it = a.index.find(d);
	int i;
	if (it != a.index.end()) {
		i = it->second;
	} else {
		std::string_view dbase;
		int parent = dir_of(a, d, dbase);
		a.dirs.push_back({parent, a.keep(dbase), -1});
		i = (int)a.dirs.size() - 1;
		a.index.emplace(d, i);
	}
	a.last = d;
	a.lastdir = i;
	return i;
}

void
parse(archive &a)
{
	if (take(a, MAGIC.size()) != MAGIC) {
		errno = 0;
		die("not an archive of the modes variant", nullptr);
	}
	a.dirs.push_back({-1, a.keep("."), AT_FDCWD});
	for (;;) {
		std::string_view len = take(a, LEN_W);
		if (len[0] == ' ' || len[0] == '-') {
			size_t i = len.find_first_not_of(' ');
			int code = i < len.size() && len[i] == '-' ?
			    -(int)number(len.substr(i + 1), 10) :
			    (int)number(len.substr(i), 10);
			if (code == 0) return;
			if (code != -CONTINUE) {
				errno = 0;
				die("the archive ends in an error", nullptr);
			}
			if (take(a, MAGIC.size()) != MAGIC) {
				errno = 0;
				die("not an archive of the modes variant", nullptr);
			}
			continue;
		}
		member m{};
		std::string_view path = take(a, number(len, 10)), base;
		m.dir = dir_of(a, path, base);
		m.name = a.keep(base);
		std::string_view kind = take(a, KIND_W);
		if (kind.starts_with("SLNK00") || kind.starts_with("HLNK00")) {
			m.k = kind[0] == 'S' ? SYMLINK : HARDLINK;
			std::string_view t = take(a,
			    number(kind.substr(TAG_W), 10));
			if (m.k == SYMLINK) {
				m.target = a.keep(t);
			} else {
				std::string_view tbase;
				m.tdir = dir_of(a, t, tbase);
				m.target = a.keep(tbase);
			}
		} else {
			m.k = FILE_;
			m.len = number(kind, 10);
			m.data = take(a, m.len).data();
		}
		take(a, SUM_W);
		m.mode = (mode_t)number(take(a, MODE_W), 8);
		a.members.push_back(m);
	}
}

void
make_file(archive &a, const member &m)
{
	const char *name = a.name(m.name), *p = m.data;
	int fd = openat(a.dirs[m.dir].fd, name,
	    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, m.mode);
	size_t left = m.len;

	if (fd < 0) die("open", name);
	while (left > 0) {
		ssize_t n = write(fd, p, left);
		if (n <= 0) die("write", name);
		p += n;
		left -= (size_t)n;
	}
	if (close(fd)) die("close", name);
}

void
work(archive &a, const std::vector<int> &todo, std::atomic<size_t> &next)
{
	for (;;) {
		size_t i = next.fetch_add(1, std::memory_order_relaxed);
		if (i >= todo.size()) return;
		const member &m = a.members[todo[i]];
		if (m.k == FILE_) {
			make_file(a, m);
		} else if (symlinkat(a.name(m.target), a.dirs[m.dir].fd,
		    a.name(m.name))) {
			die("symlink", a.name(m.name));
		}
	}
}

void
unmake(archive &a, std::atomic<size_t> &next)
{
	for (;;) {
		size_t i = next.fetch_add(1, std::memory_order_relaxed);
		if (i >= a.members.size()) return;
		const member &m = a.members[i];
		if (unlinkat(a.dirs[m.dir].fd, a.name(m.name), 0)) {
			die("unlink", a.name(m.name));
		}
	}
}

}  // namespace

int
main(int argc, char **argv)
{
	int jobs = 1, undo = 0, c;

	while ((c = getopt(argc, argv, "j:u")) != -1) {
		if (c == 'u') {
			undo = 1;
		} else if (c != 'j' || (jobs = atoi(optarg)) < 1) {
			fputs("usage: floor [-j N] [-u] ARCHIVE\n", stderr);
			return 1;
		}
	}
	if (optind != argc - 1) {
		fputs("usage: floor [-j N] [-u] ARCHIVE\n", stderr);
		return 1;
	}

	// reading and parsing: all before the first creation
	int fd = open(argv[optind], O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (fd < 0 || fstat(fd, &st)) die("open", argv[optind]);
	archive a;
	a.size = (size_t)st.st_size;
	a.at = 0;
	void *p = mmap(nullptr, a.size ? a.size : 1, PROT_READ,
	    MAP_PRIVATE | MAP_POPULATE, fd, 0);
	if (p == MAP_FAILED) die("mmap", argv[optind]);
	a.p = (const char *)p;
	a.names.reserve(1 << 20);
	a.members.reserve(1 << 14);
	a.index.reserve(1 << 12);
	parse(a);
	std::vector<int> todo, links;
	for (size_t i = 0; i < a.members.size(); i++) {
		(a.members[i].k == HARDLINK ? links : todo).push_back((int)i);
	}
	// a descriptor for every directory
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
		rl.rlim_cur = rl.rlim_max;
		setrlimit(RLIMIT_NOFILE, &rl);
	}
	mode_t mask = umask(0);

	// creating
	for (size_t i = 1; i < a.dirs.size(); i++) {
		dir &d = a.dirs[i];
		int pfd = a.dirs[d.parent].fd;
		if (mkdirat(pfd, a.name(d.name), 0777 & ~mask)) {
			die("mkdir", a.name(d.name));
		}
		d.fd = openat(pfd, a.name(d.name),
		    O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (d.fd < 0) die("open", a.name(d.name));
	}
	std::atomic<size_t> next{0};
	std::vector<std::thread> threads;
	for (int i = 1; i < jobs; i++) {
		threads.emplace_back([&] { work(a, todo, next); });
	}
	work(a, todo, next);
	for (auto &t : threads) t.join();
	for (int i : links) {
		const member &m = a.members[i];
		if (linkat(a.dirs[m.tdir].fd, a.name(m.target), a.dirs[m.dir].fd,
		    a.name(m.name), 0)) {
			die("link", a.name(m.name));
		}
	}
	if (!undo) return 0;

	// unmaking: the members, then the directories from the last made
	next = 0;
	threads.clear();
	for (int i = 1; i < jobs; i++) {
		threads.emplace_back([&] { unmake(a, next); });
	}
	unmake(a, next);
	for (auto &t : threads) t.join();
	for (size_t i = a.dirs.size() - 1; i > 0; i--) {
		const dir &d = a.dirs[i];
		if (unlinkat(a.dirs[d.parent].fd, a.name(d.name), AT_REMOVEDIR)) {
			die("rmdir", a.name(d.name));
		}
	}
	return 0;
}

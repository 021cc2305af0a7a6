#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/library.h"

namespace fs = std::filesystem;

// Where the process is, by the kernel's word rather than by any name:
// this also works in a removed or unreadable directory.
static std::pair<dev_t, ino_t>
where()
{
	struct stat sb;
	if (stat("/proc/self/cwd", &sb)) return { 0, 0 };
	return { sb.st_dev, sb.st_ino };
}

// A scratch tree with links, entered at @/work:
//	data/d		a directory
//	l -> data/d	ldata -> data
//	work/ln -> ../data/d	work/dang -> nowhere
class FullName : public qvtest::ScratchTest {
protected:
	const std::string &root = dir;
	std::string work;
	std::optional<std::string> savedPwd;
	int savedCwd = -1;

	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		ASSERT_EQ(chmod(root.c_str(), 0755), 0);
		work = root + "/work";
		fs::create_directories(root + "/data/d");
		fs::create_directories(work);
		fs::create_directory_symlink("data/d", root + "/l");
		fs::create_directory_symlink("data", root + "/ldata");
		fs::create_directory_symlink("../data/d", work + "/ln");
		fs::create_symlink("nowhere", work + "/dang");
		savedCwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(savedCwd, 0);
		ASSERT_EQ(chdir(work.c_str()), 0);
		if (const char *p = getenv("PWD")) savedPwd = p;
		unsetenv("PWD");
		fast_getcwd_reset();
	}
	void TearDown() override
	{
		if (savedCwd >= 0) {
			EXPECT_EQ(fchdir(savedCwd), 0);
			close(savedCwd);
		}
		if (savedPwd) setenv("PWD", savedPwd->c_str(), 1);
		fast_getcwd_reset();
		ScratchTest::TearDown();
	}
	// "@" stands for the scratch root
	std::string at(const std::string &s)
	{
		std::string r;
		for (char c : s) {
			if (c == '@') r += root; else r += c;
		}
		return r;
	}
	// full_name, with a check that the call left the process in place
	std::string fn(const std::string &name)
	{
		auto before = where();
		std::string r = full_name(name.c_str());
		EXPECT_EQ(where(), before) << "moved by '" << name << "'";
		return r;
	}
};

TEST_F(FullName, noLinks)
{
	struct { const char *in, *want; } t[] = {
		{ "x", "@/work/x" },
		{ "../x", "@/x" },
		{ "/a/./b//", "/a/b" },
		{ ".", "@/work" },
		{ "", "@/work" },
		{ "a/../../y", "@/y" },
		{ "missing/dir/f", "@/work/missing/dir/f" },
		{ "@/data/./d/", "@/data/d" },
		{ "/", "/" },
	};
	for (auto &c : t) {
		EXPECT_EQ(fn(at(c.in)), at(c.want)) << "input '" << c.in << "'";
	}
}

TEST_F(FullName, links)
{
	struct { const char *in, *want; } t[] = {
		{ "@/l/f", "@/data/d/f" },
		{ "@/l/new1/new2/f", "@/data/d/new1/new2/f" },
		{ "@/ldata/d/f", "@/data/d/f" },
		{ "@/ldata/d/new/f", "@/data/d/new/f" },
		// the last component is not resolved
		{ "@/l", "@/l" },
		{ "ln", "@/work/ln" },
		{ "ln/.", "@/work/ln" },
		{ "ln/f", "@/data/d/f" },
		{ "ln/new/f", "@/data/d/new/f" },
		// ".." goes on the text, before any link is looked at
		{ "ln/../x", "@/work/x" },
		{ "@/l/../x", "@/x" },
		// nothing can be entered: the clean name stands
		{ "dang/f", "@/work/dang/f" },
		{ "dang/a/b", "@/work/dang/a/b" },
	};
	for (auto &c : t) {
		EXPECT_EQ(fn(at(c.in)), at(c.want)) << "input '" << c.in << "'";
		EXPECT_EQ(fs::current_path(), work);
	}
}

TEST_F(FullName, oneBuffer)
{
	char *a = full_name("a");
	char *b = full_name("b");
	EXPECT_EQ(a, b);
	EXPECT_EQ(std::string(a), work + "/b");
}

TEST_F(FullName, longNames)
{
	struct { std::string in, want; } t[] = {
		{ "/" + std::string(1022, 'a'), "/" + std::string(1022, 'a') },
		{ "/" + std::string(1023, 'a'), "" },
		{ std::string(4096, 'a'), "" },
		// a long argument that cleans short is fine
		{ std::string(4090, '/') + "a/../y", "/y" },
		// fits alone, not below the current directory
		{ std::string(1023 - work.size(), 'n'), "" },
		{ std::string(1022 - work.size(), 'n'),
		    work + "/" + std::string(1022 - work.size(), 'n') },
	};
	for (auto &c : t) {
		errno = 0;
		EXPECT_EQ(fn(c.in), c.want) << c.in.size() << " bytes";
		if (c.want.empty()) {
			EXPECT_EQ(errno, ENAMETOOLONG);
		}
	}
}

// A directory about 1000 bytes deep, and one below it whose name no
// longer fits: climbing out of the first still works; in the second
// there is no full name, but linked names still resolve and the process
// still comes back.
TEST_F(FullName, deepDirectories)
{
	std::string seg(240, 'c'), deep = root;
	for (int i = 0; i < 4; i++) deep += "/" + seg;
	ASSERT_LT(deep.size(), 1023u);
	ASSERT_GT(deep.size() + 113, 1023u);
	std::string deeper = deep + "/" + seg;
	fs::create_directories(deeper);
	fs::create_directory_symlink(deep, root + "/s");

	ASSERT_EQ(chdir(deep.c_str()), 0);
	std::string b(100, 'b');
	EXPECT_EQ(fn("../../../../" + b), root + "/" + b);
	// the physical name would not fit: the name through the link stands
	std::string cs = root + "/s/" + std::string(100, 'c');
	EXPECT_EQ(fn(cs), cs);
	EXPECT_EQ(fn(root + "/s/x"), deep + "/x");

	ASSERT_EQ(chdir(seg.c_str()), 0);
	char buf[MAXPATH] = "junk";
	errno = 0;
	EXPECT_STREQ(fast_getcwd(buf, sizeof(buf)), "");
	EXPECT_EQ(errno, ENAMETOOLONG);
	errno = 0;
	EXPECT_EQ(fn("x"), "");
	EXPECT_EQ(errno, ENAMETOOLONG);
	EXPECT_EQ(fn("/x/y"), "/x/y");
	EXPECT_EQ(fn(root + "/l/f"), root + "/data/d/f");
	EXPECT_EQ(fs::current_path(), deeper);
}

// Each case runs in a child that enters the starting directory, spoils
// it, and (when run as root) drops to an unprivileged user so that
// permissions count. The child reports full_name of a linked name and
// of a relative one, and whether it is still where it started.
TEST_F(FullName, startDirectoryKept)
{
	fs::create_directories(root + "/gone");
	fs::create_directories(root + "/noread");
	fs::create_directories(root + "/nosearch");
	fs::create_directories(root + "/pc/c");
	enum { REMOVED, NOREAD, NOSEARCH, PARENT };
	struct { int kind; const char *start, *spoil, *linked, *rel; } t[] = {
		{ REMOVED, "@/gone", "@/gone", "@/data/d/f", "x" },
		{ NOREAD, "@/noread", "@/noread", "@/l/f", "@/noread/x" },
		{ NOSEARCH, "@/nosearch", "@/nosearch", "@/l/f", "@/nosearch/x" },
		{ PARENT, "@/pc/c", "@/pc", "@/data/d/f", "@/pc/c/x" },
	};
	for (auto &c : t) {
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(p[0]);
			std::string spoil = at(c.spoil);
			if (chdir(at(c.start).c_str())) _exit(2);
			int r = c.kind == REMOVED ? rmdir(spoil.c_str()) :
			    chmod(spoil.c_str(), c.kind == NOREAD ? 0111 :
			    c.kind == NOSEARCH ? 0644 : 0);
			if (r) _exit(3);
			if (geteuid() == 0 && (setgroups(0, 0) ||
			    setgid(65534) || setuid(65534))) _exit(4);
			fast_getcwd_reset();
			auto before = where();
			std::string out = full_name(at("@/l/f").c_str());
			out += '\n';
			out += full_name("x");
			out += where() == before ? "\nstayed" : "\nmoved";
			if (write(p[1], out.data(), out.size()) < 0) _exit(5);
			_exit(0);
		}
		close(p[1]);
		std::string got;
		char buf[4096];
		ssize_t n;
		while ((n = read(p[0], buf, sizeof(buf))) > 0) got.append(buf, n);
		close(p[0]);
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
		    << c.start << ": status " << status;
		EXPECT_EQ(got, at(c.linked) + "\n" + at(c.rel) + "\nstayed")
		    << c.start;
	}
}

TEST_F(FullName, hasSymlink)
{
	std::string long1023 = "/nope";
	while (long1023.size() < 1023) long1023 += "/" + std::string(99, 'a');
	long1023.resize(1023);
	struct { std::string in; int want, err; } t[] = {
		{ at("@/l/f"), 1, 0 },
		{ at("@/l"), 1, 0 },
		{ at("@/ldata/d"), 1, 0 },
		{ at("@/data/d"), 0, 0 },
		{ at("@/nope/x/y"), 0, ENOENT },
		{ "ln/f", 1, 0 },
		{ "dang", 1, 0 },
		{ "/", 0, 0 },
		{ "", 0, ENOENT },
		{ long1023, 0, ENOENT },
		{ std::string(1024, 'a'), -1, ENAMETOOLONG },
		{ std::string(4096, 'a'), -1, ENAMETOOLONG },
	};
	for (auto &c : t) {
		errno = 0;
		EXPECT_EQ(hasSymlink(c.in.c_str()), c.want) << c.in;
		if (c.err) {
			EXPECT_EQ(errno, c.err) << c.in;
		}
	}
}

TEST_F(FullName, samefile)
{
	struct stat a = {}, b = {};
	EXPECT_TRUE(samefile(".", &a, work.c_str(), &b));
	EXPECT_TRUE(a.st_ino != 0 && b.st_ino == a.st_ino);
	// a record that is known is not read again
	struct stat other = {};
	other.st_dev = 1;
	other.st_ino = 1;
	EXPECT_FALSE(samefile(".", &a, work.c_str(), &other));
	struct stat c = {}, d = {};
	EXPECT_FALSE(samefile(".", &c, "no/such", &d));
	EXPECT_TRUE(d.st_dev == 0 && d.st_ino == 0);
	struct stat e = {}, f = {};
	EXPECT_FALSE(samefile("ln", &e, (root + "/data/d").c_str(), &f));
}

using FastGetcwd = FullName;

TEST_F(FastGetcwd, pwdNotConfirmed)
{
	ASSERT_EQ(chdir((root + "/data/d").c_str()), 0);
	std::string want = root + "/data/d";
	for (std::string pwd : { std::string("."), std::string("data/d"),
	    at("@/ldata/d"), at("@/l"), at("@/work"), at("@/data/./d/nope/.."),
	    "/" + std::string(2000, 'p') }) {
		fast_getcwd_reset();
		setenv("PWD", pwd.c_str(), 1);
		char buf[MAXPATH];
		EXPECT_EQ(fast_getcwd(buf, sizeof(buf)), buf);
		EXPECT_EQ(std::string(buf), want) << "PWD=" << pwd;
	}
}

// A PWD that is a link-free name of "." is taken as it stands, though
// the system's name differs; the cache then holds it without PWD.
TEST_F(FastGetcwd, pwdTakenAndCached)
{
	ASSERT_EQ(chdir((root + "/data/d").c_str()), 0);
	std::string pwd = root + "/./data//d";
	setenv("PWD", pwd.c_str(), 1);
	char buf[MAXPATH];
	EXPECT_EQ(std::string(fast_getcwd(buf, sizeof(buf))), pwd);
	unsetenv("PWD");
	EXPECT_EQ(std::string(fast_getcwd(buf, sizeof(buf))), pwd);
	// the visited directory is named by the cache, and cleaned
	EXPECT_EQ(std::string(full_name((root + "/l/x").c_str())),
	    root + "/data/d/x");
	ASSERT_EQ(chdir(work.c_str()), 0);
	EXPECT_EQ(std::string(fast_getcwd(buf, sizeof(buf))), work);
}

TEST(FastGetcwdDeathTest, smallBuffer)
{
	// even "/" needs two bytes
	char buf[1];
	EXPECT_DEATH(fast_getcwd(buf, sizeof(buf)),
	    "utils/fullname:[0-9]+: .*fast_getcwd.*Assertion `len > strlen\\(pwd\\)' failed");
	EXPECT_DEATH(fast_getcwd(buf, 0),
	    "utils/fullname:[0-9]+: .*fast_getcwd.*Assertion `len > 0' failed");
}

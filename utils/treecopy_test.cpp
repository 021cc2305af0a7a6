// Tree copying: what a copy holds (kinds, bits, contents, link targets,
// hard links made files of their own) with one thread and with four,
// what stops it, and the move that stands in for it on one file system.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/library.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

// A name of a tree as a copy must give it: kind, permission bits (none
// for a link), contents or link target, and the number of its names.
typedef std::tuple<char, int, std::string, nlink_t> Seen;

std::map<std::string, Seen>
look(const std::string &root)
{
	std::map<std::string, Seen> m;
	for (auto &[rel, e] : snapshot(root)) {
		m[rel] = Seen(e.kind, e.kind == 'l' ? 0 : (int)(e.mode & 07777),
		    e.body, e.kind == 'f' ? e.links : 0);
	}
	return (m);
}

class TreeCopy : public ScratchTest {
protected:
	mode_t	mask;

	void SetUp() override
	{
		mask = umask(077);	// the copy's bits never come from it
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
	}
	void TearDown() override
	{
		umask(mask);
		ScratchTest::TearDown();
	}

	// An installation's kind of tree at rel, with each kind of name, bits
	// the umask would take away, a read-only directory with a file in
	// it, a large file, many small ones and a pair of hard links.
	void makeTree(const std::string &rel)
	{
		std::string r = at(rel);
		put(r + "/qv", "#!/bin/sh\n", 0755);
		put(r + "/README", "read me\n", 0644);
		put(r + "/empty", "", 0640);
		put(r + "/lib/secret", "s", 0600);
		put(r + "/lib/none", "nothing", 0);
		put(r + "/lib/shared", "anyone's", 0666);
		put(r + "/lib/tool", "runs as its owner", 0755);
		ASSERT_EQ(chmod((r + "/lib/tool").c_str(), 04755), 0);
		put(r + "/ro/f", "locked in", 0444);
		ASSERT_EQ(chmod((r + "/ro").c_str(), 0555), 0);
		std::string big(3 << 20, 0);
		for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7 + i / 4093);
		put(r + "/big", big, 0644);
		for (int d = 0; d < 20; d++) {
			for (int f = 0; f < 30; f++) {
				put(r + "/many/d" + std::to_string(d) + "/f" +
				    std::to_string(f) + ".c",
				    std::string((size_t)(d * 31 + f), 'a' + f % 26),
				    f % 3 ? 0644 : 0755);
			}
		}
		fs::create_directories(r + "/bin");
		fs::create_symlink("../qv", r + "/bin/qv");
		fs::create_symlink("no/such", r + "/dangling");
		fs::create_symlink("lib", r + "/libdir");
		fs::create_directories(r + "/gnu/tmp");
		ASSERT_EQ(chmod((r + "/gnu/tmp").c_str(), 01777), 0);
		ASSERT_EQ(link((r + "/README").c_str(), (r + "/lib/README").c_str()), 0);
	}

	// treecopy from rel to rel2 (made here first, 0700, when make),
	// with what it wrote on standard error.
	int copy(const std::string &from, const std::string &to, int threads,
	    int flags, std::string *err = 0, bool make = true)
	{
		if (make) {
			EXPECT_EQ(mkdir(at(to).c_str(), 0700), 0) << to;
		}
		treecopy_opts o = { "qv install", threads, flags };
		testing::internal::CaptureStderr();
		int r = treecopy(at(from).c_str(), at(to).c_str(), &o);
		std::string e = testing::internal::GetCapturedStderr();
		if (err) *err = e;
		return (r);
	}

	// What a copy of the tree at rel holds: the same, but each name of
	// a file a file of its own, and only permission bits: the sticky
	// gnu/tmp and the set-user-id lib/tool without their special bits.
	std::map<std::string, Seen> copied(const std::string &rel)
	{
		std::map<std::string, Seen> m = look(at(rel));
		for (auto &[name, s] : m) std::get<3>(s) = std::get<0>(s) == 'f';
		std::get<1>(m["gnu/tmp"]) &= 0777;
		std::get<1>(m["lib/tool"]) &= 0777;
		return (m);
	}

	// Mounts a tmpfs of this size at rel; empty when it is there, else
	// why not.
	std::string tmpfs(const std::string &rel, const std::string &size)
	{
		std::string why = ownMounts();
		if (!why.empty()) return ("no mount namespace: " + why);
		fs::create_directories(at(rel));
		if (mount("tmpfs", at(rel).c_str(), "tmpfs", 0,
		    ("size=" + size).c_str())) {
			return (std::string("no tmpfs: ") + strerror(errno));
		}
		return ("");
	}
};

// No temporary name of the copy is left anywhere under root.
void
expectNoTemporaries(const std::string &root)
{
	std::string tail = ".qv" + std::to_string(getpid());
	for (auto &name : tree(root)) {
		EXPECT_EQ(name.find(tail), std::string::npos) << name;
	}
}

}  // namespace

TEST_F(TreeCopy, sameCopyWithOneThreadAndFour)
{
	ASSERT_NO_FATAL_FAILURE(makeTree("src"));
	ASSERT_EQ(mkfifo(at("src/pipe").c_str(), 0644), 0);
	auto was = snapshot(at("src"));
	auto want = copied("src");
	want.erase("pipe");
	for (int threads : { 1, 4 }) {
		std::string to = "to" + std::to_string(threads), err;
		EXPECT_EQ(copy("src", to, threads, TREECOPY_TOP, &err), 0) << err;
		EXPECT_EQ(err, "qv install: " + at("src/pipe") +
		    " is not a file, link or directory; skipped\n");
		EXPECT_EQ(changes(was, snapshot(at("src"))), "");
		EXPECT_EQ(look(at(to)), want) << threads << " threads";
		EXPECT_NE(inode(at(to + "/README")), inode(at(to + "/lib/README")));
		expectNoTemporaries(at(to));
	}
	EXPECT_EQ(look(at("to1")), look(at("to4")));
	EXPECT_EQ(kind(at("src/pipe")), '?');
}

// Into a directory that is there: it keeps its own bits and what the
// tree does not name; files and links of the tree replace those in
// their way, directories in their way are opened up and closed again.
TEST_F(TreeCopy, intoExistingDirectory)
{
	ASSERT_NO_FATAL_FAILURE(makeTree("src"));
	put(at("to/mine"), "the user's own", 0600);
	put(at("to/README"), "old", 0600);
	put(at("to/bin/qv"), "a file in the link's way", 0644);
	fs::create_directories(at("to/ro"));
	ASSERT_EQ(chmod(at("to").c_str(), 0750), 0);
	std::string err;
	EXPECT_EQ(copy("src", "to", 4, 0, &err, false), 0) << err;
	auto want = copied("src");
	want[""] = look(at("to"))[""];
	want["mine"] = Seen('f', 0600, "the user's own", 1);
	EXPECT_EQ(look(at("to")), want);
	EXPECT_EQ(perm(at("to")), 0750);
}

// What stops a copy: it says why, in the command's words or as the
// failed call, gives -1 and leaves no temporary name.
TEST_F(TreeCopy, failures)
{
	struct {
		const char *what;
		std::function<void(const std::string &)> setup;	// given to
		std::string err;
	} t[] = {
		{ "a file in the way of a directory",
		    [](const std::string &to) { put(to + "/lib", "x", 0644); },
		    "qv install: @/to/lib is in the way of a directory\n" },
		{ "a directory in the way of a link",
		    [](const std::string &to) { fs::create_directories(to + "/libdir"); },
		    "qv install: @/to/libdir is a directory, not replaced by a link\n" },
		{ "a directory in the way of a file",
		    [](const std::string &to) { fs::create_directories(to + "/README/x"); },
		    "qv install: cannot replace @/to/README: Is a directory\n" },
	};
	for (int threads : { 1, 4 }) {
		for (auto &c : t) {
			removeTree(at("to"));
			removeTree(at("src"));
			ASSERT_NO_FATAL_FAILURE(makeTree("src"));
			fs::create_directories(at("to"));
			c.setup(at("to"));
			std::string err, want = c.err;
			want.replace(want.find('@'), 1, dir);
			EXPECT_EQ(copy("src", "to", threads, 0, &err, false), -1) << c.what;
			EXPECT_EQ(err, want) << c.what << ", " << threads << " threads";
			expectNoTemporaries(at("to"));
		}
	}
}

// A file system that fills up midway: the copy stops at the first file
// that does not fit, says so, and leaves only whole files.
TEST_F(TreeCopy, fullFileSystemMidway)
{
	std::string why = tmpfs("small", "256k");
	if (!why.empty()) GTEST_SKIP() << why;
	for (int f = 0; f < 40; f++) {
		put(at("src/d/f" + std::to_string(f)), std::string(16384, 'a' + f % 26));
	}
	for (int threads : { 1, 4 }) {
		std::string to = "small/to" + std::to_string(threads), err;
		EXPECT_EQ(copy("src", to, threads, TREECOPY_TOP, &err), -1);
		EXPECT_NE(err.find("utils/treecopy:"), std::string::npos) << err;
		EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
		EXPECT_LE(std::count(err.begin(), err.end(), '\n'), threads) << err;
		expectNoTemporaries(at(to));
		auto got = look(at(to + "/d"));
		EXPECT_LT(got.size(), 41u);
		for (auto &[name, s] : got) {
			if (name.empty()) continue;
			EXPECT_EQ(std::get<2>(s), slurp(at("src/d/" + name))) << name;
		}
		removeTree(at(to));
	}
}

// The source may go and the destination is on its file system: one
// rename puts it there; then only the hard links are made into files
// and the sticky bit goes, as on a copy.
TEST_F(TreeCopy, movePath)
{
	ASSERT_NO_FATAL_FAILURE(makeTree("src"));
	ASSERT_EQ(chmod(at("src").c_str(), 0751), 0);
	auto want = copied("src");
	ino_t root = inode(at("src")), big = inode(at("src/big"));
	std::string err;
	EXPECT_EQ(copy("src", "to", 4, TREECOPY_MOVE | TREECOPY_TOP, &err), 0);
	EXPECT_EQ(err, "");
	EXPECT_FALSE(lexists(at("src")));
	EXPECT_EQ(inode(at("to")), root);
	EXPECT_EQ(inode(at("to/big")), big);
	EXPECT_EQ(look(at("to")), want);
	expectNoTemporaries(at("to"));
}

// On another file system the move is a copy: the source stays.
TEST_F(TreeCopy, copyPathToOtherFileSystem)
{
	std::string why = tmpfs("other", "64m");
	if (!why.empty()) GTEST_SKIP() << why;
	ASSERT_NO_FATAL_FAILURE(makeTree("src"));
	auto was = snapshot(at("src"));
	auto want = copied("src");
	for (int threads : { 1, 4 }) {
		std::string to = "other/to" + std::to_string(threads), err;
		EXPECT_EQ(copy("src", to, threads, TREECOPY_MOVE | TREECOPY_TOP,
		    &err), 0) << err;
		EXPECT_EQ(changes(was, snapshot(at("src"))), "");
		EXPECT_EQ(look(at(to)), want);
	}
}

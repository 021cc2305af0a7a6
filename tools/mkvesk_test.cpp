// Tests of the packer mkvesk: what it writes is read back by the archive
// reader (vesk_in, in this process, the archive on descriptor 0) and the
// result compared with the source tree by lstat and std::filesystem.
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/vesk.h"
#include "archive/veskwrite.h"
#include "tests/archive_parse.h"
#include "tests/support.h"
#include "tests/unpack_file.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

class MkveskTest : public ScratchTest {
protected:
	void put(const std::string &rel, const std::string &data, int mode)
	{
		qvtest::put(at(rel), data, mode);
	}

	// mkvesk ARGS > out; the archive's bytes in *archive.
	Result pack(const std::vector<std::string> &args, std::string *archive)
	{
		Launch s;
		s.argv.push_back(MKVESK);
		s.argv.insert(s.argv.end(), args.begin(), args.end());
		s.text = "";
		Result r = run(s, dir);
		*archive = r.out;
		return r;
	}

	// chmod rel to mode, which must then be its mode: the cases depend
	// on the bits they set, not on the umask.
	void mode(const std::string &rel, mode_t m)
	{
		ASSERT_EQ(chmod(at(rel).c_str(), m), 0) << rel;
		EXPECT_EQ(perm(at(rel)), (int)m) << rel;
	}

	// Every directory at and below rel to 0755, whatever the umask made.
	void plainDirs(const std::string &rel)
	{
		mode(rel, 0755);
		for (auto &e : fs::recursive_directory_iterator(at(rel))) {
			if (e.is_directory() && !e.is_symlink()) {
				mode(e.path().lexically_relative(dir).string(), 0755);
			}
		}
	}

	// Read the archive file with vesk_in into the directory to.
	int unpack(const std::string &archive, const std::string &to, bool modes)
	{
		std::string file = qvtest::put(dir + "/.archive", archive);
		fs::create_directories(to);
		return (qvtest::unpackFile(file, to, modes));
	}
};

// Every name below a against b: type, contents, link target, mode bits
// (when modes), and hard links sharing an inode in a share one in b.
void
expectSameTree(const std::string &a, const std::string &b, bool modes)
{
	std::map<ino_t, std::string> inodes;
	size_t seen = 0;
	for (auto &e : fs::recursive_directory_iterator(a)) {
		std::string rel = e.path().lexically_relative(a).string();
		struct stat sa, sb;
		ASSERT_EQ(lstat(e.path().c_str(), &sa), 0);
		if (S_ISDIR(sa.st_mode)) continue;	// made where needed
		seen++;
		fs::path q = fs::path(b) / rel;
		ASSERT_EQ(lstat(q.c_str(), &sb), 0) << rel;
		ASSERT_EQ(sa.st_mode & S_IFMT, sb.st_mode & S_IFMT) << rel;
		if (S_ISLNK(sa.st_mode)) {
			EXPECT_EQ(fs::read_symlink(e.path()), fs::read_symlink(q)) << rel;
			continue;
		}
		EXPECT_EQ(slurp(e.path()), slurp(q)) << rel;
		if (modes) {
			EXPECT_EQ(sa.st_mode & 0777, sb.st_mode & 0777) << rel;
		}
		if (sa.st_nlink > 1) {
			auto it = inodes.find(sa.st_ino);
			if (it == inodes.end()) {
				inodes[sa.st_ino] = rel;
			} else {
				struct stat first;
				ASSERT_EQ(lstat((fs::path(b) / it->second).c_str(), &first), 0);
				EXPECT_EQ(first.st_ino, sb.st_ino) << rel << " and " << it->second;
			}
		}
	}
	EXPECT_GT(seen, 0u);
}

}  // namespace

// The fields of one small member, byte for byte.
TEST_F(MkveskTest, exactBytes)
{
	put("a/b", "abc", 0644);
	std::string ar;
	Result r = pack({ "-m", "-C", dir, "a" }, &ar);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(ar, "VESK vm1.4" "0003a/b" "0000000003" "abc" "0038404390" "644"
	    "   0");
	r = pack({ "-C", dir, "a/b" }, &ar);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(ar, "VESK v 1.4" "0003a/b" "0000000003" "abc" "0038404390"
	    "   0");
}

// Files (empty, binary, larger than a chunk), modes, symbolic links
// (also dangling) and hard links come back as they were, in both variants.
TEST_F(MkveskTest, roundTrip)
{
	std::string big;
	for (int i = 0; i < 300000; i++) big += (char)(i * 7 + i / 251);
	put("src/quarvel/qv", "#!/bin/sh\necho qv\n", 0755);
	put("src/quarvel/README", "read me\n", 0644);
	put("src/quarvel/empty", "", 0640);
	put("src/quarvel/lib/big", big, 0600);
	put("src/quarvel/deep/a/b/c/f", std::string("x\0y", 3), 0444);
	fs::create_directories(dir + "/src/quarvel/bin");
	fs::create_symlink("../qv", dir + "/src/quarvel/bin/qv");
	fs::create_symlink("nowhere", dir + "/src/quarvel/dangling");
	fs::create_hard_link(dir + "/src/quarvel/lib/big",
	    dir + "/src/quarvel/bin/big2");
	fs::create_hard_link(dir + "/src/quarvel/lib/big",
	    dir + "/src/quarvel/zlast");
	fs::create_directories(dir + "/src/quarvel/emptydir");

	for (bool modes : { true, false }) {
		SCOPED_TRACE(modes ? "modes" : "plain");
		std::string ar, out = dir + (modes ? "/outm" : "/outp");
		std::vector<std::string> args = { "-C", dir + "/src", "quarvel" };
		if (modes) args.insert(args.begin(), "-m");
		Result r = pack(args, &ar);
		ASSERT_EQ(r.status, 0) << r.err;
		ParsedArchive p = parseArchive(ar, modes);
		ASSERT_TRUE(p.ok);
		int hard = 0;
		for (auto &m : p.members) {
			if (m.kind == 'h') {
				hard++;
				EXPECT_EQ(m.body, "quarvel/bin/big2") << m.path;
			}
		}
		EXPECT_EQ(hard, 2);	// lib/big and zlast follow bin/big2
		ASSERT_EQ(unpack(ar, out, modes), 0);
		expectSameTree(dir + "/src", out, modes);
		// directories are not members: an empty one is not carried
		EXPECT_FALSE(fs::exists(out + "/quarvel/emptydir"));
	}
}

// Names within a directory in byte order, each subdirectory walked where
// its name falls; "." as the operand gives names without a prefix.
TEST_F(MkveskTest, byteOrderDepthFirst)
{
	for (const char *n : { "b", "a/z", "c/d", "a.c", "B", "a/b", "_" }) {
		put(std::string("t/") + n, n, 0644);
	}
	std::string ar;
	Result r = pack({ "-C", dir + "/t", "." }, &ar);
	ASSERT_EQ(r.status, 0) << r.err;
	ParsedArchive p = parseArchive(ar, false);
	ASSERT_TRUE(p.ok);
	std::vector<std::string> names;
	for (auto &m : p.members) names.push_back(m.path);
	EXPECT_EQ(names, (std::vector<std::string>{ "B", "_", "a/b", "a/z", "a.c",
	    "b", "c/d" }));
}

// -s: what the unpacked tree takes, in 4 KiB blocks, inodes and further
// hard links. Each
// case is a tree under q, packed as q (q itself one directory, one block);
// "." as the operand makes no directory of its own.
TEST_F(MkveskTest, treeSize)
{
	std::string t60(60, 't');
	struct Case {
		const char *name;
		std::function<void(const std::string &)> make;
		std::string op;
		const char *want;
	} t[] = {
	    { "empty file", [&](auto &q) { qvtest::put(q + "/e", "", 0644); },
	      "q", "1 2 0\n" },
	    { "one block", [&](auto &q) {
		  qvtest::put(q + "/f", std::string(4096, 'x'), 0644); },
	      "q", "2 2 0\n" },
	    { "a byte more", [&](auto &q) {
		  qvtest::put(q + "/f", std::string(4097, 'x'), 0644); },
	      "q", "3 2 0\n" },
	    { "hard link", [&](auto &q) {
		  qvtest::put(q + "/f", "x", 0644);
		  fs::create_hard_link(q + "/f", q + "/g"); },
	      "q", "2 2 1\n" },
	    { "short and long symbolic links", [&](auto &q) {
		  fs::create_directories(q);
		  fs::create_symlink(std::string(59, 's'), q + "/s");
		  fs::create_symlink(t60, q + "/t"); },
	      "q", "2 3 0\n" },
	    { "directories with and without a member", [&](auto &q) {
		  qvtest::put(q + "/d/e/f", "x", 0644);
		  fs::create_directories(q + "/none/deeper"); },
	      "q", "4 4 0\n" },
	    { "no directory of its own", [&](auto &q) {
		  qvtest::put(q + "/f", "x", 0644); },
	      ".", "1 1 0\n" },
	};
	for (auto &c : t) {
		SCOPED_TRACE(c.name);
		std::string top = dir + "/t", sizes = dir + "/sizes", ar;
		c.make(top + "/q");
		std::vector<std::string> args = { "-m", "-s", sizes, "-C",
		    c.op == "." ? top + "/q" : top, c.op };
		Result r = pack(args, &ar);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(slurp(sizes), c.want);
		// the archive is the one made without -s
		std::string plain;
		args.erase(args.begin() + 1, args.begin() + 3);
		ASSERT_EQ(pack(args, &plain).status, 0);
		EXPECT_EQ(ar, plain);
		fs::remove_all(top);
	}
}

// The same tree made in another order, at other times, packs to the same
// bytes.
TEST_F(MkveskTest, reproducible)
{
	std::vector<std::string> names = { "q/x", "q/lib/a", "q/lib/b", "q/z",
	    "q/bin/t", "q/m" };
	std::string ar[2];
	for (int round = 0; round < 2; round++) {
		std::string top = round ? "r1/" : "r0/";
		for (size_t i = 0; i < names.size(); i++) {
			const std::string &n = round ? names[names.size() - 1 - i] :
			    names[i];
			put(top + n, "data of " + n, n == "q/bin/t" ? 0755 : 0644);
			struct timespec ts[2] = { { 1000000 * (round + 1) + (long)i, 0 },
			    { 2000000 * (round + 1) + (long)i, 0 } };
			ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/" + top + n).c_str(), ts,
			    0), 0);
		}
		fs::create_symlink("../x", dir + "/" + top + "q/lib/l");
		fs::create_hard_link(dir + "/" + top + "q/x", dir + "/" + top + "q/h");
		Result r = pack({ "-m", "-C", dir + "/" + top, "q" }, &ar[round]);
		ASSERT_EQ(r.status, 0) << r.err;
	}
	EXPECT_EQ(ar[0], ar[1]);
	EXPECT_EQ(parseArchive(ar[0], true).members.size(), names.size() + 2);
}

// -p packs a directory's contents under a prefix: the same bytes and
// sizes as the directory packed under that name, without a copy of it;
// the hard link's target carries the prefix too.
TEST_F(MkveskTest, prefix)
{
	put("t/quarvel/qv", "qv", 0755);
	put("t/quarvel/bin/a b", "ab", 0640);
	fs::create_hard_link(dir + "/t/quarvel/qv", dir + "/t/quarvel/bin/hq");
	fs::create_symlink("../qv", dir + "/t/quarvel/bin/l");
	std::string named, prefixed;
	Result r = pack({ "-m", "-s", dir + "/s1", "-C", dir + "/t", "quarvel" },
	    &named);
	ASSERT_EQ(r.status, 0) << r.err;
	r = pack({ "-m", "-s", dir + "/s2", "-p", "quarvel", "-C",
	    dir + "/t/quarvel", "." }, &prefixed);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(named, prefixed);
	EXPECT_EQ(slurp(dir + "/s1"), slurp(dir + "/s2"));
	ParsedArchive a = parseArchive(prefixed, true);
	ASSERT_TRUE(a.ok);
	for (auto &m : a.members) {
		EXPECT_EQ(m.path.compare(0, 8, "quarvel/"), 0) << m.path;
	}
	for (const char *bad : { "", "/abs", "..", "a/../b", "a//b", "." }) {
		std::string ar;
		r = pack({ "-p", bad, "-C", dir + "/t/quarvel", "." }, &ar);
		EXPECT_EQ(r.status, 1) << bad;
		EXPECT_EQ(r.err, std::string("mkvesk: ") + bad + ": bad prefix\n");
		EXPECT_EQ(ar, "");
	}
}

// Refusals before the header: nothing is written.
TEST_F(MkveskTest, badOperands)
{
	put("t/f", "f", 0644);
	struct {
		std::vector<std::string> args;
		const char *msg;
	} t[] = {
		{ { "-C", dir + "/t", "missing" }, "missing: No such file" },
		{ { "-C", dir + "/t", "/etc" }, "absolute path" },
		{ { "-C", dir + "/t", "../t" }, "outside" },
		{ { "-C", dir + "/t", "f", "./f" }, "overlaps" },
		{ { "-C", dir + "/t", ".", "f" }, "overlaps" },
		{ { "-C", dir + "/nodir", "f" }, "nodir" },
		{ { "-C", dir + "/t" }, "usage" },
		{ { "-x", "f" }, "usage" },
	};
	for (auto &c : t) {
		std::string ar;
		Result r = pack(c.args, &ar);
		EXPECT_EQ(r.status, 1) << c.msg;
		EXPECT_NE(r.err.find(c.msg), std::string::npos) << r.err;
		EXPECT_EQ(ar, "") << c.msg;
	}
}

// What the format cannot carry, and a file that changes while it is
// read, stop the archive with an error trailer after the members before
// it; the reader then reports an incomplete archive.
TEST_F(MkveskTest, errorTrailer)
{
	put("t/a", "a", 0644);
	ASSERT_EQ(mkfifo((dir + "/t/fifo").c_str(), 0644), 0);
	put("t/z", "z", 0644);
	struct {
		std::vector<std::string> args;
		const char *msg;
		int trailer;
		size_t members;
	} t[] = {
		{ { "-C", dir + "/t", "." }, "fifo: not a file, link or directory",
		    -1, 1 },
		// the kernel's files announce size 0 and then yield data
		{ { "-C", "/proc/self", "status" }, "status: file changed size",
		    -5, 1 },
	};
	for (auto &c : t) {
		std::string ar;
		Result r = pack(c.args, &ar);
		EXPECT_EQ(r.status, 1) << c.msg;
		EXPECT_NE(r.err.find(c.msg), std::string::npos) << r.err;
		ParsedArchive p = parseArchive(ar, false);
		ASSERT_TRUE(p.ok) << c.msg;
		EXPECT_EQ(p.trailer, c.trailer) << c.msg;
		EXPECT_EQ(p.members.size(), c.members) << c.msg;
		EXPECT_EQ(unpack(ar, dir + "/out", false), -c.trailer) << c.msg;
	}
}

// A terminal on standard output is refused before anything is written.
TEST_F(MkveskTest, refusesTerminal)
{
	int master, slave;
	if (openpty(&master, &slave, nullptr, nullptr, nullptr)) {
		GTEST_SKIP() << "no pseudo-terminal: " << strerror(errno);
	}
	put("t/f", "f", 0644);
	Launch s;
	s.argv = { MKVESK, "-C", dir + "/t", "f" };
	s.text = "";
	s.before = [slave] {
		if (dup2(slave, 1) < 0) _exit(126);
	};
	Result r = run(s, dir);
	close(slave);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("terminal"), std::string::npos) << r.err;
	int fl = fcntl(master, F_GETFL);
	fcntl(master, F_SETFL, fl | O_NONBLOCK);
	char buf[64];
	EXPECT_LE(read(master, buf, sizeof(buf)), 0);	// nothing arrived
	close(master);
}

// A name or link target beyond the format's limit is reported with the
// whole path (-C's directory first), its length and the limit; the
// archive ends with an error
// trailer after the members before it. Up to the limit, it packs.
TEST_F(MkveskTest, longNames)
{
	// q/ and four directories of 250 bytes: 1006 bytes before the leaf
	std::string deep = "q";
	for (char c : { 'a', 'b', 'c', 'd' }) deep += "/" + std::string(250, c);
	std::string fits = deep + "/" + std::string(17, 'f');
	std::string over = deep + "/" + std::string(18, 'g');
	ASSERT_EQ(fits.size(), 1023u);
	struct {
		const char *name;
		std::function<void(const std::string &)> make;
		std::string err;
		size_t members;
	} t[] = {
	    { "a path of 1023 bytes", [&](auto &top) {
		  qvtest::put(top + "/" + fits, "x", 0644); },
	      "", 1 },
	    { "a path of 1024 bytes", [&](auto &top) {
		  qvtest::put(top + "/q/0", "0", 0644);
		  qvtest::put(top + "/" + over, "x", 0644); },
	      over + ": name too long for the archive format "
	      "(1024 bytes, at most 1023)\n", 1 },
	    { "a link target of 1023 bytes", [&](auto &top) {
		  fs::create_directories(top + "/q");
		  fs::create_symlink(std::string(1023, 't'), top + "/q/l"); },
	      "", 1 },
	    { "a link target of 1024 bytes", [&](auto &top) {
		  qvtest::put(top + "/q/0", "0", 0644);
		  fs::create_symlink(std::string(1024, 't'), top + "/q/l"); },
	      "q/l: link target too long for the archive format "
	      "(1024 bytes, at most 1023)\n", 1 },
	};
	for (auto &c : t) {
		SCOPED_TRACE(c.name);
		std::string top = dir + "/t", ar;
		c.make(top);
		Result r = pack({ "-m", "-C", top, "q" }, &ar);
		ParsedArchive p = parseArchive(ar, true);
		ASSERT_TRUE(p.ok);
		EXPECT_EQ(p.members.size(), c.members);
		if (c.err.empty()) {
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(p.trailer, 0);
		} else {
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.err, "mkvesk: " + top + "/" + c.err);
			EXPECT_EQ(p.trailer, -1);
		}
		fs::remove_all(top);
	}
}

// What the format drops, said on standard error: the summary alone, and
// under --strict (with -v as well) each path with what it loses and the
// archive ended incomplete. Without --strict the archive is the one of
// the same tree without the dropped bits.
TEST_F(MkveskTest, notCarried)
{
	put("t/q/f", "f", 0644);
	put("t/q/priv/k", "k", 0600);
	put("t/q/su", "su", 0644);
	fs::create_directories(at("t/q/empty"));
	plainDirs("t");
	mode("t/q/su", 04755);
	mode("t/q/priv", 0700);
	const std::string summary = "Not carried by the archive: 1 empty "
	    "directory, 1 set-user-ID bit, 1 directory mode other than 0755, "
	    "modification times, owners.\n";
	const std::string list = "q/empty: empty directory\n"
	    "q/priv: directory mode 0700\n"
	    "q/su: set-user-ID bit\n";
	std::string want = archive(VW_MODES, [](vwriter *w) {
		vw_file(w, "q/f", "f", 1, 0644);
		vw_file(w, "q/priv/k", "k", 1, 0600);
		vw_file(w, "q/su", "su", 2, 0755);
	});
	std::string ar;
	Result r = pack({ "-m", "-C", at("t"), "q" }, &ar);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, summary);
	EXPECT_EQ(ar, want);

	for (const char *v : { "", "-v" }) {
		SCOPED_TRACE(v);
		std::vector<std::string> args = { "--strict", "-m", "-C", at("t"),
		    "q" };
		if (*v) args.insert(args.begin(), v);
		r = pack(args, &ar);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, list + summary + "mkvesk: --strict: the archive "
		    "does not carry these; it is left incomplete\n");
		ParsedArchive p = parseArchive(ar, true);
		ASSERT_TRUE(p.ok);
		EXPECT_EQ(p.trailer, -1);
		EXPECT_EQ(unpack(ar, dir + "/out", true), 1);
	}

	// nothing left to drop: --strict packs the same bytes
	fs::remove(at("t/q/empty"));
	mode("t/q/su", 0755);
	mode("t/q/priv", 0755);
	r = pack({ "--strict", "-m", "-C", at("t"), "q" }, &ar);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Not carried by the archive: modification times, "
	    "owners.\n");
	EXPECT_EQ(ar, want);
}

// The counts, one and more of each, and -v's list: a line per path, in
// the walk's order (a directory after what lies below it), with all it
// loses. A directory with nothing below it loses nothing else; a file's
// further names add nothing.
TEST_F(MkveskTest, notCarriedCounts)
{
	struct Case {
		const char *name;
		std::function<void()> make;
		bool modes;
		const char *summary, *list;
	} t[] = {
	    { "nothing", [&] { put("t/q/f", "f", 0644); }, true,
	      "", "" },
	    { "one of each", [&] {
		  put("t/q/su", "", 0644);
		  put("t/q/sg/f", "", 0644);
		  put("t/q/st/f", "", 0644);
		  put("t/q/p/f", "", 0644);
		  fs::create_directories(at("t/q/e"));
		  plainDirs("t");
		  mode("t/q/su", 04755);
		  mode("t/q/sg", 02755);
		  mode("t/q/st", 01755);
		  mode("t/q/p", 0750);
		  mode("t/q/e", 0700); }, true,
	      "1 empty directory, 1 set-user-ID bit, 1 set-group-ID bit, "
	      "1 sticky bit, 1 directory mode other than 0755, ",
	      "q/e: empty directory\n"
	      "q/p: directory mode 0750\n"
	      "q/sg: set-group-ID bit\n"
	      "q/st: sticky bit\n"
	      "q/su: set-user-ID bit\n" },
	    { "two of each", [&] {
		  put("t/q/g/f", "", 0644);
		  put("t/q/p/f", "", 0644);
		  put("t/q/st", "", 0644);
		  put("t/q/su", "", 0644);
		  fs::create_hard_link(at("t/q/su"), at("t/q/su2"));
		  put("t/q/tmp/f", "", 0644);
		  put("t/q/ug", "", 0644);
		  fs::create_directories(at("t/q/b/c"));
		  plainDirs("t");
		  mode("t/q/g", 02755);
		  mode("t/q/p", 0700);
		  mode("t/q/st", 01644);
		  mode("t/q/su", 04755);
		  mode("t/q/tmp", 01777);
		  mode("t/q/ug", 06755); }, true,
	      "2 empty directories, 2 set-user-ID bits, 2 set-group-ID bits, "
	      "2 sticky bits, 2 directory modes other than 0755, ",
	      "q/b/c: empty directory\n"
	      "q/b: empty directory\n"
	      "q/g: set-group-ID bit\n"
	      "q/p: directory mode 0700\n"
	      "q/st: sticky bit\n"
	      "q/su: set-user-ID bit\n"
	      "q/tmp: sticky bit, directory mode 0777\n"
	      "q/ug: set-user-ID bit, set-group-ID bit\n" },
	    { "the plain variant: no file modes", [&] {
		  put("t/q/su", "", 0644);
		  plainDirs("t");
		  mode("t/q/su", 04755); }, false,
	      "1 set-user-ID bit, file modes, ",
	      "q/su: set-user-ID bit\n" },
	};
	for (auto &c : t) {
		SCOPED_TRACE(c.name);
		c.make();
		std::string summary = std::string("Not carried by the archive: ") +
		    c.summary + "modification times, owners.\n";
		std::vector<std::string> args = { "-C", at("t"), "q" };
		if (c.modes) args.insert(args.begin(), "-m");
		std::string ar, listed;
		Result r = pack(args, &ar);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, summary);
		args.insert(args.begin(), "-v");
		r = pack(args, &listed);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, c.list + summary);
		EXPECT_EQ(listed, ar);
		fs::remove_all(at("t"));
	}
}

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/vesk.h"
#include "tests/archive_parse.h"
#include "tests/support.h"
#include "archive/veskwrite.h"

namespace fs = std::filesystem;
using namespace qvtest;

static const std::string P = "VESK v 1.4";	// plain magic
static const std::string M = "VESK vm1.4";	// modes magic
static const std::string END = "   0";
// the second lines that say what an early end or the other magic means
static const std::string SHORT = "The input ended before an archive's "
    "header: standard input is empty or too short.\n";
static const std::string WANT_M = "This archive carries permission bits: "
    "read it with -m.\n";
static const std::string NO_M = "This archive carries no permission bits: "
    "read it without -m.\n";
static const std::string GZIP = "This input is gzip-compressed: decompress "
    "it first, e.g. gzip -dc FILE | vesk -i\n";

// The value is always passed as unsigned long long, so f must hold one conversion with the ll
// modifier.
static std::string
fmt(const char *f, unsigned long long v)
{
	// Room enough for any 64-bit value at the widths used here: at most 20 digits in decimal and
	// 22 in octal.
	char buf[32];

	snprintf(buf, sizeof(buf), f, v);
	return (buf);
}

// Ten decimal digits, padded with zeros. For "abc" the low half is 97+98+99 = 294 and the high
// half is the sum of the running totals, 97+195+294 = 586; 586*65536+294 gives 0038404390. Both
// halves start at 0, so empty data sums to 0.
static std::string
sumf(const std::string &s)
{
	return (fmt("%010llu", refsum(s)));
}

// The length counts bytes of the std::string, so a NUL inside the path is counted and written like
// any other byte. "a/b" becomes "0003a/b".
static std::string
pathf(const std::string &p)
{
	return (fmt("%04llu", p.size()) + p);
}

// Members spelled out field by field, the way the format lays them down.
static std::string
reg(const std::string &path, const std::string &data, bool modes,
    int mode = 0644)
{
	// The checksum covers the data alone, not the path or the mode. The mode is three octal digits
	// and must stay within 0777, since a larger value would widen the field and shift everything
	// after it.
	return (pathf(path) + fmt("%010llu", data.size()) + data + sumf(data) +
	    (modes ? fmt("%03llo", mode) : ""));
}

// "SLNK00" and a four-digit target length fill the ten bytes where a regular file has its size.
// There is no modes parameter because a symbolic link carries its mode in both variants: sym("s",
// "f") is "0001s", "SLNK000001", "f", "0006684774", "777".
static std::string
sym(const std::string &path, const std::string &target, int mode = 0777)
{
	return (pathf(path) + "SLNK00" + fmt("%04llu", target.size()) +
	    target + sumf(target) + fmt("%03llo", mode));
}

// Unlike a symbolic link, a hard link has a mode field only in the modes variant. The checksum is
// taken over the target's name, not over the contents of the file it names.
static std::string
hard(const std::string &path, const std::string &target, bool modes)
{
	return (pathf(path) + "HLNK00" + fmt("%04llu", target.size()) +
	    target + sumf(target) + (modes ? "644" : ""));
}

// Gives each test new options, a known umask and an empty current directory one level below the
// scratch directory. That extra level lets a test plant files beside the reader's directory, such
// as ../outside and ../secret, and see whether the reader reached them.
class Vesk : public ScratchTest {
protected:
	// A reference, not a copy, so it shows the value that dir has at the time of use, including
	// one set after this object was constructed.
	const std::string &top = dir;	// the scratch directory
	std::string work;	// top/w, the reader's current directory
	std::string home;
	std::string err, out;
	mode_t mask;

	void SetUp() override
	{
		char cwd[4096];

		// Must be taken before fresh() moves the process, as TearDown returns here.
		ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
		home = cwd;
		opts = freshOpts();
		unsetenv("_QV_ALLOW_BAD_CRC");
		// A fixed umask keeps the modes of created directories independent of the environment the
		// tests run in; the old one is kept for TearDown.
		mask = umask(022);
		// A fatal assertion only returns from the function it is in. Without this wrapper a
		// failure in the base class would let SetUp go on and build work from an unusable
		// directory name.
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		work = top + "/w";
		fresh();
	}
	void TearDown() override
	{
		// The process has to leave the scratch directory before the base class tears down;
		// otherwise it could be left standing in a directory that no longer exists.
		ASSERT_EQ(chdir(home.c_str()), 0);
		umask(mask);
		unsetenv("_QV_ALLOW_BAD_CRC");
		free(opts);
		opts = 0;
		ScratchTest::TearDown();
	}

	// An empty current directory for the next run.
	void fresh()
	{
		// Step out first: work is usually the current directory, and once it is removed relative
		// paths would no longer resolve, even after a directory of the same name is made again.
		// The last chdir enters the new one.
		ASSERT_EQ(chdir(top.c_str()), 0);
		fs::remove_all(work);
		ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
		ASSERT_EQ(chdir(work.c_str()), 0);
	}

	// vesk_in with the archive on descriptor 0; err and out get what it
	// printed. before runs last, just ahead of the reader.
	int run(const std::string &bytes, int extract = 1,
	    std::function<void()> before = 0)
	{
		// The archive lies beside work, not in it, so it does not show up in listing() and fresh()
		// does not delete it.
		std::string a = top + "/archive";
		put(a, bytes);
		int fd = open(a.c_str(), O_RDONLY);
		// Keeps the real standard input on a spare descriptor while the archive takes its place;
		// it is put back before returning, so later runs and the test program find descriptor 0 as
		// it was.
		int save = dup(0);
		EXPECT_GE(fd, 0);
		dup2(fd, 0);
		close(fd);
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
		// Runs after the archive has been written and opened, so a hook may set limits that would
		// have stopped those steps. Whatever it prints is captured together with the reader's
		// output.
		if (before) before();
		int rc = vesk_in(extract);
		err = testing::internal::GetCapturedStderr();
		out = testing::internal::GetCapturedStdout();
		dup2(save, 0);
		close(save);
		return (rc);
	}

	// Everything under the current directory, with its kind.
	std::map<std::string, char> listing() { return (qvtest::kinds(work)); }
};

TEST_F(Vesk, workedExample)
{
	std::string want = "VESK vm1.4" "0003" "a/b" "0000000003" "abc"
	    "0038404390" "644" "   0";

	// the writer lays down exactly these bytes
	EXPECT_EQ(archive(VW_MODES, [](vwriter *w) {
		// A fatal assertion here leaves the lambda, not the test; the comparison of the whole
		// archive then fails as well.
		ASSERT_EQ(vw_file(w, "a/b", "abc", 3, 0644), 0);
	}), want);
	// Ties the helpers to the literal bytes. The later tests build their archives with reg, so
	// their expectations rest on this equality.
	EXPECT_EQ(M + reg("a/b", "abc", true, 0644) + END, want);

	opts->doModes = 1;
	EXPECT_EQ(run(want), 0);
	EXPECT_EQ(err, "a/b\n");
	EXPECT_EQ(out, "");
	EXPECT_EQ(kind("a"), 'd');
	EXPECT_EQ(slurp("a/b"), "abc");
	EXPECT_EQ(perm("a/b"), 0644);
	// Counts the bytes of file data, three for "abc", not the bytes of the archive.
	EXPECT_EQ(opts->done, 3u);
	EXPECT_EQ(listing(), (std::map<std::string, char>{
	    { "a", 'd' }, { "a/b", 'f' } }));
}

TEST_F(Vesk, roundTripThroughWriter)
{
	std::string big;
	// 20497 bytes, which is no multiple of 4096, so the last piece is a short one. As 13 is odd,
	// every run of 256 bytes holds each byte value once, NUL and newline included.
	for (int i = 0; i < 5 * 4096 + 17; i++) big += (char)(i * 13 % 256);
	put(top + "/big", big);

	// The writer's constants also serve as the truth value for doModes and for the expected
	// permissions below.
	for (int modes : { VW_PLAIN, VW_MODES }) {
		fresh();
		std::string a = top + "/archive.w";
		FILE *fp = fopen(a.c_str(), "w");
		int in = open((top + "/big").c_str(), O_RDONLY);
		struct vwriter w;
		vw_stream(&w, fp, modes);
		ASSERT_EQ(vw_header(&w), 0);
		ASSERT_EQ(vw_file_fd(&w, "x/y/big", in, big.size(), 0600), 0);
		ASSERT_EQ(vw_file(&w, "x/empty", "", 0, 0755), 0);
		ASSERT_EQ(vw_symlink(&w, "x/s", "y/big", 0777), 0);
		ASSERT_EQ(vw_hardlink(&w, "h", "x/y/big", 0600), 0);
		ASSERT_EQ(vw_end(&w, 0), 0);
		// Closing flushes the stream; before that, slurp could read an archive that lacks its last
		// bytes.
		fclose(fp);
		close(in);

		opts->doModes = modes;
		opts->done = 0;
		EXPECT_EQ(run(slurp(a)), 0) << err;
		EXPECT_EQ(err, "x/y/big\nx/empty\nx/s\nh\n");
		EXPECT_EQ(slurp("x/y/big"), big);
		EXPECT_EQ(slurp("x/empty"), "");
		EXPECT_EQ(fs::read_symlink("x/s"), "y/big");
		EXPECT_EQ(inode("h"), inode("x/y/big"));
		// The plain variant has no field for a file's mode, so the 0600 given to the writer is
		// lost and the file comes out 0444.
		EXPECT_EQ(perm("x/y/big"), modes ? 0600 : 0444);
		EXPECT_EQ(perm("x/empty"), modes ? 0755 : 0444);
		// The empty file and the two links add nothing: a hard link's data was already counted
		// with the file it names.
		EXPECT_EQ(opts->done, big.size());
	}
}

// Every failure the reader knows, with its message, status and what it
// leaves behind. Verify mode refuses the same archives with the same
// words, except where the failure lies in making something.
TEST_F(Vesk, failureTable)
{
	const std::string NUL(1, '\0');
	std::string abs = work + "/abs";
	auto file = [](const char *p, const char *d) {
		return [=] { put(p, d); };
	};
	struct Row {
		const char *name;
		bool modes;
		std::string archive;
		int rc;
		std::string err;
		// verify mode: 0 not run, 1 same result, 2 rc and verr
		int vmode;
		std::string verr = "";
		std::function<void()> setup = 0, check = 0;
		std::set<std::string> stays = {};	// members before it
	} t[] = {
	    { "header short", false, "VESK v", 1,
	      "../vesk:521: read: Success\n" + SHORT, 1 },
	    { "wrong magic", false, M + END, 1,
	      "Version mismatch [VESK vm1.4]<>[VESK v 1.4]\n" + WANT_M, 1 },
	    { "wrong magic for -m", true, P + END, 1,
	      "Version mismatch [VESK v 1.4]<>[VESK vm1.4]\n" + NO_M, 1 },
	    // what is not printable ASCII comes as \xNN, the backslash too
	    { "not an archive", false, "tar ball\n?" + END, 1,
	      "Version mismatch [tar ball\\x0a?]<>[VESK v 1.4]\n", 1 },
	    { "bytes outside printable ASCII", false,
	      std::string("\x7f\x80\xff\x01 ~\\A\0z", 10) + END, 1,
	      "Version mismatch [\\x7f\\x80\\xff\\x01 ~\\x5cA\\x00z]"
	      "<>[VESK v 1.4]\n", 1 },
	    { "gzip-compressed", false,
	      std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + END, 1,
	      GZIP, 1 },
	    { "gzip-compressed, -m", true, std::string("\x1f\x8b") + M, 1,
	      GZIP, 1 },
	    { "length field short", false, P + "00", 1,
	      "../vesk:533: read: Success\n", 1 },
	    { "path length 1024", false, P + "1024" + std::string(1024, 'a'),
	      1, "Bad length in vesk\n", 1 },
	    { "path short", false, P + "0005ab", 1,
	      "../vesk:577: read: Success\n", 1 },
	    { "kind field short", false, P + "0001a00000", 1,
	      "../vesk:583: read: Success\n", 1 },
	    { "existing file of another size", false,
	      P + reg("a", "abc", false), 1, "../vesk:802: a: File exists\n",
	      2, "a\n", file("a", "xy"),
	      [] { EXPECT_EQ(slurp("a"), "xy"); } },
	    { "parent is a file", false, P + reg("d/x/f", "abc", false), 1,
	      "\n../vesk:957: d/x/f: Not a directory\n"
	      "../vesk:802: d/x/f: Not a directory\n",
	      0, "", file("d", "") },
	    { "dangling link at the path", false, P + reg("a", "abc", false),
	      1, "../vesk:951: a: File exists\n../vesk:802: a: File exists\n",
	      0, "", [] { ASSERT_EQ(symlink("nowhere", "a"), 0); },
	      [] {
		EXPECT_EQ(kind("a"), 'l');
		EXPECT_EQ(kind("nowhere"), 0);
	      } },
	    { "data ends early", false, P + "0001a0000000005ab", 1,
	      "Premature EOF on a\n", 1 },
	    { "file checksum short", false, P + "0001a0000000003abc00384", 1,
	      "../vesk:831: chksum read: Success\n", 1 },
	    { "file mode short", true,
	      M + "0001a0000000003abc003840439064", 1,
	      "../vesk:843: mode read: Success\n", 1 },
	    { "symlink checksum short", false, P + "0001sSLNK000001f00", 1,
	      "../vesk:707: chksum read: Success\n", 1 },
	    { "symlink mode short", false,
	      P + "0001sSLNK000001f" + sumf("f") + "77", 1,
	      "../vesk:717: mode read: Success\n", 1 },
	    { "hard link checksum short", false, P + "0001hHLNK000001f000", 1,
	      "../vesk:761: chksum read: Success\n", 1, "", file("f", "x"),
	      [] { EXPECT_EQ(slurp("f"), "x"); } },
	    { "hard link mode short", true,
	      M + "0001hHLNK000001f" + sumf("f") + "6", 1,
	      "../vesk:772: mode read: Success\n", 1, "", file("f", "x") },
	    { "file checksum differs", false,
	      P + "0001a0000000003abc0038404391", 1,
	      "Checksum mismatch 38404390:38404391 for a\n", 1 },
	    { "checksum from the standard start", false,
	      P + "0001a0000000003abc0038600999", 1,
	      "Checksum mismatch 38404390:38600999 for a\n", 1 },
	    { "symlink checksum differs", false,
	      P + "0001sSLNK000001f0000000000777", 1,
	      "Checksum mismatch 6684774:0 for s\n", 1 },
	    { "hard link checksum differs", false,
	      P + "0001hHLNK000001f0000000001", 1,
	      "Checksum mismatch 6684774:1 for h\n", 1, "", file("f", "x") },
	    { "existing file, same size, other contents", false,
	      P + reg("a", "abc", false), 1, "a already exists.\n", 2, "a\n",
	      file("a", "xyz"), [] { EXPECT_EQ(slurp("a"), "xyz"); } },
	    { "symlink of length 0", false, P + "0001sSLNK000000", 1,
	      "symlink with 0 length?\n", 1 },
	    { "symlink of negative length", false, P + "0001sSLNK00-001", 1,
	      "", 1 },
	    { "symlink target short", false, P + "0001sSLNK000005ab", 1, "",
	      1 },
	    { "symlink cannot be made", false, P + sym("s", "f"), 1,
	      "../vesk:701: s: File exists\n", 2, "s\n", file("s", "keep"),
	      [] { EXPECT_EQ(slurp("s"), "keep"); } },
	    { "hard link cannot be made", false, P + hard("h", "gone", false),
	      1, "../vesk:755: h: No such file or directory\n", 2, "h\n" },
	    { "BAM tuple", false, P + reg("a", "abc", false), 1,
	      "Unsupported.\n", 1, "", [] { opts->bp_tuple = 1; } },
	    { "trailer -2", false, P + "  -2", 2,
	      "Incomplete archive: lstat failed\n", 1 },
	    { "trailer -3", false, P + "  -3", 3,
	      "Incomplete archive: readlink failed\n", 1 },
	    { "trailer -4", false, P + "  -4", 4,
	      "Incomplete archive: open failed\n", 1 },
	    { "trailer -5", false, P + "  -5", 5,
	      "Incomplete archive: file changed size\n", 1 },
	    { "trailer -6", false, P + "  -6", 6,
	      "Incomplete archive: BAM lookup failed\n", 1 },
	    { "trailer -1", false, P + reg("a", "", false) + "  -1", 1,
	      "a\nIncomplete archive: unknown error 1\n", 1, "", 0, 0,
	      { "a" } },
	    { "trailer -12", false, P + " -12", 12,
	      "Incomplete archive: unknown error 12\n", 1 },

	    // Left open by the format: refused before anything is made.
	    { "hard link of length 0", false, P + "0001hHLNK000000", 1,
	      "Bad link length 0 for h\n", 1 },
	    { "hard link of negative length", false, P + "0001hHLNK00-001",
	      1, "Bad link length -1 for h\n", 1 },
	    { "symlink target too long", false, P + "0001sSLNK001024", 1,
	      "Bad link length 1024 for s\n", 1 },
	    { "hard link target too long", false, P + "0001hHLNK009999", 1,
	      "Bad link length 9999 for h\n", 1 },
	    { "kind field not a number", false, P + "0001a00000000x3", 1,
	      "Damaged archive: bad kind and length field [00000000x3] for a\n",
	      1 },
	    { "kind field signed", false, P + "0001a-000000001", 1,
	      "Damaged archive: bad kind and length field [-000000001] for a\n",
	      1 },
	    { "kind field beyond 32 bits", false, P + "0001a9999999999", 1,
	      "Damaged archive: bad kind and length field [9999999999] for a\n",
	      1 },
	    { "mode not octal", true,
	      M + "0001a0000000003abc0038404390648", 1,
	      "Damaged archive: bad mode field [648] for a\n", 1 },
	    { "symlink mode not octal", false,
	      P + "0001sSLNK000001f" + sumf("f") + "x77", 1,
	      "Damaged archive: bad mode field [x77] for s\n", 1 },

	    // Paths that would reach outside the current directory.
	    { "empty path", false, P + "0001" + NUL + "0000000000" + sumf(""),
	      1, "Unsafe path []: the path is empty\n", 1 },
	    { "NUL in the path", false,
	      P + "0003a" + NUL + "b0000000000" + sumf(""), 1,
	      "Unsafe path [a]: the path holds a NUL byte\n", 1 },
	    { "absolute path", false, P + reg(abs, "abc", false), 1,
	      "Unsafe path [" + abs + "]: the path is absolute\n", 1, "", 0,
	      [=] { EXPECT_EQ(kind(abs), 0); } },
	    { "absolute symlink path", false, P + sym(abs, "x"), 1,
	      "Unsafe path [" + abs + "]: the path is absolute\n", 1, "", 0,
	      [=] { EXPECT_EQ(kind(abs), 0); } },
	    { "parent path", false, P + reg("../out", "abc", false), 1,
	      "Unsafe path [../out]: the path has a '..' component\n", 1, "",
	      0, [] { EXPECT_EQ(kind("../out"), 0); } },
	    { "parent inside", false, P + reg("a/../../out", "abc", false), 1,
	      "Unsafe path [a/../../out]: the path has a '..' component\n", 1,
	      "", 0, [] { EXPECT_EQ(kind("../out"), 0); } },
	    { "trailing parent", false, P + hard("a/..", "f", false), 1,
	      "Unsafe path [a/..]: the path has a '..' component\n", 1 },
	    { "through a symbolic link already there", false,
	      P + reg("l/f", "abc", false), 1,
	      "Unsafe path [l/f]: l is a symbolic link\n", 1, "",
	      [] { ASSERT_EQ(symlink("../outside", "l"), 0); },
	      [] { EXPECT_EQ(kind("../outside/f"), 0); } },
	    { "through a symbolic link of the archive", false,
	      P + sym("l", "../outside") + reg("l/f", "abc", false), 1,
	      "l\nUnsafe path [l/f]: l is a symbolic link\n",
	      2, "l\nUnsafe path [l/f]: l is a link in this archive\n", 0,
	      [] { EXPECT_EQ(kind("../outside/f"), 0); }, { "l" } },
	    { "through a deeper link, spelled another way", false,
	      P + sym("./d//l", "../../outside") +
	      reg("d/l/x/f", "abc", false), 1,
	      "./d//l\nUnsafe path [d/l/x/f]: d/l is a symbolic link\n",
	      2, "./d//l\nUnsafe path [d/l/x/f]: d/l is a link in this "
	      "archive\n", 0,
	      [] { EXPECT_EQ(kind("../outside/x"), 0); }, { "d/l" } },
	    { "symlink through a symlink", false,
	      P + sym("l", "../outside") + sym("l/s", "/"), 1,
	      "l\nUnsafe path [l/s]: l is a symbolic link\n",
	      2, "l\nUnsafe path [l/s]: l is a link in this archive\n", 0,
	      [] { EXPECT_EQ(kind("../outside/s"), 0); }, { "l" } },
	    { "hard link target absolute", false,
	      P + hard("h", work + "/f", false), 1,
	      "Unsafe link target [" + work + "/f] for h: the path is "
	      "absolute\n", 1, "", file("f", "x"),
	      [] { EXPECT_EQ(kind("h"), 0); } },
	    { "hard link target outside", false,
	      P + hard("h", "../secret", false), 1,
	      "Unsafe link target [../secret] for h: the path has a '..' "
	      "component\n", 1, "", file("../secret", "s"),
	      [] { EXPECT_EQ(kind("h"), 0); } },
	    { "hard link target through a link", false,
	      P + sym("l", "../outside") + hard("h", "l/secret", false), 1,
	      "l\nUnsafe link target [l/secret] for h: l is a symbolic "
	      "link\n",
	      2, "l\nUnsafe link target [l/secret] for h: l is a link in "
	      "this archive\n", file("../outside/secret", "s"),
	      [] { EXPECT_EQ(kind("h"), 0); }, { "l" } },
	};
	for (auto &c : t) {
		for (int extract : { 1, 0 }) {
			if (!extract && !c.vmode) continue;
			SCOPED_TRACE(std::string(c.name) +
			    (extract ? ", unpack" : ", verify"));
			fresh();
			fs::remove_all(top + "/outside");
			fs::create_directory(top + "/outside");
			opts->doModes = c.modes;
			opts->bp_tuple = 0;
			if (c.setup) c.setup();
			auto before = listing();
			int rc = run(c.archive, extract);
			if (extract || c.vmode == 1) {
				EXPECT_EQ(rc, c.rc);
				EXPECT_EQ(err, c.err);
			} else {
				EXPECT_EQ(rc, c.verr.find("Unsafe") !=
				    std::string::npos ? 1 : 0);
				EXPECT_EQ(err, c.verr);
			}
			if (c.check) c.check();
			auto after = listing();
			if (extract) {
				// the failing member leaves nothing; only the
				// directories made for it may stay
				for (auto &[p, k] : after) {
					if (before.count(p)) continue;
					if (c.stays.count(p)) continue;
					EXPECT_EQ(k, 'd') << p;
				}
			} else {
				EXPECT_EQ(after, before);
			}
			EXPECT_EQ(fs::is_empty(top + "/outside"),
			    !fs::exists(top + "/outside/secret"));
		}
	}
}

TEST_F(Vesk, writeFailureRemovesTheFile)
{
	struct rlimit old;
	// Writing past the size limit raises SIGXFSZ, which by default kills the process. Ignored, the
	// write fails with EFBIG instead and the reader gets to report it.
	void (*oldsig)(int) = signal(SIGXFSZ, SIG_IGN);
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
	std::string data(5000, 'z');
	int rc = run(P + reg("big", data, false), 1, [&] {
		// Lowered in the hook because the archive itself is longer than 5000 bytes and could not
		// be written under this limit. Only the soft limit changes, so it can be raised again
		// without privilege.
		struct rlimit lim = old;
		lim.rlim_cur = 1000;
		setrlimit(RLIMIT_FSIZE, &lim);
	});
	setrlimit(RLIMIT_FSIZE, &old);
	signal(SIGXFSZ, oldsig);
	EXPECT_EQ(rc, 1);
	EXPECT_EQ(err, "../vesk:822: big: File too large\n");
	// The first 1000 bytes fit under the limit, so this shows that a partly written file is taken
	// away again.
	EXPECT_EQ(kind("big"), 0);
}

// Archives with a file, a symbolic link, a hard link and an empty file,
// in both variants, cut at every byte: a cut at a member boundary is a
// complete archive; any other fails cleanly, keeps the members before it
// and leaves nothing of the member it falls into.
TEST_F(Vesk, truncatedAtEveryOffset)
{
	for (bool modes : { false, true }) {
		struct Mem { std::string path, bytes; } m[] = {
			{ "d/f", reg("d/f", "hello, world", modes, 0640) },
			{ "d/s", sym("d/s", "f") },
			{ "h", hard("h", "d/f", modes) },
			{ "e/empty", reg("e/empty", "", modes, 0600) },
		};
		std::string a = modes ? M : P;
		std::vector<size_t> ends;
		// Offsets at which a cut still gives a complete archive: just after the magic, after each
		// member and after the end marker. A cut inside the end marker is not among them.
		std::set<size_t> complete = { a.size() };
		for (auto &x : m) {
			a += x.bytes;
			ends.push_back(a.size());
			complete.insert(a.size());
		}
		a += END;
		complete.insert(a.size());
		opts->doModes = modes;

		for (size_t k = 0; k <= a.size(); k++) {
			SCOPED_TRACE("modes " + std::to_string(modes) +
			    ", cut at " + std::to_string(k));
			fresh();
			int rc = run(a.substr(0, k), 1);
			EXPECT_EQ(rc, complete.count(k) ? 0 : 1) << err;
			std::set<std::string> want, got;
			for (size_t i = 0; i < 4; i++) {
				// A member belongs to the result once its last byte is inside the cut. In the
				// plain variant d/f takes 39 bytes and ends at 49: a cut at 49 succeeds, while one
				// at 50 fails in the next length field but still keeps d/f.
				if (ends[i] <= k) want.insert(m[i].path);
			}
			for (auto &[p, kd] : listing()) {
				// Directories are left out because one may remain that was made for a member which
				// then failed.
				if (kd != 'd') got.insert(p);
			}
			EXPECT_EQ(got, want);
			if (want.count("d/f")) {
				EXPECT_EQ(slurp("d/f"), "hello, world");
				EXPECT_EQ(perm("d/f"), modes ? 0640 : 0444);
			}
			if (want.count("d/s")) {
				EXPECT_EQ(fs::read_symlink("d/s"), "f");
			}
			if (want.count("h")) {
				EXPECT_EQ(inode("h"), inode("d/f"));
			}

			// verifying the same bytes judges them alike and
			// makes nothing
			fresh();
			// Starts from an empty directory again, so verifying judges the bytes alone and cannot
			// lean on files that the unpacking run made.
			EXPECT_EQ(run(a.substr(0, k), 0), rc);
			EXPECT_TRUE(listing().empty());
		}
	}
}

// Every digit of every checksum, changed: the member fails and leaves
// nothing, the ones before stay. _QV_ALLOW_BAD_CRC lets a regular file
// through, never a link.
TEST_F(Vesk, checksumDigitSweep)
{
	struct Mem { std::string path, bytes; bool file; } m[] = {
		{ "f", reg("f", "some data", false), true },
		{ "s", sym("s", "f"), false },
		{ "h", hard("h", "f", false), false },
	};
	std::string base = P;
	std::vector<size_t> sumat;
	for (auto &x : m) {
		// Distance from the member's end back to its checksum: ten digits, plus the three mode
		// digits that only the symbolic link has here. For f the member is 34 bytes and starts at
		// 10, so its checksum starts at 10+34-10 = 34.
		size_t tail = 10 + (x.path == "s" ? 3 : 0);
		sumat.push_back(base.size() + x.bytes.size() - tail);
		base += x.bytes;
	}
	base += END;
	for (int allow : { 0, 1 }) {
		// Stays set for the rest of the test, so the strict round has to come first; TearDown
		// removes it.
		if (allow) setenv("_QV_ALLOW_BAD_CRC", "", 1);
		for (size_t i = 0; i < 3; i++) {
			for (size_t d = 0; d < 10; d++) {
				SCOPED_TRACE(m[i].path + " digit " +
				    std::to_string(d) + " allow " +
				    std::to_string(allow));
				std::string a = base;
				char &c = a[sumat[i] + d];
				// Adds one to the digit and turns 9 into 0, so the field stays ten digits and
				// always differs from the right one.
				c = (char)('0' + (c - '0' + 1) % 10);
				fresh();
				int rc = run(a, 1);
				if (allow && m[i].file) {
					EXPECT_EQ(rc, 0);
					EXPECT_EQ(err, "f\ns\nh\n");
					EXPECT_EQ(slurp("f"), "some data");
					continue;
				}
				EXPECT_EQ(rc, 1);
				EXPECT_NE(err.find("Checksum mismatch "),
				    std::string::npos) << err;
				EXPECT_EQ(kind(m[i].path), 0);
				for (size_t j = 0; j < i; j++) {
					EXPECT_NE(kind(m[j].path), 0);
				}
				// When f itself is damaged nothing of it may be readable; when a later link is
				// damaged, all nine bytes of "some data" must still be there.
				EXPECT_EQ(slurp("f").size(),
				    i == 0 ? 0u : 9u);
			}
		}
	}
}

// The checksum agrees with its definition for any bytes and length:
// the largest byte values (where sums overflow first), lengths around
// the 16-byte steps and the 5 KB reductions, and members longer than the
// input buffer, whose sum is taken piece by piece as the data arrives.
TEST_F(Vesk, checksumOfAnyBytes)
{
	std::string noise;
	unsigned x = 7;
	for (int i = 0; i < 300000; i++) {
		// A fixed seed makes the noise the same in every run, and unsigned overflow wraps by
		// definition. The byte is taken from the high bits because the low bits of such a
		// generator repeat after a short period.
		x = x * 1103515245 + 12345;
		noise += (char)(x >> 23);
	}
	size_t lens[] = { 1, 15, 16, 17, 31, 5535, 5536, 5537, 5552, 65536,
	    65537, 100003, 300000 };
	for (char fill : { '\xff', '\0', 'n' }) {
		for (size_t len : lens) {
			std::string data = fill == 'n' ? noise.substr(0, len) :
			    std::string(len, fill);
			SCOPED_TRACE("fill " + std::to_string((unsigned char)fill) +
			    " length " + std::to_string(len));
			fresh();
			// reg writes the sum that refsum computes, so a status of 0 means that the reader's
			// own sum agreed with it.
			EXPECT_EQ(run(P + reg("f", data, false) + END), 0) << err;
			EXPECT_EQ(slurp("f"), data);
			EXPECT_EQ(adler32_file("f"), refsum(data));
		}
	}
}

TEST_F(Vesk, unpackTwice)
{
	std::string a = M + reg("d/f", "abc", true, 0640) + sym("d/s", "f") +
	    hard("h", "d/f", true) + END;
	opts->doModes = 1;
	ASSERT_EQ(run(a), 0);
	// Differs from the archive's 0640, so the later checks for 0600 show that a skipped file keeps
	// the permissions it has. No fresh() comes between these runs, as the existing files are the
	// point.
	ASSERT_EQ(chmod("d/f", 0600), 0);

	EXPECT_EQ(run(a), 1);
	EXPECT_EQ(err, "d/f existed but contents match, skipped.\n"
	    "../vesk:701: d/s: File exists\n");
	EXPECT_EQ(perm("d/f"), 0600);

	opts->force = 1;
	// symlink will not overwrite a name, so the wrong link is made aside and renamed over d/s. The
	// forced run must then replace it, which the target "f" proves.
	ASSERT_EQ(symlink("elsewhere", "h2"), 0);
	ASSERT_EQ(rename("h2", "d/s"), 0);
	EXPECT_EQ(run(a), 0);
	EXPECT_EQ(err, "d/f existed but contents match, skipped.\nd/s\nh\n");
	EXPECT_EQ(fs::read_symlink("d/s"), "f");
	EXPECT_EQ(inode("h"), inode("d/f"));
	EXPECT_EQ(perm("d/f"), 0600);
	EXPECT_EQ(slurp("d/f"), "abc");

	opts->quiet = 1;
	EXPECT_EQ(run(a), 0);
	EXPECT_EQ(err, "");
}

// An empty file member where something other than a regular file stands:
// it is not that member already there, whatever size reports for it.
TEST_F(Vesk, emptyMemberOverOtherKinds)
{
	struct {
		const char *what;
		std::function<void()> plant;
		char kind;
	} t[] = {
		{ "dangling link", [] { ASSERT_EQ(symlink("x", "n"), 0); }, 'l' },
		{ "link to an empty file", [] {
			put("e", "");
			ASSERT_EQ(symlink("e", "n"), 0);
		}, 'l' },
		{ "directory", [] { ASSERT_EQ(mkdir("n", 0755), 0); }, 'd' },
	};
	std::string a = P + reg("n", "", false) + END;
	for (auto &c : t) {
		SCOPED_TRACE(c.what);
		fresh();
		c.plant();
		EXPECT_EQ(run(a), 1);
		// Searched for instead of compared whole, since other lines may come before this one
		// depending on what stands at the name.
		EXPECT_NE(err.find("../vesk:802: n: File exists\n"),
		    std::string::npos) << err;
		EXPECT_EQ(err.find("skipped"), std::string::npos) << err;
		EXPECT_EQ(kind("n"), c.kind);
	}

	// the archive's own link, then data at its name: both modes refuse
	fresh();
	a = P + sym("n", "x") + reg("n", "", false) + END;
	// Verifying goes first and leaves the directory empty, so the unpacking run meets only the
	// link it made itself. Each run overwrites err, so the text compared next is that of
	// unpacking.
	EXPECT_EQ(run(a, 0), 1);
	EXPECT_EQ(run(a, 1), 1);
	EXPECT_EQ(err, "n\n../vesk:951: n: File exists\n"
	    "../vesk:802: n: File exists\n");
	EXPECT_EQ(kind("n"), 'l');
	EXPECT_FALSE(fs::exists(work + "/x"));
}

TEST_F(Vesk, permissionBits)
{
	// without -m every file is read-only for all, whatever the umask
	for (mode_t u : { 0, 022, 077, 0777 }) {
		fresh();
		// Set after fresh(), so the umask under test governs the reader's run and not the making
		// of this round's directory.
		umask(u);
		opts->doModes = 0;
		EXPECT_EQ(run(P + reg("f", "x", false) + END), 0);
		EXPECT_EQ(perm("f"), 0444) << "umask " << u;
	}
	// with -m the field, outright: the umask takes nothing away, and the
	// field has no room for setuid, setgid or sticky
	umask(077);
	// By now the umask is 077 again. Under the loop's last value, 0777, the new directory would
	// have no permission bits and an ordinary user could not enter it.
	fresh();
	opts->doModes = 1;
	EXPECT_EQ(run(M + reg("a", "x", true, 0777) + reg("b", "x", true, 0) +
	    reg("c", "x", true, 0640) + reg("d", "x", true, 0755) + END), 0);
	EXPECT_EQ(perm("a"), 0777);
	EXPECT_EQ(perm("b"), 0);
	EXPECT_EQ(perm("c"), 0640);
	EXPECT_EQ(perm("d"), 0755);
}

TEST_F(Vesk, continuation)
{
	// "  -7" in the length field means that another archive follows, beginning with a header of
	// its own. Here the third one holds no members.
	EXPECT_EQ(run(P + reg("a", "1", false) + "  -7" + P +
	    reg("b", "2", false) + "  -7" + P + END), 0);
	EXPECT_EQ(slurp("a"), "1");
	EXPECT_EQ(slurp("b"), "2");

	// any number of continuations, in constant memory
	std::string many = P;
	// 100000 headers in a row make about 1.4 MB of input; a reader that called itself for each one
	// would need a stack frame per header.
	for (int i = 0; i < 100000; i++) many += "  -7" + P;
	fresh();
	EXPECT_EQ(run(many + reg("c", "3", false)), 0);
	EXPECT_EQ(slurp("c"), "3");

	fresh();
	// Every following header is held to the variant the run began with, so a modes archive after a
	// plain one is refused like a wrong first header.
	EXPECT_EQ(run(P + "  -7" + M), 1);
	EXPECT_EQ(err, "Version mismatch [VESK vm1.4]<>[VESK v 1.4]\n" + WANT_M);
	// Input may end after a header or a member, but not after a continuation mark, which promises
	// a header.
	EXPECT_EQ(run(P + "  -7"), 1);
	EXPECT_EQ(err, "../vesk:521: read: Success\n" + SHORT);
}

TEST_F(Vesk, endsOfArchive)
{
	// A length field without a usable number, blanks or letters, ends the archive just as 0 does,
	// and so does the plain end of input.
	struct { std::string tail; } t[] = {
		{ "" }, { END }, { "    " }, { "xxxx" }, { "+0ab" },
		{ reg("a", "", false) },
	};
	for (auto &c : t) {
		fresh();
		EXPECT_EQ(run(P + c.tail), 0) << "tail '" << c.tail << "'";
		EXPECT_EQ(run(P + c.tail, 0), 0) << "tail '" << c.tail << "'";
	}
	// a path of 1023 bytes is the longest
	std::string deep;
	while (deep.size() < 1000) deep += std::string(199, 'p') + "/";
	// Five components of 199 bytes with their slashes make 1000, and 23 more reach 1023. Splitting
	// is needed because file systems commonly limit one name to 255 bytes.
	deep += std::string(1023 - deep.size(), 'q');
	ASSERT_EQ(deep.size(), 1023u);
	fresh();
	EXPECT_EQ(run(P + reg(deep, "x", false) + END), 0) << err;
	EXPECT_EQ(slurp(deep), "x");
}

TEST_F(Vesk, progressLines)
{
	std::string a = P + reg("f", "x", false) + sym("s", "f") +
	    hard("h", "f", false);

	opts->prefix = (char *)"pre/";
	opts->echo = 1;
	EXPECT_EQ(run(a + END), 0);
	EXPECT_EQ(err, "pre/f\npre/s\npre/h\n");
	EXPECT_EQ(out, "s\nh\n");

	// -r: no line per file, links end in '\r', one "\n" at the end
	opts->newline = '\r';
	opts->echo = 0;
	fresh();
	EXPECT_EQ(run(a + END), 0);
	EXPECT_EQ(err, "pre/s\rpre/h\r\n");
	EXPECT_EQ(out, "");
	fresh();
	EXPECT_EQ(run(a + "  -2"), 2);
	EXPECT_EQ(err, "pre/s\rpre/h\r\nIncomplete archive: lstat failed\n\n");
	fresh();
	EXPECT_EQ(run(a + "  -1"), 1);
	EXPECT_EQ(err,
	    "pre/s\rpre/h\r\nIncomplete archive: unknown error 1\n\n");

	// -r: each line covers the one before, blanks where the earlier one
	// was longer, and a run starts on a fresh line
	std::string lines = P + sym("x/long", "t") + sym("s", "t") +
	    sym("mid", "t") + sym("x/longest", "t") + hard("h", "x/long", false);
	const char *bytes = "pre/x/long\rpre/s     \rpre/mid\r"
	    "pre/x/longest\rpre/h        \r\n";
	for (int extract : { 1, 0 }) {
		fresh();
		EXPECT_EQ(run(lines + END, extract), 0) << extract;
		EXPECT_EQ(err, bytes) << extract;
		fresh();
		EXPECT_EQ(run(P + sym("x/long", "t") + sym("s", ""), extract), 1);
		EXPECT_EQ(err, "pre/x/long\rsymlink with 0 length?\n");
		fresh();
		EXPECT_EQ(run(P + sym("s", "t") + END, extract), 0);
		EXPECT_EQ(err, "pre/s\r\n") << extract;
	}

	// -q silences progress, never errors or -e
	opts->quiet = 1;
	opts->echo = 1;
	fresh();
	EXPECT_EQ(run(a + "  -2"), 2);
	EXPECT_EQ(err, "Incomplete archive: lstat failed\n");
	EXPECT_EQ(out, "s\nh\n");
}

TEST_F(Vesk, bamTuples)
{
	opts->bp_tuple = 1;
	// The option by itself is no error: an archive without members passes, and the refusal comes
	// with the first member, even when that is a link.
	EXPECT_EQ(run(P), 0);
	EXPECT_EQ(run(P + END), 0);
	EXPECT_EQ(run(P + sym("s", "f") + END), 1);
	EXPECT_EQ(err, "Unsupported.\n");
	EXPECT_TRUE(listing().empty());
}

TEST_F(Vesk, verifyCreatesNothing)
{
	std::string a = M + reg("d/f", "abc", true, 0640) + sym("d/s", "f") +
	    hard("h", "d/f", true) + reg("e/x", "", true) + END;
	std::string lines = "d/f\nd/s\nh\ne/x\n";
	opts->doModes = 1;

	// Nothing is on disk, so the hard link's target d/f does not exist either, and verifying still
	// accepts the link.
	EXPECT_EQ(run(a, 0), 0);
	EXPECT_EQ(err, lines);
	EXPECT_TRUE(listing().empty());

	ASSERT_EQ(run(a, 1), 0);
	ASSERT_EQ(err, lines);
	auto before = listing();
	struct stat st0;
	ASSERT_EQ(lstat("d/f", &st0), 0);
	// Verifying over the unpacked files prints the same lines as before, with no word about files
	// that already exist. The time stamp and mode compared below would betray a file rewritten
	// with equal contents.
	EXPECT_EQ(run(a, 0), 0);
	EXPECT_EQ(err, lines);
	EXPECT_EQ(listing(), before);
	struct stat st1;
	ASSERT_EQ(lstat("d/f", &st1), 0);
	EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
	EXPECT_EQ(st1.st_mode, st0.st_mode);
	EXPECT_EQ(slurp("d/f"), "abc");
}

// Verify mode knows the links that the archive itself would make, also
// after it has judged the same directory safe.
TEST_F(Vesk, verifyRemembersLinkMembers)
{
	// a first serves as the directory of a/x and is then named by a link member. Verifying made no
	// directory, so the link meets nothing in its way, and the refusal of a/y has to come from the
	// remembered member.
	std::string a = P + reg("a/x", "1", false) + sym("a", "../outside") +
	    reg("a/y", "2", false) + END;
	EXPECT_EQ(run(a, 0), 1);
	EXPECT_EQ(err, "a/x\na\nUnsafe path [a/y]: a is a link in this "
	    "archive\n");
	EXPECT_TRUE(listing().empty());

	// a hard link may name a symbolic link, making another one
	a = P + sym("s", "../outside") + hard("b", "s", false) +
	    reg("b/y", "2", false) + END;
	EXPECT_EQ(run(a, 0), 1);
	EXPECT_EQ(err, "s\nb\nUnsafe path [b/y]: b is a link in this "
	    "archive\n");
	EXPECT_EQ(run(a, 1), 1);
	EXPECT_EQ(err, "s\nb\nUnsafe path [b/y]: b is a symbolic link\n");
	// The hard link gave the symbolic link s a second name instead of following it, so b is a link
	// on disk too and the path below it is refused.
	EXPECT_EQ(kind("b"), 'l');
	EXPECT_FALSE(fs::exists(top + "/outside/y"));
}

// Many directories, so the remembered set grows several times; forgetting
// one tree leaves the others found and the forgotten one judged anew.
TEST_F(Vesk, verifyManyDirectories)
{
	std::string a = P, lines;
	for (int i = 0; i < 300; i++) {
		std::string p = "d";
		p += std::to_string(i) + "/x/f";
		a += reg(p, "", false);
		lines += p + "\n";
	}
	// d7 becomes a link while d8 stays a directory. d8/x/g comes first and must pass, which shows
	// that replacing d7 did not disturb the others, and then d7/x/g must fail.
	a += sym("d7", "../outside") + reg("d8/x/g", "", false) +
	    reg("d7/x/g", "", false);
	EXPECT_EQ(run(a, 0), 1);
	EXPECT_EQ(err, lines + "d7\nd8/x/g\nUnsafe path [d7/x/g]: d7 is a link "
	    "in this archive\n");
	EXPECT_TRUE(listing().empty());

	// the next run starts afresh: d7 is nothing here
	EXPECT_EQ(run(P + reg("d7/x/g", "", false), 0), 0);
	EXPECT_EQ(err, "d7/x/g\n");
}

// The reader takes its input in large blocks but leaves descriptor 0
// where reading field by field would: a file at the end of what it read,
// a pipe with nothing of what follows the archive taken. Members span
// the input blocks, and one is larger than a block.
TEST_F(Vesk, inputLeftWhereReadingStops)
{
	std::string big(200000, 0);
	// The pattern repeats every 251 bytes, a prime, so it does not line up with power-of-two
	// buffers and a block lost, doubled or misplaced changes the contents.
	for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7 % 251);
	std::string a = M;
	std::map<std::string, std::string> want;
	for (int i = 0; i < 400; i++) {
		std::string p = "d";
		p += std::to_string(i % 7);
		p += "/f";
		p += std::to_string(i);
		std::string d(i * 37 % 1500, (char)('a' + i % 26));
		a += reg(p, d, true, i % 2 ? 0755 : 0640);
		want[p] = d;
		if (i == 200) {
			a += reg("big", big, true, 0750) + sym("s", "big") +
			    hard("h", "big", true);
		}
	}
	a += END;
	const std::string tail = "after the archive";
	opts->doModes = 1;
	// A tight umask, so the 0755 and 0750 checked below can come only from the mode fields.
	umask(077);

	auto check = [&](const char *how) {
		SCOPED_TRACE(how);
		EXPECT_EQ(err, "");
		for (auto &[p, d] : want) {
			ASSERT_EQ(slurp(p), d) << p;
		}
		EXPECT_EQ(perm("d1/f1"), 0755);
		EXPECT_EQ(perm("d0/f0"), 0640);
		EXPECT_EQ(slurp("big"), big);
		EXPECT_EQ(perm("big"), 0750);
		EXPECT_EQ(inode("h"), inode("big"));
	};

	// a file: the offset is the archive's end, whatever follows
	opts->quiet = 1;
	std::string f = top + "/archive.tail";
	put(f, a + tail);
	// Descriptor 0 is set up by hand because run() puts the old one back before returning, and the
	// offset must be read while the archive is still there.
	int fd = open(f.c_str(), O_RDONLY), save = dup(0);
	ASSERT_GE(fd, 0);
	dup2(fd, 0);
	close(fd);
	testing::internal::CaptureStderr();
	EXPECT_EQ(vesk_in(1), 0);
	err = testing::internal::GetCapturedStderr();
	// The reader has taken whole blocks and so has read into the tail; the offset must
	// nevertheless be the archive's length.
	EXPECT_EQ(lseek(0, 0, SEEK_CUR), (off_t)a.size());
	dup2(save, 0);
	close(save);
	check("file");

	// a pipe, written by a child that then writes the tail
	fresh();
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	// The child does nothing but write and leaves through _exit, so it runs none of the test
	// program's exit handlers and does not flush output buffers inherited from the parent.
	if (pid == 0) {
		close(p[0]);
		std::string all = a + tail;
		const char *s = all.data();
		size_t left = all.size();
		while (left > 0) {
			// Small pieces, so the reader gets short reads in the middle of fields and members and
			// has to carry on from them.
			ssize_t n = write(p[1], s, left < 3000 ? left : 3000);
			if (n <= 0) _exit(1);
			s += n;
			left -= (size_t)n;
		}
		_exit(0);
	}
	// The parent must give up its own write end: as long as it is open, the loop that collects the
	// rest would wait for more instead of seeing the end.
	close(p[1]);
	save = dup(0);
	dup2(p[0], 0);
	close(p[0]);
	testing::internal::CaptureStderr();
	EXPECT_EQ(vesk_in(1), 0);
	err = testing::internal::GetCapturedStderr();
	std::string rest;
	char buf[256];
	ssize_t n;
	while ((n = read(0, buf, sizeof(buf))) > 0) rest.append(buf, (size_t)n);
	dup2(save, 0);
	close(save);
	int status;
	// Waits only after the pipe has been drained, since a child blocked on a full pipe would not
	// exit.
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	// A pipe cannot be rewound, so finding the whole tail here means that the reader took no byte
	// beyond the end marker.
	EXPECT_EQ(rest, tail);
	check("pipe");
}

// A failing member leaves a file's offset just past the field that
// failed, as the field-by-field reader leaves it.
TEST_F(Vesk, inputOffsetAfterFailure)
{
	std::string one = reg("f", "data", true);
	// Each archive goes on after the failing field, so a reader that works in blocks has read
	// further than it may leave the offset. With a magic of 10 bytes and a first member of 32, the
	// expected offsets are 10+32+4 = 46, 10+5+10+3+10 = 38 and 10+8+10 = 28.
	struct { std::string archive; off_t at; } t[] = {
		// "Bad length in vesk" after the length field
		{ M + one + "2000" + std::string(3000, 'x'),
		    (off_t)(M.size() + one.size() + 4) },
		// a checksum mismatch after the checksum field
		{ M + pathf("g") + "0000000003" + "abc" + "0000000001" + "644" +
		    std::string(100000, 'y'),
		    (off_t)(M.size() + 5 + 10 + 3 + 10) },
		// an unsafe path after the kind field
		{ M + pathf("/abs") + "0000000003" + "abc" + sumf("abc") +
		    "644" + END, (off_t)(M.size() + 8 + 10) },
	};
	opts->doModes = 1;
	for (auto &c : t) {
		fresh();
		std::string f = top + "/archive.fail";
		put(f, c.archive);
		int fd = open(f.c_str(), O_RDONLY), save = dup(0);
		ASSERT_GE(fd, 0);
		dup2(fd, 0);
		close(fd);
		testing::internal::CaptureStderr();
		EXPECT_EQ(vesk_in(1), 1);
		err = testing::internal::GetCapturedStderr();
		// Asked before the old standard input returns to descriptor 0, while the offset is still
		// that of the archive.
		EXPECT_EQ(lseek(0, 0, SEEK_CUR), c.at) << err;
		dup2(save, 0);
		close(save);
	}
}

// Tests of extract_member: a member goes through its .zz file into a
// file of the directory, and nothing that is not a whole gzip member
// ever passes for extracted.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "installer/extract.h"
#include "installer/pieces.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace qvtest;

#ifndef QV_SANITIZE
#define QV_SANITIZE 0
#endif

namespace {

std::string
gzipped(const std::string &data)
{
	z_stream z = {};
	std::string out(data.size() + 1024, '\0');
	EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8,
	    Z_DEFAULT_STRATEGY), Z_OK);
	z.next_in = (Bytef *)data.data();
	z.avail_in = data.size();
	z.next_out = (Bytef *)out.data();
	z.avail_out = out.size();
	EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
	out.resize(z.total_out);
	deflateEnd(&z);
	return out;
}

// data as the build compresses a payload member: gzmember's pieces of
// bytes each; "" when it failed.
std::string
pieces(const std::string &data, int bytes)
{
	std::string t = makeScratch("pieces");
	if (t.empty()) return "";
	std::string in = put(t + "/in", data), out = t + "/out";
	Launch s;
	s.argv = { GZMEMBER, "-c", std::to_string(bytes), in, out };
	Result r = run(s, t);
	std::string gz = r.status == 0 ? slurp(out) : "";
	removeTree(t);
	return gz;
}

// Offset of piece k in gz, from the sizes in the pieces' headers.
size_t
pieceAt(const std::string &gz, int k)
{
	size_t off = 0;
	while (k-- > 0) {
		const unsigned char *p = (const unsigned char *)gz.data() + off;
		off += p[16] | p[17] << 8 | p[18] << 16 | (size_t)p[19] << 24;
	}
	return off;
}

// The pieces of the series, one series after the other, each piece's
// count of pieces after it made right for the whole.
std::string
series(const std::vector<std::string> &each)
{
	std::string all;
	for (auto &p : each) all += p;
	std::vector<size_t> at;
	for (size_t off = 0; off < all.size();
	    off += pieceAt(all.substr(off), 1)) {
		at.push_back(off);
	}
	for (size_t k = 0; k < at.size(); k++) {
		uint32_t after = at.size() - 1 - k;
		for (int b = 0; b < 4; b++)
			all[at[k] + 24 + b] = (char)(after >> (8 * b));
	}
	return all;
}

// Bytes that deflate cannot make smaller.
std::string
noise(size_t n)
{
	std::string s(n, '\0');
	unsigned x = 7;
	for (auto &c : s) {
		x = x * 1103515245 + 12345;
		c = (char)(x >> 23);
	}
	return s;
}

// Several buffers' worth of bytes that do not compress to nothing: the
// decompression buffer holds 128 KiB.
std::string
sample()
{
	std::string s;
	unsigned x = 1;
	for (int i = 0; i < 600000; i++) {
		x = x * 1103515245 + 12345;
		s += (char)(i % 3 ? 'a' + (x >> 16) % 26 : '\n');
	}
	return s;
}

// A death test's child (which runs SetUp again) works in the parent's
// scratch directory.
class Extract : public ScratchTest {
protected:
	mode_t	mask;

	Extract() : ScratchTest(true) {}
	void SetUp() override {
		mask = umask(027);
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
	}
	void TearDown() override {
		umask(mask);
		ScratchTest::TearDown();
	}
	int extract(const std::string &name, const std::string &gz) {
		return extract_member(name.c_str(),
		    (const unsigned char *)gz.data(), (int)gz.size(),
		    dir.c_str());
	}
	// gz, extracted as m, ends the run as damage, with the advice to
	// fetch the installer again.
	void expectDamaged(const char *what, const std::string &gz) {
		fs::remove(dir + "/m");
		fs::remove(dir + "/m.zz");
		EXPECT_EXIT(extract("m", gz), testing::ExitedWithCode(1),
		    "^extractor:446: " + dir + "/m: Input/output error\n"
		    "This installer is damaged: download it again\\.\n$")
		    << what;
	}
	// The damage of damagedPieces to the series good: in its piece k
	// and the next one, and to the series, lastk its last piece.
	void damagedSeries(const std::string &good, int k, int lastk) {
		size_t mid = pieceAt(good, k), next = pieceAt(good, k + 1),
		    last = pieceAt(good, lastk);
		SCOPED_TRACE(std::to_string(good.size()) + " bytes of pieces");
		auto changed = [&](size_t at, int delta) {
			std::string s = good;
			s[at] = (char)(s[at] + delta);
			return s;
		};
		struct {
			const char *what;
			std::string gz;
		} t[] = {
			{ "data", changed(mid + 200, 0x55) },
			{ "crc", changed(next - 8, 1) },
			{ "trailer length", changed(next - 1, 1) },
			{ "more data announced", changed(mid + 20, 1) },
			{ "less data announced", changed(mid + 20, -1) },
			{ "piece longer", changed(mid + 16, 1) },
			{ "piece shorter", changed(mid + 16, -1) },
			{ "count", changed(mid + 24, 1) },
			{ "header", changed(mid + 3, 1) },
			{ "cut between pieces", good.substr(0, last) },
			{ "cut in a piece", good.substr(0, mid + 100) },
			{ "cut in a header", good.substr(0, next + 10) },
			{ "bytes after the last piece", good + "junk" },
			{ "a second series", good + good },
		};
		for (auto &c : t) expectDamaged(c.what, c.gz);
	}
};

using ExtractDeathTest = Extract;

}  // namespace

TEST_F(Extract, writesTheMemberAndDropsTheIntermediate)
{
	std::string data = sample();
	EXPECT_EQ(extract("vesk.exe", gzipped(data)), 0);
	struct stat sb;
	ASSERT_EQ(lstat((dir + "/vesk.exe").c_str(), &sb), 0);
	EXPECT_TRUE(S_ISREG(sb.st_mode));
	EXPECT_EQ(sb.st_mode & 07777, 0750u);	// 0755 under umask 027
	EXPECT_EQ(slurp(dir + "/vesk.exe"), data);
	EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/vesk.exe.zz")));
	EXPECT_EQ(extract("veskball", gzipped("")), 0);
	EXPECT_EQ(fs::file_size(dir + "/veskball"), 0u);
}

// The build's pieces, one or many, with or without a short last one,
// come out whole whatever number of threads inflates them; so do pieces
// too large to be inflated in one call with their data (a piece of 1 MiB
// that deflate cannot shrink, 4 MiB of text), alone or among small ones.
TEST_F(Extract, piecesComeOutWhole)
{
	std::string data = sample(), exact = data.substr(0, 3 * 65536);
	std::string rnd = noise(300000), big = noise(2500000), text;
	for (int i = 0; i < 8; i++) text += data;
	struct {
		const char *what;
		std::string data;
		int bytes;
		std::string gz;		// made by hand when not empty
	} t[] = {
		{ "many pieces", data, 4096, "" },
		{ "a short last piece", data, 100000, "" },
		{ "pieces that end with the data", exact, 65536, "" },
		{ "one piece", data, 1024 * 1024, "" },
		{ "nothing", "", 4096, "" },
		{ "one byte a piece", "abc", 1, "" },
		{ "pieces that deflate cannot shrink", rnd, 65536, "" },
		// the first piece is the smallest: every thread's blocks grow
		{ "pieces that grow", "abc" + data + rnd, 0,
		    series({ pieces("abc", 1), pieces(data, 8192),
		    pieces(rnd, 150000) }) },
		{ "empty pieces among others", "ab", 0,
		    series({ pieces("", 1), pieces("a", 1), pieces("", 1),
		    pieces("b", 1), pieces("", 1) }) },
		{ "large pieces that deflate cannot shrink", big, 1024 * 1024,
		    "" },
		{ "large pieces of text", text, 4 * 1024 * 1024, "" },
		{ "large pieces among small ones", data + big + rnd, 0,
		    series({ pieces(data, 65536), pieces(big, 1024 * 1024),
		    pieces(rnd, 4096) }) },
	};
	int i = 0;
	for (auto &c : t) {
		std::string gz = c.gz.empty() ? pieces(c.data, c.bytes) : c.gz;
		std::string m = "m";
		m += std::to_string(i++);
		ASSERT_FALSE(gz.empty()) << c.what;
		EXPECT_EQ(extract(m, gz), 0) << c.what;
		struct stat sb;
		ASSERT_EQ(lstat((dir + "/" + m).c_str(), &sb), 0) << c.what;
		EXPECT_EQ(sb.st_mode & 07777, 0750u) << c.what;
		EXPECT_TRUE(slurp(dir + "/" + m) == c.data) << c.what;
		EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + m + ".zz")))
		    << c.what;
	}
}

TEST_F(ExtractDeathTest, existingIntermediateIsLeftAlone)
{
	{
		std::ofstream(dir + "/vesk.exe.zz") << "kept";
	}
	EXPECT_EXIT(extract("vesk.exe", gzipped("data")),
	    testing::ExitedWithCode(1),
	    "^extractor:421: " + dir + "/vesk.exe.zz: File exists\n$");
	EXPECT_EQ(slurp(dir + "/vesk.exe.zz"), "kept");
	EXPECT_FALSE(fs::exists(dir + "/vesk.exe"));
}

TEST_F(ExtractDeathTest, missingDirectory)
{
	std::string gz = gzipped("data");
	EXPECT_EXIT(extract_member("m", (const unsigned char *)gz.data(),
	    (int)gz.size(), (dir + "/no").c_str()),
	    testing::ExitedWithCode(1),
	    "^extractor:421: " + dir + "/no/m.zz: No such file or directory\n$");
}

TEST_F(ExtractDeathTest, existingOutput)
{
	{
		std::ofstream(dir + "/m") << "kept";
	}
	EXPECT_EXIT(extract("m", gzipped("data")), testing::ExitedWithCode(1),
	    "^extractor:436: " + dir + "/m: File exists\n$");
	EXPECT_EQ(slurp(dir + "/m"), "kept");
}

// Damage in any part of a member ends the run with status 1.
TEST_F(ExtractDeathTest, damagedMember)
{
	std::string good = gzipped(sample());
	std::string crc = good, size = good, data = good;
	crc[crc.size() - 8] ^= 1;		// the CRC of the trailer
	size[size.size() - 1] ^= 1;		// the length of the trailer
	data[data.size() / 2] ^= 0x55;		// the deflate stream
	struct {
		const char *what;
		std::string gz;
	} t[] = {
		{ "crc", crc },
		{ "size", size },
		{ "data", data },
		{ "cut in the data", good.substr(0, good.size() / 2) },
		{ "cut in the trailer", good.substr(0, good.size() - 3) },
		{ "header only", good.substr(0, 10) },
		{ "no gzip at all", "plain bytes, not compressed\n" },
		{ "empty", "" },
	};
	for (auto &c : t) expectDamaged(c.what, c.gz);
}

// Damage to any piece, to the sizes or count in its header, or to the
// series of pieces ends the run with status 1, whichever thread finds it:
// in small pieces, inflated in one call, and in large ones (1 MiB that
// deflate cannot shrink), inflated in a stream.
TEST_F(ExtractDeathTest, damagedPieces)
{
	std::string small = pieces(sample(), 4096);
	std::string large = pieces(noise(5 * 1024 * 1024 + 1000), 1024 * 1024);
	ASSERT_FALSE(small.empty());
	ASSERT_FALSE(large.empty());
	ASSERT_EQ(pieceAt(small, 147), small.size());
	ASSERT_EQ(pieceAt(large, 6), large.size());
	damagedSeries(small, 70, 146);
	damagedSeries(large, 2, 5);
}

// A piece that announces more data than deflate can make is refused
// before its size moves the places of the pieces after it: no piece is
// written gigabytes out into a sparse file.
TEST_F(ExtractDeathTest, pieceAnnouncingTooMuch)
{
	std::string gz = pieces(sample(), 4096);
	ASSERT_FALSE(gz.empty());
	gz[pieceAt(gz, 1) + 23] = 0x7f;	// 2 GB more data in piece 1
	expectDamaged("too much", gz);
	EXPECT_LE(fs::file_size(dir + "/m"), sample().size());
}

// A piece that claims more data than a piece may hold, or more bytes than
// deflate makes of the data it claims, is damage before any memory is
// taken for it: with the address space too small for such a piece, the
// report is still the damage, not a lack of memory.
TEST_F(ExtractDeathTest, pieceBeyondTheLimits)
{
	// pieces of 100 KB, so that deflate could make more than the limit
	std::string big = pieces(noise(300000), 100000);
	// a first piece of one byte, then one of 8 KB claiming one byte
	std::string small = series({ pieces("a", 1), pieces(sample(), 8192) });
	ASSERT_FALSE(big.empty());
	ASSERT_FALSE(small.empty());
	auto claim = [](std::string gz, int k, uint32_t usize) {
		size_t at = pieceAt(gz, k) + 20;
		for (int b = 0; b < 4; b++)
			gz[at + b] = (char)(usize >> (8 * b));
		return gz;
	};
	struct {
		const char *what;
		std::string gz;
	} t[] = {
		{ "more data than a piece holds",
		    claim(big, 1, PIECE_MAXDATA + 1) },
		{ "far more data than a piece holds",
		    claim(big, 0, 0x7fffffff) },
		{ "bytes that deflate would not make of the data",
		    claim(small, 1, 1) },
	};
	for (auto &c : t) {
		fs::remove(dir + "/m");
		fs::remove(dir + "/m.zz");
		EXPECT_EXIT({
			// room for the program and its threads, not for the
			// claimed piece (sanitizers and emulators take all)
			if (!QV_SANITIZE && !QV_EMULATED) {
				long pages = 0;
				FILE *f = fopen("/proc/self/statm", "r");
				if (!f || fscanf(f, "%ld", &pages) != 1)
					_exit(3);
				fclose(f);
				struct rlimit rl;
				rl.rlim_cur = rl.rlim_max = (rlim_t)pages *
				    sysconf(_SC_PAGESIZE) + PIECE_MAXDATA / 2;
				if (setrlimit(RLIMIT_AS, &rl)) _exit(3);
			}
			extract("m", c.gz);
		}, testing::ExitedWithCode(1),
		    "^extractor:446: " + dir + "/m: Input/output error\n"
		    "This installer is damaged: download it again\\.\n$")
		    << c.what;
	}
}

// A write that fails in one of the threads is reported once, with its
// cause, and ends the run: in small pieces and in large ones, inflated
// in a stream.
TEST_F(ExtractDeathTest, failedWriteOfPieces)
{
	std::string data = sample(), text;
	for (int i = 0; i < 8; i++) text += data;
	for (auto [what, gz, n] : {
	    std::tuple{ "small pieces", pieces(data, 4096), data.size() },
	    std::tuple{ "large pieces", pieces(text, 4 * 1024 * 1024),
	    text.size() } }) {
		ASSERT_FALSE(gz.empty()) << what;
		ASSERT_LT(gz.size(), n) << what;
		rlim_t lim = (gz.size() + n) / 2;
		fs::remove(dir + "/m");
		fs::remove(dir + "/m.zz");
		EXPECT_EXIT({
			signal(SIGXFSZ, SIG_IGN);
			struct rlimit rl;
			rl.rlim_cur = rl.rlim_max = lim;
			setrlimit(RLIMIT_FSIZE, &rl);
			extract("m", gz);
		}, testing::ExitedWithCode(1),
		    "^extractor:441: " + dir + "/m: File too large\n$") << what;
	}
}

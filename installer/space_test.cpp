// Tests of the room check: the members' data sizes read from their
// headers, the judgement against what statvfs tells, and its messages.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "installer/pieces.h"
#include "installer/space.h"
#include "tests/support.h"

using namespace qvtest;

namespace {

// A series of pieces with these data sizes, each csize bytes long (its
// deflate data left as zeros: only the headers are read).
std::string
pieces(const std::vector<uint32_t> &usizes, uint32_t csize = 64)
{
	std::string s;
	for (size_t i = 0; i < usizes.size(); i++) {
		std::string p(csize, '\0');
		piece_put_head((unsigned char *)p.data(), csize, usizes[i],
		    (uint32_t)(usizes.size() - 1 - i));
		s += p;
	}
	return (s);
}

// data as one plain gzip file, as gzip writes it.
std::string
gzip(const std::string &data)
{
	z_stream z = {};
	std::string out(data.size() + 1024, '\0');
	EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8,
	    Z_DEFAULT_STRATEGY), Z_OK);
	z.next_in = (Bytef *)data.data();
	z.avail_in = (uInt)data.size();
	z.next_out = (Bytef *)out.data();
	z.avail_out = (uInt)out.size();
	EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
	out.resize(z.total_out);
	deflateEnd(&z);
	return (out);
}

uint64_t
dataOf(const std::string &m)
{
	return (member_data((const unsigned char *)m.data(), m.size()));
}

}  // namespace

// The data size of a member: its pieces' sizes added up, or a plain gzip
// file's trailer; a series that does not add up to the member is unknown.
TEST(MemberData, fromHeaders)
{
	std::string three = pieces({ 1048576, 1048576, 7 });
	std::string bad = three;
	piece_put32((unsigned char *)bad.data() + PIECE_MAGIC, 1 << 30);
	struct { const char *name; std::string m; uint64_t want; } t[] = {
	    { "one piece", pieces({ 1000 }), 1000 },
	    { "an empty piece", pieces({ 0 }), 0 },
	    { "three pieces", three, 2097159 },
	    { "cut after a piece", three.substr(0, 128), SPACE_UNKNOWN },
	    { "cut inside one", three.substr(0, 100), SPACE_UNKNOWN },
	    { "bytes after the last", three + "xx", SPACE_UNKNOWN },
	    { "a size past the end", bad, SPACE_UNKNOWN },
	    { "plain gzip", gzip(std::string(300000, 'a')), 300000 },
	    { "plain and empty", gzip(""), 0 },
	    { "not gzip", std::string(64, 'x'), SPACE_UNKNOWN },
	    { "nothing", "", SPACE_UNKNOWN },
	};
	for (auto &c : t) {
		EXPECT_EQ(dataOf(c.m), c.want) << c.name;
	}
}

class MemberFiles : public ScratchTest {};

// What the build's compressor writes, in pieces of several sizes.
TEST_F(MemberFiles, gzmemberOutput)
{
	std::string data;
	for (int i = 0; i < 100000; i++) data += (char)(i * 31 + i / 97);
	put(at("in"), data);
	for (const char *c : { "256", "4096", "1048576" }) {
		Launch s;
		s.argv = { GZMEMBER, "-c", c, at("in"), at("out") };
		auto r = run(s, dir);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(dataOf(slurp(at("out"))), data.size()) << "pieces of " << c;
	}
}

namespace {

// A file system of blocks of unit bytes with these counts.
struct statvfs
fs(unsigned long unit, fsblkcnt_t blocks, fsblkcnt_t bfree,
    fsblkcnt_t bavail, fsfilcnt_t files, fsfilcnt_t ffree, fsfilcnt_t favail)
{
	struct statvfs sv;
	memset(&sv, 0, sizeof(sv));
	sv.f_bsize = sv.f_frsize = unit;
	sv.f_blocks = blocks;
	sv.f_bfree = bfree;
	sv.f_bavail = bavail;
	sv.f_files = files;
	sv.f_ffree = ffree;
	sv.f_favail = favail;
	return (sv);
}

// The tool of 100,000 bytes (40,000 compressed), an archive of 1,000,000
// (300,000), a tree of 500 blocks of 4 KiB, 64 inodes and 10 further hard
// links.
const struct space_need NEED = { 100000, 40000, 1000000, 300000, 500, 64,
    10, 0, 0 };

}  // namespace

// The need, in the file system's blocks: the tool, the archive, the tree
// with its fix-ups (or the archive's .zz file when that is larger), each
// file whole, the temporary directory, and the margin; for blocks larger
// than the tree's, one more for every name.
TEST(SpaceJudge, need)
{
	struct space_need big = NEED;
	big.ball_zz = 4000000;
	struct space_need unknown = NEED;
	unknown.ball = SPACE_UNKNOWN;
	struct space_need config = NEED;
	config.config = 1;
	config.config_size = 5000;
	struct {
		const char *name;
		struct space_need n;
		unsigned long unit;
		uint64_t want;
	} t[] = {
	    // 25 + 245 + (500 + 1) + 1, margin 4 + 772 / 256 + 64 / 64
	    { "4 KiB blocks", NEED, 4096, 780 },
	    // 98 + 977 + (501 * 4) + 1, margin 4 + 3080 / 256 + 1
	    { "1 KiB blocks", NEED, 1024, 3097 },
	    // 2 + 16 + (32 + 65) + 1, margin 4 + 0 + 1
	    { "64 KiB blocks", NEED, 65536, 121 },
	    // 25 + 245 + 977 + 1, margin 4 + 1248 / 256 + 1
	    { "the .zz file larger than the tree", big, 4096, 1257 },
	    // 25 + 245 + (500 + 1 + 2) + 1, margin 4 + 774 / 256 + 1
	    { "a config file to carry", config, 4096, 782 },
	};
	for (auto &c : t) {
		SCOPED_TRACE(c.name);
		struct space_verdict v;
		struct statvfs sv = fs(c.unit, 1 << 20, c.want, c.want, 1000,
		    1000, 1000);
		space_judge(&c.n, &sv, 0, 0, &v);
		EXPECT_EQ(v.unit, c.unit);
		EXPECT_EQ(v.need, c.want);
		EXPECT_FALSE(v.short_blocks);
		sv.f_bavail = c.want - 1;
		space_judge(&c.n, &sv, 0, 0, &v);
		EXPECT_TRUE(v.short_blocks);
	}
	// no size that can be trusted: the blocks are not judged
	struct space_verdict v;
	struct statvfs sv = fs(4096, 1 << 20, 0, 0, 1000, 1000, 1000);
	space_judge(&unknown, &sv, 0, 0, &v);
	EXPECT_FALSE(v.short_blocks);
	EXPECT_FALSE(v.short_files);
}

// Root may use what is reserved for root, others only what is available
// to all; the tree's 64 inodes and 4 more (68), and its 10 hard links
// where each name takes one; a file system without counts is not judged
// on them; a block size of 0 in f_frsize means f_bsize.
TEST(SpaceJudge, whoAndWhat)
{
	struct {
		const char *name;
		struct statvfs sv;
		int root;
		bool blocks, files;
		int links = 0;
	} t[] = {
	    { "room for all", fs(4096, 10000, 5000, 5000, 500, 300, 300), 0,
	      false, false },
	    { "room for root only", fs(4096, 10000, 5000, 700, 500, 300, 50), 1,
	      false, false },
	    { "the same for another user", fs(4096, 10000, 5000, 700, 500, 300,
	      50), 0, true, true },
	    { "too few inodes alone", fs(4096, 10000, 5000, 5000, 500, 67, 67),
	      0, false, true },
	    { "just enough inodes", fs(4096, 10000, 5000, 5000, 500, 68, 68),
	      0, false, false },
	    { "hard links that take inodes", fs(4096, 10000, 5000, 5000, 500,
	      77, 77), 0, false, true, 1 },
	    { "and just enough for them", fs(4096, 10000, 5000, 5000, 500, 78,
	      78), 0, false, false, 1 },
	    { "no block counts", fs(4096, 0, 0, 0, 500, 300, 300), 0, false,
	      false },
	    { "no inode counts", fs(4096, 10000, 5000, 5000, 0, 0, 0), 0, false,
	      false },
	    { "nothing reported", fs(4096, 0, 0, 0, 0, 0, 0), 0, false, false },
	    { "a full file system", fs(4096, 10000, 0, 0, 500, 0, 0), 1, true,
	      true },
	};
	for (auto &c : t) {
		SCOPED_TRACE(c.name);
		struct space_verdict v;
		space_judge(&NEED, &c.sv, c.root, c.links, &v);
		EXPECT_EQ(v.short_blocks != 0, c.blocks);
		EXPECT_EQ(v.short_files != 0, c.files);
	}
	struct statvfs sv = fs(4096, 10000, 5000, 5000, 500, 300, 300);
	sv.f_frsize = 0;
	struct space_verdict v;
	space_judge(&NEED, &sv, 0, 0, &v);
	EXPECT_EQ(v.unit, 4096u);
	EXPECT_EQ(v.need, 780u);
}

// The messages: MB of 1,048,576 bytes, the need rounded up and the free
// space down; each count that is short, then the advice once; nothing
// when all is there.
TEST(SpaceReport, messages)
{
	const char *ROOM = "Set TMPDIR to a directory with more room.\n";
	struct {
		const char *name;
		struct space_verdict v;
		std::string want;
	} t[] = {
	    { "blocks", { 4096, 257, 511, 0, 0, 1, 0 },
	      "Not enough space in /r: the install needs 2 MB and 1 MB are "
	      "free.\n" + std::string(ROOM) },
	    { "exact MB", { 4096, 512, 256, 0, 0, 1, 0 },
	      "Not enough space in /r: the install needs 2 MB and 1 MB are "
	      "free.\n" + std::string(ROOM) },
	    { "less than one MB free", { 1024, 3101, 1000, 0, 0, 1, 0 },
	      "Not enough space in /r: the install needs 4 MB and 0 MB are "
	      "free.\n" + std::string(ROOM) },
	    { "inodes", { 4096, 10, 20, 74, 73, 0, 1 },
	      "Not enough space in /r: the install needs 74 files and 73 more "
	      "can be made.\n" + std::string(ROOM) },
	    { "both", { 4096, 300, 0, 74, 0, 1, 1 },
	      "Not enough space in /r: the install needs 2 MB and 0 MB are "
	      "free.\nNot enough space in /r: the install needs 74 files and 0 "
	      "more can be made.\n" + std::string(ROOM) },
	    { "enough", { 4096, 300, 300, 74, 74, 0, 0 }, "" },
	};
	for (auto &c : t) {
		SCOPED_TRACE(c.name);
		char *buf = 0;
		size_t len = 0;
		FILE *f = open_memstream(&buf, &len);
		ASSERT_NE(f, nullptr);
		int r = space_report(f, "/r", &c.v);
		fclose(f);
		EXPECT_EQ(std::string(buf, len), c.want);
		EXPECT_EQ(r, c.want.empty() ? 0 : 1);
		free(buf);
	}
}

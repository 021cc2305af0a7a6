// Tests of the installer's payload as the build placed it in qvpayload:
// both members are series of gzip pieces with fixed headers that decompress
// to the built archive tool and to an archive of the product tree, which
// the reader unpacks into a tree holding what the installer relies on.
#include <fcntl.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "archive/vesk.h"
#include "installer/payload.h"
#include "tests/archive_parse.h"
#include "tests/support.h"
#include "tests/unpack_file.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

// The whole decompressed contents of a gzip file, which may be a series
// of members, as any gzip reader takes it; "" on any error.
std::string
gunzip(const unsigned char *p, unsigned int len)
{
	z_stream z = {};
	std::string out;
	unsigned char buf[65536];
	if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
	z.next_in = const_cast<unsigned char *>(p);
	z.avail_in = len;
	int rc;
	for (;;) {
		z.next_out = buf;
		z.avail_out = sizeof(buf);
		rc = inflate(&z, Z_NO_FLUSH);
		out.append((char *)buf, sizeof(buf) - z.avail_out);
		if (rc == Z_STREAM_END && z.avail_in) rc = inflateReset(&z);
		if (rc != Z_OK) break;
	}
	bool whole = rc == Z_STREAM_END && z.avail_in == 0;
	inflateEnd(&z);
	return whole ? out : "";
}

unsigned
le32(const unsigned char *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24;
}

// Pieces of at most 1 MiB of data, each with the same fixed header
// (deflate, an extra field and no name, no time stamp, best compression,
// Unix) whose extra field gives the piece's size, that of its data and
// the number of pieces after it; the pieces fill the member exactly, and
// each one's trailer agrees.
void
expectPieces(const unsigned char *p, unsigned int len)
{
	static const unsigned char head[16] = {
		0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 2, 3, 16, 0, 'Q', 'P', 12, 0
	};
	unsigned off = 0, n = 0, after = 1;
	while (off < len) {
		ASSERT_GE(len - off, 36u) << "piece " << n;
		ASSERT_GT(after, 0u) << "bytes after the last piece";
		ASSERT_EQ(memcmp(p + off, head, sizeof(head)), 0) << "piece " << n;
		unsigned clen = le32(p + off + 16), ulen = le32(p + off + 20);
		ASSERT_GE(clen, 36u);
		if (n > 0) {
			EXPECT_EQ(le32(p + off + 24), after - 1);
		}
		after = le32(p + off + 24);
		ASSERT_LE(clen, len - off) << "piece " << n;
		EXPECT_LE(ulen, 1024u * 1024) << "piece " << n;
		EXPECT_EQ(le32(p + off + clen - 4), ulen) << "piece " << n;
		EXPECT_EQ(gunzip(p + off, clen).size(), ulen) << "piece " << n;
		off += clen;
		n++;
	}
	EXPECT_GT(n, 0u);
	EXPECT_EQ(after, 0u) << "the last piece is not the last";
}

}  // namespace

TEST(Payload, veskMember)
{
	expectPieces(qv_vesk_member, qv_vesk_member_len);
	std::string tool = gunzip(qv_vesk_member, qv_vesk_member_len);
	ASSERT_FALSE(tool.empty());
	EXPECT_TRUE(tool == slurp(VESK_PROG)) << "differs from " << VESK_PROG;
}

TEST(Payload, archiveMember)
{
	expectPieces(qv_ball_member, qv_ball_member_len);
	std::string ball = gunzip(qv_ball_member, qv_ball_member_len);
	ParsedArchive p = parseArchive(ball, true);
	ASSERT_TRUE(p.ok);
	EXPECT_EQ(p.trailer, 0);
	ASSERT_FALSE(p.members.empty());
	for (auto &m : p.members) {
		EXPECT_EQ(m.path.compare(0, 8, "quarvel/"), 0) << m.path;
	}

	std::string t = makeScratch("payload");
	ASSERT_NE(t, "");
	std::string file = put(t + "/veskball", ball);
	EXPECT_EQ(unpackFile(file, t, true), 0);

	struct stat sb;
	ASSERT_EQ(lstat((t + "/quarvel/qv").c_str(), &sb), 0);
	EXPECT_TRUE(S_ISREG(sb.st_mode));
	EXPECT_EQ(sb.st_mode & 0111, 0111u);
#if QV_DEMO_PAYLOAD
	// the demo tree: the built qv, normalised modes, a fix-up for every
	// step of the installer, and no config
	EXPECT_TRUE(slurp(t + "/quarvel/qv") == slurp(QV_PROG));
	EXPECT_EQ(sb.st_mode & 0777, 0755u);
	ASSERT_EQ(lstat((t + "/quarvel/symlinks").c_str(), &sb), 0);
	EXPECT_TRUE(S_ISREG(sb.st_mode) && sb.st_size > 0);
	EXPECT_EQ(sb.st_mode & 0777, 0644u);
	EXPECT_TRUE(fs::is_directory(t + "/quarvel/gnu"));
	EXPECT_TRUE(fs::is_directory(t + "/quarvel/bin"));
	EXPECT_FALSE(fs::exists(t + "/quarvel/config"));
	ASSERT_EQ(lstat((t + "/quarvel/bin/qvinfo").c_str(), &sb), 0);
	EXPECT_EQ(sb.st_mode & 0777, 0755u);
#endif
	removeTree(t);
}

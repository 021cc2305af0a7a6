// Tests of the installer's payload as mkinstaller placed it in the
// installer's .qvpayload section: its header (installer/payload.h) finds
// both members, which are the build's kept members byte for byte, series
// of gzip pieces with fixed headers that decompress to the built archive
// tool and to an archive of the product tree, which the reader unpacks
// into a tree holding what the installer relies on. The template that
// mkinstaller starts from has the empty header alone, and says so.
#include <fcntl.h>
#include <link.h>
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

// The contents of the .qvpayload section of the program image img, or ""
// when it has none.
std::string
payloadSection(const std::string &img)
{
	ElfW(Ehdr) eh;
	if (img.size() < sizeof(eh)) return "";
	memcpy(&eh, img.data(), sizeof(eh));
	if (eh.e_shoff + (size_t)eh.e_shnum * sizeof(ElfW(Shdr)) > img.size() ||
	    eh.e_shstrndx >= eh.e_shnum) {
		return "";
	}
	ElfW(Shdr) names, sh;
	memcpy(&names, img.data() + eh.e_shoff + eh.e_shstrndx * sizeof(sh),
	    sizeof(sh));
	for (size_t i = 0; i < eh.e_shnum; i++) {
		memcpy(&sh, img.data() + eh.e_shoff + i * sizeof(sh), sizeof(sh));
		if (names.sh_offset + sh.sh_name >= img.size() ||
		    strcmp(img.c_str() + names.sh_offset + sh.sh_name, ".qvpayload")) {
			continue;
		}
		if (sh.sh_offset + sh.sh_size > img.size()) return "";
		return img.substr(sh.sh_offset, sh.sh_size);
	}
	return "";
}

// The payload's header words and its two members.
struct Payload {
	std::vector<unsigned> w;
	std::string vesk, ball, support;
};

Payload
payloadOf(const char *prog)
{
	Payload p;
	std::string sec = payloadSection(slurp(prog));
	if (sec.size() < PAYLOAD_HEAD) return p;
	for (int i = 0; i < PW_WORDS; i++) {
		p.w.push_back(le32((const unsigned char *)sec.data() + 4 * i));
	}
	auto part = [&](int off) {
		if (p.w[off] > sec.size() || p.w[off + 1] > sec.size() - p.w[off]) {
			return std::string("<outside the section>");
		}
		return sec.substr(p.w[off], p.w[off + 1]);
	};
	p.vesk = part(PW_VESK_OFF);
	p.ball = part(PW_BALL_OFF);
	p.support = part(PW_SUPPORT_OFF);
	return p;
}

const unsigned char *
bytes(const std::string &s)
{
	return (const unsigned char *)s.data();
}

}  // namespace

// The header fills the section exactly and says where the members lie:
// they are the build's members as kept, and the demo has no support text.
TEST(Payload, header)
{
	std::string sec = payloadSection(slurp(EXTRACTOR));
	Payload p = payloadOf(EXTRACTOR);
	ASSERT_EQ(p.w.size(), (size_t)PW_WORDS);
	EXPECT_EQ(sec.substr(0, 4), PAYLOAD_MAGIC);
	EXPECT_EQ(p.w[PW_VERSION], (unsigned)PAYLOAD_VERSION);
	EXPECT_EQ(p.w[PW_SIZE], sec.size());
	EXPECT_EQ(p.w[PW_VESK_OFF], (unsigned)PAYLOAD_HEAD);
	EXPECT_TRUE(p.vesk == slurp(VESK_GZ));
	EXPECT_TRUE(p.ball == slurp(BALL_GZ));
	EXPECT_EQ(p.w[PW_BALL_OFF] + p.w[PW_BALL_LEN], sec.size());
	EXPECT_GT(p.w[PW_BLOCKS], 0u);
	EXPECT_GT(p.w[PW_INODES], 0u);
	EXPECT_EQ(p.w[PW_SUPPORT_LEN], 0u);
}

// The template carries the empty header alone; run, it says that it has
// nothing to install, status 1, and reads nothing beyond.
TEST(Payload, templateIsEmpty)
{
	std::string sec = payloadSection(slurp(TEMPLATE));
	ASSERT_EQ(sec.size(), (size_t)PAYLOAD_HEAD);
	EXPECT_EQ(sec.substr(0, 4), PAYLOAD_MAGIC);
	EXPECT_EQ(le32(bytes(sec) + 4 * PW_SIZE), (unsigned)PAYLOAD_HEAD);
	for (int i = PW_VESK_OFF; i < PW_WORDS; i++) {
		EXPECT_EQ(le32(bytes(sec) + 4 * i), 0u) << "word " << i;
	}
	std::string t = makeScratch("template");
	ASSERT_NE(t, "");
	Launch s;
	s.argv = { TEMPLATE, t + "/dest" };
	s.env = { { "TMPDIR", t } };
	auto r = run(s, t);
	EXPECT_EQ(r.status, 1);
	EXPECT_FALSE(fs::exists(t + "/dest"));
	for (auto &e : fs::directory_iterator(t)) {
		EXPECT_EQ(e.path().filename().string()[0], '.') << e.path();
	}
	removeTree(t);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "This installer carries no product to install.\n");
}

TEST(Payload, veskMember)
{
	Payload p = payloadOf(EXTRACTOR);
	expectPieces(bytes(p.vesk), p.vesk.size());
	std::string tool = gunzip(bytes(p.vesk), p.vesk.size());
	ASSERT_FALSE(tool.empty());
	EXPECT_TRUE(tool == slurp(VESK_PROG)) << "differs from " << VESK_PROG;
}

TEST(Payload, archiveMember)
{
	Payload p0 = payloadOf(EXTRACTOR);
	expectPieces(bytes(p0.ball), p0.ball.size());
	std::string ball = gunzip(bytes(p0.ball), p0.ball.size());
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

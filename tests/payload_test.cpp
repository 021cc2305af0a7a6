// Tests of the installer's payload as the build placed it in qvpayload:
// both members are gzip files with a fixed header that decompress to the
// built archive tool and to an archive of the product tree, which the
// reader unpacks into a tree holding what the installer relies on.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "archive/vesk.h"
#include "installer/payload.h"
#include "tests/archive_parse.h"
#include "tests/run_prog.h"

namespace fs = std::filesystem;

namespace {

// The whole decompressed contents of one gzip member; "" on any error.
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
	do {
		z.next_out = buf;
		z.avail_out = sizeof(buf);
		rc = inflate(&z, Z_NO_FLUSH);
		out.append((char *)buf, sizeof(buf) - z.avail_out);
	} while (rc == Z_OK);
	bool whole = rc == Z_STREAM_END && z.avail_in == 0;
	inflateEnd(&z);
	return whole ? out : "";
}

// The gzip header: deflate, no flags (no name), no time stamp.
void
expectFixedHeader(const unsigned char *p, unsigned int len)
{
	ASSERT_GT(len, 18u);
	EXPECT_EQ(p[0], 0x1f);
	EXPECT_EQ(p[1], 0x8b);
	EXPECT_EQ(p[2], 8);
	EXPECT_EQ(p[3], 0);
	EXPECT_EQ(p[4] | p[5] | p[6] | p[7], 0);
}

}  // namespace

TEST(Payload, veskMember)
{
	expectFixedHeader(qv_vesk_member, qv_vesk_member_len);
	std::string tool = gunzip(qv_vesk_member, qv_vesk_member_len);
	ASSERT_FALSE(tool.empty());
	EXPECT_TRUE(tool == slurp(VESK_PROG)) << "differs from " << VESK_PROG;
}

TEST(Payload, archiveMember)
{
	expectFixedHeader(qv_ball_member, qv_ball_member_len);
	std::string ball = gunzip(qv_ball_member, qv_ball_member_len);
	ParsedArchive p = parseArchive(ball, true);
	ASSERT_TRUE(p.ok);
	EXPECT_EQ(p.trailer, 0);
	ASSERT_FALSE(p.members.empty());
	for (auto &m : p.members) {
		EXPECT_EQ(m.path.compare(0, 8, "quarvel/"), 0) << m.path;
	}

	std::string t = testing::TempDir() + "payload.XXXXXX";
	ASSERT_NE(mkdtemp(t.data()), nullptr);
	std::string file = t + "/veskball";
	std::ofstream(file, std::ios::binary) << ball;
	struct opts o = {};
	o.quiet = 1;
	o.doModes = 1;
	o.newline = '\n';
	o.recurse = 1;
	o.prefix = const_cast<char *>("");
	opts = &o;
	char here[1024];
	ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
	int save0 = dup(0), fd = open(file.c_str(), O_RDONLY);
	dup2(fd, 0);
	close(fd);
	ASSERT_EQ(chdir(t.c_str()), 0);
	int rc = vesk_in(1);
	EXPECT_EQ(chdir(here), 0);
	dup2(save0, 0);
	close(save0);
	opts = nullptr;
	EXPECT_EQ(rc, 0);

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
	std::error_code ec;
	fs::remove_all(t, ec);
}

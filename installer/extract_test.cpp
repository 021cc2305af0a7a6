// Tests of extract_member: a member goes through its .zz file into a
// file of the directory, and nothing that is not a whole gzip member
// ever passes for extracted.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "installer/extract.h"

namespace fs = std::filesystem;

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

std::string
slurp(const std::string &file)
{
	std::ifstream in(file, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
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

// The scratch directory is named in the environment, so that a death
// test's child (which runs SetUp again) works in the parent's directory.
class Extract : public testing::Test {
protected:
	std::string	dir;
	mode_t	mask;
	bool	owner = false;

	void SetUp() override {
		if (const char *e = getenv("QV_EXTRACT_TEST_DIR")) {
			dir = e;
		} else {
			std::string t = testing::TempDir() + "extractXXXXXX";
			ASSERT_TRUE(mkdtemp(t.data()));
			dir = t;
			owner = true;
			setenv("QV_EXTRACT_TEST_DIR", dir.c_str(), 1);
		}
		mask = umask(027);
	}
	void TearDown() override {
		umask(mask);
		if (owner) {
			unsetenv("QV_EXTRACT_TEST_DIR");
			fs::remove_all(dir);
		}
	}
	int extract(const std::string &name, const std::string &gz) {
		return extract_member(name.c_str(),
		    (const unsigned char *)gz.data(), (int)gz.size(),
		    dir.c_str());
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
	for (auto &c : t) {
		fs::remove(dir + "/m");
		fs::remove(dir + "/m.zz");
		EXPECT_EXIT(extract("m", c.gz), testing::ExitedWithCode(1),
		    "^extractor:446: " + dir + "/m: Input/output error\n$")
		    << c.what;
	}
}

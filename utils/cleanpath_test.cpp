/*
 * Runs cleanPath over tables of inputs and expected results: short names, output written over the
 * input, and lengths on both sides of the MAXPATH limit. The length tables write into a Guarded
 * buffer and then compare its tail with the fill. basenm is compared by pointer, since its result
 * has to lie inside the argument.
 */
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/library.h"

// An output buffer of MAXPATH bytes with guard bytes behind it, so a
// write past the end shows even without a sanitizer.
struct Guarded {
	// No input here contains '#', so a stray byte, the closing 0 included, differs from the fill.
	// Detection reaches 64 bytes past MAXPATH.
	std::vector<char> mem = std::vector<char>(MAXPATH + 64, '#');
	char *buf() { return mem.data(); }
	bool intact()
	{
		for (size_t i = MAXPATH; i < mem.size(); i++) {
			if (mem[i] != '#') return false;
		}
		return true;
	}
};

static std::string
rep(const std::string &s, size_t n)
{
	std::string r;
	while (n--) r += s;
	return r;
}

TEST(CleanPath, examples)
{
	// In "a/b/../../.." the walk from the end counts three "..", b and a use up two, and one
	// stays. "/../b" drops its excess level because b is kept, while "/a/../.." keeps one.
	struct { const char *in, *want; } t[] = {
		{ "a//b/", "a/b" },
		{ "./a/./b", "a/b" },
		{ "a/b/..", "a" },
		{ "a/..", "." },
		{ "../a/..", ".." },
		{ "../../a", "../../a" },
		{ "/a/b/../c", "/a/c" },
		{ "...", "..." },
		{ "a/.b", "a/.b" },
		{ "", "." },
		{ "/", "/" },
		{ "//", "/" },
		{ "/.", "/" },
		{ "/..", "/.." },
		{ "/../..", "/../.." },
		{ "/a/../..", "/.." },
		{ "/../b", "/b" },
		{ "a/b/../../..", ".." },
		{ ".", "." },
		{ "./", "." },
		{ "a/./../b/", "b" },
		{ "c:", "c:/" },
		{ "c:.", "c:/" },
		{ "c:/a/..", "c:/" },
		{ "x:foo/../bar", "x:bar" },
		{ "c:/../x", "c:/x" },
		{ ":", ":" },
	};
	for (auto &c : t) {
		Guarded g;
		errno = 0;
		EXPECT_EQ(cleanPath(c.in, g.buf()), 0) << "input '" << c.in << "'";
		EXPECT_STREQ(g.buf(), c.want) << "input '" << c.in << "'";
		EXPECT_EQ(errno, 0);
	}
}

TEST(CleanPath, inPlace)
{
	// "" and "c:" each grow by one byte, so a buffer of just the input's size would be too small.
	struct { const char *in, *want; } t[] = {
		{ "/a/b/../c", "/a/c" },
		{ "", "." },
		{ "c:", "c:/" },
		{ "a//b/", "a/b" },
	};
	for (auto &c : t) {
		char buf[MAXPATH];
		strcpy(buf, c.in);
		EXPECT_EQ(cleanPath(buf, buf), 0);
		EXPECT_STREQ(buf, c.want) << "input '" << c.in << "'";
	}
}

// The input may be of any length; only the result has to fit.
TEST(CleanPath, longNames)
{
	struct { std::string in, want; } t[] = {
		{ "/" + std::string(1022, 'a'), "/" + std::string(1022, 'a') },
		{ std::string(1023, 'a'), std::string(1023, 'a') },
		{ std::string("./") + std::string(1023, 'a'), std::string(1023, 'a') },
		{ rep("a/../", 819) + "x", "x" },		// 4096 bytes
		{ rep("/", 4096), "/" },
		{ std::string("c:") + rep("./", 2047), "c:/" },
		{ rep("../", 340) + "abc", rep("../", 340) + "abc" },	// 1023
		{ std::string("/") + rep("x/../", 819), "/" },
	};
	for (auto &c : t) {
		Guarded g;
		ASSERT_LT(c.want.size(), (size_t)MAXPATH);
		EXPECT_EQ(cleanPath(c.in.c_str(), g.buf()), 0)
		    << c.in.size() << " bytes";
		EXPECT_EQ(std::string(g.buf()), c.want);
		EXPECT_TRUE(g.intact());
	}
}

TEST(CleanPath, refusesLongResults)
{
	// After "c:" the 1022 bytes alone would fit; the prefix brings the total to 1024, which leaves
	// no room for the closing 0. 342 levels take 3 * 342 - 1 bytes, as the last has no "/".
	std::string t[] = {
		std::string(1024, 'a'),
		std::string("/") + std::string(1023, 'a'),
		std::string("c:") + std::string(1022, 'a'),
		std::string(4096, 'a'),
		rep("abc/", 1024),
		rep("../", 342),		// 1025 bytes of levels
		rep("../", 1365) + "a",		// 4096
	};
	for (auto &in : t) {
		Guarded g;
		errno = 0;
		EXPECT_EQ(cleanPath(in.c_str(), g.buf()), -1) << in.size();
		EXPECT_EQ(errno, ENAMETOOLONG);
		EXPECT_STREQ(g.buf(), "");
		EXPECT_TRUE(g.intact());
	}
	// in place, on the caller's own long buffer
	std::string s(4096, 'z');
	EXPECT_EQ(cleanPath(s.data(), s.data()), -1);
	EXPECT_EQ(s[0], 0);
}

TEST(Basenm, examples)
{
	struct { const char *in; size_t off; } t[] = {
		{ "a/b", 2 },
		{ "b", 0 },
		{ "a/", 2 },
		{ "/", 1 },
		{ "", 0 },
		{ "/x/y/zz", 5 },
		{ "//a", 2 },
	};
	for (auto &c : t) {
		std::string s = c.in;
		EXPECT_EQ(basenm(s.c_str()), s.c_str() + c.off) << "'" << c.in << "'";
	}
	std::string s = std::string(4096, 'd') + "/f";
	// The "/" sits at index 4096, so the last component starts at 4097.
	EXPECT_EQ(basenm(s.c_str()), s.c_str() + 4097);
}

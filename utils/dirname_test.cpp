/*
 * Checks dirname and dirname_alloc against one table of expected answers, then the bytes dirname
 * leaves in its argument, and names well beyond MAXPATH.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "utils/library.h"

TEST(Dirname, examples)
{
	struct { const char *in, *want; } t[] = {
		{ "", "." },
		{ "///", "/" },
		{ "/", "/" },
		{ "a", "." },
		{ "a/", "." },
		{ "/a", "/" },
		{ "a/b/", "a" },
		{ "a/b", "a" },
		{ "//a//b//", "//a" },
		{ "/a/b/c", "/a/b" },
		{ "//a", "/" },
		{ "./x", "." },
		{ "../x/y", "../x" },
	};
	for (auto &c : t) {
		std::string s = c.in;
		// dirname writes to its argument and may return a constant, so copy is what gets freed,
		// after d has been compared.
		char *copy = strdup(c.in);
		char *d = dirname(copy);
		EXPECT_STREQ(d, c.want) << "input '" << c.in << "'";
		free(copy);

		// dirname_alloc: the same answer, a new string, argument untouched
		char *a = dirname_alloc(s.c_str());
		ASSERT_TRUE(a);
		EXPECT_STREQ(a, c.want) << "input '" << c.in << "'";
		EXPECT_EQ(s, c.in);
		EXPECT_NE(a, s.c_str());
		free(a);
	}
}

TEST(Dirname, cutsInPlace)
{
	char s[] = "//a//b//";
	EXPECT_EQ(dirname(s), s);
	// Index 3, the start of the "//" run, becomes 0, while "/b" at 4 and 5 survives. The trailing
	// slashes lie outside these 6 bytes.
	EXPECT_EQ(memcmp(s, "//a\0/b", 6), 0);	// only the cut is written

	char t[] = "a/b";
	EXPECT_EQ(dirname(t), t);
	EXPECT_STREQ(t, "a");
}

TEST(Dirname, longNames)
{
	std::string dir(4000, 'd'), name = dir + "//" + std::string(1024, 'f');
	char *a = dirname_alloc(name.c_str());
	ASSERT_TRUE(a);
	EXPECT_EQ(std::string(a), dir);
	free(a);
	std::string w = name + "/";
	EXPECT_EQ(std::string(dirname(w.data())), dir);
}

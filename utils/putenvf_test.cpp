#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "utils/library.h"

extern char **environ;

// The strings of putenvf_strs for name, and whether the environment
// holds each of them, pointer for pointer.
static int
listed(const char *name, char **which = 0)
{
	size_t	n = strlen(name);
	int	found = 0;

	for (int i = 1; i <= nLines(putenvf_strs); i++) {
		if (!strncmp(putenvf_strs[i], name, n) &&
		    putenvf_strs[i][n] == '=') {
			found++;
			if (which) *which = putenvf_strs[i];
		}
	}
	return (found);
}

static bool
inEnviron(const char *s)
{
	for (char **e = environ; *e; e++) {
		if (*e == s) return (true);
	}
	return (false);
}

TEST(Putenvf, values)
{
	std::string big(300, 'v');
	struct { std::string want; } t[] = {
		{ "value" }, { "" }, { "a=b=c" }, { big }, { "x y" },
	};
	for (auto &c : t) {
		putenvf("QVT_VALUE=%s", c.want.c_str());
		ASSERT_TRUE(getenv("QVT_VALUE"));
		EXPECT_EQ(std::string(getenv("QVT_VALUE")), c.want);
	}
	putenvf("QVT_%s=%d:%s", "FMT", 42, "x");
	EXPECT_STREQ(getenv("QVT_FMT"), "42:x");
}

// Repeated sets of one variable keep one string for it, the one the
// environment holds; the strings it replaced are released (a use of one
// after that would show under the address sanitizer).
TEST(Putenvf, oneStringPerVariable)
{
	char *s = 0, *before;

	putenvf("QVT_OTHER=%s", "stays");
	putenvf("QVT_SAME=%s", "v");
	listed("QVT_SAME", &before);
	putenvf("QVT_SAME=%s", "v");		// same value: nothing changes
	EXPECT_EQ(listed("QVT_SAME", &s), 1);
	EXPECT_EQ(s, before);

	for (int i = 0; i < 500; i++) {
		std::string v(i % 37, "ab"[i % 2]);
		putenvf("QVT_SAME=%s", v.c_str());
		ASSERT_EQ(listed("QVT_SAME", &s), 1) << i;
		ASSERT_TRUE(inEnviron(s)) << i;
		ASSERT_EQ(std::string(getenv("QVT_SAME")), v) << i;
		// a prefix of the name is another variable
		putenvf("QVT_SAM=%d", i);
		ASSERT_EQ(listed("QVT_SAME"), 1) << i;
	}
	EXPECT_EQ(listed("QVT_OTHER", &s), 1);
	EXPECT_TRUE(inEnviron(s));
	EXPECT_STREQ(getenv("QVT_OTHER"), "stays");

	// set behind putenvf's back: its own old string is no longer used
	ASSERT_EQ(setenv("QVT_SAME", "outside", 1), 0);
	putenvf("QVT_SAME=%s", "back");
	EXPECT_EQ(listed("QVT_SAME", &s), 1);
	EXPECT_TRUE(inEnviron(s));
	EXPECT_STREQ(getenv("QVT_SAME"), "back");
}

TEST(PutenvfDeathTest, noEquals)
{
	EXPECT_EXIT(putenvf("QVT_%s", "NOEQ"), testing::ExitedWithCode(1),
	    "^putenv: can't remove var 'QVT_NOEQ'\n$");
}

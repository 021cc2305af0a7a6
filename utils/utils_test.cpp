#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "utils/library.h"

TEST(Chomp, lineEnds)
{
	struct { const char *in, *want; int ret; } t[] = {
		{ "word\r\n\n", "word", 1 },
		{ "word", "word", 0 },
		{ "", "", 0 },
		{ "a\rb\n\r\r", "a\rb", 1 },
		{ "\n\n", "", 1 },
	};
	for (auto &c : t) {
		std::string s = c.in;
		EXPECT_EQ(chomp(s.data()), c.ret) << "input '" << c.in << "'";
		EXPECT_STREQ(s.c_str(), c.want);
	}
}

TEST(ChompDeathTest, nullString)
{
	EXPECT_DEATH(chomp(0), "utils/utils:22: .*chomp.*Assertion `s' failed");
}

TEST(Aprintf, sizes)
{
	// The format "%s" starts with a capacity of 66: a result of 65 bytes
	// fills it to the last byte and must still come back whole.
	for (size_t n : { 0, 1, 64, 65, 66, 67, 130, 5000 }) {
		std::string want(n, 'x');
		char *s = aprintf("%s", want.c_str());
		ASSERT_TRUE(s);
		EXPECT_EQ(std::string(s), want);
		free(s);
	}
	char *s = aprintf("%s:%d: %c", "extractor", 171, '!');
	EXPECT_STREQ(s, "extractor:171: !");
	free(s);
}

TEST(MyPerror, format)
{
	testing::internal::CaptureStderr();
	errno = ENOENT;
	my_perror("utils/mmap", 35, "no/such");
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	    "utils/mmap:35: no/such: No such file or directory\n");
}

// The texts are the host C library's, for every code the kernel has, so
// that a report reads the same whichever C library the program has.
TEST(ErrText, everyCodeAsTheCLibrarySaysIt)
{
	for (int e = 0; e <= EHWPOISON; e++) {
		EXPECT_STREQ(errtext(e), strerror(e)) << "errno " << e;
	}
	EXPECT_STREQ(errtext(EHWPOISON + 1), "Unknown error 134");
}

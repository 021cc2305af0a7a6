/*
 * Runs concat_path over tables of name pairs, first into a separate buffer, then into the first
 * name's own buffer, then with lengths around MAXPATH. The length table also checks guard bytes
 * behind the buffer, and errno after a refusal.
 */
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/library.h"

TEST(ConcatPath, examples)
{
	// For "a/." the final "." is dropped and the "/" before it serves as the seam. A lone "." has
	// no "/" before it, so it stays and gives "./x".
	struct { const char *first, *second, *want; } t[] = {
		{ "/", "x", "/x" },
		{ "a/.", "b", "a/b" },
		{ "a/", "/b", "a/b" },
		{ "a", "//b", "a//b" },
		{ "a", "b", "a/b" },
		{ "", "b", "b" },
		{ 0, "/b", "/b" },
		{ "", 0, "" },
		{ 0, 0, "" },
		{ "a", "", "a" },
		{ "a", 0, "a" },
		{ "/.", "x", "/x" },
		{ ".", "x", "./x" },
		{ "a", "/", "a/" },
		{ "dir/", "config", "dir/config" },
	};
	for (auto &c : t) {
		char buf[MAXPATH];
		// With this fill, a result that lacks its closing 0 cannot compare equal.
		memset(buf, '#', sizeof(buf));
		EXPECT_EQ(concat_path(buf, c.first, c.second), 0);
		EXPECT_STREQ(buf, c.want) << "'" << (c.first ? c.first : "(null)")
		    << "' + '" << (c.second ? c.second : "(null)") << "'";
	}
}

TEST(ConcatPath, sameBuffer)
{
	struct { const char *first, *second, *want; } t[] = {
		{ "dir", "f", "dir/f" },
		{ "a/.", "b", "a/b" },
		{ "a", "", "a" },
		{ "", "b", "b" },
	};
	for (auto &c : t) {
		char buf[MAXPATH];
		strcpy(buf, c.first);
		EXPECT_EQ(concat_path(buf, buf, c.second), 0);
		EXPECT_STREQ(buf, c.want);
	}
}

TEST(ConcatPath, longNames)
{
	std::string a1000(1000, 'a'), b22(22, 'b');
	// The limit counts the seam: 1000 + 1 + 22 is 1023 and fits, one more byte does not. The
	// 1020-byte name with "/." fits only because the "." goes first: 1021 + 1 is 1022, where
	// keeping it would give 1024.
	struct { std::string first, second; int ret; std::string want; } t[] = {
		{ a1000, b22, 0, a1000 + "/" + b22 },			// 1023
		{ a1000, b22 + "b", -1, "" },				// 1024
		{ a1000 + "/", "/" + b22, 0, a1000 + "/" + b22 },
		{ std::string(1020, 'a') + "/.", "b",
		    0, std::string(1020, 'a') + "/b" },
		{ std::string(1023, 'a'), "", 0, std::string(1023, 'a') },
		{ std::string(1024, 'a'), "", -1, "" },
		{ "", std::string(1023, 'b'), 0, std::string(1023, 'b') },
		{ "", std::string(1024, 'b'), -1, "" },
		{ "x", std::string(4096, 'b'), -1, "" },
		{ std::string(4096, 'a'), "y", -1, "" },
	};
	for (auto &c : t) {
		std::vector<char> mem(MAXPATH + 64, '#');
		errno = 0;
		EXPECT_EQ(concat_path(mem.data(), c.first.c_str(), c.second.c_str()),
		    c.ret) << c.first.size() << " + " << c.second.size();
		EXPECT_EQ(std::string(mem.data()), c.want);
		if (c.ret) {
			EXPECT_EQ(errno, ENAMETOOLONG);
		}
		for (size_t i = MAXPATH; i < mem.size(); i++) {
			ASSERT_EQ(mem[i], '#') << "overrun at " << i;
		}
	}
	// a refused join into the first name's own buffer leaves no part of it
	char buf[MAXPATH];
	memset(buf, 'a', 1000);
	buf[1000] = 0;
	// The temporary string lives until the call has returned, so its c_str() stays valid
	// throughout.
	EXPECT_EQ(concat_path(buf, buf, std::string(100, 'b').c_str()), -1);
	EXPECT_STREQ(buf, "");
}

// The link set on its own: names in, what stands at each name out.
#include <string>

#include <gtest/gtest.h>

#include "archive/vesk_links.h"

// "d<i>", appended to: g++ 12 warns falsely of an overlap in the
// operator+ of a literal and a string.
static std::string
name(int i)
{
	std::string n = "d";
	return (n += std::to_string(i));
}

// The link members met when verifying: what stands at each name.
TEST(Links, kindsReplacedAndCleared)
{
	links_clear();
	EXPECT_EQ(links_kind("a"), 0);
	ASSERT_EQ(links_add("a", LINK_SYM), 0);
	ASSERT_EQ(links_add("a/b", LINK_HARD), 0);
	EXPECT_EQ(links_kind("a"), LINK_SYM);
	EXPECT_EQ(links_kind("a/b"), LINK_HARD);
	EXPECT_EQ(links_kind("a/"), 0);
	EXPECT_EQ(links_kind("ab"), 0);
	EXPECT_EQ(links_kind("b"), 0);
	// a later member at the name replaces the earlier one
	ASSERT_EQ(links_add("a", LINK_HARD), 0);
	EXPECT_EQ(links_kind("a"), LINK_HARD);
	links_clear();
	EXPECT_EQ(links_kind("a"), 0);
	EXPECT_EQ(links_kind("a/b"), 0);

	// enough names for the set to grow several times, none lost
	for (int i = 0; i < 5000; i++) {
		std::string n = name(i);
		ASSERT_EQ(links_add(n.c_str(), i % 3 ? LINK_SYM : LINK_HARD), 0);
	}
	for (int i = 0; i < 5000; i++) {
		std::string n = name(i);
		EXPECT_EQ(links_kind(n.c_str()), i % 3 ? LINK_SYM : LINK_HARD)
		    << n;
		EXPECT_EQ(links_kind((n + "/x").c_str()), 0) << n;
	}
	EXPECT_EQ(links_kind("d5000"), 0);
	links_clear();
	EXPECT_EQ(links_kind("d1"), 0);
}

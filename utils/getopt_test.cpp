#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/library.h"

namespace {

const char VESKOPTS[] = "a;A;b;BefHiKlmopP;qr";

// An argument vector the parser may point into, null-terminated like main's.
struct Argv {
	std::vector<std::string> words;
	std::vector<char *> av;

	explicit Argv(std::vector<std::string> w) : words(std::move(w))
	{
		for (auto &s : words) av.push_back(s.data());
		av.push_back(nullptr);
	}
	int ac() const { return (int)words.size(); }
	char **v() { return av.data(); }
};

// One call's result: the letter, "L=arg" for an option with an argument
// ("L=none" when it has none), "?L" for an error, "-1" at the end.
std::string
step(Argv &a, const char *opts)
{
	static char unset[] = "unset";

	myoptarg = unset;	// a plain option leaves it so
	int c = mygetopt(a.ac(), a.v(), opts);

	if (c == -1) return "-1";
	if (c == '?') return std::string("?") + (char)myoptopt;
	if (myoptarg == unset) return std::string(1, (char)c);
	return std::string(1, (char)c) + "=" + (myoptarg ? myoptarg : "none");
}

class Getopt : public testing::Test {
    protected:
	void SetUp() override { getoptReset(); }
};

TEST_F(Getopt, parses)
{
	struct {
		const char *opts;
		std::vector<std::string> av;
		std::vector<std::string> want;
		int optind;	// myoptind after the last call
	} t[] = {
		{ VESKOPTS, { "vesk", "-iqm" }, { "i", "q", "m", "-1" }, 2 },
		{ VESKOPTS, { "vesk", "-i", "-q", "x" }, { "i", "q", "-1" }, 3 },
		{ VESKOPTS, { "vesk" }, { "-1" }, 1 },
		{ VESKOPTS, { "vesk", "x", "-i" }, { "-1" }, 1 },
		{ VESKOPTS, { "vesk", "-" }, { "-1", "-1" }, 1 },
		{ VESKOPTS, { "vesk", "--", "-i" }, { "-1" }, 2 },
		{ VESKOPTS, { "vesk", "-i", "--", "-" }, { "i", "-1" }, 3 },
		// ';' takes only text attached in the same word
		{ VESKOPTS, { "vesk", "-Pfoo", "-i" }, { "P=foo", "i", "-1" }, 3 },
		{ VESKOPTS, { "vesk", "-P", "foo" }, { "?P", "-1" }, 2 },
		{ VESKOPTS, { "vesk", "-P" }, { "?P", "-1" }, 2 },
		{ VESKOPTS, { "vesk", "-iPfoo" }, { "i", "P=foo", "-1" }, 2 },
		{ VESKOPTS, { "vesk", "-Pfooi" }, { "P=fooi", "-1" }, 2 },
		{ VESKOPTS, { "vesk", "-ib" }, { "i", "?b", "-1" }, 2 },
		// an unknown letter is skipped like a known one
		{ VESKOPTS, { "vesk", "-xiy", "-q" }, { "?x", "i", "?y", "q", "-1" },
		    3 },
		// ':' takes the rest of the word or the next word
		{ "ab:c;d|", { "p", "-b", "val", "-a" }, { "b=val", "a", "-1" }, 4 },
		{ "ab:c;d|", { "p", "-abval" }, { "a", "b=val", "-1" }, 2 },
		{ "ab:c;d|", { "p", "-b", "-" }, { "?b" }, 1 },
		// and consumes nothing when it finds no argument
		{ "ab:c;d|", { "p", "-b", "-a" }, { "?b", "?b" }, 1 },
		{ "ab:c;d|", { "p", "-b" }, { "?b" }, 1 },
		// '|' takes attached text if there is any
		{ "ab:c;d|", { "p", "-d", "x" }, { "d=none", "-1" }, 2 },
		{ "ab:c;d|", { "p", "-ad", "-dx" }, { "a", "d=none", "d=x", "-1" },
		    3 },
		{ "ab:c;d|", { "p", "-ac", "x" }, { "a", "?c", "-1" }, 2 },
	};
	for (auto &c : t) {
		Argv a(c.av);
		std::vector<std::string> got;

		getoptReset();
		for (size_t i = 0; i < c.want.size(); i++) {
			got.push_back(step(a, c.opts));
		}
		std::string where;
		for (auto &w : c.av) where += " '" + w + "'";
		EXPECT_EQ(got, c.want) << c.opts << ":" << where;
		EXPECT_EQ(myoptind, c.optind) << c.opts << ":" << where;
	}
}

TEST_F(Getopt, plainOptionKeepsArg)
{
	Argv a({ "vesk", "-Pfoo", "-i" });

	EXPECT_EQ(mygetopt(a.ac(), a.v(), VESKOPTS), 'P');
	EXPECT_EQ(myoptarg, a.av[1] + 2);
	EXPECT_EQ(mygetopt(a.ac(), a.v(), VESKOPTS), 'i');
	EXPECT_STREQ(myoptarg, "foo");
}

TEST_F(Getopt, resetStartsAfresh)
{
	Argv a({ "vesk", "-x", "-iqm" });
	Argv b({ "vesk", "-p" });

	EXPECT_EQ(mygetopt(a.ac(), a.v(), VESKOPTS), '?');
	EXPECT_EQ(mygetopt(a.ac(), a.v(), VESKOPTS), 'i');
	getoptReset();
	EXPECT_EQ(myoptind, 0);
	EXPECT_EQ(myoptopt, 0);
	EXPECT_EQ(myoptarg, nullptr);
	// mid-word in a: the next call must still start at b's word 1
	EXPECT_EQ(mygetopt(b.ac(), b.v(), VESKOPTS), 'p');
	EXPECT_EQ(mygetopt(b.ac(), b.v(), VESKOPTS), -1);
	EXPECT_EQ(myoptind, 2);
}

// The caller moving myoptind by hand in the middle of a word leaves the
// letter position behind; the parser stops rather than guess.
TEST(GetoptDeathTest, stalePosition)
{
	const char *msg =
	    "utils/getopt:57: .*mygetopt.*Assertion `av\\[optind\\]\\[n\\]' failed";

	EXPECT_DEATH({
		Argv a({ "p", "-ab", "-c" });
		getoptReset();
		mygetopt(a.ac(), a.v(), "abc");
		myoptind = 2;
		mygetopt(a.ac(), a.v(), "abc");
	}, msg);
	// a position past the end of the new word must not be read there
	EXPECT_DEATH({
		Argv a({ "p", "-abcd", "-c" });
		getoptReset();
		for (int i = 0; i < 3; i++) mygetopt(a.ac(), a.v(), "abcd");
		myoptind = 2;
		mygetopt(a.ac(), a.v(), "abcd");
	}, msg);
}

}  // namespace

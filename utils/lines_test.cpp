/*
 * Tests line arrays, shell word splitting and quoting, and data buffers kept in the same arrays.
 * An array is a char ** whose slot 0 gives the capacity, read with LSIZ, and whose entries start
 * at slot 1. addLine and popLine share a global cache of one array and its count, so the Lines and
 * LineFiles fixtures clear it before their tests run. Many tests loop over a table of cases: make
 * builds an array, words reads it back without relying on nLines, and record logs what gets
 * released. The death tests run their statement in a child process and match the message it
 * leaves.
 */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/library.h"

namespace fs = std::filesystem;
using qvtest::slurp;
using Words = std::vector<std::string>;

// All bits set, so the value equals no real array. Null would not do as the empty cache mark,
// because null is itself an ordinary argument to nLines and addLine.
static char **const NOARRAY = (char **)~(uintptr_t)0;

// The entries as strings, read straight from the slots: up to the first
// null slot or the end of the capacity.
static Words
words(char **a)
{
	Words	w;

	// A null array reads as an empty list, so cases that expect no entries compare equal whether
	// they get null or an empty array.
	if (!a) return (w);
	// The bound is tested before a[i] is read: a full array of capacity 16 has entries in slots 1
	// to 15 and no null slot, so the walk must stop at i = 16.
	for (int i = 1; i < LSIZ(a) && a[i]; i++) w.push_back(a[i]);
	return (w);
}

static char **
make(const Words &w)
{
	// Stays null when w is empty, since the loop then never calls addLine. Callers that need an
	// empty array use allocLines instead.
	char	**a = 0;

	// The entries are heap copies, so the result has to be freed with freeLines(a, free). Arrays
	// filled with literals pass 0 there.
	for (auto &s : w) a = addLine(a, strdup(s.c_str()));
	return (a);
}

// Release log in call order, shared by the tests through record. Loops that reuse it clear it at
// the start of each round.
static std::vector<std::string> released;
static void
record(void *p)
{
	// The text is copied before free(p) makes it unreadable. A null is logged too, so a release
	// call with null differs from no call at all.
	released.push_back(p ? (char *)p : "(null)");
	free(p);
}

// The line arrays' cache and the release record start afresh.
static void
resetLines()
{
	// A leftover address could match a new array that malloc places at the same spot, and its old
	// count would then be believed.
	addLine_lastp = NOARRAY;
	addLine_lasti = 0;
	released.clear();
}

class Lines : public testing::Test {
protected:
	void SetUp() override { resetLines(); }
};

TEST_F(Lines, firstAppendMakesCapacity16)
{
	EXPECT_EQ(nLines(0), 0);
	char **a = addLine(0, (void *)"a");
	ASSERT_TRUE(a);
	EXPECT_EQ(LSIZ(a), 16);
	EXPECT_STREQ(a[1], "a");
	// The empty slots must be null: a walk ends at the first null, and addLine asserts that the
	// slot it is about to fill is null.
	for (int i = 2; i < 16; i++) EXPECT_EQ(a[i], nullptr) << i;
	EXPECT_EQ(nLines(a), 1);
	freeLines(a, 0);

	// A null entry adds nothing but still creates the array, so the result is an empty array and
	// not null.
	a = addLine(0, 0);
	ASSERT_TRUE(a);
	EXPECT_EQ(LSIZ(a), 16);
	EXPECT_EQ(nLines(a), 0);
	freeLines(a, 0);
}

TEST_F(Lines, fullArrayThenDoubling)
{
	char	**a = 0;
	// Entries point into this stack array, which lets the test compare pointers and prove that
	// growing moves them without copying the text. It is also why freeLines gets 0.
	char	names[40][12];

	// Fifteen entries plus the capacity slot fill 16 slots exactly.
	for (int i = 0; i < 15; i++) {
		snprintf(names[i], sizeof names[i], "%d", i);
		a = addLine(a, names[i]);
	}
	// Full: every entry slot taken, no null slot to end the walk.
	EXPECT_EQ(LSIZ(a), 16);
	for (int i = 1; i < 16; i++) EXPECT_EQ(a[i], names[i - 1]);
	EXPECT_EQ(nLines(a), 15);
	// With no cache match nLines has to walk the slots and stop at the capacity, as this array is
	// full.
	addLine_lastp = NOARRAY;	// count it without the cache, too
	EXPECT_EQ(nLines(a), 15);

	a = addLine(a, (void *)"16th");
	EXPECT_EQ(LSIZ(a), 32);
	// The new entry takes the first slot past the old capacity, right behind the fifteen that were
	// carried over.
	EXPECT_STREQ(a[16], "16th");
	EXPECT_EQ(a[15], names[14]);
	EXPECT_EQ(a[17], nullptr);
	EXPECT_EQ(nLines(a), 16);
	freeLines(a, 0);

	// A null entry on a full array only grows it.
	a = 0;
	for (int i = 0; i < 15; i++) a = addLine(a, names[i]);
	a = addLine(a, 0);
	EXPECT_EQ(LSIZ(a), 32);
	EXPECT_EQ(nLines(a), 15);
	freeLines(a, 0);
}

TEST_F(Lines, countCacheFollowsTheLastAppend)
{
	char	**a = 0, **b = 0;

	for (int i = 0; i < 1000; i++) {
		a = addLine(a, (void *)"a");
		// Valid right after every append, growth included, so
		// append-then-count never scans.
		ASSERT_EQ(addLine_lastp, a);
		ASSERT_EQ(addLine_lasti, i + 1);
		// Appending to b takes the cache away from a, so the next append to a must find its end by
		// itself. This runs for i = 0, 3, ... 999, which is 334 times.
		if (i % 3 == 0) b = addLine(b, (void *)"b");
	}
	// 1000 entries and the capacity slot need 1001 slots, and doubling from 16 first reaches that
	// at 1024.
	EXPECT_EQ(LSIZ(a), 1024);
	EXPECT_EQ(nLines(a), 1000);
	EXPECT_EQ(nLines(b), 334);
	EXPECT_EQ(words(a).size(), 1000u);
	EXPECT_EQ(words(b).size(), 334u);

	// nLines reads the cache but never sets it.
	ASSERT_EQ(addLine_lastp, b);
	EXPECT_EQ(nLines(a), 1000);
	EXPECT_EQ(addLine_lastp, b);

	freeLines(b, 0);
	EXPECT_EQ(addLine_lastp, NOARRAY);
	// Puts the cache back on a; otherwise the check after allocLines would pass on the value
	// freeLines had left. The append of "y" below does the same for removeLineN.
	a = addLine(a, (void *)"x");
	char **c = allocLines(4);
	EXPECT_EQ(addLine_lastp, NOARRAY);
	freeLines(c, 0);
	a = addLine(a, (void *)"y");
	removeLineN(a, 1, 0);
	EXPECT_EQ(addLine_lastp, NOARRAY);
	// 1000 entries, plus "x" and "y", less the one removed.
	EXPECT_EQ(nLines(a), 1001);
	freeLines(a, 0);
}

TEST_F(Lines, popLineIsAStack)
{
	char **a = allocLines(2);
	// An empty array and a null one both pop as null, so the result alone does not tell them
	// apart.
	EXPECT_EQ(popLine(a), nullptr);
	EXPECT_EQ(popLine(0), nullptr);
	a = addLine(a, (void *)"a");	// fills capacity 2
	a = addLine(a, (void *)"b");	// grows to 4
	EXPECT_EQ(LSIZ(a), 4);
	EXPECT_STREQ((char *)popLine(a), "b");
	// Popping keeps the cache on the array and lowers the count, here from 2 to 1, so a run of
	// pops needs no new scan.
	EXPECT_EQ(addLine_lastp, a);
	EXPECT_EQ(addLine_lasti, 1);
	EXPECT_STREQ((char *)popLine(a), "a");
	EXPECT_EQ(popLine(a), nullptr);
	EXPECT_EQ(nLines(a), 0);
	// The popped slot is cleared; addLine would otherwise fail its assertion when it reuses the
	// slot.
	EXPECT_EQ(a[1], nullptr);

	// A miss counts and takes the cache over, full arrays included.
	a = addLine(a, (void *)"p");
	a = addLine(a, (void *)"q");
	a = addLine(a, (void *)"r");
	// The array has capacity 4 and holds p, q and r, so the recount in popLine meets no null slot
	// and must stop at the capacity.
	addLine_lastp = NOARRAY;
	EXPECT_STREQ((char *)popLine(a), "r");
	EXPECT_EQ(addLine_lastp, a);
	EXPECT_EQ(addLine_lasti, 2);
	// Goes into slot 3, which the pop just emptied, using the count popLine left in the cache.
	a = addLine(a, (void *)"s");
	EXPECT_EQ(words(a), (Words{ "p", "q", "s" }));
	freeLines(a, 0);
}

TEST_F(Lines, removeLineN)
{
	// The field freed is the one value the release function must receive. Slot 9 lies inside the
	// capacity of 16 but is empty, so nothing moves and the release function is called with null.
	struct { Words in; int rm; Words want; const char *freed; } t[] = {
		{ { "a", "b", "c" }, 1, { "b", "c" }, "a" },
		{ { "a", "b", "c" }, 2, { "a", "c" }, "b" },
		{ { "a", "b", "c" }, 3, { "a", "b" }, "c" },
		{ { "a", "b", "c" }, 9, { "a", "b", "c" }, "(null)" },
	};
	for (auto &c : t) {
		released.clear();
		char **a = make(c.in);
		removeLineN(a, c.rm, record);
		EXPECT_EQ(words(a), c.want) << "rm " << c.rm;
		EXPECT_EQ(nLines(a), (int)c.want.size());
		EXPECT_EQ(released, Words{ c.freed });
		freeLines(a, free);
	}

	// The last slot of a full array.
	char **a = allocLines(3);
	// Capacity 3 leaves slots 1 and 2. Removing slot 2 has no later slot to shift down, yet the
	// slot must still end up null.
	a = addLine(a, strdup("x"));
	a = addLine(a, strdup("y"));
	removeLineN(a, 2, record);
	EXPECT_EQ(words(a), Words{ "x" });
	EXPECT_EQ(a[2], nullptr);
	freeLines(a, free);
}

TEST_F(Lines, removeLine)
{
	// The matches sit at the front, side by side and at the end. After a removal the next entry
	// moves into the same slot, so the neighbours catch a loop that steps on too early.
	char **a = make({ "x", "y", "x", "x", "z", "x" });
	EXPECT_EQ(removeLine(a, "x", record), 4);
	EXPECT_EQ(words(a), (Words{ "y", "z" }));
	EXPECT_EQ(nLines(a), 2);
	EXPECT_EQ(released, (Words{ "x", "x", "x", "x" }));
	EXPECT_EQ(removeLine(a, "q", record), 0);
	EXPECT_EQ(removeLine(0, "x", record), 0);
	freeLines(a, free);
}

TEST_F(Lines, uniqLines)
{
	// The result comes out sorted as well as free of duplicates. The field freed is the input size
	// less the distinct entries: 7 - 3 = 4 in the second case.
	struct { Words in, want; size_t freed; } t[] = {
		{ { "b", "a", "b" }, { "a", "b" }, 1 },
		{ { "c", "c", "c", "a", "c", "b", "a" }, { "a", "b", "c" }, 4 },
		{ { "x" }, { "x" }, 0 },
		{ {}, {}, 0 },
	};
	for (auto &c : t) {
		released.clear();
		char **a = make(c.in);
		// make gives null for the empty list. An empty array is tested here, and null after the
		// loop.
		if (!a) a = allocLines(2);
		uniqLines(a, record);
		EXPECT_EQ(words(a), c.want);
		EXPECT_EQ(nLines(a), (int)c.want.size());
		EXPECT_EQ(released.size(), c.freed);
		freeLines(a, free);
	}
	uniqLines(0, record);
}

TEST_F(Lines, sortAndReverse)
{
	char **a = make({ "10", "9b", "x", "9", "9a" });
	// The numbers decide first, so 10 follows 9, and "x" sorts ahead of them all. 9, 9a and 9b
	// share a number and come out in text order, although they went in as 9b, 9, 9a.
	sortLines(a, number_sort);
	EXPECT_EQ(words(a), (Words{ "x", "9", "9a", "9b", "10" }));
	// Without a compare function the order is by text, where "10" comes before "9" because '1' is
	// less than '9'.
	sortLines(a, 0);
	EXPECT_EQ(words(a), (Words{ "10", "9", "9a", "9b", "x" }));
	reverseLines(a);
	EXPECT_EQ(words(a), (Words{ "x", "9b", "9a", "9", "10" }));
	freeLines(a, free);

	// The byte 0xff must sort last. Compared as a signed char it would be negative and come first.
	a = make({ "\xff", "a", "B" });		// byte order
	sortLines(a, string_sort);
	EXPECT_EQ(words(a), (Words{ "B", "a", "\xff" }));
	reverseLines(a);
	EXPECT_EQ(words(a), (Words{ "\xff", "a", "B" }));
	freeLines(a, free);
	sortLines(0, 0);
	reverseLines(0);
}

TEST_F(Lines, sameLines)
{
	char **e1 = allocLines(2), **e2 = allocLines(8);
	char **a = make({ "a", "b" }), **b = make({ "a", "b" });
	char **c = make({ "a", "c" }), **d = make({ "a" });

	// Null is not the same as anything here, not even another null, while two empty arrays are
	// equal whatever their capacities.
	EXPECT_EQ(sameLines(0, 0), 0);
	EXPECT_EQ(sameLines(e1, 0), 0);
	EXPECT_EQ(sameLines(e1, e2), 1);
	// make copies its strings, so a and b share no pointers and the match must be by text.
	EXPECT_EQ(sameLines(a, b), 1);
	EXPECT_EQ(sameLines(a, c), 0);
	EXPECT_EQ(sameLines(a, d), 0);
	for (char **x : { e1, e2 }) freeLines(x, 0);
	for (char **x : { a, b, c, d }) freeLines(x, free);
}

TEST_F(Lines, joinLines)
{
	char **e = allocLines(4);
	// Nothing to join gives null, not "". Two empty entries, in the table below, do give a string:
	// the lone separator.
	EXPECT_EQ(joinLines(", ", e), nullptr);
	EXPECT_EQ(joinLines(0, e), nullptr);
	EXPECT_EQ(joinLines(", ", 0), nullptr);
	freeLines(e, 0);

	struct { Words in; const char *sep, *want; } t[] = {
		{ { "a", "b" }, ", ", "a, b" },
		{ { "a", "b" }, 0, "ab" },
		{ { "a", "b" }, "", "ab" },
		{ { "a" }, "--", "a" },
		{ { "", "" }, "/", "/" },
	};
	for (auto &c : t) {
		char **a = make(c.in);
		char *s = joinLines(c.sep, a);
		EXPECT_STREQ(s, c.want);
		free(s);
		freeLines(a, free);
	}
}

TEST_F(Lines, splitLine)
{
	// delim is a set of characters, each of which splits. Runs of them count as one, and those at
	// either end yield no empty words, unlike the empty lines splitLineToLines keeps.
	struct { const char *in, *delim; Words want; } t[] = {
		{ "  a  b ", " ", { "a", "b" } },
		{ "a b", " ", { "a", "b" } },
		{ "a,;b;", ",;", { "a", "b" } },
		{ "abc", ":", { "abc" } },
		{ "/usr/bin::/bin:", ":", { "/usr/bin", "/bin" } },
	};
	for (auto &c : t) {
		char **a = splitLine(c.in, c.delim, 0);
		EXPECT_EQ(words(a), c.want) << "input '" << c.in << "'";
		freeLines(a, free);
	}
	// Without a word to add, a null array stays null.
	EXPECT_EQ(splitLine("", " ", 0), nullptr);
	EXPECT_EQ(splitLine("   ", " ", 0), nullptr);
	char **a = allocLines(2);
	EXPECT_EQ(splitLine("", " ", a), a);
	// The result must be assigned back: an array of capacity 2 has room for "x" alone, so adding
	// "y" makes it grow.
	a = splitLine("x y", " ", a);
	a = splitLine("z", " ", a);
	EXPECT_EQ(words(a), (Words{ "x", "y", "z" }));
	freeLines(a, free);
}

TEST_F(Lines, splitLineToLines)
{
	// A newline ends a line and takes every carriage return right before it along, so "\r\r\n" is
	// one empty line. A carriage return elsewhere stays, as in "b\r" at the end. A final newline
	// starts no further line, yet the empty string counts as one empty line.
	struct { const char *in; Words want; } t[] = {
		{ "a\r\n\nb\r", { "a", "", "b\r" } },
		{ "a\n", { "a" } },
		{ "a\n\nb", { "a", "", "b" } },
		{ "\n", { "" } },
		{ "", { "" } },
		{ "\r\r\n\n", { "", "" } },
		{ "x\ry\r\n", { "x\ry" } },
	};
	for (auto &c : t) {
		char **a = splitLineToLines(c.in, 0);
		EXPECT_EQ(words(a), c.want) << "input '" << c.in << "'";
		freeLines(a, free);
	}
	EXPECT_EQ(splitLineToLines(0, 0), nullptr);
}

class LineFiles : public qvtest::ScratchTest {
protected:
	void SetUp() override
	{
		// This class does not derive from Lines, so it has to clear the cache and the log itself.
		resetLines();
		// A failed ASSERT inside the base SetUp returns from that function alone. The wrapper
		// makes this one stop as well.
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
	}

	std::string put(const std::string &name, const std::string &data)
	{
		return (qvtest::put(at(name), data));
	}
};

TEST_F(LineFiles, file2Lines)
{
	std::string longline(5000, 'n');
	struct { std::string data; Words want; } t[] = {
		{ "x\r\n\ny\n", { "x", "", "y" } },
		{ "a\r\r\n", { "a" } },
		{ "a\nlast", { "a", "last" } },
		{ "last\r", { "last\r" } },
		{ longline + "\r\nb\n", { longline, "b" } },
		{ "a\n" + longline, { "a", longline } },
		{ "\n\n", { "", "" } },
	};
	for (auto &c : t) {
		// The temporary path string lives until the call is over, so its c_str() is valid
		// throughout. Each round rewrites the same file.
		char **a = file2Lines(0, put("f", c.data).c_str());
		EXPECT_EQ(words(a), c.want);
		EXPECT_EQ(nLines(a), (int)c.want.size());
		freeLines(a, free);
	}
	// An empty file has no lines, in contrast to splitLineToLines, where "" gives one empty line.
	EXPECT_EQ(file2Lines(0, put("empty", "").c_str()), nullptr);
	EXPECT_EQ(file2Lines(0, (dir + "/missing").c_str()), nullptr);
	EXPECT_EQ(file2Lines(0, 0), nullptr);

	char **a = make({ "old" });
	// A file that cannot be opened leaves the given array and its entries as they were, so the
	// caller still owns it.
	EXPECT_EQ(file2Lines(a, (dir + "/missing").c_str()), a);
	a = file2Lines(a, put("f", "new\n").c_str());
	EXPECT_EQ(words(a), (Words{ "old", "new" }));
	freeLines(a, free);
}

TEST_F(LineFiles, lines2File)
{
	std::string p = dir + "/out";
	// A null array is written as an empty file and counts as success.
	EXPECT_EQ(lines2File(0, p.c_str()), 0);
	ASSERT_TRUE(fs::is_regular_file(p));
	EXPECT_EQ(fs::file_size(p), 0u);

	char **a = make({ "a", "", "b c" });
	// The old text is longer than the new, so a write that did not truncate would leave its tail
	// behind.
	put("out", "old contents, longer than the new\n");
	EXPECT_EQ(lines2File(a, p.c_str()), 0);
	EXPECT_EQ(slurp(p), "a\n\nb c\n");

	EXPECT_EQ(lines2File(a, 0), -1);
	// The missing parent directory is an error; lines2File does not create it.
	EXPECT_EQ(lines2File(a, (dir + "/no/such").c_str()), -1);
	EXPECT_FALSE(fs::exists(dir + "/no"));
	freeLines(a, free);
}

TEST_F(LineFiles, lines2FileWriteFailure)
{
	// A device that refuses every write: the failure must show even
	// when it happens long before the final flush.
	if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
	char **a = 0;
	// Each entry is written as 5 bytes with its newline, 100000 in all. The entries are one shared
	// literal, hence freeLines with 0.
	for (int i = 0; i < 20000; i++) a = addLine(a, (void *)"line");
	EXPECT_EQ(lines2File(a, "/dev/full"), -1);
	freeLines(a, 0);
}

TEST(LinesDeathTest, capacityBelowTwo)
{
	// Capacity 1 would hold slot 0 and no entry, so 2 is the least allowed.
	EXPECT_DEATH(allocLines(1),
	    "utils/lines:[0-9]+: .*allocLines.*Assertion `n > 1' failed");
	EXPECT_DEATH(allocLines(-5), "Assertion `n > 1' failed");
}

static void
limitMemory(rlim_t bytes)
{
	struct rlimit	r;

	// Lowers the hard limit too, which an ordinary process cannot raise again. That is harmless
	// because the call is made inside EXPECT_DEATH, in the child.
	r.rlim_cur = r.rlim_max = bytes;
	setrlimit(RLIMIT_AS, &r);
}

TEST(LinesDeathTest, outOfMemory)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the sanitizer's allocator reports this itself";
#endif
#if QV_EMULATED
	GTEST_SKIP() << "the emulator does not apply RLIMIT_AS";
#endif
	// INT_MAX slots of 8 bytes come to about 16 GiB against a limit of 256 MiB, so the allocation
	// fails and the assertion on its result fires.
	EXPECT_DEATH({
		limitMemory(256 << 20);
		allocLines(INT_MAX);
	}, "utils/lines:[0-9]+: .*allocLines.*Assertion `space' failed");
}

// addLine and popLine take the cached count on trust and check it by assertion. In the first case
// the count is 1, so "c" should go to slot 2, which has been filled directly.
TEST(LinesDeathTest, staleCache)
{
	// Entries changed behind the cache's back.
	EXPECT_DEATH({
		char **a = addLine(0, (void *)"a");
		a[2] = (char *)"b";
		addLine(a, (void *)"c");
	}, "utils/lines:[0-9]+: .*addLine.*Assertion `space\\[i\\] == 0' failed");
	// A count of 15 sends the next entry to slot 16, one past the last slot of a capacity of 16.
	EXPECT_DEATH({
		char **a = addLine(0, (void *)"a");
		addLine_lasti = LSIZ(a) - 1;
		addLine(a, (void *)"c");
	}, "addLine.*Assertion `i < LSIZ\\(space\\)' failed");
	// popLine takes the entry at the slot numbered by the count, and 16 is outside the array.
	EXPECT_DEATH({
		char **a = addLine(0, (void *)"a");
		addLine_lasti = LSIZ(a);
		popLine(a);
	}, "popLine.*Assertion `i < LSIZ\\(space\\)' failed");
	// Slot 3 is inside the array but empty, so the second check in popLine catches what the range
	// check lets through.
	EXPECT_DEATH({
		char **a = addLine(0, (void *)"a");
		addLine_lasti = 3;
		popLine(a);
	}, "popLine.*Assertion `space\\[i\\]' failed");
}

TEST(LinesDeathTest, removeLineNIndex)
{
	// Valid slots run from 1 to the capacity less one. 0 would hit the capacity itself, and 16 is
	// the first slot past the end.
	EXPECT_DEATH({
		char **a = addLine(0, (void *)"a");
		removeLineN(a, 0, 0);
	}, "utils/lines:[0-9]+: .*removeLineN.*Assertion `rm > 0' failed");
	EXPECT_DEATH({
		char **a = addLine(0, (void *)"a");
		removeLineN(a, 16, 0);
	}, "removeLineN.*Assertion `rm < \\(int\\)\\(long\\)space\\[0\\]' failed");
	EXPECT_DEATH({
		char **a = addLine(0, (void *)"a");
		removeLineN(a, -1, 0);
	}, "Assertion `rm > 0' failed");
}

// Shell words.

struct Tok {
	std::string	text;
	// 0 for a word, 1 for an operator. It tells a quoted ">" from a redirection, which have the
	// same text.
	int	kind;
	bool operator==(const Tok &o) const
	{
		return (text == o.text && kind == o.kind);
	}
};
static Tok W(const std::string &s) { return { s, 0 }; }
static Tok O(const std::string &s) { return { s, 1 }; }

static void
PrintTo(const Tok &t, std::ostream *os)
{
	*os << (t.kind ? "op'" : "'") << t.text << "'";
	// Any other value means the kind byte was not set properly, so a failure message shows the
	// number.
	if (t.kind != 0 && t.kind != 1) *os << "(kind " << t.kind << ")";
}

// The tokens with the kind byte that follows each one's NUL.
static std::vector<Tok>
toks(char **a)
{
	std::vector<Tok>	v;

	// v has one element per slot already read, so v.size() + 1 is the slot of s. For "a|b" the
	// second token is slot 2, its text is 1 byte long, and its kind is a[2][2], just past the NUL.
	for (auto &s : words(a)) v.push_back({ s, a[v.size() + 1][s.size() + 1] });
	return (v);
}

TEST(ShellSplit, examples)
{
	// Quoted and bare pieces that touch form one word, and '' alone is an empty word. Inside
	// double quotes a backslash escapes just a double quote or a backslash and otherwise stays.
	// One digit directly before < or > joins the operator, even when it ends a word or is escaped:
	// "12<f" gives 1 and 2<. There is no 2>> operator, so "2>>f" gives 2> and >.
	struct { const char *in; std::vector<Tok> want; } t[] = {
		{ "a'b c'd", { W("ab cd") } },
		{ "a\"b\"c", { W("abc") } },
		{ "''", { W("") } },
		{ "\"\"", { W("") } },
		{ "a '' b", { W("a"), W(""), W("b") } },
		{ "'a'\"b\"c", { W("abc") } },
		{ "\"a\\\\b\"", { W("a\\b") } },
		{ "\"a\\\"b\"", { W("a\"b") } },
		{ "\"\\d\"", { W("\\d") } },
		{ "\"\\\\\\\"\"", { W("\\\"") } },
		{ "\"\\'\"", { W("\\'") } },
		{ "'$HOME'", { W("$HOME") } },
		{ "\"$HOME\"", { W("$HOME") } },
		{ "\"$*`|;&()[]<>'\"", { W("$*`|;&()[]<>'") } },
		{ "'a\\b\"c'", { W("a\\b\"c") } },
		{ "a|b", { W("a"), O("|"), W("b") } },
		{ "a | | b", { W("a"), O("|"), O("|"), W("b") } },
		{ "a<b>c>>d", { W("a"), O("<"), W("b"), O(">"), W("c"),
		    O(">>"), W("d") } },
		{ "a>>>b", { W("a"), O(">>"), O(">"), W("b") } },
		{ "x 2>/dev/null", { W("x"), O("2>"), W("/dev/null") } },
		{ "x 2>&1", { W("x"), O("2>&1") } },
		{ "x 0<&3", { W("x"), O("0<&3") } },
		{ "2>&12", { O("2>&1"), W("2") } },
		{ "abc2>f", { W("abc"), O("2>"), W("f") } },
		{ "12<f", { W("1"), O("2<"), W("f") } },
		{ "2>>f", { O("2>"), O(">"), W("f") } },
		{ "'>'", { W(">") } },
		{ "\\>", { W(">") } },
		{ "a\\ b", { W("a b") } },
		{ "a\\|b", { W("a|b") } },
		{ "a\\$b\\'c\\\"d\\\\e", { W("a$b'c\"d\\e") } },
		{ "a\\", { W("a") } },
		{ "a \\", { W("a") } },
		{ "\\ ", { W(" ") } },
		{ "\\2>f", { O("2>"), W("f") } },
		{ "~/f#", { W("~/f#") } },
		{ "a~b?c{d}", { W("a~b?c{d}") } },
		{ "!x=y%", { W("!x=y%") } },
		{ "\xc3\xa9t\xc3\xa9 \x80\xff", { W("\xc3\xa9t\xc3\xa9"),
		    W("\x80\xff") } },
		{ "a\vb", { W("a\vb") } },
		{ "vesk.exe -iqm < veskball", { W("vesk.exe"), W("-iqm"), O("<"),
		    W("veskball") } },
		{ "qv install -S -u \"/my dir\"", { W("qv"), W("install"),
		    W("-S"), W("-u"), W("/my dir") } },
		{ " \ta\r\nb\n", { W("a"), W("b") } },
	};
	for (auto &c : t) {
		char **a = shellSplit(c.in);
		EXPECT_EQ(toks(a), c.want) << "line (" << c.in << ")";
		EXPECT_EQ(nLines(a), (int)c.want.size());
		freeLines(a, free);
	}
	// A lone backslash has nothing to escape and starts no word, so it counts as blank, whereas a
	// pair of quotes would give an empty word.
	for (const char *blank : { "", " ", " \t\r\n ", "\\" })
		EXPECT_EQ(shellSplit(blank), nullptr) << "(" << blank << ")";
}

TEST(ShellSplit, refusals)
{
	// This is a format: shellScan hands it back with %s unfilled, and shellSplit prints it with
	// the line put in.
	static const char UNH[] =
	    "command line (%s) contains unhandled shell expressions.\n";
	// The same characters pass when quoted or escaped. "||" is refused though "| |" is two
	// operators, and a >& form needs a digit on both sides. Within an open quote the other kind of
	// quote is plain text, so it cannot close it.
	struct { const char *in, *why; } t[] = {
		{ "$HOME", UNH }, { "a&", UNH }, { "(a)", UNH }, { "a)", UNH },
		{ "*.c", UNH }, { "a;b", UNH }, { "[a]", UNH }, { "a]", UNH },
		{ "`a`", UNH }, { "a||b", UNH }, { "x 2>&y", UNH },
		{ "a>&2", UNH }, { "2>&", UNH }, { "'a' \"b\" $", UNH },
		{ "'abc", "unmatched ' in (%s)\n" },
		{ "a 'b\"c\" d", "unmatched ' in (%s)\n" },
		{ "\"abc", "unmatched \" in (%s)\n" },
		{ "\"abc\\\"", "unmatched \" in (%s)\n" },
		{ "x \"a'b'", "unmatched \" in (%s)\n" },
	};
	for (auto &c : t) {
		// A non-null filler that is not followed; it shows that shellScan stores null itself when
		// it refuses a line.
		char **a = (char **)1;
		const char *why = 0;
		EXPECT_EQ(shellScan(c.in, &a, &why), -1) << "(" << c.in << ")";
		EXPECT_EQ(a, nullptr);
		EXPECT_STREQ(why, c.why) << "(" << c.in << ")";
	}
	char **a;
	// Preset so the test can see that success resets the reason to null.
	const char *why = "x";
	EXPECT_EQ(shellScan("a b", &a, &why), 0);
	EXPECT_EQ(why, nullptr);
	freeLines(a, free);
}

TEST(ShellSplit, noLengthLimit)
{
	std::string big(100000, 'w'), line;
	std::vector<Tok> want;
	for (int i = 0; i < 300; i++) {
		std::string w = std::to_string(i) + "x";
		// Words with an odd number are followed by a pipe, so the 300 words bring 150 operators.
		line += w + (i % 2 ? " | " : " ");
		want.push_back(W(w));
		if (i % 2) want.push_back(O("|"));
	}
	// The quoted and bare runs touch, so they must join into a single word of 200000 bytes.
	line += "'" + big + "'" + big;
	want.push_back(W(big + big));
	char **a = shellSplit(line.c_str());
	EXPECT_EQ(toks(a), want);
	freeLines(a, free);
}

TEST(ShellQuote, forms)
{
	// Inside the added quotes just the double quote and the backslash get a backslash, matching
	// what the splitter undoes there. The empty string needs quotes, or it would vanish as a word.
	struct { const char *in, *want; } t[] = {
		{ "abc", "abc" },
		{ "a b", "\"a b\"" },
		{ "\\", "\"\\\\\"" },
		{ "say \"hi\"", "\"say \\\"hi\\\"\"" },
		{ "it's", "\"it's\"" },
		{ "$x", "\"$x\"" },
		{ "a`b", "\"a`b\"" },	// a plain copy would be refused
		{ "~/f#?{}!=", "~/f#?{}!=" },
		{ "", "\"\"" },
	};
	for (auto &c : t) {
		char *q = shellquote(c.in);
		EXPECT_STREQ(q, c.want) << "(" << c.in << ")";
		free(q);
	}
	// Each of the 19 characters forces the quotes.
	for (char c : std::string(" \t\n\r'\"<>|$&;[]*()\\`")) {
		char s[2] = { c, 0 };
		char *q = shellquote(s);
		EXPECT_EQ(q[0], '"') << "char " << (int)c;
		free(q);
	}
}

// shellquote's result splits back into exactly its string, as one word,
// whatever the bytes.
TEST(ShellQuote, splitsBackAsOneWord)
{
	std::vector<std::string> in = { "", "\"", "\\", "\\\"", "\"\\", "''",
	    "2>&1", "a\\", "\\\\\"\"", " ", "a `b", "`", "`x`", "a\\`" };
	// Starts at 1 because a zero byte would end the C string.
	for (int c = 1; c < 256; c++) {
		in.push_back(std::string(1, (char)c));
		// Sets each byte between a letter and "9>", which unquoted would read as a redirection, so
		// a lapse in quoting shows up as an extra token.
		char s[] = { 'x', (char)c, '9', '>', 0 };
		in.push_back(s);
	}
	const std::string pool = " \t\n\r'\"\\<>|&$;*()[]`09~#?{}!=ab\x80\xff";
	unsigned seed = 12345;
	// Unsigned arithmetic wraps by definition and the seed is fixed, so every run tries the same
	// strings. The shift drops the low bits, which repeat quickly in such a generator.
	auto rnd = [&]() { return (seed = seed * 1103515245 + 12345) >> 16; };
	for (int i = 0; i < 5000; i++) {
		std::string s;
		for (int n = rnd() % 24; n > 0; n--) {
			// About half the characters come from the pool of special ones, and the rest are any
			// byte from 1 to 255.
			s += rnd() % 2 ? pool[rnd() % pool.size()]
			    : (char)(1 + rnd() % 255);
		}
		in.push_back(s);
	}
	for (auto &s : in) {
		char *q = shellquote(s.c_str());
		char **a = shellSplit(q);
		EXPECT_EQ(toks(a), std::vector<Tok>{ W(s) })
		    << "string (" << s << ") quoted (" << q << ")";
		free(q);
		freeLines(a, free);
	}
}

TEST(ShellSplitDeathTest, refusedLinesEndTheProcess)
{
	// shellSplit prints the reason and exits with 1 where shellScan returns -1. The pattern is
	// anchored at both ends, so nothing else may be printed.
	EXPECT_EXIT(shellSplit("echo $HOME"), testing::ExitedWithCode(1),
	    "^command line \\(echo \\$HOME\\) contains unhandled shell "
	    "expressions.\n$");
	EXPECT_EXIT(shellSplit("a \"b"), testing::ExitedWithCode(1),
	    "^unmatched \" in \\(a \"b\\)\n$");
	EXPECT_EXIT(shellSplit("a 'b"), testing::ExitedWithCode(1),
	    "^unmatched ' in \\(a 'b\\)\n$");
}

TEST(ShellSplitDeathTest, nullLine)
{
	EXPECT_DEATH(shellSplit(0),
	    "utils/lines:[0-9]+: .*shellSplit.*Assertion `line' failed");
}

// Data buffers.

static struct dinfo *
hdr(char **d)
{
	// Slot 1 holds the header instead of an entry, so chunks start at slot 2. Fetch it again after
	// each append, because growth replaces the header.
	return ((struct dinfo *)d[1]);
}

static std::string
pull(char **d)
{
	// A wrong preset, so the check also proves that _pullup stores the length.
	uint32_t n = 7;
	// The last argument asks for a NUL after the data, which the length leaves out. With 0 and no
	// data the result is null instead of "".
	char *p = (char *)_pullup(&n, d, 1);
	std::string s(p, n);
	EXPECT_EQ(p[n], 0);
	free(p);
	return (s);
}

static char *
block(size_t n, char c)
{
	// Comes from malloc because a gifted block becomes the buffer's to release. It has no NUL, so
	// its length must be passed along.
	char *p = (char *)malloc(n);
	memset(p, c, n);
	return (p);
}

class DataBuffers : public Lines {};

TEST_F(DataBuffers, emptyAppends)
{
	// Appending no bytes creates no buffer. With the last argument 1 the block is a gift, taken
	// over even when its length is 0.
	EXPECT_EQ(data_append(0, "abc", 0, 0), nullptr);
	EXPECT_EQ(data_append(0, malloc(8), 0, 1), nullptr);	// released
	EXPECT_EQ(data_append(0, 0, 0, 1), nullptr);
	EXPECT_EQ(str_append(0, "", 0), nullptr);
	EXPECT_EQ(data_length(0), 0);

	uint32_t n = 7;
	char *p = (char *)_pullup(&n, 0, 1);
	EXPECT_STREQ(p, "");
	EXPECT_EQ(n, 0u);
	free(p);
	n = 7;
	EXPECT_EQ(_pullup(&n, 0, 0), nullptr);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(_pullup(0, 0, 0), nullptr);

	char **d = str_append(0, "x", 0);
	EXPECT_EQ(data_append(d, "y", 0, 0), d);
	EXPECT_EQ(pull(d), "x");
}

TEST_F(DataBuffers, chunksReserveFourTimesTheFirstAppend)
{
	// The header's len[0] is the capacity, len[1] the last slot in use, and len[2] onward the
	// bytes used in the chunk of the same slot. For 3 bytes the chunk gets 4 * 3 = 12, leaving 9.
	char **d = data_append(0, "abc", 3, 0);
	ASSERT_TRUE(d);
	EXPECT_EQ(LSIZ(d), 4);
	EXPECT_EQ(hdr(d)->len[0], 4u);
	EXPECT_EQ(hdr(d)->len[1], 2u);
	EXPECT_EQ(hdr(d)->len[2], 3u);
	EXPECT_EQ(hdr(d)->buflen, 12u);
	EXPECT_EQ(hdr(d)->left, 9u);
	EXPECT_EQ(hdr(d)->buf, d[2]);

	// 9 is not less than the 9 bytes free: a second chunk.
	d = data_append(d, "defghijkl", 9, 0);
	EXPECT_EQ(hdr(d)->len[1], 3u);
	EXPECT_EQ(hdr(d)->len[3], 9u);
	EXPECT_EQ(hdr(d)->buflen, 36u);
	EXPECT_EQ(hdr(d)->left, 27u);
	EXPECT_EQ(data_length(d), 12);

	// Fits: packed into the open chunk, no slot added.
	d = str_append(d, "mn", 0);
	EXPECT_EQ(hdr(d)->len[1], 3u);
	EXPECT_EQ(hdr(d)->len[3], 11u);
	EXPECT_EQ(hdr(d)->left, 25u);
	EXPECT_EQ(data_length(d), 14);

	uint32_t n = 0;
	char *p = (char *)_pullup(&n, d, 1);
	EXPECT_EQ(n, 14u);
	// Compares 15 bytes so that the closing NUL is covered too.
	EXPECT_EQ(std::string(p, 15), std::string("abcdefghijklmn\0", 15));
	free(p);
}

TEST_F(DataBuffers, bigAppendsGetExactChunks)
{
	std::string k(1000, 'k');
	char **d = data_append(0, k.data(), 1000, 0);
	// From 1000 bytes on a chunk has no spare room, so the single byte that follows opens its own
	// chunk of 4. 999 bytes still get 4 * 999 = 3996.
	EXPECT_EQ(hdr(d)->buflen, 1000u);
	EXPECT_EQ(hdr(d)->left, 0u);
	d = str_append(d, "z", 0);
	EXPECT_EQ(hdr(d)->len[1], 3u);
	EXPECT_EQ(hdr(d)->buflen, 4u);
	d = data_append(d, k.data(), 999, 0);
	EXPECT_EQ(hdr(d)->buflen, 3996u);
	EXPECT_EQ(pull(d), k + "z" + k.substr(1));
}

TEST_F(DataBuffers, giftedBlocks)
{
	char *big = block(100, 'B');
	char **d = data_append(0, big, 100, 1);
	EXPECT_EQ(d[2], big);			// adopted, not copied
	// An adopted block has no room to append to, so it leaves no open chunk and the next append
	// must start one.
	EXPECT_EQ(hdr(d)->buf, nullptr);
	EXPECT_EQ(hdr(d)->left, 0u);
	EXPECT_EQ(hdr(d)->len[2], 100u);
	d = data_append(d, "fives", 5, 0);
	EXPECT_EQ(hdr(d)->buflen, 20u);
	EXPECT_EQ(hdr(d)->len[3], 5u);

	// Too small to adopt: copied into an 80-byte chunk, released.
	char *small = block(20, 's');
	// "fives" left 20 - 5 = 15 bytes free, too few for 20, so a new chunk is opened.
	d = data_append(d, small, 20, 1);
	EXPECT_NE(d[4], small);
	EXPECT_EQ(hdr(d)->buflen, 80u);

	// Fits the open chunk: copied, released.
	d = data_append(d, block(33, 'f'), 33, 1);
	EXPECT_EQ(hdr(d)->len[1], 4u);
	// 20 + 33 = 53 bytes used of 80, which leaves the 27 that the next step matches exactly.
	EXPECT_EQ(hdr(d)->len[4], 53u);

	// Exactly as long as the free room does not fit: a new chunk, and a
	// gift of that kind is adopted.
	std::string e(27, 'e');
	d = data_append(d, e.data(), 27, 0);
	EXPECT_EQ(hdr(d)->len[1], 5u);
	EXPECT_EQ(hdr(d)->buflen, 108u);
	EXPECT_EQ(hdr(d)->left, 81u);
	char *exact = block(81, 'g');
	d = data_append(d, exact, 81, 1);
	EXPECT_EQ(d[6], exact);

	EXPECT_EQ(pull(d), std::string(100, 'B') + "fives" + std::string(20, 's')
	    + std::string(33, 'f') + e + std::string(81, 'g'));
}

TEST_F(DataBuffers, headerFollowsGrowth)
{
	// Reserves 16 bytes and leaves 12. The next 16 bytes do not fit and get a chunk of 64 with 48
	// left, so the 64 after that need a third chunk.
	char **d = str_append(0, "aaaa", 0);
	d = str_append(d, std::string(16, 'b').c_str(), 0);
	struct dinfo *old = hdr(d);
	EXPECT_EQ(LSIZ(d), 4);
	d = str_append(d, std::string(64, 'c').c_str(), 0);	// third chunk
	EXPECT_EQ(LSIZ(d), 8);
	// The header carries one length per slot, so it has to grow with the array. The old pointer is
	// compared here but not read through.
	EXPECT_NE(hdr(d), old);
	EXPECT_EQ(hdr(d)->len[0], 8u);
	EXPECT_EQ(hdr(d)->len[1], 4u);
	EXPECT_EQ(hdr(d)->len[2], 4u);
	EXPECT_EQ(hdr(d)->len[3], 16u);
	EXPECT_EQ(hdr(d)->len[4], 64u);
	EXPECT_EQ(hdr(d)->buf, d[4]);
	EXPECT_EQ(hdr(d)->left, 192u);
	EXPECT_EQ(pull(d), "aaaa" + std::string(16, 'b') + std::string(64, 'c'));
}

TEST_F(DataBuffers, manyAppendsAgainstAModel)
{
	unsigned seed = 99;
	auto rnd = [&]() { return (seed = seed * 1103515245 + 12345) >> 8; };
	std::string want;
	char **d = 0;

	for (int i = 0; i < 3000; i++) {
		// Three in four lengths are below 40 and the rest below 5000, so packing, reserved and
		// exact chunks, and adoption all come up.
		size_t n = rnd() % 4 ? rnd() % 40 : rnd() % 5000;
		// The longest append allowed, since data_append asserts a length below 64<<10, or 65536.
		if (i == 1500) n = 65535;
		std::string s(n, 0);
		for (auto &c : s) c = (char)rnd();
		want += s;
		if (rnd() % 2) {
			// The extra byte keeps malloc from being asked for 0 bytes. The block is handed over
			// in the call, so it is not freed here.
			char *p = (char *)malloc(n + 1);
			memcpy(p, s.data(), n);
			d = data_append(d, p, n, 1);
		} else {
			d = data_append(d, s.data(), n, 0);
		}
		ASSERT_EQ(data_length(d), (int)want.size());
	}
	EXPECT_EQ(pull(d), want);
}

TEST_F(DataBuffers, moreChunksThanSixteenBitsCount)
{
	// Gifts of 33 bytes are adopted one chunk each: the slot numbers
	// run past 65535 and the capacity past 65536.
	char **d = 0;
	const int n = 70000;
	// The letter changes with each block, so a lost or misplaced chunk shows in the result.
	for (int i = 0; i < n; i++) d = data_append(d, block(33, 'a' + i % 26), 33, 1);
	// One chunk per slot from slot 2 makes 70001 the last slot used, and doubling first covers
	// that at 131072.
	EXPECT_EQ(hdr(d)->len[1], (uint32_t)n + 1);
	EXPECT_EQ(hdr(d)->len[0], (uint32_t)LSIZ(d));
	EXPECT_EQ(LSIZ(d), 131072);
	std::string got = pull(d);
	ASSERT_EQ(got.size(), 33u * n);
	for (int i = 0; i < n; i++)
		ASSERT_EQ(got.substr(33 * i, 33), std::string(33, 'a' + i % 26)) << i;
}

TEST(DataBuffersDeathTest, assertions)
{
	std::string big(65536, 'x');
	EXPECT_DEATH(data_append(0, big.data(), 65536, 0),
	    "utils/lines:[0-9]+: .*data_append.*Assertion `len < 64<<10' failed");
	// -1 fails the same upper check because the length is compared as unsigned and becomes a huge
	// value.
	EXPECT_DEATH(data_append(0, "x", -1, 0), "Assertion `len < 64<<10' failed");
	// A plain array has null in slot 1 where a data buffer keeps its header.
	EXPECT_DEATH(data_append(allocLines(4), "x", 1, 0),
	    "data_append.*Assertion `s' failed");
	EXPECT_DEATH({
		char **d = str_append(0, "abc", 0);
		hdr(d)->bytes = 1000000;
		_pullup(0, d, 1);
	}, "_pullup.*Assertion `len == s->bytes' failed");
}

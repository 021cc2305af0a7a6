// The name source of the output mode. nextfile lives beside main, so the
// program's source is compiled in here with its main renamed.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#define main vesk_main
#include "archive/vesk.cpp"
#undef main

#include "tests/support.h"

using namespace qvtest;

using Nextfile = ScratchTest;

// nextfile remembers the end of standard input for the rest of the
// process, so one test walks it from the first line to the end.
TEST_F(Nextfile, stdinThenListThenNone)
{
	std::string in = put(dir + "/in", "one\ntwo");
	ASSERT_TRUE(freopen(in.c_str(), "r", stdin));

	std::string fits(1022, 'f'), toolong(1023, 'L');
	opts = freshOpts();
	for (const std::string &s : { std::string("x"), toolong, fits,
	    std::string("") }) {
		opts->more = addLine(opts->more, strdup(s.c_str()));
	}

	// A guard after the 1024 bytes shows any write past them.
	std::vector<char> buf(1024 + 16, '#');
	std::vector<std::string> got;
	testing::internal::CaptureStderr();
	for (int i = 0; i < 8; i++) {
		char *p = nextfile(buf.data());
		if (!p) {
			got.push_back("(none)");
			continue;
		}
		EXPECT_EQ(p, buf.data());
		got.push_back(p);
	}
	std::string err = testing::internal::GetCapturedStderr();

	std::vector<std::string> want = { "one\n", "two", "x\n", fits + "\n",
	    "\n", "(none)", "(none)", "(none)" };
	EXPECT_EQ(got, want);
	EXPECT_EQ(err, "Name too long, skipped: " + toolong + "\n");
	for (size_t i = 1024; i < buf.size(); i++) ASSERT_EQ(buf[i], '#') << i;

	freeLines(opts->more, free);
	free(opts);
	opts = 0;
}

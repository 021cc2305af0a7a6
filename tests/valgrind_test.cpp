// Memcheck over the programs: one vesk run in each mode on a large
// archive (thousands of members, some megabytes, links among them), and
// one installer run. Any invalid access or definitely lost block makes
// valgrind exit 99. Skipped when valgrind is not on PATH; the tests carry
// the label valgrind, so that a quick run can leave them out.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/veskwrite.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

const char *VG_OPTS[] = { "--error-exitcode=99", "--leak-check=full",
    "--errors-for-leak-kinds=definite", "-q" };

std::string
findValgrind()
{
	const char *path = getenv("PATH");
	std::string p = path ? path : "";
	size_t at = 0;
	while (at <= p.size()) {
		size_t end = p.find(':', at);
		if (end == std::string::npos) end = p.size();
		std::string v = p.substr(at, end - at) + "/valgrind";
		if (end > at && access(v.c_str(), X_OK) == 0) return (v);
		at = end + 1;
	}
	return ("");
}

class Memcheck : public ScratchTest {
    protected:
	const std::string &top = dir;
	std::string vg;

	void SetUp() override
	{
#ifdef QV_SANITIZE
		GTEST_SKIP() << "memcheck cannot run a program built with "
		    "AddressSanitizer";
#endif
#if QV_EMULATED
		GTEST_SKIP() << "valgrind runs only programs of its own processor";
#endif
		vg = findValgrind();
		if (vg.empty()) GTEST_SKIP() << "valgrind is not on PATH";
		ScratchTest::SetUp();
	}

	std::vector<std::string> under(const std::vector<std::string> &cmd)
	{
		std::vector<std::string> a = { vg };
		a.insert(a.end(), std::begin(VG_OPTS), std::end(VG_OPTS));
		a.insert(a.end(), cmd.begin(), cmd.end());
		return (a);
	}
};

const int FILES = 3000, DIRS = 30, LINKS = 200;

// Member i's data: 1000 to 2999 bytes of a pattern that differs per file.
std::string
data(int i)
{
	std::string s((size_t)(1000 + (i * 7919) % 2000), 0);
	unsigned v = (unsigned)i * 2654435761u;
	for (auto &c : s) {
		v = v * 1103515245u + 12345u;
		c = (char)(v >> 24);
	}
	return (s);
}

std::string
fname(int i)
{
	char b[64];
	snprintf(b, sizeof(b), "tree/d%02d/f%04d", i % DIRS, i);
	return (b);
}

TEST_F(Memcheck, veskOnALargeArchive)
{
	std::string ar = top + "/archive", io = top;
	size_t bytes = 0;
	put(ar, archive(VW_MODES, [&](vwriter *w) {
		for (int i = 0; i < FILES; i++) {
			std::string d = data(i);
			bytes += d.size();
			ASSERT_EQ(vw_file(w, fname(i).c_str(), d.data(),
			    (uint32_t)d.size(), 0600 + i % 0100), 0);
		}
		for (int i = 0; i < LINKS; i++) {
			std::string s = "tree/links/s" + std::to_string(i);
			std::string h = "tree/links/h" + std::to_string(i);
			ASSERT_EQ(vw_symlink(w, s.c_str(),
			    ("../../" + fname(i)).c_str(), 0777), 0);
			ASSERT_EQ(vw_hardlink(w, h.c_str(), fname(i + 1).c_str(),
			    0600), 0);
		}
	}));
	if (HasFatalFailure()) return;
	ASSERT_GT(bytes, 5000000u);

	std::string x = top + "/x";
	ASSERT_EQ(mkdir(x.c_str(), 0755), 0);
	for (const char *mode : { "-iqm", "-pqm" }) {
		SCOPED_TRACE(mode);
		Launch s;
		s.argv = under({ VESK, mode });
		s.cwd = x;
		s.input = ar;
		auto r = run(s, io);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
	}
	// Unpacking again compares every file with the one there and then
	// fails at the first link, which is there too.
	Launch again;
	again.argv = under({ VESK, "-iqm" });
	again.cwd = x;
	again.input = ar;
	auto r = run(again, io);
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_EQ(r.err, "../vesk:701: tree/links/s0: File exists\n");
	// the unpack run made every member
	int n = 0;
	for (auto &e : fs::recursive_directory_iterator(x + "/tree")) {
		if (e.is_symlink() || !e.is_directory()) n++;
	}
	EXPECT_EQ(n, FILES + 2 * LINKS);
	EXPECT_EQ(slurp(x + "/" + fname(FILES - 1)), data(FILES - 1));
}

// One batch install: the installer itself under memcheck (the programs
// that it starts run as they are).
TEST_F(Memcheck, installerRun)
{
	std::string tmp = top + "/tmp", dest = top + "/dest";
	ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
	Launch s;
	s.argv = under({ EXTRACTOR, dest });
	s.cwd = top;
	s.env = { { "TMPDIR", tmp }, { "QV_NOLINKS", "1" },
	    { "PATH", "/usr/bin:/bin" } };
	s.unset = { "DISPLAY", "QV_SAVE_INSTALL", "QV_LINKDIR" };
	auto r = run(s, top);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find("=="), std::string::npos) << r.err;
	EXPECT_TRUE(fs::exists(dest + "/qv"));
	EXPECT_TRUE(fs::is_empty(tmp));

	// and one whose hand-off fails: the same destination again
	r = run(s, top);
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_EQ(r.err.find("=="), std::string::npos) << r.err;
	EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/library.h"

namespace fs = std::filesystem;

// A scratch tree with programs, non-executables and directories named
// "prog" on several would-be PATH elements; the test runs in @/work.
class Which : public qvtest::ScratchTest {
protected:
	const std::string &root = dir;
	std::optional<std::string> savedPath;
	int savedCwd = -1;

	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		for (const char *d : { "bin0/prog", "bin1", "bin2", "bin3",
		    "work/sub", "work/dirprog" }) {
			fs::create_directories(root + "/" + d);
		}
		file("bin1/prog", 0644);
		file("bin2/prog", 0755);
		file("work/prog", 0755);
		file("work/sub/prog", 0755);
		fs::create_directory_symlink("../bin0/prog", root + "/bin3/prog");
		if (const char *p = getenv("PATH")) savedPath = p;
		savedCwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_EQ(chdir((root + "/work").c_str()), 0);
	}
	void TearDown() override
	{
		if (savedPath) {
			setenv("PATH", savedPath->c_str(), 1);
		} else {
			unsetenv("PATH");
		}
		if (savedCwd >= 0) {
			EXPECT_EQ(fchdir(savedCwd), 0);
			close(savedCwd);
		}
		ScratchTest::TearDown();
	}
	void file(const std::string &name, mode_t mode)
	{
		qvtest::put(root + "/" + name, "#!/bin/sh\nexit 0\n", mode);
	}
	// "@" stands for the scratch root
	std::string at(const std::string &s)
	{
		std::string r;
		for (char c : s) {
			if (c == '@') r += root; else r += c;
		}
		return r;
	}
	void setPath(const char *p)
	{
		if (p) setenv("PATH", at(p).c_str(), 1); else unsetenv("PATH");
	}
	std::optional<std::string> run(const std::string &exe)
	{
		char *r = which(exe.c_str());
		if (!r) return std::nullopt;
		std::string s = r;
		free(r);
		return s;
	}
};

TEST_F(Which, search)
{
	struct { const char *path, *exe, *want; } t[] = {
		// PATH unset: nothing is searched, explicit names still count
		{ 0, "prog", 0 },
		{ 0, "sh", 0 },
		{ 0, "./prog", "./prog" },
		{ 0, "@/bin2/prog", "@/bin2/prog" },
		// a directory, a link to one and a non-executable are passed over
		{ "@/bin0:@/bin1:@/bin3:@/bin2", "prog", "@/bin2/prog" },
		{ "@/bin1", "prog", 0 },
		{ "@/bin3", "prog", 0 },
		// empty elements mean ".", but a final ":" adds none
		{ "@/none::@/bin2", "prog", "./prog" },
		{ "@/bin2:", "prog", "@/bin2/prog" },
		{ "@/none:", "prog", 0 },
		{ "", "prog", "./prog" },
		{ ":", "prog", "./prog" },
		{ "@/none::", "prog", "./prog" },
		{ ":@/bin2", "prog", "./prog" },
		{ ".", "prog", "./prog" },
		// the element is used as it is written
		{ "@/bin2/", "prog", "@/bin2//prog" },
		// names that begin with "/", "./" or "../" are taken as they are
		{ "@/bin2", "./prog", "./prog" },
		{ "@/none", "../work/prog", "../work/prog" },
		{ "@/none", "./dirprog", 0 },
		// anything else goes along PATH, even with a "/" inside
		{ "@/none", "sub/prog", 0 },
		{ ".", "sub/prog", "./sub/prog" },
		{ "@", "bin2/prog", "@/bin2/prog" },
		// an absolute name that is not executable is tried below elements
		{ "@/bin2:@", "@/bin1/prog", 0 },
		{ "@/bin2", "", 0 },
	};
	for (auto &c : t) {
		setPath(c.path);
		auto got = run(at(c.exe));
		std::string what = std::string("PATH=") + (c.path ? c.path : "(unset)")
		    + " exe=" + c.exe;
		if (c.want) {
			ASSERT_TRUE(got) << what;
			EXPECT_EQ(*got, at(c.want)) << what;
			// the answer names an executable file, by the system's word
			struct stat sb;
			ASSERT_EQ(stat(got->c_str(), &sb), 0) << what;
			EXPECT_TRUE(S_ISREG(sb.st_mode) && (sb.st_mode & 0111)) << what;
		} else {
			EXPECT_FALSE(got) << what << " gave " << *got;
		}
	}
}

// Candidates of 1023, 1024 and 4000 bytes are tried as they are; one
// that the system refuses (4096 bytes, past PATH_MAX) is passed over
// and the search goes on.
TEST_F(Which, longNames)
{
	for (size_t len : { 1023, 1024, 4000, 4096, 5000 }) {
		size_t pad = len - (root.size() + strlen("/bin2/prog"));
		std::string elem = root + std::string(pad + 1, '/') + "bin2";
		ASSERT_EQ(elem.size() + strlen("/prog"), len);
		setenv("PATH", (elem + ":" + root + "/bin2").c_str(), 1);
		auto got = run("prog");
		ASSERT_TRUE(got) << len;
		EXPECT_EQ(*got, len < 4096 ? elem + "/prog" : root + "/bin2/prog");
	}
	setenv("PATH", (root + "/bin2").c_str(), 1);
	EXPECT_FALSE(run(std::string(4096, 'p')));
	EXPECT_FALSE(run("./" + std::string(4096, 'p')));
}

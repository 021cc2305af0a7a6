// The old-kernel launcher itself: what it blocks fails with ENOSYS, what
// it lets through works as without it, and its table names the calls
// with the version that added each. The end-to-end tests run under it
// through QV_TEST_LAUNCHER (tests/CMakeLists.txt).
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

using namespace qvtest;

namespace {

class OldKernel : public ScratchTest {};

Result
runArgs(const std::vector<std::string> &argv, const std::string &dir)
{
	Launch l;
	l.argv = argv;
	return (run(l, dir));
}

// The probe's lines as name and answer.
std::map<std::string, std::string>
answers(const std::string &out)
{
	std::map<std::string, std::string> m;
	std::istringstream in(out);
	std::string line;
	while (std::getline(in, line)) {
		size_t sp = line.find(' ');
		m[line.substr(0, sp)] = sp == std::string::npos ? "" :
		    line.substr(sp + 1);
	}
	return (m);
}

TEST_F(OldKernel, newCallsFailWithEnosys)
{
	Result plain = runArgs({ PROBE }, dir);
	ASSERT_EQ(plain.status, 0) << plain.err;
	Result old = runArgs({ OLDKERNEL, PROBE }, dir);
	ASSERT_EQ(old.status, 0) << old.err;
	EXPECT_EQ(old.err, "");
	auto without = answers(plain.out), under = answers(old.out);
	for (const char *c : { "getrandom", "memfd_create" }) {
		EXPECT_EQ(without[c], "ok") << c;
		EXPECT_EQ(under[c], "ENOSYS") << c;
	}
	// process_vm_readv came with 3.2 (an emulator may lack it anyway)
	for (const char *c : { "process_vm_readv", "getcwd", "openat" }) {
		EXPECT_EQ(under[c], without[c]) << c;
	}
	EXPECT_EQ(under["getcwd"], "ok");
	EXPECT_EQ(under["openat"], "ok");
}

TEST_F(OldKernel, tableGivesEachCallItsVersion)
{
	Result r = runArgs({ OLDKERNEL, "-l" }, dir);
	ASSERT_EQ(r.status, 0) << r.err;
	std::map<std::string, std::string> since;
	std::istringstream in(r.out);
	long nr;
	std::string name, version;
	while (in >> nr >> name >> version) since[name] = version;
	EXPECT_EQ(since["kcmp"], "3.5");
	EXPECT_EQ(since["getrandom"], "3.17");
	EXPECT_EQ(since["statx"], "4.11");
	EXPECT_EQ(since["clone3"], "5.3");
	EXPECT_EQ(since["close_range"], "5.9");
	EXPECT_FALSE(since.count("process_vm_readv"));
	EXPECT_FALSE(since.count("openat"));
}

TEST_F(OldKernel, programsStatusAndFailures)
{
	struct {
		std::vector<std::string> argv;
		int status;
	} t[] = {
		{ { OLDKERNEL, "/bin/sh", "-c", "exit 3" }, 3 },
		{ { OLDKERNEL, dir + "/none" }, 127 },
		{ { OLDKERNEL }, 126 },
	};
	for (auto &c : t) {
		Result r = runArgs(c.argv, dir);
		EXPECT_EQ(r.status, c.status) << c.argv.back() << ": " << r.err;
	}
}

}  // namespace

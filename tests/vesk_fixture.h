// The fixtures of the archive tool's end-to-end tests against hostile
// archives, write faults and its writer threads. VeskHostile runs
// build/vesk in the scratch directory's x, beside a canary directory and
// a file in the parent that no run may touch; VeskFault unpacks three
// files of which a fault stops the middle one, with one thread and with
// four, and checks the report, the status and what is left; VeskFull
// puts a small tmpfs on x for a file system that fills. file, sym and
// hard add a member to an archive being made, failing the test when the
// writer refuses it.
#ifndef QV_TESTS_VESK_FIXTURE_H
#define QV_TESTS_VESK_FIXTURE_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

struct vwriter;

namespace qvtest {

extern const std::string CANARY;	// the canary file's contents

using Adder = std::function<void(vwriter *)>;

void file(vwriter *w, const std::string &p, const std::string &data);
void sym(vwriter *w, const std::string &p, const std::string &target);
void hard(vwriter *w, const std::string &p, const std::string &target);

class VeskHostile : public ScratchTest {
    protected:
	const std::string &top = dir;	// the scratch directory
	std::string x;		// top/x: where vesk runs
	std::string io;		// top/io: the archive and vesk's output

	void SetUp() override;

	// An empty x for the next run.
	void fresh();

	// Everything in the scratch directory but x and io.
	std::map<std::string, Entry> outside();

	// Runs vesk with args in x on bytes as its input: before in the
	// child before exec, as uid unless 0, with env added.
	Result vesk(const std::vector<std::string> &args,
	    const std::string &bytes, std::function<void()> before = 0,
	    uid_t uid = 0, std::map<std::string, std::string> env = {});
};

// Write faults. Each archive has a small file, a file of several chunks
// that the fault stops, and a file after it; the first stays whole, the
// failing one leaves nothing, the last is never made. The big file is
// large enough for the writer threads to write it piece by piece while
// it is read, and each fault is met with one thread and with four, to
// the same report.
class VeskFault : public VeskHostile {
    protected:
	std::string big = std::string(1100000, 'z');

	std::string threeFiles(int modes, const std::string &dir = "");

	std::string serial[2];	// -i's and -im's reports with one thread

	// Runs -i and -im, checks the report, the status and the files.
	void expectFault(const std::string &report, const std::string &dir,
	    std::function<void()> before, uid_t uid = 0);
};

// A small tmpfs on x, in a mount namespace of this test process's own,
// so that the mount goes away with the process whatever happens.
class VeskFull : public VeskFault {
    protected:
	bool mounted = false;

	void mountX(const char *options);
	void TearDown() override;
};

}  // namespace qvtest

#endif

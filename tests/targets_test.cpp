// The formats' bytes across targets: this build's tools and those of
// another target's build beside it (build-s390x, build-armhf, ...; the
// other processor's programs run through the kernel's binfmt_misc entry
// for its emulator) make one tree into the same archive (mkvesk), the
// same payload members (gzmember, through mkinstaller) and the same
// installer for that target, and each build's archive tool unpacks and
// verifies the archive that the other made. s390x is the one big-endian
// target.
//
// BUILD_DIR is this build's directory. A target whose build is not
// beside this one is said and skipped; QV_TARGETS_REQUIRED (names split
// by spaces) makes the absence of those targets' builds a failure, for a
// run that has built them.
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "tests/targets.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

// A tree with what the archive carries: files of several sizes (one of
// several pieces at the small piece size used here), an executable, an
// empty file, a hard link, symbolic links, nested directories, and the qv
// that an installer's tree holds.
void
sampleTree(const std::string &t)
{
	std::string big;
	for (int i = 0; big.size() < 300000; i++) {
		big += std::to_string(i * 2654435761u) + (i % 7 ? " " : "\n");
	}
	put(t + "/qv", "#!/bin/sh\nexit 0\n", 0755);
	put(t + "/bin/tool", big, 0755);
	put(t + "/lib/empty", "");
	put(t + "/lib/small", "twelve bytes");
	put(t + "/doc/a/b/c/deep.txt", std::string(5000, 'x') + "\n");
	ASSERT_EQ(link((t + "/lib/small").c_str(), (t + "/lib/hard").c_str()),
	    0);
	ASSERT_EQ(symlink("../lib/small", (t + "/doc/link").c_str()), 0);
	ASSERT_EQ(symlink("nowhere", (t + "/dangling").c_str()), 0);
}

class Targets : public ScratchTest {
protected:
	// mkinstaller of build b for target tg over tree t, keeping its
	// work (the archive and the members) in keep.
	Result make(const std::string &b, const TargetBuild &tg,
	    const std::string &t, const std::string &keep) {
		std::string o = fs::path(BUILD_DIR).parent_path().string() +
		    "/" + tg.build;
		Launch s;
		s.argv = { b + "/mkinstaller", "-f", "--target", tg.name,
		    "--template", o + "/installer.template", "--vesk",
		    o + "/vesk", "--pieces", "65536", "--keep", keep, "-o",
		    keep + "/installer", "--", t };
		return run(s, dir);
	}
	// The archive that mkvesk of build b makes of tree t, as mkinstaller
	// packs it, in file f.
	void pack(const std::string &b, const std::string &t,
	    const std::string &f) {
		Launch s;
		s.argv = { b + "/mkvesk", "-m", "-p", "quarvel", "-C", t, "." };
		Result r = run(s, dir);
		ASSERT_EQ(r.status, 0) << r.err;
		ASSERT_FALSE(r.out.empty());
		put(f, r.out);
	}
	// The archive tool of build b unpacks archive into d, which then
	// holds tree t, and verifies it; what the verifying lists.
	std::string reads(const std::string &b, const std::string &archive,
	    const std::string &d, const std::string &t) {
		fs::create_directories(d);
		Launch s;
		s.argv = { b + "/vesk", "-iqm" };
		s.cwd = d;
		s.input = archive;
		Result r = run(s, dir);
		EXPECT_EQ(r.status, 0) << r.err;
		// the archive carries no times: all else of each name
		auto want = snapshot(t), got = snapshot(d + "/quarvel");
		for (auto *m : { &want, &got }) {
			for (auto &[name, e] : *m) e.mtime = 0;
		}
		EXPECT_EQ(changes(want, got), "");
		s.argv = { b + "/vesk", "-pm" };
		r = run(s, dir);
		EXPECT_EQ(r.status, 0) << r.err;
		return r.err;
	}
};

TEST_F(Targets, sameBytesEverywhere)
{
	std::string parent = fs::path(BUILD_DIR).parent_path().string();
	std::string t = at("tree");
	ASSERT_NO_FATAL_FAILURE(sampleTree(t));
	std::string required;
	if (const char *e = getenv("QV_TARGETS_REQUIRED")) required = e;
	std::vector<std::string> need;
	std::istringstream words(required);
	for (std::string w; words >> w;) {
		bool known = false;
		for (auto &tg : TARGET_BUILDS) known = known || w == tg.name;
		EXPECT_TRUE(known) << "QV_TARGETS_REQUIRED: " << w <<
		    ": not a target";
		need.push_back(w);
	}

	int compared = 0;
	std::string skipped, done;
	for (auto &tg : TARGET_BUILDS) {
		std::string o = parent + "/" + tg.build;
		if (!strcmp(tg.name, QV_TARGET)) continue;
		bool must = false;
		for (auto &n : need) must = must || n == tg.name;
		if (!lexists(o + "/mkinstaller") ||
		    !lexists(o + "/installer.template") ||
		    (*tg.binfmt && !lexists(std::string(
		    "/proc/sys/fs/binfmt_misc/") + tg.binfmt))) {
			EXPECT_FALSE(must) << tg.name << ": no build in " << o <<
			    " or no emulator";
			skipped += std::string(" ") + tg.name;
			continue;
		}
		SCOPED_TRACE(tg.name);
		std::string ours = at(std::string("here-") + tg.name);
		std::string theirs = at(std::string("there-") + tg.name);
		Result r = make(BUILD_DIR, tg, t, ours);
		ASSERT_EQ(r.status, 0) << r.err;
		r = make(o, tg, t, theirs);
		ASSERT_EQ(r.status, 0) << r.err;
		for (const char *f : { "veskball.gz", "vesk.gz", "sizes",
		    "installer" }) {
			std::string a = slurp(ours + "/" + f);
			EXPECT_FALSE(a.empty()) << f;
			EXPECT_TRUE(a == slurp(theirs + "/" + f)) << f <<
			    " differs between " QV_TARGET " and " << tg.name;
		}
		ASSERT_NO_FATAL_FAILURE(pack(BUILD_DIR, t, ours + "/archive"));
		ASSERT_NO_FATAL_FAILURE(pack(o, t, theirs + "/archive"));
		EXPECT_TRUE(slurp(ours + "/archive") ==
		    slurp(theirs + "/archive")) << "the archive differs";
		std::string listed = reads(BUILD_DIR, theirs + "/archive",
		    at("in-here"), t);
		EXPECT_NE(listed.find("quarvel/doc/a/b/c/deep.txt\n"),
		    std::string::npos) << listed;
		EXPECT_EQ(reads(o, ours + "/archive", at("in-there"), t),
		    listed);
		removeTree(at("in-here"));
		removeTree(at("in-there"));
		compared++;
		done += std::string(" ") + tg.name;
	}
	if (compared) printf("the same bytes as " QV_TARGET ":%s\n", done.c_str());
	if (!skipped.empty()) {
		printf("no build or emulator beside this one for:%s\n",
		    skipped.c_str());
	}
	if (!compared) GTEST_SKIP() << "no other target's build:" << skipped;
}

}  // namespace

// The archive tool's hostile-archive and write-fault fixtures.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "archive/veskwrite.h"
#include "tests/support.h"
#include "tests/vesk_fixture.h"

namespace qvtest {

// Lays out a scratch tree, runs vesk on archive bytes built in memory, and compares snapshots to
// show what changed. SetUp must finish first, since the runs use x and io; vesk() then writes the
// bytes to io/archive and feeds them to a child started in x. Tests take outside() before and
// after a run, and expectFault does both around each of its runs.
const std::string CANARY = "canary\n";

void
file(vwriter *w, const std::string &p, const std::string &data)
{
	EXPECT_EQ(vw_file(w, p.c_str(), data.data(), (uint32_t)data.size(),
	    0644), 0) << p;
}

void
sym(vwriter *w, const std::string &p, const std::string &target)
{
	EXPECT_EQ(vw_symlink(w, p.c_str(), target.c_str(), 0777), 0) << p;
}

void
hard(vwriter *w, const std::string &p, const std::string &target)
{
	EXPECT_EQ(vw_hardlink(w, p.c_str(), target.c_str(), 0644), 0) << p;
}

namespace {

void
setTime(const std::string &p, time_t t)
{
	struct timespec ts[2] = { { t, 0 }, { t, 0 } };
	ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0)
	    << p;
}

}  // namespace

void
VeskHostile::SetUp()
{
	// A fatal failure in the base SetUp only returns from that call, so it is checked here before
	// paths are built on top.
	ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
	x = top + "/x";
	io = top + "/io";
	ASSERT_EQ(mkdir(io.c_str(), 0755), 0);
	// the canary: a directory beside x with a file and a
	// subdirectory, and a file in the parent, all with old times
	std::string c = top + "/canary";
	ASSERT_EQ(mkdir(c.c_str(), 0750), 0);
	ASSERT_EQ(mkdir((c + "/sub").c_str(), 0700), 0);
	put(c + "/keep", CANARY);
	put(c + "/sub/deep", "deep\n");
	put(top + "/parentfile", CANARY);
	ASSERT_EQ(chmod((c + "/keep").c_str(), 0640), 0);
	ASSERT_EQ(chmod((top + "/parentfile").c_str(), 0600), 0);
	// Times come last because creating an entry updates its directory's mtime.
	for (auto p : { c + "/keep", c + "/sub/deep", c + "/sub", c,
	    top + "/parentfile" }) {
		setTime(p, 1000000000);
	}
	fresh();
}

void
VeskHostile::fresh()
{
	removeTree(x);
	ASSERT_EQ(mkdir(x.c_str(), 0755), 0);
}

std::map<std::string, Entry>
VeskHostile::outside()
{
	auto m = snapshot(top, { "x", "io" });
	for (auto it = m.begin(); it != m.end();) {
		const std::string &p = it->first;
		bool mine = p == "x" || p == "io" ||
		    p.rfind("x/", 0) == 0 || p.rfind("io/", 0) == 0;
		// erase returns the next iterator, so the loop header has no increment. The prefix tests
		// need the slash: "x/a" goes, a sibling "xy" stays.
		it = mine ? m.erase(it) : std::next(it);
	}
	return (m);
}

Result
VeskHostile::vesk(const std::vector<std::string> &args,
    const std::string &bytes, std::function<void()> before, uid_t uid,
    std::map<std::string, std::string> env)
{
	put(io + "/archive", bytes);
	Launch s;
	s.argv = { VESK };
	s.argv.insert(s.argv.end(), args.begin(), args.end());
	s.cwd = x;
	s.input = io + "/archive";
	s.env = env;
	s.unset = { "QV_NO_VESK_PREFIX", "_QV_VIA_REMOTE",
	    "_QV_ALLOW_BAD_CRC" };
	s.before = before;
	s.uid = uid;
	return (run(s, io));
}

std::string
VeskFault::threeFiles(int modes, const std::string &dir)
{
	return (archive(modes, [&](vwriter *w) {
		file(w, "a", "first\n");
		file(w, dir + "big", big);
		file(w, "c", "last\n");
	}));
}

void
VeskFault::expectFault(const std::string &report, const std::string &dir,
    std::function<void()> before, uid_t uid)
{
	// Bit 0 of t picks the mode and t / 2 the thread count: t = 3 is -im with four threads. Rounds
	// 0 and 1 must run first, as they fill serial for rounds 2 and 3.
	for (int t = 0; t < 4; t++) {
		int modes = t & 1;
		const char *threads = t < 2 ? "1" : "4";
		SCOPED_TRACE(std::string(modes ? "-im" : "-i") + ", " +
		    threads + " threads");
		auto out0 = outside();
		auto r = vesk({ modes ? "-im" : "-i" },
		    threeFiles(modes, dir), before, uid,
		    { { "QV_VESK_THREADS", threads } });
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_NE(r.err.find(report), std::string::npos)
		    << "want [" << report << "] in\n" << r.err;
		if (t < 2) {
			serial[modes] = r.err;
		} else {
			EXPECT_EQ(r.err, serial[modes]);
		}
		EXPECT_EQ(slurp(x + "/a"), "first\n");
		EXPECT_EQ(entry(x + "/a").mode,
		    modes ? 0644u : 0444u);
		EXPECT_FALSE(lexists(x + "/" + dir + "big"));
		EXPECT_FALSE(lexists(x + "/c"));
		EXPECT_EQ(changes(out0, outside()), "");
		// Only a is removed between rounds; fresh() would also discard what the caller prepared in
		// x, such as a read-only directory or a mount.
		unlink((x + "/a").c_str());
	}
}

void
VeskFull::mountX(const char *options)
{
	std::string why = ownMounts();
	if (!why.empty()) {
		// The skip returns from mountX alone, so callers must test mounted before going on.
		GTEST_SKIP() << "no mount namespace of our own (" << why
		    << "): full file system not tried";
	}
	if (mount("tmpfs", x.c_str(), "tmpfs", 0, options)) {
		GTEST_SKIP() << "cannot mount a tmpfs with " << options
		    << " (" << strerror(errno) << "): not tried";
	}
	mounted = true;
}

void
VeskFull::TearDown()
{
	// Detaching works even while the mount is busy, and comes before the base teardown so that x
	// is a plain directory again.
	if (mounted) {
		EXPECT_EQ(umount2(x.c_str(), MNT_DETACH), 0);
	}
	VeskFault::TearDown();
}

}  // namespace qvtest

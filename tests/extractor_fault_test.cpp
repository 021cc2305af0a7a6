// End-to-end fault tests of build/extractor: temporary roots that cannot
// be used, a temporary directory without execution or without space, a
// failing hand-off, twenty installers at once, and very long temporary
// roots and destinations. Every run is a batch install with QV_NOLINKS
// set, TMPDIR and the destination inside the scratch directory; whatever
// happens, the status is 0 or 1 with a report, nothing outside the
// scratch directory's own places changes, and after the hand-off the
// temporary directory is gone.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fault_run.h"

namespace fs = std::filesystem;

namespace {

// What the demo product's installation holds at its top.
const std::set<std::string> INSTALLED = { "README", "bin", "gnu", "lib",
    "qv", "symlinks" };

std::set<std::string>
names(const std::string &dir)
{
	std::set<std::string> s;
	std::error_code ec;
	for (auto &e : fs::directory_iterator(dir, ec)) {
		s.insert(e.path().filename().string());
	}
	return (s);
}

bool
exists(const std::string &p)
{
	struct stat st;
	return (lstat(p.c_str(), &st) == 0);
}

// base, then components of up to 200 bytes, to exactly n bytes in all.
std::string
longPath(const std::string &base, size_t n)
{
	std::string p = base;
	while (p.size() < n) {
		size_t rest = n - p.size() - 1, c = rest < 200 ? rest : 200;
		if (rest > c && rest - c < 2) c -= 2;	// no empty last part
		p += '/';
		p.append(c, 'd');
	}
	return (p);
}

class ExtractorFault : public testing::Test {
    protected:
	std::string top;	// the scratch directory, searchable by all
	std::string tmp;	// top/tmp, the usual TMPDIR
	std::string io;		// top/io, the installer's output

	void SetUp() override
	{
		top = fault::scratch("extractor_fault");
		ASSERT_FALSE(top.empty()) << strerror(errno);
		ASSERT_EQ(chmod(top.c_str(), 0755), 0);
		tmp = top + "/tmp";
		io = top + "/io";
		ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(io.c_str(), 0755), 0);
		ASSERT_EQ(mkdir((top + "/canary").c_str(), 0755), 0);
		fault::put(top + "/canary/keep", "canary\n");
	}
	void TearDown() override { fault::removeTree(top); }

	fault::Launch launch(const std::vector<std::string> &args,
	    const std::string &tmpdir)
	{
		fault::Launch s;
		s.argv = { EXTRACTOR };
		s.argv.insert(s.argv.end(), args.begin(), args.end());
		s.cwd = top;
		// no installed qv to be found, no links, nothing kept
		s.env = { { "TMPDIR", tmpdir }, { "QV_NOLINKS", "1" },
		    { "PATH", "/usr/bin:/bin" } };
		s.unset = { "DISPLAY", "QV_SAVE_INSTALL", "QV_LINKDIR" };
		return (s);
	}
	fault::Run install(const std::string &dest, const std::string &tmpdir,
	    uid_t uid = 0, const std::string &out = "")
	{
		fault::Launch s = launch({ dest }, tmpdir);
		s.uid = uid;
		return (fault::run(s, out.empty() ? io : out));
	}

	// Everything but the places an installer run may use.
	std::map<std::string, fault::Entry> outside()
	{
		auto m = fault::snapshot(top, { "io" });
		m.erase("io");
		m.erase("");
		return (m);
	}

	// A successful install into dest: the product's tree, nothing of
	// the temporary directory, and its qv answers.
	void expectInstalled(const std::string &dest)
	{
		EXPECT_EQ(names(dest), INSTALLED) << dest;
		fault::Launch s;
		s.argv = { dest + "/qv", "version" };
		auto r = fault::run(s, io);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find("Quarvel version"), std::string::npos);
	}

	// The unprivileged runs need a uid that may run the installer.
	bool nobodyCanRun()
	{
		if (geteuid() != 0) return (false);
		fault::Launch s = launch({ "-u" }, tmp);
		s.uid = fault::NOBODY;
		auto r = fault::run(s, io);
		return (r.status == 1 && r.err.find("You requested an "
		    "automatic upgrade") != std::string::npos);
	}
};

// Temporary roots that cannot hold the temporary directory are refused
// with the path and the system's reason, status 1, and nothing made.
TEST_F(ExtractorFault, unusableTemporaryRoot)
{
	struct Case {
		const char *name;
		std::string root;
		std::function<void()> make;
		bool unprivileged;
		std::string reason;
	} t[] = {
	    { "a file", top + "/afile", [&] { fault::put(top + "/afile", "x"); },
	      false, "Not a directory" },
	    { "missing", top + "/missing", 0, false,
	      "No such file or directory" },
	    { "no search permission", top + "/nosearch",
	      [&] { ASSERT_EQ(mkdir((top + "/nosearch").c_str(), 0666), 0); },
	      true, "Permission denied" },
	    { "no permission at all", top + "/closed",
	      [&] { ASSERT_EQ(mkdir((top + "/closed").c_str(), 0), 0); },
	      true, "Permission denied" },
	    { "not writable", top + "/ro",
	      [&] { ASSERT_EQ(mkdir((top + "/ro").c_str(), 0555), 0); },
	      true, "Permission denied" },
	};
	bool nobody = nobodyCanRun();
	int tried = 0;
	for (auto &c : t) {
		SCOPED_TRACE(c.name);
		if (c.unprivileged && !nobody) {
			printf("skipped \"%s\": uid %u cannot run %s here\n",
			    c.name, (unsigned)fault::NOBODY, EXTRACTOR);
			continue;
		}
		if (c.make) c.make();
		auto before = outside();
		auto r = install(top + "/dest", c.root,
		    c.unprivileged ? fault::NOBODY : 0);
		tried++;
		EXPECT_EQ(r.status, 1) << r.err;
		std::string want = "extractor:171: " + c.root + "/qvsetup";
		EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
		EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
		EXPECT_EQ(fault::changes(before, outside()), "");
	}
	printf("unusable temporary roots: %d tried, all refused\n", tried);
}

// A root that may be written and searched but not read still works, and
// is left as it was. Others may write there too, as in a shared /tmp: its
// sticky bit keeps them from renaming the installer's directory.
TEST_F(ExtractorFault, unreadableTemporaryRoot)
{
	if (!nobodyCanRun()) {
		GTEST_SKIP() << "uid " << fault::NOBODY << " cannot run "
		    << EXTRACTOR << " here";
	}
	std::string root = top + "/blind", dest = top + "/dest";
	ASSERT_EQ(mkdir(root.c_str(), 0733), 0);
	ASSERT_EQ(chmod(root.c_str(), 01733), 0);
	ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
	ASSERT_EQ(chown(dest.c_str(), fault::NOBODY, fault::NOBODY), 0);
	auto r = install(dest, root, fault::NOBODY);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(fs::is_empty(root));
	expectInstalled(dest);
}

// A temporary directory where nothing may be executed: the hint about
// TMPDIR, status 1.
TEST_F(ExtractorFault, noexecTemporaryDirectory)
{
	std::string why = fault::ownMounts();
	if (!why.empty()) GTEST_SKIP() << "no mount namespace: " << why;
	if (mount("tmpfs", tmp.c_str(), "tmpfs", MS_NOEXEC, "size=8m")) {
		GTEST_SKIP() << "cannot mount a noexec tmpfs: " << strerror(errno);
	}
	auto before = outside();
	auto r = install(top + "/dest", tmp);
	size_t at = r.err.find(tmp + "/qvsetup");
	ASSERT_NE(at, std::string::npos) << r.err;
	std::string dir = r.err.substr(at, r.err.find(' ', at) - at);
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("qv install failed because it was unabled to "
	    "execute vesk in " + dir + ".\n"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("In that case try rerunning with TMPDIR set to a "
	    "new directory.\n"), std::string::npos) << r.err;
	EXPECT_FALSE(exists(top + "/dest"));
	// what may change is the temporary directory alone
	auto after = outside();
	for (auto it = after.begin(); it != after.end();) {
		bool mine = it->first == "tmp" || it->first.rfind("tmp/", 0) == 0;
		it = mine ? after.erase(it) : std::next(it);
	}
	before.erase("tmp");
	EXPECT_EQ(fault::changes(before, after), "");
	EXPECT_EQ(umount2(tmp.c_str(), MNT_DETACH), 0);
}

// A temporary directory that fills up: at the compressed member, while
// decompressing, or while the archive tool unpacks. The sizes follow
// from what the files of a kept temporary directory occupy (the members
// and the tree, at the end), so they fit any payload. Each stops with a
// report and status 1 and hands nothing over.
TEST_F(ExtractorFault, fullTemporaryDirectory)
{
	std::string why = fault::ownMounts();
	if (!why.empty()) GTEST_SKIP() << "no mount namespace: " << why;
	fault::Launch keep = launch({ top + "/dest" }, tmp);
	keep.env["QV_SAVE_INSTALL"] = "";
	ASSERT_EQ(fault::run(keep, io).status, 0);
	long long used = 0;
	std::set<ino_t> seen;	// hard links take their space once
	for (auto &e : fs::recursive_directory_iterator(tmp)) {
		struct stat st;
		// on a tmpfs only the files' data take pages
		if (lstat(e.path().c_str(), &st) == 0 &&
		    S_ISREG(st.st_mode) && seen.insert(st.st_ino).second) {
			used += (long long)st.st_blocks * 512;
		}
	}
	fault::removeTree(tmp);
	fault::removeTree(top + "/dest");
	ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
	ASSERT_GT(used, 64 * 1024);

	const std::vector<std::string> reports = { "extractor:426: ",
	    "extractor:441: ", "../vesk:822: ", "../vesk:957: " };
	int tried = 0;
	for (long long k : { 8LL, used / 1024 / 2, used / 1024 - 8 }) {
		std::string size = "size=" + std::to_string(k) + "k";
		SCOPED_TRACE(size);
		if (mount("tmpfs", tmp.c_str(), "tmpfs", 0, size.c_str())) {
			GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
		}
		auto r = install(top + "/dest", tmp);
		tried++;
		EXPECT_EQ(r.status, 1) << r.err;
		std::string line;
		for (auto &w : reports) {
			size_t at = r.err.find(w);
			if (at != std::string::npos && line.empty()) {
				line = r.err.substr(at, r.err.find('\n', at) - at);
			}
		}
		EXPECT_NE(line.find("No space left on device"),
		    std::string::npos) << r.err;
		printf("%s: %s\n", size.c_str(), line.c_str());
		EXPECT_EQ(r.err.find("Installing Quarvel"), std::string::npos);
		EXPECT_FALSE(exists(top + "/dest"));
		EXPECT_EQ(umount2(tmp.c_str(), MNT_DETACH), 0);
	}
	printf("full temporary directories: %d tried, all stopped\n", tried);
}

// The hand-off fails: status 1, and the temporary directory is removed
// all the same.
TEST_F(ExtractorFault, failingHandOff)
{
	fault::put(top + "/afile", "x");
	ASSERT_EQ(mkdir((top + "/done").c_str(), 0755), 0);
	fault::put(top + "/done/qv", "an installation\n");
	struct { const char *name; std::string dest; } t[] = {
	    { "destination below a file", top + "/afile/dest" },
	    { "destination that holds an installation", top + "/done" },
	};
	for (auto &c : t) {
		SCOPED_TRACE(c.name);
		auto before = outside();
		auto r = install(c.dest, tmp);
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_NE(r.err.find("Cleaning up temp files in qvsetup"),
		    std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("Installed version information"),
		    std::string::npos) << r.err;
		EXPECT_TRUE(fs::is_empty(tmp));
		// the temporary root's own time changes with the directory
		// made and removed in it
		auto after = outside();
		before.erase("tmp");
		after.erase("tmp");
		EXPECT_EQ(fault::changes(before, after), "");
	}
}

// Twenty installers at once, into one temporary root: each succeeds,
// uses and removes its own directory only.
TEST_F(ExtractorFault, twentyAtOnce)
{
	const int N = 20;
	ASSERT_EQ(mkdir((tmp + "/qvsetup0").c_str(), 0700), 0);
	fault::put(tmp + "/qvsetup0/other", "someone else's\n");
	std::vector<pid_t> pids;
	for (int i = 0; i < N; i++) {
		std::string out = io + "/" + std::to_string(i);
		ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
		pids.push_back(fault::start(launch({ top + "/dest" +
		    std::to_string(i) }, tmp), out));
		ASSERT_GT(pids.back(), 0);
	}
	for (int i = 0; i < N; i++) {
		SCOPED_TRACE("installer " + std::to_string(i));
		auto r = fault::finish(pids[i], io + "/" + std::to_string(i));
		std::string own = "qvsetup" + std::to_string(pids[i]);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.err.find("unpack in " + tmp + "/" + own + " ...\n"),
		    std::string::npos) << r.err;
		EXPECT_NE(r.err.find("Cleaning up temp files in " + own + " ...\n"),
		    std::string::npos) << r.err;
		expectInstalled(top + "/dest" + std::to_string(i));
	}
	EXPECT_EQ(names(tmp), std::set<std::string>{ "qvsetup0" });
	EXPECT_EQ(fault::slurp(tmp + "/qvsetup0/other"), "someone else's\n");
}

// Temporary roots and destinations of 900, 1023, 1024 and 4096 bytes:
// either a clean install into exactly the name given, or status 1 with a
// report; never a crash, and never a cut name used. The product command
// keeps its names in 1024-byte buffers, so its own program at 1023 bytes
// plus the temporary directory's name does not fit.
TEST_F(ExtractorFault, longPaths)
{
	struct { bool isTmp; size_t len; std::string report; } t[] = {
	    { true, 900, "" },
	    { true, 1023, "qv install: cannot find the installation directory\n" },
	    { true, 1024, "qv install: cannot find the installation directory\n" },
	    { true, 4096, ": File name too long\n" },
	    { false, 900, "" },
	    { false, 1023, "qv install: name too long: " },
	    { false, 1024, ": File name too long\n" },
	    { false, 4096, ": File name too long\n" },
	};
	int ok = 0, refused = 0;
	for (auto &c : t) {
		std::string what = std::string(c.isTmp ? "TMPDIR" : "destination")
		    + " of " + std::to_string(c.len) + " bytes";
		SCOPED_TRACE(what);
		std::string base = top + "/long";
		std::string p = longPath(base, c.len), root = tmp;
		std::string dest = top + "/dest";
		ASSERT_EQ(p.size(), c.len);
		if (c.isTmp) {
			// as deep as the name can be made
			std::error_code ec;
			fs::create_directories(p, ec);
			root = p;
		} else {
			dest = p;
		}
		auto r = install(dest, root);
		EXPECT_EQ(r.status, c.report.empty() ? 0 : 1)
		    << r.err.substr(0, 2000);
		if (r.status == 0) {
			ok++;
			expectInstalled(dest);
		} else {
			refused++;
			EXPECT_NE(r.err.find(c.report), std::string::npos)
			    << r.err.substr(0, 3000);
		}
		if (c.isTmp) {
			EXPECT_TRUE(names(root).empty());
		}
		// nothing but the long name's own directories and, after a
		// success, the destination's tree
		for (auto &[n, e] : fault::snapshot(top, { "io", "canary" })) {
			std::string full = n.empty() ? top : top + "/" + n;
			if (n == "io" || n == "canary" || n.empty()) continue;
			if (n.rfind("io/", 0) == 0 || n.rfind("canary/", 0) == 0) {
				continue;
			}
			bool onPath = p.compare(0, full.size(), full) == 0 &&
			    (p.size() == full.size() || p[full.size()] == '/');
			bool inDest = r.status == 0 && (full == dest ||
			    full.rfind(dest + "/", 0) == 0);
			bool inTmp = full == tmp;
			EXPECT_TRUE(onPath || inDest || inTmp)
			    << "unexpected: " << full.substr(0, 300) << "...";
		}
		fault::removeTree(base);
		fault::removeTree(top + "/dest");
	}
	printf("long paths: %d installed, %d refused\n", ok, refused);
}

}  // namespace

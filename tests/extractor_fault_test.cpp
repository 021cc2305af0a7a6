// End-to-end fault tests of build/extractor: temporary roots that cannot
// be used, a temporary directory without execution or without space, a
// failing hand-off, twenty installers at once, and very long temporary
// roots and destinations, and damaged copies of the installers (EXTRACTOR
// and REC_EXTRACTOR, whose members VESK_GZ, BALL_GZ and REC_BALL_GZ
// are): cut short or with a byte changed in the payload. Every run is a
// batch install with QV_NOLINKS set, TMPDIR and the destination inside
// the scratch directory; whatever happens, the status is 0 or 1 with a
// report (only a copy cut before its payload cannot even start), nothing
// outside the scratch directory's own places changes, and after the
// hand-off the temporary directory is gone.
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

const char DAMAGED[] = "This installer is damaged: download it again.\n";

// What the program headers of an installer's image make of it, and
// where its payload section lies in the file.
struct Layout {
	std::string error;		// why the image could not be read
	std::vector<ElfW(Phdr)> loads;	// the loaded segments
	size_t need = 0;		// the end of the last one in the file
	size_t start = 0, end = 0;	// the .qvpayload section
	bool execSection = false;	// marked executable
	std::string interp;		// the program interpreter, or empty
	size_t entry = SIZE_MAX;	// the entry point's offset in the file
	size_t firstStart = 0, firstEnd = 0;	// the .qvfirst section
};

Layout
layout(const std::string &img)
{
	Layout l;
	ElfW(Ehdr) eh;
	if (img.size() < sizeof(eh)) return (l.error = "short", l);
	memcpy(&eh, img.data(), sizeof(eh));
	if (memcmp(eh.e_ident, ELFMAG, SELFMAG) ||
	    eh.e_ident[EI_CLASS] != (__ELF_NATIVE_CLASS == 64 ? ELFCLASS64 :
	    ELFCLASS32) ||
	    eh.e_phoff + (size_t)eh.e_phnum * sizeof(ElfW(Phdr)) > img.size() ||
	    eh.e_shoff + (size_t)eh.e_shnum * sizeof(ElfW(Shdr)) > img.size() ||
	    eh.e_shstrndx >= eh.e_shnum) {
		return (l.error = "not an ELF image of this build", l);
	}
	for (size_t i = 0; i < eh.e_phnum; i++) {
		ElfW(Phdr) ph;
		memcpy(&ph, img.data() + eh.e_phoff + i * sizeof(ph), sizeof(ph));
		if (ph.p_type == PT_INTERP && ph.p_offset + ph.p_filesz <=
		    img.size()) {
			l.interp = img.substr(ph.p_offset, ph.p_filesz);
			l.interp.resize(strlen(l.interp.c_str()));
		}
		if (ph.p_type != PT_LOAD) continue;
		l.loads.push_back(ph);
		if (eh.e_entry >= ph.p_vaddr && eh.e_entry - ph.p_vaddr <
		    ph.p_filesz) {
			l.entry = eh.e_entry - ph.p_vaddr + ph.p_offset;
		}
		l.need = std::max(l.need, (size_t)(ph.p_offset + ph.p_filesz));
	}
	ElfW(Shdr) names;
	memcpy(&names, img.data() + eh.e_shoff + eh.e_shstrndx * sizeof(names),
	    sizeof(names));
	for (size_t i = 0; i < eh.e_shnum; i++) {
		ElfW(Shdr) sh;
		memcpy(&sh, img.data() + eh.e_shoff + i * sizeof(sh), sizeof(sh));
		if (names.sh_offset + sh.sh_name >= img.size()) continue;
		const char *name = img.c_str() + names.sh_offset + sh.sh_name;
		if (!strcmp(name, ".qvfirst")) {
			l.firstStart = sh.sh_offset;
			l.firstEnd = sh.sh_offset + sh.sh_size;
		}
		if (strcmp(name, ".qvpayload")) continue;
		l.start = sh.sh_offset;
		l.end = sh.sh_offset + sh.sh_size;
		l.execSection = (sh.sh_flags & SHF_EXECINSTR) != 0;
	}
	if (l.start >= l.end) l.error = "no .qvpayload section";
	return (l);
}

// Whether text is pattern with a decimal number for every '#' in it, and
// those numbers in *nums.
bool
numbersIn(const std::string &text, const std::string &pattern,
    std::vector<long long> *nums)
{
	size_t t = 0;

	nums->clear();
	for (char p : pattern) {
		if (p != '#') {
			if (t == text.size() || text[t] != p) return (false);
			t++;
			continue;
		}
		size_t from = t;
		while (t < text.size() && text[t] >= '0' && text[t] <= '9') t++;
		if (t == from) return (false);
		nums->push_back(std::stoll(text.substr(from, t - from)));
	}
	return (t == text.size());
}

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

class ExtractorFault : public ScratchTest {
    protected:
	const std::string &top = dir;	// the scratch directory, searchable
					// by all
	std::string tmp;	// top/tmp, the usual TMPDIR
	std::string io;		// top/io, the installer's output

	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		ASSERT_EQ(chmod(top.c_str(), 0755), 0);
		tmp = top + "/tmp";
		io = top + "/io";
		ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(io.c_str(), 0755), 0);
		ASSERT_EQ(mkdir((top + "/canary").c_str(), 0755), 0);
		put(top + "/canary/keep", "canary\n");
	}

	Launch launch(const std::vector<std::string> &args,
	    const std::string &tmpdir)
	{
		Launch s;
		s.argv = { EXTRACTOR };
		s.argv.insert(s.argv.end(), args.begin(), args.end());
		s.cwd = top;
		// no installed qv to be found, no links, nothing kept
		s.env = { { "TMPDIR", tmpdir }, { "QV_NOLINKS", "1" },
		    { "PATH", "/usr/bin:/bin" } };
		s.unset = { "DISPLAY", "QV_SAVE_INSTALL", "QV_LINKDIR" };
		return (s);
	}
	Result install(const std::string &dest, const std::string &tmpdir,
	    uid_t uid = 0, const std::string &out = "")
	{
		Launch s = launch({ dest }, tmpdir);
		s.uid = uid;
		return (run(s, out.empty() ? io : out));
	}

	// Everything but the places an installer run may use.
	std::map<std::string, Entry> outside()
	{
		auto m = snapshot(top, { "io" });
		m.erase("io");
		m.erase("");
		return (m);
	}

	// A successful install into dest: the product's tree, nothing of
	// the temporary directory, and its qv answers.
	void expectInstalled(const std::string &dest)
	{
		EXPECT_EQ(names(dest), INSTALLED) << dest;
		Launch s;
		s.argv = { dest + "/qv", "version" };
		auto r = run(s, io);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find("Quarvel version"), std::string::npos);
	}

	// A batch install into top/dest by a copy of an installer's image
	// img, top/installer.
	Launch copyOf(const std::string &img)
	{
		std::string p = top + "/installer";
		put(p, img, 0755);
		Launch s = launch({ top + "/dest" }, tmp);
		s.argv[0] = p;
		return (s);
	}

	// What the temporary directory of an install occupies at its peak
	// on a tmpfs, in bytes: the files of a kept one (the members and
	// the tree) with, in place of the tree, the archive's compressed
	// file when that is larger. On a tmpfs only the files' data take
	// pages. tmp is empty again after it.
	long long peakUse()
	{
		Launch keep = launch({ top + "/dest" }, tmp);
		keep.env["QV_SAVE_INSTALL"] = "";
		auto r = run(keep, io);
		EXPECT_EQ(r.status, 0) << r.err;
		long long members = 0, rest = 0;
		std::set<ino_t> seen;	// hard links take their space once
		for (auto &e : fs::recursive_directory_iterator(tmp)) {
			struct stat st;
			if (lstat(e.path().c_str(), &st) || !S_ISREG(st.st_mode) ||
			    !seen.insert(st.st_ino).second) {
				continue;
			}
			std::string n = e.path().filename().string();
			bool member = e.path().parent_path().parent_path() ==
			    fs::path(tmp) && (n == "vesk.exe" || n == "veskball");
			(member ? members : rest) += (long long)st.st_blocks * 512;
		}
		long long zz = ((long long)slurp(BALL_GZ).size() + 4095) / 4096 *
		    4096;
		removeTree(tmp);
		removeTree(top + "/dest");
		EXPECT_EQ(mkdir(tmp.c_str(), 0755), 0);
		return (members + std::max(rest, zz));
	}

	// A tmpfs with these options on tmp: empty when mounted, else why
	// not.
	std::string mountTmp(const std::string &options)
	{
		std::string why = ownMounts();
		if (!why.empty()) return ("no mount namespace: " + why);
		if (mount("tmpfs", tmp.c_str(), "tmpfs", 0, options.c_str())) {
			return ("cannot mount a tmpfs with " + options + ": " +
			    strerror(errno));
		}
		return ("");
	}

	// Fills tmp with the file tmp/filler until only leave bytes are free.
	void fill(long long leave)
	{
		struct statvfs sv;
		ASSERT_EQ(statvfs(tmp.c_str(), &sv), 0) << strerror(errno);
		long long n = (long long)sv.f_bavail * (long long)sv.f_frsize - leave;
		ASSERT_GT(n, 0);
		int fd = open((tmp + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
		ASSERT_GE(fd, 0) << strerror(errno);
		EXPECT_EQ(posix_fallocate(fd, 0, n), 0);
		close(fd);
	}

	// A batch install into top/dest that stops at its first message,
	// which comes after its check of the temporary root: its standard
	// error is a pipe that is full before it starts. Once it waits
	// there, during runs; then the pipe is drained, and err holds what
	// the installer wrote.
	Result installHeld(const std::function<void()> &during)
	{
		int p[2];
		EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
		std::string chunk(4096, '.');
		long long full = 0;
		ssize_t w;
		EXPECT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
		while ((w = write(p[1], chunk.data(), chunk.size())) > 0) full += w;
		EXPECT_EQ(fcntl(p[1], F_SETFL, 0), 0);
		Launch s = launch({ top + "/dest" }, tmp);
		s.before = [w = p[1]] {
			if (dup2(w, 2) < 0) _exit(126);
		};
		pid_t pid = start(s, io);
		close(p[1]);
		// blocked in the write, or gone
		std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
		for (int i = 0; i < 60000 && pid > 0; i++) {
			if (slurp(wchan).find("pipe_write") != std::string::npos) break;
			std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
			std::string a, b, state;
			st >> a >> b >> state;
			if (state == "Z" || state.empty()) break;
			usleep(1000);
		}
		during();
		std::string err;
		char buf[65536];
		ssize_t n;
		while ((n = read(p[0], buf, sizeof(buf))) > 0 ||
		    (n < 0 && errno == EINTR)) {
			if (n > 0) err.append(buf, (size_t)n);
		}
		close(p[0]);
		Result r = finish(pid, io);
		EXPECT_GE((long long)err.size(), full);
		r.err = err.substr(std::min((size_t)full, err.size()));
		return (r);
	}

	// The unprivileged runs need a uid that may run the installer.
	bool nobodyCanRun()
	{
		if (geteuid() != 0) return (false);
		Launch s = launch({ "-u" }, tmp);
		s.uid = NOBODY;
		auto r = run(s, io);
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
	    { "a file", top + "/afile", [&] { put(top + "/afile", "x"); },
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
			    c.name, (unsigned)NOBODY, EXTRACTOR);
			continue;
		}
		if (c.make) c.make();
		auto before = outside();
		auto r = install(top + "/dest", c.root,
		    c.unprivileged ? NOBODY : 0);
		tried++;
		EXPECT_EQ(r.status, 1) << r.err;
		std::string want = "extractor:171: " + c.root + "/qvsetup";
		EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
		EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
		EXPECT_EQ(changes(before, outside()), "");
	}
	printf("unusable temporary roots: %d tried, all refused\n", tried);
}

// A root that may be written and searched but not read still works, and
// is left as it was. Others may write there too, as in a shared /tmp: its
// sticky bit keeps them from renaming the installer's directory.
TEST_F(ExtractorFault, unreadableTemporaryRoot)
{
	if (!nobodyCanRun()) {
		GTEST_SKIP() << "uid " << NOBODY << " cannot run "
		    << EXTRACTOR << " here";
	}
	std::string root = top + "/blind", dest = top + "/dest";
	ASSERT_EQ(mkdir(root.c_str(), 0733), 0);
	ASSERT_EQ(chmod(root.c_str(), 01733), 0);
	ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
	ASSERT_EQ(chown(dest.c_str(), NOBODY, NOBODY), 0);
	auto r = install(dest, root, NOBODY);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(fs::is_empty(root));
	expectInstalled(dest);
}

// A temporary directory where nothing may be executed: the hint about
// TMPDIR, status 1.
TEST_F(ExtractorFault, noexecTemporaryDirectory)
{
	std::string why = ownMounts();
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
	EXPECT_FALSE(lexists(top + "/dest"));
	// what may change is the temporary directory alone
	auto after = outside();
	for (auto it = after.begin(); it != after.end();) {
		bool mine = it->first == "tmp" || it->first.rfind("tmp/", 0) == 0;
		it = mine ? after.erase(it) : std::next(it);
	}
	before.erase("tmp");
	EXPECT_EQ(changes(before, after), "");
	EXPECT_EQ(umount2(tmp.c_str(), MNT_DETACH), 0);
}

// A temporary directory that fills up: at the compressed member, while
// decompressing, or while the archive tool unpacks. The tmpfs has room
// for the install when the installer checks it; then, while the
// installer waits at its first message, a file of the test's own leaves
// 8 KiB, half of what the install occupies at its peak, or 8 KiB less
// than that. Each stops with a report and status 1, hands nothing over
// and leaves nothing behind but the test's file; when the archive tool
// stopped, the installer's own report names how it ended, not an errno
// of its own.
TEST_F(ExtractorFault, fullTemporaryDirectory)
{
	long long peak = peakUse();
	ASSERT_GT(peak, 64 * 1024);

	const std::vector<std::string> reports = { "extractor:426: ",
	    "extractor:441: ", "../vesk:822: ", "../vesk:957: " };
	int tried = 0;
	for (long long k : { 8LL, peak / 1024 / 2, peak / 1024 - 8 }) {
		std::string left = std::to_string(k) + "k left";
		SCOPED_TRACE(left);
		std::string why = mountTmp("size=" + std::to_string(4 * peak /
		    1024 + 1024) + "k");
		if (!why.empty()) GTEST_SKIP() << why;
		auto r = installHeld([&] { fill(k * 1024); });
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
		printf("%s: %s\n", left.c_str(), line.c_str());
		if (line.rfind("../vesk:", 0) == 0) {
			EXPECT_NE(r.err.find("\nextractor:202: vesk: exit status "
			    "1\n"), std::string::npos) << r.err;
		}
		EXPECT_EQ(r.err.find("extractor:202: vesk: No such file"),
		    std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("Installing Quarvel"), std::string::npos);
		EXPECT_FALSE(lexists(top + "/dest"));
		EXPECT_EQ(names(tmp), std::set<std::string>{ "filler" }) << r.err;
		EXPECT_EQ(umount2(tmp.c_str(), MNT_DETACH), 0);
	}
	printf("full temporary directories: %d tried, all stopped\n", tried);
}

// A temporary root with too little room, in blocks or in inodes, is
// refused before anything is made there, with what the install needs
// and what is free; one with room for the install's peak and a little
// more (64 KiB, or as many inodes as the install makes) installs.
TEST_F(ExtractorFault, roomChecked)
{
	long long peak = peakUse();
	ASSERT_GT(peak, 64 * 1024);
	// the tree, the members, the temporary directory, gnu/tmp
	long long inodes = 0;
	{
		Launch keep = launch({ top + "/dest" }, tmp);
		keep.env["QV_SAVE_INSTALL"] = "";
		ASSERT_EQ(run(keep, io).status, 0);
		for (auto it = fs::recursive_directory_iterator(tmp);
		    it != fs::recursive_directory_iterator(); ++it) {
			inodes++;
		}
		removeTree(tmp);
		removeTree(top + "/dest");
		ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
	}
	const std::string room = "Set TMPDIR to a directory with more room.\n";
	const std::string blocks = "Not enough space in " + tmp + ": the install "
	    "needs # MB and # MB are free.\n";
	const std::string files = "Not enough space in " + tmp + ": the install "
	    "needs # files and # more can be made.\n";
	struct {
		std::string options;
		std::string refusal;	// a pattern, # a number; empty: installs
	} t[] = {
	    { "size=8k", blocks + room },
	    { "size=" + std::to_string(peak / 1024 / 2) + "k", blocks + room },
	    // the root's own inode is one of them
	    { "size=64m,nr_inodes=" + std::to_string(inodes), files + room },
	    { "size=8k,nr_inodes=3", blocks + files + room },
	    { "size=" + std::to_string(peak / 1024 + 64) + "k", "" },
	    { "size=64m,nr_inodes=" + std::to_string(inodes + 1), "" },
	};
	for (auto &c : t) {
		SCOPED_TRACE(c.options);
		std::string why = mountTmp(c.options);
		if (!why.empty()) GTEST_SKIP() << why;
		auto r = install(top + "/dest", tmp);
		if (c.refusal.empty()) {
			EXPECT_EQ(r.status, 0) << r.err;
			expectInstalled(top + "/dest");
		} else {
			EXPECT_EQ(r.status, 1);
			std::vector<long long> m;
			EXPECT_TRUE(numbersIn(r.err, c.refusal, &m)) << r.err;
			// what is needed is more than what is free
			for (size_t i = 0; i + 1 < m.size(); i += 2) {
				EXPECT_GT(m[i], m[i + 1]) << r.err;
			}
			printf("%s: %s", c.options.c_str(), r.err.c_str());
			EXPECT_FALSE(lexists(top + "/dest"));
		}
		EXPECT_TRUE(fs::is_empty(tmp));
		EXPECT_EQ(umount2(tmp.c_str(), MNT_DETACH), 0);
		removeTree(top + "/dest");
	}
}

// A temporary root that another file fills while the installer unpacks:
// status 1, and nothing is left in it but that file.
TEST_F(ExtractorFault, filledWhileUnpacking)
{
	long long peak = peakUse();
	std::string why = mountTmp("size=" + std::to_string(4 * peak / 1024 +
	    1024) + "k");
	if (!why.empty()) GTEST_SKIP() << why;
	auto r = installHeld([&] { fill(peak / 2); });
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("No space left on device"), std::string::npos)
	    << r.err;
	EXPECT_EQ(names(tmp), std::set<std::string>{ "filler" });
	EXPECT_FALSE(lexists(top + "/dest"));
	EXPECT_EQ(umount2(tmp.c_str(), MNT_DETACH), 0);
}

// The hand-off fails: status 1, and the temporary directory is removed
// all the same.
TEST_F(ExtractorFault, failingHandOff)
{
	put(top + "/afile", "x");
	ASSERT_EQ(mkdir((top + "/done").c_str(), 0755), 0);
	put(top + "/done/qv", "an installation\n");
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
		EXPECT_EQ(changes(before, after), "");
	}
}

// A PATH so near the limit of one exec's strings that the installer
// starts but, with its own directories put in front, nothing more can:
// the archive tool is not executed, the runner's child says why, and
// that is the only report; status 1, nothing left.
TEST_F(ExtractorFault, pathNearTheExecLimit)
{
	const size_t most = 32 * 4096;	// the kernel's limit of one string
	std::string path = "/nonexistent/";
	path += std::string(most - 64 - path.size() - 5, 'x') + ":/usr/bin:/bin";
	Launch s = launch({ top + "/dest" }, tmp);
	s.env["PATH"] = path;
	auto r = run(s, io);
	EXPECT_EQ(r.status, 1) << r.err;
	std::string td = tmp + "/qvsetup" + std::to_string(r.pid);
	EXPECT_EQ(r.err, "Please wait while we unpack in " + td + " ...\n"
	    "utils/spawn:43: " + td + "/vesk.exe: Argument list too long\n"
	    "Removing " + td + ".\n");
	EXPECT_TRUE(names(tmp).empty());
	EXPECT_FALSE(lexists(top + "/dest"));
}

// The installer's log piped into a reader that takes its first line and
// goes away, as "extractor DEST 2>&1 | head -n 1" does: the writes after
// it fail, but the install goes on to its end and the temporary directory
// goes; no signal ends the installer.
TEST_F(ExtractorFault, logReaderGoesAway)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	Launch s = launch({ top + "/dest" }, tmp);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		dup2(p[1], 1);
		dup2(p[1], 2);
		close(p[0]);
		close(p[1]);
		if (chdir(top.c_str())) _exit(126);
		for (auto &v : s.env) setenv(v.first.c_str(), v.second.c_str(), 1);
		for (auto &v : s.unset) unsetenv(v.c_str());
		execl(EXTRACTOR, EXTRACTOR, (top + "/dest").c_str(), (char *)0);
		_exit(127);
	}
	close(p[1]);
	std::string first;
	char c;
	while (read(p[0], &c, 1) == 1 && c != '\n') first += c;
	close(p[0]);
	int st;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_EQ(first.rfind("Please wait while we unpack in " + tmp, 0), 0u)
	    << first;
	EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
	EXPECT_EQ(WEXITSTATUS(st), 0);
	EXPECT_TRUE(names(tmp).empty());
	expectInstalled(top + "/dest");
}

// Twenty installers at once, into one temporary root: each succeeds,
// uses and removes its own directory only.
TEST_F(ExtractorFault, twentyAtOnce)
{
	const int N = 20;
	ASSERT_EQ(mkdir((tmp + "/qvsetup0").c_str(), 0700), 0);
	put(tmp + "/qvsetup0/other", "someone else's\n");
	std::vector<pid_t> pids;
	for (int i = 0; i < N; i++) {
		std::string out = io + "/" + std::to_string(i);
		ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
		pids.push_back(start(launch({ top + "/dest" +
		    std::to_string(i) }, tmp), out));
		ASSERT_GT(pids.back(), 0);
	}
	for (int i = 0; i < N; i++) {
		SCOPED_TRACE("installer " + std::to_string(i));
		auto r = finish(pids[i], io + "/" + std::to_string(i));
		std::string own = "qvsetup" + std::to_string(pids[i]);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.err.find("unpack in " + tmp + "/" + own + " ...\n"),
		    std::string::npos) << r.err;
		EXPECT_NE(r.err.find("Cleaning up temp files in " + own + " ...\n"),
		    std::string::npos) << r.err;
		expectInstalled(top + "/dest" + std::to_string(i));
	}
	EXPECT_EQ(names(tmp), std::set<std::string>{ "qvsetup0" });
	EXPECT_EQ(slurp(tmp + "/qvsetup0/other"), "someone else's\n");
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
		for (auto &[n, e] : snapshot(top, { "io", "canary" })) {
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
		removeTree(base);
		removeTree(top + "/dest");
	}
	printf("long paths: %d installed, %d refused\n", ok, refused);
}

// The installers, each with its archive member.
const struct {
	const char *prog, *ballGz;
} INSTALLERS[] = { { EXTRACTOR, BALL_GZ }, { REC_EXTRACTOR, REC_BALL_GZ } };

// The payload, both members, is the end of the last loaded segment, and
// nothing else is in that segment: every other one ends before it in the
// file and, its zero-filled part included, on an earlier page of memory.
// It is neither executable nor followed by any zero fill. No segment has
// the kernel zero the rest of a page of the file, which a cut copy may
// lack: one with a zero-filled part (the .bss) has nothing in the file.
TEST_F(ExtractorFault, payloadComesLast)
{
	size_t pg = (size_t)sysconf(_SC_PAGESIZE);
	for (auto &in : INSTALLERS) {
		SCOPED_TRACE(in.prog);
		std::string img = slurp(in.prog);
		Layout l = layout(img);
		ASSERT_EQ(l.error, "");
		EXPECT_FALSE(l.execSection);
		EXPECT_EQ(l.end, l.need);
		EXPECT_GE(img.size(), l.need);
		int holders = 0;
		for (auto &ph : l.loads) {
			if (ph.p_memsz > ph.p_filesz) {
				EXPECT_EQ(ph.p_filesz, 0u) << "segment at " <<
				    ph.p_vaddr;
			}
			if (ph.p_offset + ph.p_filesz != l.end) {
				EXPECT_LE(ph.p_offset + ph.p_filesz, l.start);
				continue;
			}
			holders++;
			EXPECT_LE(ph.p_offset, l.start);
			EXPECT_EQ(ph.p_flags & PF_X, 0u);
			EXPECT_EQ(ph.p_filesz, ph.p_memsz);
			for (auto &o : l.loads) {
				if (&o == &ph) continue;
				EXPECT_LE((o.p_vaddr + o.p_memsz + pg - 1) / pg,
				    ph.p_vaddr / pg);
			}
		}
		EXPECT_EQ(holders, 1);
		for (const char *gz : { VESK_GZ, in.ballGz }) {
			std::string m = slurp(gz);
			size_t at = img.find(m);
			ASSERT_NE(at, std::string::npos) << gz;
			EXPECT_GE(at, l.start) << gz;
			EXPECT_LE(at + m.size(), l.end) << gz;
		}
	}
}

// The static installers start at their own entry, in the first page of
// the file with all that it uses (.qvfirst), in an executable segment.
TEST_F(ExtractorFault, entryInFirstPage)
{
	if (!QV_STATIC) GTEST_SKIP() << "the C library's entry comes first";
	for (auto &in : INSTALLERS) {
		SCOPED_TRACE(in.prog);
		Layout l = layout(slurp(in.prog));
		ASSERT_EQ(l.error, "");
		EXPECT_LT(l.firstStart, l.firstEnd);
		EXPECT_LE(l.firstEnd, 4096u);
		EXPECT_GE(l.entry, l.firstStart);
		EXPECT_LT(l.entry, l.firstEnd);
		ASSERT_FALSE(l.loads.empty());
		EXPECT_EQ(l.loads[0].p_offset, 0u);
		EXPECT_NE(l.loads[0].p_flags & PF_X, 0u);
		EXPECT_GE(l.loads[0].p_filesz, l.firstEnd);
	}
}

// A copy cut short anywhere in its payload, as an interrupted download
// leaves it, says so with its size and the size it needs, status 1,
// before it makes anything: also when its interpreter is started with
// the copy as argument (/proc/self/exe is the interpreter then), and
// when it is started as /dev/fd/9 of a descriptor closed on exec (that
// name is gone then). A copy cut before its payload says the same; only
// a dynamically linked build may die at once by a signal there
// (cutAnywhere), but it makes nothing either.
TEST_F(ExtractorFault, cutCopies)
{
	enum How { DIRECT, INTERP, FD };
	static const char *hows[] = { "", " through the interpreter",
	    " as /dev/fd/9" };
	struct Cut {
		size_t at;
		How how;
		bool inPayload;
	};
	for (auto &in : INSTALLERS) {
		std::string img = slurp(in.prog);
		Layout l = layout(img);
		ASSERT_EQ(l.error, "") << in.prog;
		std::vector<Cut> cuts;
		for (size_t k = 0; k < 16; k++) {
			cuts.push_back({ l.start + (l.end - l.start) * k / 16, DIRECT,
			    true });
		}
		cuts.push_back({ l.end - 1, DIRECT, true });
		size_t mid = (l.start + l.end) / 2;
		if (!l.interp.empty()) cuts.push_back({ mid, INTERP, true });
		// An emulator answers for /proc/self/exe with its own file.
		if (!QV_EMULATED) cuts.push_back({ mid, FD, true });
		for (auto &ph : l.loads) {
			if (ph.p_flags & PF_X) {
				cuts.push_back({ ph.p_offset + ph.p_filesz / 2, DIRECT,
				    false });
			}
		}
		cuts.push_back({ l.start - 1, DIRECT, false });
		for (auto &c : cuts) {
			std::string what = std::string(in.prog) + " cut at " +
			    std::to_string(c.at) + " of " + std::to_string(l.need) +
			    hows[c.how];
			SCOPED_TRACE(what);
			Launch s = copyOf(img.substr(0, c.at));
			if (c.how == INTERP) s.argv.insert(s.argv.begin(), l.interp);
			if (c.how == FD) {
				s.before = [p = s.argv[0]] {
					int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
					if (fd < 0 || (fd != 9 && dup3(fd, 9, O_CLOEXEC) < 0)) {
						_exit(126);
					}
				};
				s.argv[0] = "/dev/fd/9";
			}
			auto before = outside();
			auto r = run(s, io);
			std::string said = "This installer is damaged (" +
			    std::to_string(c.at) + " of " + std::to_string(l.need) +
			    " bytes): download it again.\n";
			if (c.inPayload || QV_STATIC || r.status >= 0) {
				EXPECT_EQ(r.status, 1);
				EXPECT_EQ(r.err, said);
			} else {
				printf("%s: signal %d\n", what.c_str(), -r.status);
			}
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(changes(before, outside()), "");
		}
	}
}

// A copy cut anywhere after its first page, in the program's own code
// and tables as well as in its payload, says so with both sizes, status
// 1, and makes nothing: the static programs' own entry checks the size
// before anything else runs, from code and data in the first page. The
// dynamically linked builds start the loader and the C library first,
// which need pages that such a cut lacks: their cuts before the payload
// may still die by a signal, but they make nothing either.
TEST_F(ExtractorFault, cutAnywhere)
{
	for (auto &in : INSTALLERS) {
		std::string img = slurp(in.prog);
		Layout l = layout(img);
		ASSERT_EQ(l.error, "") << in.prog;
		std::vector<size_t> cuts = { 4096 + 1 };
		for (size_t k = 1; k < 16; k++) cuts.push_back(img.size() * k / 16);
		for (size_t at : cuts) {
			// Only an unstripped build carries more than a 16th of its
			// file after its loaded part: a cut there is no damage
			// that the size can show.
			if (QV_STATIC) {
				ASSERT_LT(at, l.need);
			}
			if (at >= l.need) continue;
			std::string what = std::string(in.prog) + " cut at " +
			    std::to_string(at) + " of " + std::to_string(l.need);
			SCOPED_TRACE(what);
			Launch s = copyOf(img.substr(0, at));
			auto before = outside();
			auto r = run(s, io);
			if (!QV_STATIC && at < l.start && r.status < 0) {
				printf("%s: signal %d\n", what.c_str(), -r.status);
			} else {
				EXPECT_EQ(r.status, 1);
				EXPECT_EQ(r.err, "This installer is damaged (" +
				    std::to_string(at) + " of " + std::to_string(l.need) +
				    " bytes): download it again.\n");
			}
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(names(tmp), std::set<std::string>());
			EXPECT_FALSE(lexists(top + "/dest"));
			EXPECT_EQ(changes(before, outside()), "");
		}
	}
}

// A byte changed in a member's compressed data (its header, its deflate
// data where that changes what it inflates to, its CRC) is damage that
// the size cannot show: the member's 446 report is followed by the
// advice, status 1, nothing is installed and nothing is left in TMPDIR.
TEST_F(ExtractorFault, changedPayloadByte)
{
	struct {
		const char *prog, *gz, *name;
	} t[] = {
	    { EXTRACTOR, VESK_GZ, "vesk.exe" },
	    { EXTRACTOR, BALL_GZ, "veskball" },
	    { REC_EXTRACTOR, VESK_GZ, "vesk.exe" },
	    { REC_EXTRACTOR, REC_BALL_GZ, "veskball" },
	};
	for (auto &c : t) {
		std::string img = slurp(c.prog), gz = slurp(c.gz);
		size_t at = img.find(gz);
		ASSERT_NE(at, std::string::npos) << c.prog << " " << c.gz;
		for (size_t off : { (size_t)0, damaging(gz, gz.size() / 2, 0x10),
		    gz.size() - 8 }) {
			ASSERT_NE(off, std::string::npos);
			SCOPED_TRACE(std::string(c.prog) + ": " + c.name +
			    " changed at " + std::to_string(off));
			std::string bad = img;
			bad[at + off] ^= 0x10;
			auto r = run(copyOf(bad), io);
			EXPECT_EQ(r.status, 1);
			size_t p = r.err.find("extractor:446: " + tmp + "/qvsetup");
			ASSERT_NE(p, std::string::npos) << r.err;
			std::string line = r.err.substr(p, r.err.find('\n', p) + 1 - p);
			std::string end = std::string("/") + c.name +
			    ": Input/output error\n";
			EXPECT_EQ(line.substr(line.size() - std::min(line.size(),
			    end.size())), end);
			std::string td = r.err.substr(p + 15, line.size() - 15 -
			    end.size());
			EXPECT_EQ(r.err.substr(p + line.size()), std::string(DAMAGED) +
			    "Removing " + td + ".\n");
			EXPECT_EQ(r.err.find("Installing Quarvel"), std::string::npos);
			EXPECT_FALSE(lexists(top + "/dest"));
			EXPECT_TRUE(names(tmp).empty());
			removeTree(tmp);
			ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
		}
	}
}

}  // namespace

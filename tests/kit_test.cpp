// The installer kit end to end: the build installed into a scratch
// prefix with `cmake --install`, then P/bin/mkinstaller run with nothing
// but /usr/bin and /bin on PATH (and a directory of decoy compilers and
// build tools before them, which must never run) on trees made here, with
// every odd name the archive format carries, hard links, symbolic links
// and modes. The installers it makes install those trees as they are, are
// the bytes that the build makes for the same tree, refuse what they
// must, carry the product's support paragraph, and come out for the
// other targets too when their builds have put their templates in the
// kit. A small CMake project uses the installed package.
//
// BUILD_DIR is this build's directory, SOURCE_DIR the sources'; the
// sibling builds (build, build-i386, build-aarch64, build-armhf,
// build-ppc64el, build-s390x beside this one) lend their targets'
// templates when they are there.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/installer_texts.h"
#include "tests/support.h"
#include "tests/targets.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

// The product command of the test trees: install copies the tree that
// holds it, with its modes and hard links.
const char QV_SCRIPT[] =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "install)\n"
    "\tshift\n"
    "\twhile [ \"${1#-}\" != \"$1\" ]; do shift; done\n"
    "\tmkdir -p \"$1\" && exec cp -a \"${0%/*}/.\" \"$1/\" ;;\n"
    "*)\techo \"qv: $1: not here\" >&2; exit 1 ;;\n"
    "esac\n";

// Names that the format carries and a build file would not.
const char *ODD[] = {
	"new\nline", "two  spaces", "tr\xc3\xa4nen-\xe2\x82\xac", "-leading-dash",
	"--", "back\\slash", "dol$lar", "$(echo x)", "ha#sh", "co:lon",
	"semi;colon", "quote\"s'", " lead-and-trail ",
};

// What a tree holds, as the comparison sees it: per name its kind, the
// permission bits of what is not a directory (the format carries no
// directory), its contents or link target, and the group of names that
// share its inode.
struct Seen {
	char kind;
	int perm;
	std::string body;
	std::set<std::string> group;

	bool operator==(const Seen &o) const
	{
		return (kind == o.kind && perm == o.perm && body == o.body &&
		    group == o.group);
	}
};

std::map<std::string, Seen>
look(const std::string &root)
{
	std::map<std::string, Seen> m;
	std::map<std::pair<dev_t, ino_t>, std::set<std::string>> inodes;
	std::map<std::string, std::pair<dev_t, ino_t>> of;
	for (auto &name : tree(root)) {
		std::string p = root + "/" + name;
		struct stat sb;
		if (lstat(p.c_str(), &sb)) continue;
		Seen s;
		s.kind = kind(p);
		s.perm = S_ISDIR(sb.st_mode) ? -1 : (int)(sb.st_mode & 07777);
		if (S_ISREG(sb.st_mode)) s.body = slurp(p);
		if (S_ISLNK(sb.st_mode)) s.body = fs::read_symlink(p).string();
		if (S_ISREG(sb.st_mode)) {
			inodes[{ sb.st_dev, sb.st_ino }].insert(name);
			of[name] = { sb.st_dev, sb.st_ino };
		}
		m[name] = s;
	}
	for (auto &[name, key] : of) m[name].group = inodes[key];
	return m;
}

std::string
shown(const std::map<std::string, Seen> &a, const std::map<std::string, Seen> &b)
{
	std::string s;
	for (auto &[n, e] : a) {
		auto it = b.find(n);
		if (it == b.end()) {
			s += "only in the source: " + n + "\n";
		} else if (!(it->second == e)) {
			s += "differs: " + n + " (" + e.kind + " " +
			    std::to_string(e.perm) + " / " + it->second.kind + " " +
			    std::to_string(it->second.perm) + ", " +
			    std::to_string(e.group.size()) + " / " +
			    std::to_string(it->second.group.size()) + " names)\n";
		}
	}
	for (auto &[n, e] : b) {
		if (!a.count(n)) s += "only installed: " + n + "\n";
	}
	return s;
}

class Kit : public ScratchTest {
protected:
	std::string	prefix, io, decoys;

	void SetUp() override {
		ScratchTest::SetUp();
		prefix = at("kit");
		io = at("io");
		decoys = at("decoys");
		ASSERT_EQ(mkdir(io.c_str(), 0755), 0);
		ASSERT_EQ(install(BUILD_DIR, false), 0);
		// Whatever a build would need: each one records that it ran.
		for (const char *tool : { "cc", "gcc", "c++", "g++", "clang", "ld",
		    "as", "cmake", "make", "ninja", "mkvesk", "gzmember", "vesk" }) {
			put(decoys + "/" + tool, "#!/bin/sh\necho \"$0\" >> " +
			    decoys + "/ran\nexit 1\n", 0755);
		}
	}
	void TearDown() override {
		EXPECT_FALSE(lexists(decoys + "/ran")) << slurp(decoys + "/ran");
		ScratchTest::TearDown();
	}

	// cmake --install of a build into the prefix: the whole of it, or
	// only its target's part. The status.
	int install(const std::string &build, bool target) {
		Launch s;
		s.argv = { CMAKE_COMMAND, "--install", build, "--prefix", prefix };
		if (target) {
			s.argv.push_back("--component");
			s.argv.push_back("target");
		}
		auto r = run(s, io);
		EXPECT_EQ(r.status, 0) << r.err;
		return r.status;
	}

	// The kit's mkinstaller with the clean environment.
	Result mk(std::vector<std::string> args) {
		Launch s;
		s.argv = { prefix + "/bin/mkinstaller" };
		s.argv.insert(s.argv.end(), args.begin(), args.end());
		s.clean = true;
		s.env = { { "PATH", decoys + ":/usr/bin:/bin" },
		    { "TMPDIR", at("tmp") } };
		fs::create_directories(at("tmp"));
		return run(s, io);
	}

	// A product tree at path with every odd name, hard links, symbolic
	// links and modes.
	void oddTree(const std::string &t) {
		put(t + "/qv", QV_SCRIPT, 0755);
		int i = 0;
		for (const char *n : ODD) {
			put(t + "/" + n, std::string("file ") + n + "\n", 0644);
			put(t + "/sub/" + n + "/in", std::to_string(i++), 0640);
		}
		put(t + "/private", "secret\n", 0600);
		put(t + "/ro", "read only\n", 0444);
		put(t + "/sub/run", "#!/bin/sh\n", 0750);
		put(t + "/empty", "", 0644);
		ASSERT_EQ(link((t + "/new\nline").c_str(),
		    (t + "/sub/hard\nlink").c_str()), 0);
		ASSERT_EQ(link((t + "/new\nline").c_str(), (t + "/ha#sh2").c_str()),
		    0);
		ASSERT_EQ(symlink("../co:lon", (t + "/sub/to colon").c_str()), 0);
		ASSERT_EQ(symlink("nowhere\nat all", (t + "/dangling").c_str()), 0);
		ASSERT_EQ(symlink("sub", (t + "/-dir-link").c_str()), 0);
	}

	// Runs the installer prog into dest (QV_NOLINKS set, TMPDIR in the
	// scratch directory) and compares dest with the tree.
	void installs(const std::string &prog, const std::string &t,
	    const std::string &dest) {
		Launch s;
		s.argv = { prog, dest };
		s.env = { { "QV_NOLINKS", "1" }, { "TMPDIR", at("tmp") } };
		fs::create_directories(at("tmp"));
		auto r = run(s, io);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(shown(look(t), look(dest)), "");
		EXPECT_TRUE(fs::is_empty(at("tmp")));
	}
};

// The kit holds the host tools, this target's template and archive tool,
// and the CMake package.
TEST_F(Kit, layout)
{
	for (const char *f : { "bin/mkinstaller", "bin/mkvesk", "bin/gzmember",
	    "lib/cmake/QvInstaller/QvInstallerConfig.cmake" }) {
		EXPECT_EQ(kind(prefix + "/" + f), 'f') << f;
	}
	for (const char *f : { "installer.template", "vesk" }) {
		EXPECT_EQ(kind(prefix + "/lib/qvinstaller/" QV_TARGET "/" + f), 'f')
		    << f;
	}
}

// An installer of a tree with every odd name, beside the tree by default,
// installs the tree as it is; mkinstaller names nothing outside the kit,
// the tree and its own temporary directory, which it removes.
TEST_F(Kit, oddNamesInstalled)
{
	std::string t = at("odd tree");
	oddTree(t);
	auto r = mk({ "-v", t });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	std::string out = t + "-installer";
	EXPECT_EQ(perm(out), 0755);
	size_t at0 = 0;
	while ((at0 = r.err.find(" running ", at0)) != std::string::npos) {
		at0 += 9;
		EXPECT_EQ(r.err.compare(at0, prefix.size() + 1, prefix + "/"), 0)
		    << r.err.substr(at0, r.err.find('\n', at0) - at0);
	}
	EXPECT_TRUE(fs::is_empty(at("tmp")));
	installs(out, t, at("dest"));
}

// The kit's installer is the build's, byte for byte, for the same tree:
// the recording installer's (in pieces of 256 bytes) and the demo's, from
// the tree that the build staged.
TEST_F(Kit, sameAsTheBuild)
{
	auto r = mk({ "--pieces", "256", "-o", at("rec"), REC_TREE });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(slurp(at("rec")) == slurp(REC_EXTRACTOR));
	if (QV_DEMO_PAYLOAD) {
		r = mk({ "-o", at("demo"), BUILD_DIR "/payload/stage/quarvel" });
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_TRUE(slurp(at("demo")) == slurp(EXTRACTOR));
	}
}

// What the archive drops of a tree is said once; with --strict it stops
// mkinstaller, status 1, no installer. The compressor's threads (-j)
// change no byte.
TEST_F(Kit, strictAndJobs)
{
	std::string t = at("lossy");
	put(t + "/qv", QV_SCRIPT, 0755);
	put(t + "/bin/tool", "#!/bin/sh\n", 0755);
	ASSERT_EQ(chmod((t + "/bin/tool").c_str(), 04755), 0);
	put(t + "/private/key", "k\n", 0600);
	ASSERT_EQ(chmod((t + "/private").c_str(), 0700), 0);
	ASSERT_EQ(chmod((t + "/bin").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((t + "/spool").c_str(), 0755), 0);
	ASSERT_EQ(chmod((t + "/spool").c_str(), 0755), 0);
	const std::string said = "Not carried by the archive: 1 empty "
	    "directory, 1 set-user-ID bit, 1 directory mode other than 0755, "
	    "modification times, owners.\n";

	auto r = mk({ "-j", "1", "-o", at("one"), t });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
	r = mk({ "-j", "4", "-o", at("four"), t });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(slurp(at("one")) == slurp(at("four")));

	r = mk({ "--strict", "-o", at("strict"), t });
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("bin/tool: set-user-ID bit\n"), std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
	EXPECT_FALSE(lexists(at("strict")));
	EXPECT_TRUE(fs::is_empty(at("tmp")));
}

// A link planted at the output's temporary name is not written through:
// the installer is made afresh, and what the link leads to stays.
TEST_F(Kit, plantedTemporaryName)
{
	std::string t = at("tree");
	put(t + "/qv", QV_SCRIPT, 0755);
	put(at("victim"), "keep\n", 0644);
	ASSERT_EQ(symlink(at("victim").c_str(), (at("out") + ".tmp").c_str()), 0);
	auto r = mk({ "-o", at("out"), t });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(slurp(at("victim")), "keep\n");
	EXPECT_EQ(kind(at("out")), 'f');
	EXPECT_FALSE(lexists(at("out") + ".tmp"));
}

// What mkinstaller refuses, with a message and status 1, leaving what
// was there as it was: an existing output without -f, a support text
// that does not end "Thanks!" and a newline, a tree without an
// executable qv, a target the kit does not know.
TEST_F(Kit, refusals)
{
	std::string t = at("p");
	put(t + "/qv", QV_SCRIPT, 0755);
	put(at("out"), "mine", 0644);
	auto r = mk({ "-o", at("out"), t });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "mkinstaller: " + at("out") +
	    ": already exists (-f replaces it)\n");
	EXPECT_EQ(slurp(at("out")), "mine");
	r = mk({ "-f", "-o", at("out"), t });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(perm(at("out")), 0755);
	EXPECT_EQ(slurp(at("out")).compare(0, 4, "\177ELF"), 0);

	for (const char *text : { "Call us.\n", "Thanks!", "Thanks!\n\n",
	    "thanks!\n", "" }) {
		SCOPED_TRACE(text);
		put(at("support"), text);
		r = mk({ "--support", at("support"), "-o", at("new"), t });
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "mkinstaller: " + at("support") +
		    ": the support text must end with \"Thanks!\" and a newline\n");
		EXPECT_FALSE(lexists(at("new")));
	}

	put(at("noqv/qv"), "not executable", 0644);
	put(at("noqv2/bin/qv"), "", 0755);
	for (const char *bad : { "noqv", "noqv2" }) {
		r = mk({ "-o", at("new"), at(bad) });
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "mkinstaller: " + at(bad) +
		    ": not a directory holding an executable qv\n");
	}
	// a template that is none: not ELF, no payload section, another
	// processor's
	put(at("text"), std::string(100, 'x'));
	struct {
		std::vector<std::string> args;
		std::string why;
	} bad[] = {
		{ { "--template", at("text") }, at("text") + ": not an ELF file" },
		{ { "--target", "x86_64", "--template", "/bin/sh" },
		  "/bin/sh: no .qvpayload section" },
		{ { "--target", "i386", "--template", "/bin/sh" },
		  "/bin/sh: a program for another processor than the target's" },
	};
	for (auto &c : bad) {
		auto a = c.args;
		a.insert(a.end(), { "-o", at("new"), t });
		r = mk(a);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "mkinstaller: " + c.why + "\n");
	}
	r = mk({ "--target", "mips", "-o", at("new"), t });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "mkinstaller: mips: not a target (x86_64, i386, aarch64, "
	    "armhf, ppc64el or s390x)\n");
	EXPECT_FALSE(lexists(at("new")));
	EXPECT_TRUE(fs::is_empty(at("tmp")));
}

// A name that the format cannot carry stops mkinstaller with the name's
// whole path and the reason; nothing is written.
TEST_F(Kit, uncarriedNames)
{
	std::string t = at("long");
	put(t + "/qv", QV_SCRIPT, 0755);
	std::string rel;
	for (int i = 0; i < 6; i++) {
		rel += (rel.empty() ? "" : "/") + std::string(200, 'a' + i);
	}
	put(t + "/" + rel + "/f", "x");
	auto r = mk({ "-o", at("new"), t });
	EXPECT_EQ(r.status, 1);
	// the first name that does not fit: the directory whose name, with
	// quarvel/ before it, passes 1023 bytes
	EXPECT_NE(r.err.find("mkvesk: " + t + "/" + rel + ": name too long "
	    "for the archive format (" + std::to_string(8 + rel.size()) +
	    " bytes, at most 1023)\n"), std::string::npos) << r.err;
	EXPECT_FALSE(lexists(at("new")));

	std::string f = at("fifo");
	put(f + "/qv", QV_SCRIPT, 0755);
	ASSERT_EQ(mkfifo((f + "/a pipe\n").c_str(), 0644), 0);
	r = mk({ "-o", at("new"), f });
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("mkvesk: " + f + "/a pipe\n: not a file, link or "
	    "directory\n"), std::string::npos) << r.err;
	EXPECT_FALSE(lexists(at("new")));
	EXPECT_TRUE(fs::is_empty(at("tmp")));
}

// The product's support paragraph follows the fixed one in the upgrade
// message, in place of the demo's.
TEST_F(Kit, supportText)
{
	std::string t = at("p");
	put(t + "/qv", QV_SCRIPT, 0755);
	std::string text = "For help, write to help@product.invalid.\n"
	    "Thanks!\n";
	put(at("support"), text);
	auto r = mk({ "--support", at("support"), "-o", at("inst"), t });
	ASSERT_EQ(r.status, 0) << r.err;
	Launch s;
	s.argv = { at("inst"), "-u" };
	s.clean = true;
	s.env = { { "PATH", "/usr/bin:/bin" }, { "TMPDIR", at("tmp") } };
	r = run(s, io);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, std::string(UPGRADE_TEXT) + text);
}

// Installers for the other targets, from this kit's host tools, once
// their builds have put their templates into it: each installs the odd
// tree as it is (the emulated targets' through their emulators).
TEST_F(Kit, otherTargets)
{
	std::string parent = fs::path(BUILD_DIR).parent_path().string();
	std::string t = at("odd");
	oddTree(t);
	int made = 0;
	std::string skipped;
	for (auto &tg : TARGET_BUILDS) {
		std::string b = parent + "/" + tg.build;
		if (strcmp(tg.name, QV_TARGET) &&
		    lexists(b + "/installer.template") &&
		    lexists(b + "/cmake_install.cmake")) {
			install(b, true);
		}
		std::string tmpl = prefix + "/lib/qvinstaller/" + tg.name +
		    "/installer.template";
		if (!lexists(tmpl)) {
			skipped += std::string(" ") + tg.name;
			continue;
		}
		SCOPED_TRACE(tg.name);
		std::string out = at(std::string("inst-") + tg.name);
		auto r = mk({ "--target", tg.name, "-o", out, t });
		ASSERT_EQ(r.status, 0) << r.err;
		made++;
		if (*tg.binfmt && strcmp(tg.name, QV_TARGET) &&
		    !lexists(std::string("/proc/sys/fs/binfmt_misc/") +
		    tg.binfmt)) {
			skipped += std::string(" (") + tg.name +
			    " made, not run: no emulator)";
			continue;
		}
		installs(out, t, at(std::string("dest-") + tg.name));
	}
	if (!skipped.empty()) {
		printf("not in the kit, no build beside this one:%s\n",
		    skipped.c_str());
	}
	if (made < 2) GTEST_SKIP() << "no other target's build:" << skipped;
}

// A product's own CMake build with find_package(QvInstaller): its tree
// may hold any name, the installer is mkinstaller's bytes, and it is
// remade when the tree changes and only then.
TEST_F(Kit, cmakePackage)
{
	if (!lexists(CMAKE_COMMAND)) GTEST_SKIP() << "no cmake";
	std::string t = at("prod");
	oddTree(t);
	put(at("support"), "Call 0.\nThanks!\n");
	std::string src = at("proj"), bin = at("proj-build");
	put(src + "/CMakeLists.txt",
	    "cmake_minimum_required(VERSION 3.16)\n"
	    "project(product NONE)\n"
	    "find_package(QvInstaller REQUIRED)\n"
	    "qv_installer(prod-installer TREE \"" + t + "\" SUPPORT \"" +
	    at("support") + "\")\n");
	Launch s;
	s.argv = { CMAKE_COMMAND, "-S", src, "-B", bin,
	    "-DCMAKE_PREFIX_PATH=" + prefix };
	auto r = run(s, io);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	s.argv = { CMAKE_COMMAND, "--build", bin };
	r = run(s, io);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	std::string built = bin + "/prod-installer";
	r = mk({ "--support", at("support"), "-o", at("same"), t });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(slurp(built) == slurp(at("same")));

	struct stat a, b;
	ASSERT_EQ(stat(built.c_str(), &a), 0);
	r = run(s, io);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	ASSERT_EQ(stat(built.c_str(), &b), 0);
	EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
	EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);

	put(t + "/new\nline", "changed contents\n");
	r = run(s, io);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	r = mk({ "-f", "--support", at("support"), "-o", at("same"), t });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(slurp(built) == slurp(at("same")));
	installs(built, t, at("dest"));
}

}  // namespace

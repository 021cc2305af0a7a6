// End-to-end tests of the installer: the built extractor runs in a child
// with a controlled environment (TMPDIR, PATH, DISPLAY and the QV_
// variables) inside a scratch directory. REC_EXTRACTOR is the same
// program with an archive whose quarvel/qv records every command line
// and environment it gets (tests/rectree/qv); EXTRACTOR carries the demo
// product (or the tree of QV_PAYLOAD_TREE: then QV_DEMO_PAYLOAD is 0 and
// the cases that know the demo tree are skipped). A stand-in qv script in the scratch bin directory, first on
// the user's PATH, plays an existing installation where a case needs one.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/payload.h"
#include "installer/pieces.h"
#include "tests/installer_texts.h"
#include "tests/rec_log.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace qvtest;

namespace {

// One run of a program. env is the whole environment; before runs in the
// test with the child's pid, before the child executes the program. The
// result's pid is the installer's, which names its directory.
struct Job {
	std::string prog;
	std::vector<std::string> args;
	std::string cwd;
	std::map<std::string, std::string> env;
	mode_t mask;
	rlim_t fsize;
	std::function<void(pid_t)> before;

	Job(std::string p, std::vector<std::string> a, std::string c,
	    std::map<std::string, std::string> e, mode_t m = 022,
	    rlim_t f = RLIM_INFINITY, std::function<void(pid_t)> b = nullptr)
	    : prog(p), args(a), cwd(c), env(e), mask(m), fsize(f), before(b) {}
};

using Words = std::vector<std::string>;

class Extractor : public ScratchTest {
protected:
	std::string	tmp, bin, userPath;
	std::map<std::string, std::string> env;

	void SetUp() override {
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		tmp = dir + "/tmp";
		bin = dir + "/bin";
		fs::create_directories(tmp);
		fs::create_directories(bin);
		fs::create_directories(dir + "/links");
		userPath = bin + ":/usr/bin:/bin";
		env = {
			{ "PATH", userPath },
			{ "TMPDIR", tmp },
			{ "HOME", dir },
			// never /usr/bin, whatever -S asks for
			{ "QV_LINKDIR", dir + "/links" },
			{ "QV_REC_LOG", dir + "/rec.log" },
		};
	}
	Result run(Job r) {
		Launch s;
		s.argv = { r.prog };
		s.argv.insert(s.argv.end(), r.args.begin(), r.args.end());
		s.cwd = r.cwd;
		s.env = r.env;
		s.clean = true;
		s.before = [mask = r.mask, fsize = r.fsize] {
			umask(mask);
			struct rlimit rl = { fsize, fsize };
			setrlimit(RLIMIT_FSIZE, &rl);
			signal(SIGXFSZ, SIG_IGN);
		};
		s.started = r.before;
		return qvtest::run(s, dir);
	}
	Result rec(const Words &args, const std::string &cwd = "") {
		return run({ REC_EXTRACTOR, args, cwd.empty() ? dir : cwd, env });
	}
	Result demo(const Words &args) {
		return run({ EXTRACTOR, args, dir, env });
	}

	std::string tmpdir(const Result &r) {
		return tmp + "/qvsetup" + std::to_string(r.pid);
	}
	std::string handOffPath(const Result &r) {
		return tmpdir(r) + ":" + tmpdir(r) + "/quarvel:" + userPath;
	}
	Words tmpEntries() {
		Words w;
		for (auto &e : fs::directory_iterator(tmp)) {
			w.push_back(e.path().filename());
		}
		return w;
	}
	// An existing installation: qv on the user's PATH answers "bin"
	// with $QV_T_BIN and "pwd DIR" with DIR, and logs its arguments.
	// A directory that it names gets an executable qv of its own.
	void userQv(const std::string &binAnswer) {
		if (!binAnswer.empty()) {
			put(binAnswer + "/qv", "#!/bin/sh\n", 0755);
		}
		put(bin + "/qv",
		    "#!/bin/sh\n"
		    "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$QV_T_LOG\"\n"
		    "echo >> \"$QV_T_LOG\"\n"
		    "case $1 in\n"
		    "bin) printf '%s\\n' \"$QV_T_BIN\";;\n"
		    "pwd) printf '%s\\n' \"$2\";;\n"
		    "esac\n", 0755);
		env["QV_T_BIN"] = binAnswer;
		env["QV_T_LOG"] = dir + "/user.log";
	}
};

}  // namespace

// Batch install: the destination made absolute, -S, the environment of
// the hand-off, then the installed qv's version and bin; clean-up last.
TEST_F(Extractor, batchInstall)
{
	Result r = rec({ "relative/dir" });
	std::string dest = dir + "/relative/dir";
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err,
	    "Please wait while we unpack in " + tmpdir(r) + " ...\n"
	    "Installing Quarvel in " + dest + "\n"
	    "\nInstalled version information:\n\n"
	    "\nInstallation directory: \n"
	    "Cleaning up temp files in qvsetup" + std::to_string(r.pid) +
	    " ...\n");
	EXPECT_EQ(r.out, "Quarvel version 0 (recorder)\n" + dest + "\n");
	auto v = records(dir + "/rec.log");
	ASSERT_EQ(v.size(), 3u);
	EXPECT_EQ(v[0].prog, tmpdir(r) + "/quarvel/qv");
	EXPECT_EQ(v[0].args, (Words{ "install", "-S", dest }));
	EXPECT_EQ(v[0].cwd, dir);
	EXPECT_EQ(v[0].env, (std::map<std::string, std::string>{
		{ "PATH", handOffPath(r) },
		{ "_QV_ITOOL_OPATH", userPath },
		{ "QV_OLDPATH", "" },
		{ "QV_NO_GUI_PROMPT", "1" },
	}));
	EXPECT_EQ(v[1].prog, dest + "/qv");
	EXPECT_EQ(v[1].args, Words{ "version" });
	EXPECT_EQ(v[2].prog, dest + "/qv");
	EXPECT_EQ(v[2].args, Words{ "bin" });
	EXPECT_TRUE(tmpEntries().empty());
}

// Any destination reaches qv as one word, in the install command and in
// the version and bin commands; QV_NOLINKS drops -S.
TEST_F(Extractor, destinationIsOneWord)
{
	env["QV_NOLINKS"] = "";
	for (std::string name : { "it's", "say \"hi\"", "back\\slash",
	    "two  blanks", "$HOME;`x`|y>z", "tab\there" }) {
		fs::remove(dir + "/rec.log");
		std::string dest = dir + "/" + name;
		Result r = rec({ dest });
		EXPECT_EQ(r.status, 0) << name << ": " << r.err;
		auto v = records(dir + "/rec.log");
		ASSERT_EQ(v.size(), 3u) << name;
		EXPECT_EQ(v[0].args, (Words{ "install", dest })) << name;
		EXPECT_EQ(v[1].prog, dest + "/qv") << name;
		EXPECT_EQ(v[2].prog, dest + "/qv") << name;
		EXPECT_NE(r.err.find("Installing Quarvel in " + dest + "\n"),
		    std::string::npos);
	}
}

// Upgrade: the installation that the user's qv names, whatever its
// name, asked about as one word and upgraded with -u, never -S.
TEST_F(Extractor, upgrade)
{
	std::string old = dir + "/o'ld \"qv\"";
	fs::create_directories(old);
	userQv(old);
	for (std::string arg : { "-u", "--upgrade" }) {
		fs::remove(dir + "/rec.log");
		fs::remove(dir + "/user.log");
		Result r = rec({ arg, "ignored" });
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(slurp(dir + "/user.log"), "[bin]\n[pwd][" + old + "]\n");
		auto v = records(dir + "/rec.log");
		ASSERT_EQ(v.size(), 3u);
		EXPECT_EQ(v[0].args, (Words{ "install", "-u", old }));
		EXPECT_EQ(v[0].env["QV_NO_GUI_PROMPT"], "1");
		EXPECT_EQ(v[0].env["PATH"], handOffPath(r));
		EXPECT_NE(r.err.find("Installing Quarvel in " + old + "\n"),
		    std::string::npos);
	}
}

TEST_F(Extractor, upgradeWithoutInstallation)
{
	Result r = rec({ "-u" });
	EXPECT_EQ(r.status, 1);
	ASSERT_EQ(r.err.rfind(UPGRADE_TEXT, 0), 0u) << r.err;
	std::string support = r.err.substr(sizeof(UPGRADE_TEXT) - 1);
	EXPECT_NE(support.find("Quarvel"), std::string::npos);
	EXPECT_NE(support.find("@example.com"), std::string::npos);
	EXPECT_NE(support.find("555-"), std::string::npos);
	EXPECT_TRUE(support.size() > 8 &&
	    support.compare(support.size() - 8, 8, "Thanks!\n") == 0) << support;
	EXPECT_TRUE(tmpEntries().empty());
	EXPECT_FALSE(fs::exists(dir + "/rec.log"));
}

// A qv first on PATH that is no installation, whatever it answers, and
// whatever its status: -u finds nothing to upgrade and makes nothing,
// and a batch install carries no config from it.
TEST_F(Extractor, qvThatIsNoInstallation)
{
	std::string other = dir + "/other";
	put(other + "/config", "not ours\n");
	put(other + "/qv", "#!/bin/sh\n", 0644);
	struct {
		const char *what, *script;
	} t[] = {
		{ "an error for every command",
		    "echo \"qv: unknown command '$1' (try qv --help)\"\nexit 2\n" },
		{ "a relative name", "echo other\n" },
		{ "a directory without an executable qv", "echo \"$HOME/other\"\n" },
		{ "a name only on a second line",
		    "echo \"qv: no such command\"\necho \"$HOME\"\n" },
	};
	env["QV_NOLINKS"] = "1";
	env["QV_SAVE_INSTALL"] = "1";
	put(dir + "/qv", "#!/bin/sh\n", 0755);
	for (auto &c : t) {
		put(bin + "/qv", std::string("#!/bin/sh\n") + c.script, 0755);
		fs::remove(dir + "/rec.log");
		Result r = rec({ "-u" });
		EXPECT_EQ(r.status, 1) << c.what;
		EXPECT_EQ(r.err.rfind(UPGRADE_TEXT, 0), 0u) << c.what << ": " << r.err;
		EXPECT_FALSE(fs::exists(dir + "/rec.log")) << c.what;
		EXPECT_TRUE(tmpEntries().empty()) << c.what;
		Words made;
		for (auto &e : fs::directory_iterator(dir)) {
			made.push_back(e.path().filename());
		}
		std::sort(made.begin(), made.end());
		EXPECT_EQ(made, (Words{ ".err", ".out", "bin", "links", "other",
		    "qv", "tmp" })) << c.what;

		Result b = rec({ dir + "/dest" });
		EXPECT_EQ(b.status, 0) << c.what << ": " << b.err;
		EXPECT_TRUE(fs::exists(tmpdir(b) + "/quarvel/qv")) << c.what;
		EXPECT_FALSE(fs::exists(tmpdir(b) + "/quarvel/config")) << c.what;
		fs::remove_all(tmpdir(b));
		fs::remove_all(dir + "/dest");
	}
}

// Installing over an installation is refused with the way to upgrade it,
// and that way works: with the directory first on PATH, -u upgrades it
// in place and keeps its config.
TEST_F(Extractor, refusedInstallSaysHowToUpgrade)
{
	if (!QV_DEMO_PAYLOAD) GTEST_SKIP() << "the payload is not the demo tree";
	std::string dest = dir + "/dest";
	env["QV_NOLINKS"] = "1";
	ASSERT_EQ(demo({ dest }).status, 0);
	put(dest + "/config", "kept\n");
	put(dest + "/README", "changed\n");
	Result r = demo({ dest });
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("qv install: " + dest + " already holds an "
	    "installation; to upgrade it, put it first on PATH and run the "
	    "installer with -u\n"), std::string::npos) << r.err;
	EXPECT_EQ(slurp(dest + "/README"), "changed\n");

	userPath = dest + ":" + userPath;
	env["PATH"] = userPath;
	r = demo({ "-u" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("Installing Quarvel in " + dest + "\n"),
	    std::string::npos) << r.err;
	EXPECT_NE(slurp(dest + "/README"), "changed\n");
	EXPECT_EQ(slurp(dest + "/config"), "kept\n");
	EXPECT_TRUE(tmpEntries().empty());
}

// Graphical mode: "qv installtool" and the arguments as they are, split
// again at blanks; the batch-only variable stays unset.
TEST_F(Extractor, graphical)
{
	struct {
		Words args;
		const char *display;	// null: unset
		Words want;
	} t[] = {
		{ {}, nullptr, { "installtool" } },
		{ {}, ":0", { "installtool" } },
		{ { "--help" }, "", { "installtool", "--help" } },
		{ { "-x", "a b", "c" }, ":0", { "installtool", "-x", "a", "b", "c" } },
	};
	for (auto &c : t) {
		fs::remove(dir + "/rec.log");
		auto e = env;
		if (c.display) e["DISPLAY"] = c.display;
		Result r = run({ REC_EXTRACTOR, c.args, dir, e });
		EXPECT_EQ(r.status, 0) << r.err;
		auto v = records(dir + "/rec.log");
		ASSERT_EQ(v.size(), 1u);
		EXPECT_EQ(v[0].args, c.want);
		EXPECT_EQ(v[0].prog, tmpdir(r) + "/quarvel/qv");
		EXPECT_EQ(v[0].cwd, dir);
		EXPECT_EQ(v[0].env, (std::map<std::string, std::string>{
			{ "PATH", handOffPath(r) },
			{ "_QV_ITOOL_OPATH", userPath },
			{ "QV_OLDPATH", "" },
			{ "QV_NO_GUI_PROMPT", "<unset>" },
		}));
		EXPECT_EQ(r.err.find("Installing"), std::string::npos);
		EXPECT_TRUE(tmpEntries().empty());
	}
}

// An option without a display: the usage text, after the existing
// installation has been looked for, and no temporary directory.
TEST_F(Extractor, usage)
{
	userQv("");
	for (std::string opt : { "--help", "-x" }) {
		fs::remove(dir + "/user.log");
		Result r = rec({ opt });
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, std::string("usage: ") + REC_EXTRACTOR +
		    " [-u || <directory>]\n" + USAGE_TEXT);
		EXPECT_EQ(slurp(dir + "/user.log"), "[bin]\n");
		EXPECT_TRUE(tmpEntries().empty());
		EXPECT_FALSE(fs::exists(dir + "/rec.log"));
	}
}

// A failing hand-off: status 1, and the temporary directory still goes.
TEST_F(Extractor, failingHandOff)
{
	env["QV_REC_STATUS"] = "3";
	for (Words args : { Words{ dir + "/dest" }, Words{} }) {
		fs::remove(dir + "/rec.log");
		Result r = rec(args);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(records(dir + "/rec.log").size(), 1u);
		EXPECT_EQ(r.err.find("Installed version"), std::string::npos);
		EXPECT_NE(r.err.find("Cleaning up temp files in qvsetup" +
		    std::to_string(r.pid) + " ...\n"), std::string::npos);
		EXPECT_TRUE(tmpEntries().empty());
	}
}

// A graphical argument that the command splitter refuses ends the run
// before any qv starts; the temporary directory goes, as after every
// failure, and stays only with QV_SAVE_INSTALL.
TEST_F(Extractor, refusedGraphicalArgument)
{
	env["DISPLAY"] = ":0";
	for (bool save : { false, true }) {
		if (save) env["QV_SAVE_INSTALL"] = "";
		Result r = rec({ "-x", "a;b" });
		EXPECT_EQ(r.status, 1);
		EXPECT_FALSE(fs::exists(dir + "/rec.log"));
		EXPECT_EQ(fs::is_directory(tmpdir(r)), save);
		std::string line = save ? tmpdir(r) +
		    " stays (QV_SAVE_INSTALL is set).\n" :
		    "Removing " + tmpdir(r) + ".\n";
		EXPECT_TRUE(r.err.size() >= line.size() &&
		    r.err.compare(r.err.size() - line.size(), line.size(), line) == 0)
		    << r.err;
	}
}

// Without PATH the installer still finds its own qv; the PATH at start
// counts as empty.
TEST_F(Extractor, unsetPath)
{
	env.erase("PATH");
	Result r = rec({ dir + "/dest" });
	ASSERT_EQ(r.status, 0) << r.err;
	auto v = records(dir + "/rec.log");
	ASSERT_EQ(v.size(), 3u);
	EXPECT_EQ(v[0].env["PATH"], tmpdir(r) + ":" + tmpdir(r) + "/quarvel:");
	EXPECT_EQ(v[0].env["_QV_ITOOL_OPATH"], "");
}

// A relative TMPDIR is made full, so the files land where the message
// says; an empty TMPDIR is /tmp (tmp_root's tests show that without
// writing there).
TEST_F(Extractor, relativeTmpdir)
{
	env["TMPDIR"] = "tmp/../tmp";
	env["QV_SAVE_INSTALL"] = "1";
	Result r = rec({ dir + "/dest" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.rfind("Please wait while we unpack in " + tmpdir(r) +
	    " ...\n", 0), 0u) << r.err;
	EXPECT_TRUE(fs::is_regular_file(tmpdir(r) + "/quarvel/qv"));
}

// The fix-ups of the demo tree, kept with QV_SAVE_INSTALL (even empty):
// the links of quarvel/symlinks, the old installation's config with its
// mode 0640 kept, quarvel/gnu/tmp; the two members, no intermediate files.
TEST_F(Extractor, fixUpsKeptWithSaveInstall)
{
	if (!QV_DEMO_PAYLOAD) GTEST_SKIP() << "the payload is not the demo tree";
	std::string old = dir + "/old";
	put(old + "/config", "old settings\n", 0640);
	userQv(old);
	env["QV_SAVE_INSTALL"] = "";
	env["QV_NOLINKS"] = "1";
	Result r = demo({ dir + "/dest" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find("Cleaning up"), std::string::npos);
	std::string q = tmpdir(r) + "/quarvel";
	struct stat sb;
	ASSERT_EQ(lstat((q + "/config").c_str(), &sb), 0);
	EXPECT_EQ(sb.st_mode & 07777, 0640u);
	EXPECT_EQ(slurp(q + "/config"), "old settings\n");
	for (auto &l : std::vector<std::pair<std::string, std::string>>{
	    { "bin/qv", "../qv" }, { "bin/get", "../qv" },
	    { "bin/delta", "../qv" }, { "bin/quarvel.txt", "../lib/quarvel.txt" } }) {
		EXPECT_TRUE(fs::is_symlink(q + "/" + l.first)) << l.first;
		if (fs::is_symlink(q + "/" + l.first)) {
			EXPECT_EQ(fs::read_symlink(q + "/" + l.first), l.second);
		}
	}
	ASSERT_EQ(lstat((q + "/gnu/tmp").c_str(), &sb), 0);
	EXPECT_TRUE(S_ISDIR(sb.st_mode));
	for (std::string m : { "vesk.exe", "veskball" }) {
		ASSERT_EQ(lstat((tmpdir(r) + "/" + m).c_str(), &sb), 0) << m;
		EXPECT_EQ(sb.st_mode & 07777, 0755u) << m;
		EXPECT_FALSE(fs::exists(tmpdir(r) + "/" + m + ".zz")) << m;
	}
	EXPECT_EQ(slurp(tmpdir(r) + "/vesk.exe"), slurp(VESK_PROG));
	// the installed copy carries the config too
	EXPECT_EQ(slurp(dir + "/dest/config"), "old settings\n");
}

// The README's command, as a user runs it, and the installed qv after.
TEST_F(Extractor, readmeCommandInstallsTheDemo)
{
	if (!QV_DEMO_PAYLOAD) GTEST_SKIP() << "the payload is not the demo tree";
	Result r = run({ "/bin/sh", { "-c",
	    "QV_NOLINKS=1 \"$0\" \"$HOME/quarvel\"", EXTRACTOR }, dir, env });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(tmpEntries().empty());
	EXPECT_TRUE(fs::is_empty(dir + "/links"));
	std::string qv = dir + "/quarvel/qv";
	EXPECT_NE(r.out.find("Quarvel version"), std::string::npos) << r.out;
	Result v = run({ qv, { "version" }, dir, { { "PATH", "/usr/bin:/bin" } } });
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(v.out.rfind("Quarvel version", 0), 0u) << v.out;
	EXPECT_EQ(fs::read_symlink(dir + "/quarvel/bin/qv"), "../qv");
}

// A name planted where the temporary directory goes is refused unless it
// is our own private directory, and nothing is written through it.
TEST_F(Extractor, plantedTemporaryDirectory)
{
	std::string elsewhere = dir + "/elsewhere";
	fs::create_directories(elsewhere);
	struct {
		const char *what;
		std::function<void(const std::string &)> plant;
	} t[] = {
		{ "link", [&](const std::string &d) {
			fs::create_directory_symlink(elsewhere, d);
		} },
		{ "group-writable", [&](const std::string &d) {
			fs::create_directory(d);
			chmod(d.c_str(), 0770);
		} },
		{ "world-writable", [&](const std::string &d) {
			fs::create_directory(d);
			chmod(d.c_str(), 0777);
		} },
	};
	for (auto &c : t) {
		fs::remove(dir + "/rec.log");
		std::string planted;
		Result r = run({ REC_EXTRACTOR, { dir + "/dest" }, dir, env, 022,
		    RLIM_INFINITY, [&](pid_t pid) {
			planted = tmp + "/qvsetup" + std::to_string(pid);
			c.plant(planted);
		} });
		EXPECT_EQ(r.status, 1) << c.what;
		EXPECT_EQ(r.err, "Please wait while we unpack in " + planted +
		    " ...\nextractor:171: " + planted + ": File exists\n") << c.what;
		EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what;
		if (!fs::is_symlink(planted)) {
			EXPECT_TRUE(fs::is_empty(planted)) << c.what;
		}
		EXPECT_FALSE(fs::exists(dir + "/rec.log")) << c.what;
		fs::remove_all(planted);
	}
}

// Our own private directory of that name is reused; one that still holds
// an intermediate file stops the run at the first member, untouched (as
// QV_SAVE_INSTALL shows), and then goes as after every failure.
TEST_F(Extractor, ownTemporaryDirectoryReused)
{
	Result r = run({ REC_EXTRACTOR, { dir + "/dest" }, dir, env, 022,
	    RLIM_INFINITY, [&](pid_t pid) {
		fs::create_directory(tmp + "/qvsetup" + std::to_string(pid));
	} });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(tmpEntries().empty());

	for (bool save : { true, false }) {
		std::string d;
		if (save) env["QV_SAVE_INSTALL"] = "";
		else env.erase("QV_SAVE_INSTALL");
		r = run({ REC_EXTRACTOR, { dir + "/dest" }, dir, env, 022,
		    RLIM_INFINITY, [&](pid_t pid) {
			d = tmp + "/qvsetup" + std::to_string(pid);
			fs::create_directory(d);
			put(d + "/vesk.exe.zz", "kept");
		} });
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("extractor:421: " + d +
		    "/vesk.exe.zz: File exists\n"), std::string::npos) << r.err;
		if (save) {
			EXPECT_EQ(slurp(d + "/vesk.exe.zz"), "kept");
			EXPECT_FALSE(fs::exists(d + "/vesk.exe"));
			fs::remove_all(d);
		}
		EXPECT_TRUE(tmpEntries().empty());
	}
}

// A copy of the demo installer with one change in its payload.
class DamagedExtractor : public Extractor {
protected:
	std::string	image;

	void SetUp() override {
		Extractor::SetUp();
		image = slurp(EXTRACTOR);
	}
	// The offset of a member in the image, and of its length word in
	// the payload's header (installer/payload.h), which comes before it.
	size_t member(const std::string &gz, size_t *lenAt) {
		size_t at = image.find(gz);
		EXPECT_NE(at, std::string::npos);
		EXPECT_EQ(image.find(gz, at + 1), std::string::npos);
		size_t head = image.rfind(std::string("QVPL\1\0\0\0", 8), at);
		EXPECT_NE(head, std::string::npos);
		const unsigned char *b = (const unsigned char *)image.data();
		uint32_t off = piece_get32(b + head + 4 * PW_VESK_OFF);
		*lenAt = head + 4 * (head + off == at ? PW_VESK_LEN : PW_BALL_LEN);
		EXPECT_EQ(piece_get32(b + *lenAt), gz.size());
		return at;
	}
	std::string write(const std::string &img) {
		std::string p = dir + "/extractor";
		put(p, img, 0755);
		return p;
	}
};

// A damaged member is reported with its name and status 1; the archive
// tool never runs, nothing is unpacked.
TEST_F(DamagedExtractor, damagedMember)
{
	struct {
		const char *gz, *name;
		int how;	// 0: flip the CRC, 1: the data, 2: cut short
	} t[] = {
		{ VESK_GZ, "vesk.exe", 0 },
		{ VESK_GZ, "vesk.exe", 1 },
		{ BALL_GZ, "veskball", 0 },
		{ BALL_GZ, "veskball", 2 },
	};
	env["QV_NOLINKS"] = "1";
	for (auto &c : t) {
		std::string gz = slurp(c.gz), img = image;
		size_t lenAt, at = member(gz, &lenAt);
		if (at == std::string::npos) continue;
		if (c.how == 0) img[at + gz.size() - 8] ^= 1;
		if (c.how == 1) {
			size_t off = damaging(gz, gz.size() / 2, 0x10);

			ASSERT_NE(off, std::string::npos);
			img[at + off] ^= 0x10;
		}
		if (c.how == 2) {
			piece_put32((unsigned char *)&img[lenAt],
			    gz.size() - 100);
		}
		Result r = run({ write(img), { dir + "/dest" }, dir, env });
		EXPECT_EQ(r.status, 1) << c.name << " " << c.how;
		EXPECT_NE(r.err.find("extractor:446: " + tmpdir(r) + "/" +
		    c.name + ": Input/output error\n"), std::string::npos)
		    << r.err;
		EXPECT_FALSE(fs::exists(tmpdir(r) + "/quarvel"));
		EXPECT_FALSE(fs::exists(dir + "/dest"));
		fs::remove_all(tmpdir(r));
	}
}

// Decompressed data that cannot be written: the file size limit lets the
// compressed archive tool through but not the tool itself.
TEST_F(Extractor, failedWriteOfMember)
{
	off_t small = fs::file_size(VESK_GZ), big = fs::file_size(VESK_PROG);
	ASSERT_LT(small + 4096, big);
	Result r = run({ REC_EXTRACTOR, { dir + "/dest" }, dir, env, 022,
	    (rlim_t)(small + big) / 2 });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Please wait while we unpack in " + tmpdir(r) +
	    " ...\nextractor:441: " + tmpdir(r) + "/vesk.exe: File too large\n"
	    "Removing " + tmpdir(r) + ".\n");
	EXPECT_FALSE(fs::exists(dir + "/rec.log"));
	EXPECT_TRUE(tmpEntries().empty());
}

// An archive tool that may not be executed where it was written gets the
// TMPDIR hint, and no other vesk.exe on PATH is run in its place. With
// umask 0111 no execute bit survives; only root may still enter the
// directory that this leaves.
TEST_F(Extractor, archiveToolNotExecutable)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root to enter a 0600 directory";
	put(bin + "/vesk.exe", "#!/bin/sh\ntouch \"$HOME/impostor\"\n", 0755);
	Result r = run({ REC_EXTRACTOR, { dir + "/dest" }, dir, env, 0111 });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Please wait while we unpack in " + tmpdir(r) +
	    " ...\nqv install failed because it was unabled to execute vesk in " +
	    tmpdir(r) + ".\nOn some systems this might be /tmp does not have "
	    "execute permissions.\nIn that case try rerunning with TMPDIR set "
	    "to a new directory.\nRemoving " + tmpdir(r) + ".\n");
	EXPECT_TRUE(tmpEntries().empty());
	EXPECT_FALSE(fs::exists(dir + "/impostor"));
	EXPECT_FALSE(fs::exists(dir + "/rec.log"));
}

// The programs that go out to users' machines, each of which must start
// there whatever C library it has: the installer, the recording installer
// that is built the same way, the archive tool and the stand-in qv.
class ShippedPrograms : public ScratchTest {
protected:
	struct Program {
		const char *name;
		const char *path;
	};
	const std::vector<Program> programs = {
		{ "extractor", EXTRACTOR },
		{ "rec_extractor", REC_EXTRACTOR },
		{ "vesk", VESK_PROG },
		{ "qv", QV_PROG },
	};
	std::string readelf;

	void SetUp() override {
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		const char *path = getenv("PATH");
		std::istringstream dirs(path ? path : "/usr/bin:/bin");
		std::string d;
		while (readelf.empty() && std::getline(dirs, d, ':')) {
			std::string f = (d.empty() ? "." : d) + "/readelf";
			if (access(f.c_str(), X_OK) == 0) readelf = f;
		}
		if (readelf.empty()) GTEST_SKIP() << "no readelf on PATH";
	}
	// readelf's report in the C locale, its words not translated.
	Result elf(const std::string &opt, const std::string &prog) {
		Launch s;
		s.argv = { readelf, opt, prog };
		s.env = { { "LC_ALL", "C" } };
		return (qvtest::run(s, dir));
	}
	// The libraries that the program's dynamic section names.
	Words needed(const std::string &prog) {
		Result r = elf("-dW", prog);
		EXPECT_EQ(r.status, 0) << prog << ": " << r.err;
		Words w;
		std::istringstream in(r.out);
		std::string line;
		while (std::getline(in, line)) {
			if (line.find("(NEEDED)") == std::string::npos) continue;
			size_t a = line.find('['), b = line.find(']', a);
			EXPECT_NE(b, std::string::npos) << line;
			if (b != std::string::npos) {
				w.push_back(line.substr(a + 1, b - a - 1));
			}
		}
		return (w);
	}
};

// Linked statically: no dynamic section, so no library to load, and no
// program header that asks for an interpreter or a dynamic linking step.
TEST_F(ShippedPrograms, areStatic)
{
	if (!QV_STATIC) GTEST_SKIP() << "the shipped programs are linked dynamically";
	for (auto &p : programs) {
		Result d = elf("-dW", p.path);
		EXPECT_EQ(d.status, 0) << p.name << ": " << d.err;
		EXPECT_NE(d.out.find("There is no dynamic section in this file."),
		    std::string::npos) << p.name << ": " << d.out;
		EXPECT_EQ(d.out.find("NEEDED"), std::string::npos)
		    << p.name << ": " << d.out;

		Result l = elf("-lW", p.path);
		EXPECT_EQ(l.status, 0) << p.name << ": " << l.err;
		std::istringstream in(l.out);
		std::string line;
		Words types;
		bool headers = false;
		while (std::getline(in, line)) {
			if (line.rfind("Program Headers:", 0) == 0) headers = true;
			std::istringstream words(line);
			std::string type;
			if (headers && words >> type) types.push_back(type);
		}
		EXPECT_NE(std::find(types.begin(), types.end(), "LOAD"), types.end())
		    << p.name << ": " << l.out;
		for (const char *t : { "INTERP", "DYNAMIC" }) {
			EXPECT_EQ(std::find(types.begin(), types.end(), t), types.end())
			    << p.name << " has a " << t << " header:\n" << l.out;
		}
		EXPECT_EQ(l.out.find("program interpreter"), std::string::npos)
		    << p.name << ": " << l.out;
	}
}

// Linked dynamically (a sanitizer build, or static linking turned off):
// nothing but the C library and its loader, and in a sanitizer build the
// sanitizer runtimes with the libraries that they bring along.
TEST_F(ShippedPrograms, needsOnlyTheCLibrary)
{
	if (QV_STATIC) GTEST_SKIP() << "the shipped programs are static";
	bool sanitized = false;
#ifdef QV_SANITIZE
	sanitized = true;
#endif
	for (auto &p : programs) {
		Words w = needed(p.path);
		EXPECT_NE(std::find(w.begin(), w.end(), "libc.so.6"), w.end())
		    << p.name;
		for (auto &n : w) {
			bool ok = n == "libc.so.6" || n.rfind("ld-linux", 0) == 0;
			if (sanitized) {
				ok = ok || n.find("san.so") != std::string::npos ||
				    n == "libm.so.6" || n == "libgcc_s.so.1" ||
				    n == "libstdc++.so.6";
			}
			EXPECT_TRUE(ok) << p.name << " also needs " << n;
		}
	}
}

/*
 * Checks smartUnlink and smartRename against real files in a scratch directory. Tables pair a call
 * with the return value, errno and exact standard error text it must give, and permission bits are
 * compared afterwards to see that a failed second try left them as they were. The unlink tests
 * make their calls as NOBODY, so that directory permissions and the sticky bit take effect.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/library.h"

namespace fs = std::filesystem;
using qvtest::NOBODY;
using qvtest::runAs;

static const uid_t	OTHER = 65533;	// a second user without a name

class Smart : public qvtest::ScratchTest {
protected:
	// Mode 0755 lets users other than the owner search the scratch directory, which NOBODY needs
	// to reach sticky/l.
	void SetUp() override {
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	}
	void file(const std::string &name, mode_t mode = 0644) {
		qvtest::put(at(name), "", mode);
	}
	mode_t mode(const std::string &name) {
		// A negative answer from perm becomes 0, which matches none of the modes expected below.
		int m = qvtest::perm(at(name));
		return m < 0 ? 0 : (mode_t)m;
	}
	bool exists(const std::string &name) {
		return qvtest::lexists(at(name));
	}
};

TEST_F(Smart, unlink)
{
	ASSERT_EQ(chown(dir.c_str(), NOBODY, NOBODY), 0);
	runAs(NOBODY, "", [&]() {
		ASSERT_EQ(mkdir(at("ro").c_str(), 0755), 0);
		ASSERT_EQ(mkdir(at("d").c_str(), 0751), 0);
		file("f", 0);
		file("ro/g");
		// The write bit goes only after g exists, since creating an entry needs it too.
		ASSERT_EQ(chmod(at("ro").c_str(), 0555), 0);
		// Overwriting the front of the x's keeps the length at 1024, the smallest that smartUnlink
		// refuses to retry.
		std::string longname(1024, 'x');
		longname.replace(0, dir.size(), dir);
		struct {
			std::string name, err;
			int ret, errnum;
			bool stays;
		} t[] = {
			{ at("f"), "", 0, 0, false },	// no bits needed
			{ at("nodir/f"), "", -1, ENOENT, false },
			{ at("missing"), "", -1, ENOENT, false },
			{ at("ro/g"), "Unable to unlink " + at("ro/g") + ", dir " +
			    at("ro") + " not writable.\n", -1, EACCES, true },
			// the second try fails too: d keeps its bits
			{ at("d"), "unlink: cannot unlink " + at("d") +
			    ", errno = " + std::to_string(EISDIR) + "\n", -1, EISDIR,
			    true },
			{ longname, "utils/smartrename:40: " + longname +
			    ": File name too long\n", -1, ENAMETOOLONG, false },
		};
		for (auto &c : t) {
			testing::internal::CaptureStderr();
			errno = 0;
			EXPECT_EQ(smartUnlink(c.name.c_str()), c.ret) << c.name;
			if (c.ret) {
				EXPECT_EQ(errno, c.errnum) << c.name;
			}
			EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
			struct stat sb;
			EXPECT_EQ(lstat(c.name.c_str(), &sb) == 0, c.stays) << c.name;
		}
		// The second try gave d mode 0700 before it failed, so 0751 proves the bits were put back.
		// ro/g was never changed, because the check of its directory comes first.
		EXPECT_EQ(mode("d"), 0751u);
		EXPECT_EQ(mode("ro"), 0555u);
		EXPECT_EQ(mode("ro/g"), 0644u);
	});
}

// A link that cannot be removed (a sticky directory, someone else's
// link) is not made writable: that would change the file it points to.
TEST_F(Smart, unlinkKeepsLinkTarget)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root to set up";
	ASSERT_EQ(mkdir(at("sticky").c_str(), 01777), 0);
	ASSERT_EQ(chmod(at("sticky").c_str(), 01777), 0);
	// the directory's owner owns the link, so the link may be followed
	ASSERT_EQ(chown(at("sticky").c_str(), OTHER, OTHER), 0);
	file("target", 0644);
	// NOBODY owns the target, so a chmod through the link would succeed and turn 0644 into 0700,
	// which the last check would see.
	ASSERT_EQ(chown(at("target").c_str(), NOBODY, NOBODY), 0);
	ASSERT_EQ(symlink(at("target").c_str(), at("sticky/l").c_str()), 0);
	ASSERT_EQ(lchown(at("sticky/l").c_str(), OTHER, OTHER), 0);
	runAs(NOBODY, "", [&]() {
		testing::internal::CaptureStderr();
		// The directory is writable to NOBODY, so the call gets past the access check to unlock,
		// which leaves the link alone; the second unlink then fails like the first.
		EXPECT_EQ(smartUnlink(at("sticky/l").c_str()), -1);
		EXPECT_EQ(errno, EPERM);
		EXPECT_EQ(testing::internal::GetCapturedStderr(),
		    "unlink: cannot unlink " + at("sticky/l") + ", errno = " +
		    std::to_string(EPERM) + "\n");
	});
	EXPECT_TRUE(exists("sticky/l"));
	EXPECT_EQ(mode("target"), 0644u);
}

TEST_F(Smart, rename)
{
	file("a");
	file("new", 0644);
	file("canary", 0604);
	ASSERT_EQ(mkdir(at("full").c_str(), 0751), 0);
	file("full/x");
	ASSERT_EQ(symlink(at("canary").c_str(), at("link").c_str()), 0);
	std::string longname(1024, 'x');
	longname.replace(0, dir.size(), dir);
	std::string eno = std::to_string(ENOENT), eis = std::to_string(EISDIR);
	// Order matters: the first row moves a to b, and a later row uses b as its source. Renaming
	// gone to none fails silently, because lstat finds no target to unlock and there is no second
	// try.
	struct {
		std::string old, nu, err;
		int ret, errnum;
	} t[] = {
		{ at("a"), at("b"), "", 0, 0 },
		{ at("gone"), at("gone"), "", 0, 0 },	// onto itself
		{ at("gone"), at("none"), "", -1, ENOENT },
		// the target's bits are put back after the second try
		{ at("gone"), at("new"), "rename: cannot rename from " +
		    at("gone") + " to " + at("new") + ", errno=" + eno + "\n",
		    -1, ENOENT },
		{ at("b"), at("full"), "rename: cannot rename from " + at("b") +
		    " to " + at("full") + ", errno=" + eis + "\n", -1, EISDIR },
		// a link is not made writable: its target is elsewhere
		{ at("gone"), at("link"), "rename: cannot rename from " +
		    at("gone") + " to " + at("link") + ", errno=" + eno + "\n",
		    -1, ENOENT },
		{ at("gone"), longname, "utils/smartrename:70: " + longname +
		    ": File name too long\n", -1, ENAMETOOLONG },
	};
	for (auto &c : t) {
		testing::internal::CaptureStderr();
		errno = 0;
		EXPECT_EQ(smartRename(c.old.c_str(), c.nu.c_str()), c.ret) << c.nu;
		if (c.ret) {
			EXPECT_EQ(errno, c.errnum) << c.nu;
		}
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
	}
	EXPECT_FALSE(exists("a"));
	EXPECT_TRUE(exists("b"));
	EXPECT_EQ(mode("new"), 0644u);
	EXPECT_EQ(mode("full"), 0751u);
	EXPECT_EQ(mode("canary"), 0604u);
}

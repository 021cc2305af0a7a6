// A file member of more than 2 GiB through build/vesk: its length needs
// all 32 bits of the kind field, its offsets do not fit a signed 32-bit
// number, and a small member follows it to show that the reader is still
// in step with the stream after it. The archive is never kept: the test
// generates the member's bytes as it writes the archive into vesk's
// standard input through a pipe, with the writer streaming the member
// from a descriptor (vw_file_fd). Unpacking, the file is read back and
// compared with the generator block by block; verifying, nothing lands
// on disk, and a byte changed past 2 GiB on the way must fail the
// member's checksum.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/vesk_format.h"
#include "archive/veskwrite.h"
#include "tests/support.h"

using namespace qvtest;
using Words = std::vector<std::string>;

// The file offsets here go past 2^31, on every target.
static_assert(sizeof(off_t) >= 8, "needs 64-bit file offsets");

namespace {

// 2.5 GiB and a tail that is not a multiple of any block: past 2^31,
// within the 32 bits of a file member's length.
const uint32_t BIG = (5u << 29) + 12345;
const char BIGNAME[] = "big";
const char SMALLNAME[] = "small";
const std::string SMALL = "the member after the big one\n";
const size_t BLOCK = 1 << 20;
const uint64_t NOFLIP = UINT64_MAX;

// Where the big member's data starts in the stream: it is the first
// member, after the magic, its path's length and path, and its kind.
const uint64_t BIGDATA = VESK_MAGIC_W + VESK_LEN_W + (sizeof(BIGNAME) - 1) +
    VESK_KIND_W;

// Word i of the big member, its bytes in the machine's order. The index
// times an odd constant, then xor-shifted, is one-to-one, so no two
// words are alike: data that is shifted, repeated, cut short or out of
// order compares unequal.
uint64_t
word(uint64_t i)
{
	uint64_t w = (i + 1) * 0x9e3779b97f4a7c15ull;
	return (w ^ (w >> 29));
}

// n bytes of the big member from off, a multiple of 8, into buf.
void
fill(uint64_t off, char *buf, size_t n)
{
	uint64_t i = off / 8;
	size_t at = 0;
	for (; at + 8 <= n; at += 8, i++) {
		uint64_t w = word(i);
		memcpy(buf + at, &w, 8);
	}
	if (at < n) {
		uint64_t w = word(i);
		memcpy(buf + at, &w, n - at);
	}
}

// n bytes to fd, or false.
bool
writeAll(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t r = write(fd, p, n);
		if (r < 0 && errno == EINTR) continue;
		if (r <= 0) return (false);
		p += r;
		n -= (size_t)r;
	}
	return (true);
}

// Up to n bytes from fd, fewer only at its end; -1 for an error.
ssize_t
readAll(int fd, char *p, size_t n)
{
	size_t done = 0;
	while (done < n) {
		ssize_t r = read(fd, p + done, n - done);
		if (r < 0 && errno == EINTR) continue;
		if (r < 0) return (-1);
		if (r == 0) break;
		done += (size_t)r;
	}
	return ((ssize_t)done);
}

// The big member's bytes into fd, which is closed after them; an early
// stop when the reader has gone.
void
generate(int fd)
{
	std::vector<char> buf(BLOCK);
	for (uint64_t off = 0; off < BIG; off += BLOCK) {
		size_t n = (size_t)std::min<uint64_t>(BLOCK, BIG - off);
		fill(off, buf.data(), n);
		if (!writeAll(fd, buf.data(), n)) break;
	}
	close(fd);
}

// The writer's sink: vesk's standard input, with the stream's byte at
// flip changed on the way, after the writer has taken its checksum.
struct Sink {
	int fd;
	uint64_t at = 0;	// the stream's bytes passed on so far
	uint64_t flip = NOFLIP;
};

ssize_t
sinkWrite(void *cookie, const char *buf, size_t n)
{
	Sink *s = (Sink *)cookie;
	std::string changed;
	const char *p = buf;
	if (s->flip >= s->at && s->flip - s->at < n) {
		changed.assign(buf, n);
		changed[(size_t)(s->flip - s->at)] ^= 0x5a;
		p = changed.data();
	}
	size_t done = 0;
	while (done < n) {
		ssize_t r = write(s->fd, p + done, n - done);
		if (r < 0 && errno == EINTR) continue;
		if (r <= 0) break;
		done += (size_t)r;
	}
	s->at += done;
	// a stream cookie reports a failure as no bytes written
	return ((ssize_t)done);
}

// A bigger pipe buffer means fewer switches between the two sides; the
// default one does as well, only slower.
void
widen(int fd)
{
	(void)fcntl(fd, F_SETPIPE_SZ, (int)BLOCK);
}

class BigMember : public ScratchTest {
    protected:
	std::string work;

	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(ScratchTest::SetUp());
		work = at("work");
		ASSERT_EQ(mkdir(work.c_str(), 0755), 0) << strerror(errno);
	}

	// Runs vesk with args in work on the archive of the big member and
	// the small one after it, in the variant modes, generated into its
	// standard input as it reads; the big member's data byte at flip,
	// unless NOFLIP, is changed in the stream after the writer's
	// checksum. The writer's results are checked only for an unchanged
	// stream: with a changed one vesk may stop reading early.
	Result stream(const Words &args, int modes, uint64_t flip = NOFLIP)
	{
		int in[2], gen[2];
		if (pipe2(in, O_CLOEXEC)) {
			ADD_FAILURE() << "pipe: " << strerror(errno);
			return {};
		}
		widen(in[1]);
		Launch s;
		s.argv = { VESK };
		s.argv.insert(s.argv.end(), args.begin(), args.end());
		s.cwd = work;
		s.unset = { "QV_NO_VESK_PREFIX", "_QV_VIA_REMOTE",
		    "_QV_ALLOW_BAD_CRC" };
		int infd = in[0];
		s.before = [infd] {
			signal(SIGPIPE, SIG_DFL);
			if (dup2(infd, 0) < 0) _exit(126);
		};
		// a vesk that stops early must fail the writes, not kill the test
		struct sigaction ign = {}, old;
		ign.sa_handler = SIG_IGN;
		sigaction(SIGPIPE, &ign, &old);
		pid_t pid = start(s, dir);
		close(in[0]);
		if (pid < 0 || pipe2(gen, O_CLOEXEC)) {
			ADD_FAILURE() << "could not start vesk or make a pipe";
			close(in[1]);
			sigaction(SIGPIPE, &old, nullptr);
			return (finish(pid, dir));
		}
		widen(gen[1]);
		std::thread producer(generate, gen[1]);

		Sink sink;
		sink.fd = in[1];
		if (flip != NOFLIP) sink.flip = BIGDATA + flip;
		cookie_io_functions_t io = {};
		io.write = sinkWrite;
		FILE *fp = fopencookie(&sink, "w", io);
		EXPECT_TRUE(fp);
		if (fp) {
			setvbuf(fp, nullptr, _IOFBF, BLOCK);
			vwriter w;
			vw_stream(&w, fp, modes);
			int h = vw_header(&w);
			int b = vw_file_fd(&w, BIGNAME, gen[0], BIG, 0640);
			int m = vw_file(&w, SMALLNAME, SMALL.data(),
			    (uint32_t)SMALL.size(), 0604);
			int e = vw_end(&w, 0);
			int c = fclose(fp);
			if (flip == NOFLIP) {
				EXPECT_EQ(h, 0);
				EXPECT_EQ(b, 0);
				EXPECT_EQ(m, 0);
				EXPECT_EQ(e, 0);
				EXPECT_EQ(c, 0);
				EXPECT_EQ(sink.at, BIGDATA + BIG + VESK_SUM_W +
				    (modes ? VESK_MODE_W : 0) + VESK_LEN_W +
				    strlen(SMALLNAME) + VESK_KIND_W + SMALL.size() +
				    VESK_SUM_W + (modes ? VESK_MODE_W : 0) +
				    VESK_LEN_W);
			}
		}
		// the producer stops at the closed pipe if it is not done
		close(gen[0]);
		producer.join();
		close(in[1]);
		Result r = finish(pid, dir);
		sigaction(SIGPIPE, &old, nullptr);
		return (r);
	}

	// How the file at path differs from the big member: "" when it is
	// the same, else where it first differs.
	std::string compare(const std::string &path)
	{
		int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0) return (path + ": " + strerror(errno));
		std::vector<char> want(BLOCK), got(BLOCK);
		std::ostringstream why;
		uint64_t off = 0;
		for (; off < BIG; off += BLOCK) {
			size_t n = (size_t)std::min<uint64_t>(BLOCK, BIG - off);
			ssize_t r = readAll(fd, got.data(), n);
			if (r < 0) {
				why << "read error at " << off << ": " << strerror(errno);
				break;
			}
			fill(off, want.data(), n);
			size_t same = (size_t)(std::mismatch(want.begin(),
			    want.begin() + r, got.begin()).first - want.begin());
			if (same < (size_t)r) {
				why << "differs at byte " << off + same;
				break;
			}
			if ((size_t)r < n) {
				why << "ends at byte " << off + (uint64_t)r;
				break;
			}
		}
		if (off >= BIG && readAll(fd, got.data(), 1) != 0) {
			why << "goes on past byte " << BIG;
		}
		close(fd);
		return (why.str());
	}
};

// Unpacked in the modes variant: both members complete and in order,
// the big file of the exact size, every byte of it right, its mode and
// the small member's taken from the fields after the data.
TEST_F(BigMember, unpacks)
{
	struct statvfs v;
	ASSERT_EQ(statvfs(dir.c_str(), &v), 0) << strerror(errno);
	uint64_t room = (uint64_t)v.f_bavail * v.f_frsize;
	if (room < (uint64_t)BIG + (512u << 20)) {
		GTEST_SKIP() << "only " << (room >> 20) << " MiB free in " << dir;
	}

	Result r = stream({ "-im" }, VW_MODES);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, std::string(BIGNAME) + "\n" + SMALLNAME + "\n");
	EXPECT_EQ(tree(work), (std::set<std::string>{ BIGNAME, SMALLNAME }));

	std::string big = work + "/" + BIGNAME;
	struct stat st;
	ASSERT_EQ(lstat(big.c_str(), &st), 0) << strerror(errno);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_size, (off_t)BIG);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(compare(big), "");
	EXPECT_EQ(unlink(big.c_str()), 0);

	EXPECT_EQ(slurp(work + "/" + SMALLNAME), SMALL);
	EXPECT_EQ(perm(work + "/" + SMALLNAME), 0604);
}

// Verified in the plain variant: both members pass, nothing is made;
// then the same stream with one byte of the big member changed past
// 2 GiB fails that member's checksum, and the reader stops there.
TEST_F(BigMember, verifies)
{
	Result r = stream({ "-p" }, VW_PLAIN);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, std::string(BIGNAME) + "\n" + SMALLNAME + "\n");
	EXPECT_EQ(tree(work), std::set<std::string>{});

	uint64_t flip = (1ull << 31) + 4093;
	ASSERT_LT(flip, (uint64_t)BIG);
	r = stream({ "-p" }, VW_PLAIN, flip);
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("Checksum mismatch "), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(std::string(" for ") + BIGNAME + "\n"),
	    std::string::npos) << r.err;
	EXPECT_EQ(r.err.find(SMALLNAME), std::string::npos) << r.err;
	EXPECT_EQ(tree(work), std::set<std::string>{});
}

}  // namespace

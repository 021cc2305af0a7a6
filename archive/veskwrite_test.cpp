/*
 * Checks the archive writer byte for byte: each test drives it into a memory stream, a file or a
 * pipe and compares the output with a literal spelled out field by field. Checksums expected in
 * those literals come from refsum rather than from the writer's own function. Beyond the good
 * cases, the tests pin down what callers rely on after trouble: a refused argument writes nothing,
 * a source that ends early still yields a member of the announced length, and a failing sink is
 * reported through errno.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/archive_parse.h"
#include "tests/support.h"
#include "archive/veskwrite.h"

using namespace qvtest;

static std::string
sumfield(const std::string &s)
{
	char buf[16];

	snprintf(buf, sizeof(buf), "%010u", refsum(s));
	return (buf);
}

// Collects what a writer puts on a stream.
struct Mem {
	// open_memstream brings buf and len up to date only on a flush or close, so they must not be
	// read directly; bytes() flushes first.
	char *buf = 0;
	size_t len = 0;
	FILE *fp;
	struct vwriter w;

	explicit Mem(int modes)
	{
		fp = open_memstream(&buf, &len);
		vw_stream(&w, fp, modes);
	}
	~Mem()
	{
		// The stream is closed before the buffer is freed, because fclose may still write to it or
		// move it.
		fclose(fp);
		free(buf);
	}
	std::string bytes()
	{
		fflush(fp);
		return (std::string(buf, len));
	}
};

class VeskWrite : public ScratchTest {
protected:
	std::string put(const std::string &name, const std::string &data)
	{
		// The qualified name is needed: a plain put would find this method again and recurse.
		return (qvtest::put(at(name), data));
	}
};

TEST(VeskSum, definition)
{
	// By hand: the low sum runs 97, 195, 294 and the high sum 97, 292, 586, and 586 * 65536 + 294
	// = 38404390.
	EXPECT_EQ(vw_sum(0, "abc", 3), 38404390u);
	EXPECT_EQ(vw_sum(0, "", 0), 0u);
	// the standard start value gives another sum
	EXPECT_NE(vw_sum(1, "abc", 3), 38404390u);
	std::string s;
	// Long enough for both sums to pass the modulus 65521 many times, so a missing reduction
	// shows.
	for (int i = 0; i < 70000; i++) s += (char)(i * 7 + i / 255);
	EXPECT_EQ(vw_sum(0, s.data(), s.size()), refsum(s));
	// in pieces, as a stream is summed
	EXPECT_EQ(vw_sum(vw_sum(0, s.data(), 4096), s.data() + 4096,
	    s.size() - 4096), refsum(s));
}

TEST(VeskWriteBytes, workedExample)
{
	Mem m(VW_MODES);
	ASSERT_EQ(vw_header(&m.w), 0);
	ASSERT_EQ(vw_file(&m.w, "a/b", "abc", 3, 0644), 0);
	ASSERT_EQ(vw_end(&m.w, 0), 0);
	EXPECT_EQ(m.bytes(),
	    "VESK vm1.4" "0003" "a/b" "0000000003" "abc" "0038404390" "644"
	    "   0");
}

TEST(VeskWriteBytes, everyKindBothVariants)
{
	// The mode field: files only with modes, symbolic links always,
	// hard links only with modes.
	struct { int modes; std::string want; } t[] = {
		{ VW_PLAIN, "VESK v 1.4"
		    "0001f" "0000000002" "hi" + sumfield("hi") +
		    "0001e" "0000000000" "0000000000"
		    "0001s" "SLNK000001" "f" + sumfield("f") + "777"
		    "0001h" "HLNK000001" "f" + sumfield("f") +
		    "   0" },
		{ VW_MODES, "VESK vm1.4"
		    "0001f" "0000000002" "hi" + sumfield("hi") + "755"
		    "0001e" "0000000000" "0000000000" "600"
		    "0001s" "SLNK000001" "f" + sumfield("f") + "777"
		    "0001h" "HLNK000001" "f" + sumfield("f") + "644"
		    "   0" },
	};
	for (auto &c : t) {
		Mem m(c.modes);
		ASSERT_EQ(vw_header(&m.w), 0);
		ASSERT_EQ(vw_file(&m.w, "f", "hi", 2, 0755), 0);
		// Null data is allowed with length 0, and the sum of nothing is ten zeros.
		ASSERT_EQ(vw_file(&m.w, "e", 0, 0, 0600), 0);
		ASSERT_EQ(vw_symlink(&m.w, "s", "f", 0777), 0);
		ASSERT_EQ(vw_hardlink(&m.w, "h", "f", 0644), 0);
		ASSERT_EQ(vw_end(&m.w, 0), 0);
		EXPECT_EQ(m.bytes(), c.want) << "modes " << c.modes;
	}
}

TEST(VeskWriteBytes, modeKeepsPermissionBitsOnly)
{
	Mem m(VW_MODES);
	ASSERT_EQ(vw_file(&m.w, "f", "", 0, 07755), 0);
	EXPECT_EQ(m.bytes(), "0001f" "0000000000" "0000000000" "755");
}

TEST(VeskWriteBytes, trailers)
{
	struct { int code; const char *want; } t[] = {
		{ 0, "   0" }, { 2, "  -2" }, { -2, "  -2" }, { 5, "  -5" },
		{ -6, "  -6" }, { 1, "  -1" }, { 42, " -42" }, { 999, "-999" },
		{ -999, "-999" },
	};
	for (auto &c : t) {
		Mem m(VW_PLAIN);
		EXPECT_EQ(vw_end(&m.w, c.code), 0);
		EXPECT_EQ(m.bytes(), c.want) << "code " << c.code;
	}
	// 7 is the continuation code, refused with either sign; 1000 is one past the largest code.
	for (int code : { 7, -7, 1000, -1000 }) {
		Mem m(VW_PLAIN);
		errno = 0;
		EXPECT_EQ(vw_end(&m.w, code), -1) << "code " << code;
		EXPECT_EQ(errno, EINVAL);
		EXPECT_EQ(m.bytes(), "");
	}
	Mem m(VW_MODES);
	EXPECT_EQ(vw_continue(&m.w), 0);
	EXPECT_EQ(m.bytes(), "  -7VESK vm1.4");
}

TEST(VeskWriteBytes, refusedNamesWriteNothing)
{
	// 1023 bytes is the longest name accepted, 1024 the shortest one refused as too long.
	std::string big(1024, 'x'), max(1023, 'x');
	struct { const char *path, *target; int err; } t[] = {
		{ "", "t", EINVAL },
		{ big.c_str(), "t", ENAMETOOLONG },
		{ "p", "", EINVAL },
		{ "p", big.c_str(), ENAMETOOLONG },
	};
	for (auto &c : t) {
		Mem m(VW_MODES);
		errno = 0;
		EXPECT_EQ(vw_symlink(&m.w, c.path, c.target, 0), -1);
		EXPECT_EQ(errno, c.err);
		errno = 0;
		EXPECT_EQ(vw_hardlink(&m.w, c.path, c.target, 0), -1);
		EXPECT_EQ(errno, c.err);
		// Only the rows with target "t" have a bad path; the others are bad in the target, which
		// vw_file does not take.
		if (*c.target == 't') {
			errno = 0;
			EXPECT_EQ(vw_file(&m.w, c.path, "", 0, 0), -1);
			EXPECT_EQ(errno, c.err);
		}
		EXPECT_EQ(m.bytes(), "");
	}
	Mem m(VW_PLAIN);
	ASSERT_EQ(vw_symlink(&m.w, max.c_str(), max.c_str(), 0777), 0);
	EXPECT_EQ(m.bytes(), "1023" + max + "SLNK001023" + max +
	    sumfield(max) + "777");
}

TEST_F(VeskWrite, streamedFileMatchesMemoryAndSinksAgree)
{
	std::string data;
	// Three full chunks and a partial one, 12411 bytes. The period 251 does not divide the chunk
	// size, so a chunk repeated or out of place would change the data.
	for (int i = 0; i < 3 * VW_CHUNK + 123; i++) data += (char)(i % 251);
	std::string src = put("src", data);

	Mem m(VW_MODES);
	ASSERT_EQ(vw_file(&m.w, "d/big", data.data(), data.size(), 0640), 0);

	int in = open(src.c_str(), O_RDONLY);
	std::string sink = dir + "/sink";
	int out = open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	ASSERT_GE(in, 0);
	ASSERT_GE(out, 0);
	struct vwriter w;
	vw_fd(&w, out, VW_MODES);
	EXPECT_EQ(vw_file_fd(&w, "d/big", in, data.size(), 0640), 0);
	close(in);
	close(out);

	std::string want = "0005d/big" "0000012411" + data + sumfield(data) +
	    "640";
	EXPECT_EQ(m.bytes(), want);
	EXPECT_EQ(slurp(sink), want);
}

TEST_F(VeskWrite, shortSourceIsPaddedAndMarkedBad)
{
	std::string src = put("src", "hello");
	int in = open(src.c_str(), O_RDONLY);
	ASSERT_GE(in, 0);
	Mem m(VW_PLAIN);
	// The first read gives 5 bytes, the next finds the end, and 3 zeros fill up the announced 8.
	EXPECT_EQ(vw_file_fd(&m.w, "f", in, 8, 0644), VW_CHANGED);
	close(in);
	// The explicit length keeps the zero bytes, at which a plain C string would stop.
	std::string body("hello\0\0\0", 8), got = m.bytes();
	ASSERT_EQ(got.size(), 5u + 10 + 8 + 10);
	EXPECT_EQ(got.substr(0, 5 + 10 + 8), "0001f" "0000000008" + body);
	// a well-formed number that is not the body's checksum
	std::string sum = got.substr(23);
	EXPECT_EQ(sum.find_first_not_of("0123456789"), std::string::npos);
	EXPECT_NE(sum, sumfield(body));
}

TEST(VeskWriteBytes, sinkFailureIsReported)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	close(p[0]);
	struct vwriter w;
	vw_fd(&w, p[1], VW_PLAIN);
	// With the read end closed, a write raises SIGPIPE, which by default would kill the test
	// process; ignored, it lets write fail with EPIPE.
	void (*old)(int) = signal(SIGPIPE, SIG_IGN);
	errno = 0;
	EXPECT_EQ(vw_header(&w), -1);
	EXPECT_EQ(errno, EPIPE);
	signal(SIGPIPE, old);
	close(p[1]);
}

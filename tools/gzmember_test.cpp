// Tests of the payload compressor gzmember: its pieces are those of
// installer/pieces.h whatever the number of threads, any gzip reader
// takes the series, and a run that fails leaves no output behind.
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/pieces.h"
#include "tests/support.h"

using namespace qvtest;

namespace {

// Bytes that deflate cannot make smaller.
std::string
noise(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	unsigned x = seed;
	for (auto &c : s) {
		x = x * 1103515245 + 12345;
		c = (char)(x >> 23);
	}
	return s;
}

// Lines of words, now and then a stretch of noise: data that compresses
// some, as a product tree's does.
std::string
mixed(size_t n)
{
	std::string s;
	unsigned x = 3;
	while (s.size() < n) {
		x = x * 1103515245 + 12345;
		if (x % 17 == 0) {
			s += noise(300, x);
			continue;
		}
		for (int w = 0; w < 8; w++)
			s += std::string("word") + (char)('a' + (x >> (w + 8)) % 26) +
			    ' ';
		s += std::to_string(x % 1000) + '\n';
	}
	s.resize(n);
	return s;
}

// The series inflated by zlib's gzip file reader; "<unreadable>" when it
// fails.
std::string
gzread_all(const std::string &path)
{
	gzFile g = gzopen(path.c_str(), "rb");
	if (!g) return "<unreadable>";
	std::string out;
	char buf[65536];
	int n;
	while ((n = gzread(g, buf, sizeof(buf))) > 0) out.append(buf, n);
	gzclose(g);
	return n < 0 ? "<unreadable>" : out;
}

// What is wrong with gz as a series of pieces of data in pieces of
// piece bytes (all but the last): "" when nothing.
std::string
badPieces(const std::string &gz, const std::string &data, size_t piece)
{
	size_t off = 0, pos = 0, want = data.empty() ? 1 :
	    (data.size() - 1) / piece + 1;
	for (size_t k = 0; k < want; k++) {
		const unsigned char *p = (const unsigned char *)gz.data() + off;
		uint32_t csize, usize, after;
		std::string at = "piece " + std::to_string(k) + ": ";
		if (gz.size() - off < PIECE_HEAD + PIECE_TRAIL)
			return at + "cut short";
		if (!piece_head(p, &csize, &usize, &after)) return at + "header";
		if (usize != std::min(piece, data.size() - pos))
			return at + "usize " + std::to_string(usize);
		if (after != want - 1 - k) return at + "after " + std::to_string(after);
		if (csize > PIECE_ROOM(usize) || csize > gz.size() - off)
			return at + "csize " + std::to_string(csize);
		uint32_t crc = crc32(0, (const Bytef *)data.data() + pos, usize);
		if (piece_get32(p + csize - 8) != crc ||
		    piece_get32(p + csize - 4) != usize)
			return at + "trailer";
		off += csize;
		pos += usize;
	}
	return off == gz.size() ? "" : "bytes after the last piece";
}

class Gzmember : public ScratchTest {
protected:
	Result gzmember(const std::vector<std::string> &args,
	    std::function<void()> before = {})
	{
		Launch s;
		s.argv = { GZMEMBER };
		s.argv.insert(s.argv.end(), args.begin(), args.end());
		s.before = before;
		return run(s, dir);
	}
};

// Every thread count makes the same bytes, the pieces of pieces.h, which
// zlib's reader and gzip itself inflate as one file.
TEST_F(Gzmember, sameBytesForAnyThreads)
{
	struct { const char *name; std::string data; int piece; } t[] = {
		{ "empty", "", 4096 },
		{ "one byte", "x", 4096 },
		{ "pieces exactly", mixed(8 * 4096), 4096 },
		{ "mixed", mixed(300000), 4096 },
		{ "noise", noise(200000, 7), 4096 },
		{ "noise, large pieces", noise(3 << 20, 9), 1 << 20 },
		{ "mixed, default pieces", mixed(2500000), 0 },
	};
	bool gzip = system("gzip --version >/dev/null 2>&1") == 0;
	for (auto &c : t) {
		put(at("in"), c.data);
		std::vector<std::string> args;
		if (c.piece) args = { "-c", std::to_string(c.piece) };
		std::string first;
		for (const char *j : { "1", "2", "4", "" }) {
			std::vector<std::string> a = args;
			if (*j) a.insert(a.end(), { "-j", j });
			a.insert(a.end(), { at("in"), at("out") });
			Result r = gzmember(a);
			ASSERT_EQ(r.status, 0) << c.name << " -j" << j << ": " << r.err;
			std::string gz = slurp(at("out"));
			if (first.empty()) {
				first = gz;
				EXPECT_EQ(badPieces(gz, c.data,
				    c.piece ? c.piece : 1 << 20), "") << c.name;
			} else {
				EXPECT_TRUE(gz == first) << c.name << " -j" << j;
			}
		}
		EXPECT_TRUE(gzread_all(at("out")) == c.data) << c.name;
		if (gzip) {
			Launch s;
			s.argv = { "/bin/sh", "-c", "gzip -dc <out >back" };
			s.cwd = dir;
			Result r = run(s, dir);
			EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
			EXPECT_TRUE(slurp(at("back")) == c.data) << c.name;
		}
	}
}

// Off a terminal, one summary line at the end and nothing else.
TEST_F(Gzmember, summaryLine)
{
	put(at("in"), mixed(300000));
	Result r = gzmember({ "-c", "4096", "-j", "3", at("in"), at("out") });
	ASSERT_EQ(r.status, 0) << r.err;
	std::string head = "gzmember: " + at("in") + ": 74 pieces, 0.3 MB into ";
	double into, secs;
	char end;
	ASSERT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
	EXPECT_EQ(sscanf(r.err.c_str() + head.size(), "%lf MB, %lf s%c", &into,
	    &secs, &end), 3) << r.err;
	EXPECT_GT(into, 0);
	EXPECT_LT(into, 0.3);
	EXPECT_EQ(end, '\n');
	EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;

	// one piece is one
	put(at("small"), "x");
	r = gzmember({ at("small"), at("one") });
	ASSERT_EQ(r.status, 0) << r.err;
	head = "gzmember: " + at("small") + ": 1 piece, 0.0 MB into ";
	EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
}

// On a terminal the count goes on one line, rewritten in place.
TEST_F(Gzmember, progressOnTerminal)
{
	int master, slave;
	if (openpty(&master, &slave, nullptr, nullptr, nullptr))
		GTEST_SKIP() << "no pseudo-terminal: " << strerror(errno);
	put(at("in"), mixed(300000));
	Launch s;
	s.argv = { GZMEMBER, "-c", "4096", "-j", "2", at("in"), at("out") };
	s.before = [slave] {
		if (dup2(slave, 2) < 0) _exit(126);
	};
	Result r = run(s, dir);
	close(slave);
	ASSERT_EQ(r.status, 0);
	fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
	std::string tty;
	char buf[4096];
	ssize_t n;
	while ((n = read(master, buf, sizeof(buf))) > 0) tty.append(buf, n);
	close(master);
	EXPECT_NE(tty.find("\rpieces 74 of 74, "), std::string::npos) << tty;
	EXPECT_NE(tty.find("gzmember: " + at("in") + ": 74 pieces"),
	    std::string::npos) << tty;
	EXPECT_EQ(tty.find('\n'), tty.size() - 1) << tty;
}

// A write that fails (here at the limit of the file's size) is an error:
// status 1, the temporary file removed and OUT as it was.
TEST_F(Gzmember, failedWriteLeavesNothing)
{
	put(at("in"), noise(400000, 5));
	for (const char *j : { "", "1", "4" }) {
		put(at("out"), "before");
		std::vector<std::string> a = { "-c", "4096", at("in"), at("out") };
		if (*j) a.insert(a.begin(), { "-j", j });
		Result r = gzmember(a, [] {
			struct rlimit rl = { 100000, 100000 };
			if (setrlimit(RLIMIT_FSIZE, &rl)) _exit(126);
		});
		EXPECT_EQ(r.status, 1) << "-j" << j;
		EXPECT_NE(r.err.find(strerror(EFBIG)), std::string::npos) << r.err;
		EXPECT_FALSE(lexists(at("out.tmp"))) << "-j" << j;
		EXPECT_EQ(slurp(at("out")), "before") << "-j" << j;
	}
}

// The command line: what it refuses, with status 1 and no output.
TEST_F(Gzmember, refusedOptions)
{
	put(at("in"), "data");
	const std::vector<std::vector<std::string>> t = {
		{ "-j", "0" }, { "-j", "65" }, { "-j", "x" }, { "-l", "0" },
		{ "-l", "13" }, { "-c", "0" }, { "-c", "67108865" }, { "-q" },
	};
	for (auto &c : t) {
		std::vector<std::string> a = c;
		a.insert(a.end(), { at("in"), at("out") });
		Result r = gzmember(a);
		EXPECT_EQ(r.status, 1) << c[0] << " " << c.back();
		EXPECT_NE(r.err.find("usage: gzmember"), std::string::npos) << r.err;
		EXPECT_FALSE(lexists(at("out")));
	}
	Result r = gzmember({ "-j", "64", "-l", "1", at("in"), at("out") });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(gzread_all(at("out")), "data");
}

}  // namespace

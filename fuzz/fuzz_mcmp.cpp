/*
 * Fuzz target: mcmp over mrange handles.
 *
 * Input: two bytes giving the length of the data (modulo what is left),
 * a byte giving the starting offset (modulo the length plus one), the
 * data, and then NUL-separated strings, compared one after another at
 * the moving position; an empty string stands for a null one every
 * other time. The data lies in a heap block of exactly its size, so a
 * read past it is caught. Each result is checked against the rules,
 * worked out on strings:
 *
 *	line	the data from the position through its first "\n", or to
 *		the end; sf up to its first "\n" likewise
 *	1	both have their "\n" and agree once a run of '\r' before
 *		the "\n" is dropped on each side
 *	2	the data has no "\n" left, and sf is the rest of the data
 *		followed by '\r's and a "\n"
 *	3	otherwise; 4, 5, 6 for no data or no sf
 *
 * and the position must move past the line for 1, to the end for 2,
 * and nowhere otherwise.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "utils/mmap.h"

namespace {

void
fail(const char *what, const std::string &data, size_t at, const char *sf)
{
	fprintf(stderr, "fuzz_mcmp: %s at %zu of %zu bytes, sf [%s]\n", what,
	    at, data.size(), sf ? sf : "(null)");
	abort();
}

/* A line without its end: a "\n" and the run of '\r' before it. */
std::string
core(const std::string &line)
{
	size_t	n = line.size() - 1;

	while (n > 0 && line[n - 1] == '\r') n--;
	return (line.substr(0, n));
}

/* The code mcmp must give at offset at, and the offset after it. */
int
rule(const std::string &data, size_t at, const char *sf, size_t *next)
{
	std::string rest = data.substr(at);
	size_t	nl = rest.find('\n');

	*next = at;
	if (rest.empty()) return ((sf && *sf) ? 6 : 4);
	if (!sf || !*sf) return (5);

	std::string s = sf;
	size_t	snl = s.find('\n');
	if (snl == std::string::npos) return (3);
	s.resize(snl + 1);
	if (nl != std::string::npos) {
		if (core(rest.substr(0, nl + 1)) != core(s)) return (3);
		*next = at + nl + 1;
		return (1);
	}
	if (s.compare(0, rest.size(), rest) != 0 || s.size() <= rest.size()) {
		return (3);
	}
	for (size_t i = rest.size(); i < snl; i++) {
		if (s[i] != '\r') return (3);
	}
	*next = data.size();
	return (2);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *in, size_t size)
{
	size_t	n, at, next, i;
	char	*block;
	MMAP	*m;
	int	odd = 0;

	if (size < 3) return (0);
	n = (size_t)(in[0] | in[1] << 8) % (size - 3 + 1);
	std::string data((const char *)in + 3, n);
	at = in[2] % (n + 1);

	/* exactly the data: a heap block with nothing after it */
	block = (char *)malloc(n ? n : 1);
	memcpy(block, data.data(), n);
	m = mrange(block, block + n, "b");
	if (!m || msize(m) != n) fail("mrange size", data, 0, "");
	mseekto(m, (off_t)at);
	if ((size_t)mtell(m) != at) fail("mseekto/mtell", data, at, "");

	std::string strs((const char *)in + 3 + n, size - 3 - n);
	for (i = 0; ; ) {
		size_t	z = strs.find('\0', i);
		std::string s = strs.substr(i, z == std::string::npos ?
		    std::string::npos : z - i);
		const char *sf = (s.empty() && (odd++ & 1)) ? nullptr : s.c_str();
		int	want = rule(data, at, sf, &next), got;

		got = mcmp(m, sf);
		if (got != want) {
			fprintf(stderr, "fuzz_mcmp: got %d, want %d\n", got, want);
			fail("mcmp differs from the rules", data, at, sf);
		}
		if ((size_t)mtell(m) != next) fail("mcmp moved wrongly", data, at, sf);
		at = next;
		if (mpeekc(m) != (at < n ? (int)(signed char)data[at] : -1)) {
			fail("mpeekc differs", data, at, sf);
		}
		if (z == std::string::npos) break;
		i = z + 1;
	}
	mclose(m);
	free(block);
	return (0);
}

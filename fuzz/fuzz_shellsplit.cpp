/*
 * Fuzz target: the command-line splitter, through shellScan, which
 * returns a refusal instead of ending the process.
 *
 * The input, up to its first NUL, is the command line. Checked:
 *  - a refusal gives one of the three messages and no tokens; success
 *    gives no message, and null exactly when there is no token;
 *  - every token has a kind byte of 0 or 1 after its NUL, and a kind 1
 *    token is one of | < > >> D< D> D<&D D>&D (D a digit);
 *  - a refused line holds a character that can be refused or a quote;
 *  - shellSplit gives the same tokens as shellScan;
 *  - shellquote of the line splits back into the line as one word;
 *  - the tokens, written out again (words through shellquote, operators
 *    as they are, blanks between them), split into the same tokens.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "utils/lines.h"

namespace {

struct tok {
	std::string	text;
	int	kind;
	bool operator==(const tok &o) const
	{
		return (text == o.text && kind == o.kind);
	}
};

void
fail(const char *what, const std::string &line)
{
	fprintf(stderr, "fuzz_shellsplit: %s for [%s]\n", what, line.c_str());
	abort();
}

bool
digit(char c)
{
	return (c >= '0' && c <= '9');
}

bool
is_operator(const std::string &t)
{
	if (t == "|" || t == "<" || t == ">" || t == ">>") return (true);
	if (t.size() == 2) return (digit(t[0]) && (t[1] == '<' || t[1] == '>'));
	if (t.size() == 4) {
		return (digit(t[0]) && (t[1] == '<' || t[1] == '>') &&
		    t[2] == '&' && digit(t[3]));
	}
	return (false);
}

/* Tokens as values, checking each one's kind byte on the way. */
std::vector<tok>
tokens_of(char **t, const std::string &line)
{
	std::vector<tok> v;

	for (int i = 1; t && i < LSIZ(t) && t[i]; i++) {
		size_t	n = strlen(t[i]);
		int	kind = t[i][n + 1];

		if (kind != 0 && kind != 1) fail("a kind byte not 0 or 1", line);
		if (kind == 1 && !is_operator(t[i])) fail("a bad operator", line);
		v.push_back({ std::string(t[i], n), kind });
	}
	if (t && v.empty()) fail("an empty token array", line);
	return (v);
}

/* 0 and the tokens, or -1 for a refusal, with every result checked. */
int
scan(const std::string &line, std::vector<tok> &out)
{
	char	**t = (char **)1;
	const char *why = "unset";
	int	rc = shellScan(line.c_str(), &t, &why);

	if (rc == -1) {
		if (t) fail("tokens left with a refusal", line);
		if (!why || (!strstr(why, "unhandled shell expressions") &&
		    !strstr(why, "unmatched"))) {
			fail("an unknown refusal", line);
		}
		return (-1);
	}
	if (rc != 0) fail("a result other than 0 or -1", line);
	if (why) fail("a message with success", line);
	out = tokens_of(t, line);
	freeLines(t, free);
	return (0);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string line((const char *)data, strnlen((const char *)data, size));
	std::vector<tok> v, again;
	char	*q;

	if (scan(line, v) == 0) {
		char	**t = shellSplit(line.c_str());

		if (tokens_of(t, line) != v) fail("shellSplit differs", line);
		freeLines(t, free);

		/* written out again, the tokens split the same */
		std::string joined;
		for (auto &k : v) {
			if (!joined.empty()) joined += ' ';
			if (k.kind) {
				joined += k.text;
				continue;
			}
			q = shellquote(k.text.c_str());
			joined += q;
			free(q);
		}
		if (scan(joined, again) || again != v) {
			fail("the tokens written out split otherwise", line);
		}
	} else if (line.find_first_of("$&()*;[]`|'\"") == std::string::npos) {
		fail("a refusal without a cause", line);
	}

	/* shellquote splits back as the one word it quotes */
	q = shellquote(line.c_str());
	if (scan(q, again) || again.size() != 1 ||
	    !(again[0] == tok{ line, 0 })) {
		fail("shellquote does not split back", line);
	}
	free(q);
	return (0);
}

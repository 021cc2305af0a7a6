/*
 * Line arrays, and the conversions between them and files or strings.
 */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "utils/check.h"
#include "utils/lines.h"
#include "utils/system.h"

static const char SRC[] = "utils/lines";

#define	NOARRAY	((char **)~(uintptr_t)0)

char	**addLine_lastp = NOARRAY;
int	addLine_lasti;

/* Entries of a possibly full array: stop at the first null slot or at
 * the end of the capacity, whichever comes first. */
static int
count(char **space)
{
	int	n = LSIZ(space), i;

	for (i = 1; i < n && space[i]; i++) ;
	return (i - 1);
}

char **
allocLines(int n)
{
	char	**space;

	CHECK(n > 1);
	space = (char **)calloc(n, sizeof(char *));
	CHECK(space);
	space[0] = (char *)(long)n;
	/* The block may reuse the address of an array freed behind the
	 * cache's back. */
	addLine_lastp = NOARRAY;
	return (space);
}

char **
addLine(char **space, void *line)
{
	int	i;

	if (!space) {
		space = allocLines(16);
	} else if (space[LSIZ(space) - 1]) {
		int	n = LSIZ(space);
		char	**tmp = allocLines(2 * n);

		CHECK(tmp);
		memcpy(tmp, space, n * sizeof(char *));
		tmp[0] = (char *)(long)(2 * n);
		free(space);
		space = tmp;
		/* A full array held n - 1 entries: no scan needed. */
		addLine_lastp = space;
		addLine_lasti = n - 1;
	}
	if (!line) return (space);
	if (addLine_lastp == space) {
		i = addLine_lasti + 1;
	} else {
		i = count(space) + 1;
		addLine_lastp = space;
	}
	addLine_lasti = i;
	CHECK(i < LSIZ(space));
	CHECK(space[i] == 0);
	space[i] = (char *)line;
	return (space);
}

int
nLines(char **space)
{
	if (space == addLine_lastp) return (addLine_lasti);
	if (!space) return (0);
	return (count(space));
}

void
reverseLines(char **space)
{
	int	i, j;

	for (i = 1, j = nLines(space); i < j; i++, j--) {
		char	*t = space[i];

		space[i] = space[j];
		space[j] = t;
	}
}

int
string_sort(const void *a, const void *b)
{
	return (strcmp(*(char *const *)a, *(char *const *)b));
}

int
number_sort(const void *a, const void *b)
{
	int	x = atoi(*(char *const *)a), y = atoi(*(char *const *)b);

	if (x != y) return (x < y ? -1 : 1);
	return (string_sort(a, b));
}

void
sortLines(char **space, int (*compar)(const void *, const void *))
{
	if (!space) return;
	qsort(space + 1, nLines(space), sizeof(char *),
	    compar ? compar : string_sort);
}

void
removeLineN(char **space, int rm, void (*freep)(void *))
{
	int	n, i;

	CHECK(rm < (int)(long)space[0]);
	CHECK(rm > 0);
	n = LSIZ(space);
	if (freep) freep(space[rm]);
	for (i = rm; i + 1 < n && space[i + 1]; i++) space[i] = space[i + 1];
	space[i] = 0;
	addLine_lastp = NOARRAY;
}

int
removeLine(char **space, const char *s, void (*freep)(void *))
{
	int	n, i, j, removed = 0;

	if (!space) return (0);
	n = LSIZ(space);
	/* One pass that keeps the unequal entries in order: the same result
	 * as removing the first equal entry again and again. */
	for (i = j = 1; i < n && space[i]; i++) {
		if (strcmp(space[i], s) == 0) {
			if (freep) freep(space[i]);
			removed++;
		} else {
			space[j++] = space[i];
		}
	}
	if (removed) {
		while (j < i) space[j++] = 0;
		addLine_lastp = NOARRAY;
	}
	return (removed);
}

void
uniqLines(char **space, void (*freep)(void *))
{
	int	n, i, j;

	if (!space) return;
	sortLines(space, string_sort);
	n = nLines(space);
	/* Sorted, so duplicates are neighbours: keep the first of each run
	 * and compact in one pass. */
	for (i = j = 2; i <= n; i++) {
		if (strcmp(space[i], space[j - 1]) == 0) {
			if (freep) freep(space[i]);
		} else {
			space[j++] = space[i];
		}
	}
	if (n > 1 && j <= n) {
		while (j <= n) space[j++] = 0;
		addLine_lastp = NOARRAY;
	}
}

int
sameLines(char **p, char **p2)
{
	int	n, i;

	if (!p || !p2) return (0);
	if ((n = nLines(p)) != nLines(p2)) return (0);
	for (i = 1; i <= n; i++) {
		if (strcmp(p[i], p2[i])) return (0);
	}
	return (1);
}

void *
popLine(char **space)
{
	int	i;
	void	*line;

	if (space != addLine_lastp) {
		addLine_lastp = space;
		addLine_lasti = space ? count(space) : 0;
	}
	if ((i = addLine_lasti) == 0) return (0);
	addLine_lasti = i - 1;
	CHECK(i < LSIZ(space));
	CHECK(space[i]);
	line = space[i];
	space[i] = 0;
	return (line);
}

void
freeLines(char **space, void (*freep)(void *))
{
	int	n, i;

	if (!space) return;
	if (freep) {
		n = LSIZ(space);
		for (i = 1; i < n && space[i]; i++) freep(space[i]);
	}
	free(space);
	addLine_lastp = NOARRAY;
}

/*
 * One entry per line, the line end (newline and the carriage returns
 * before it) removed. A last line without a newline and a line of any
 * length are kept whole: the lists read here are names as the user
 * wrote them.
 */
char **
file2Lines(char **space, const char *file)
{
	FILE	*f;
	char	*buf = 0;
	size_t	size = 0;
	ssize_t	len;

	if (!file || !(f = fopen(file, "r"))) return (space);
	while ((len = getline(&buf, &size, f)) > 0) {
		if (buf[len - 1] == '\n') {
			len--;
			while (len > 0 &&
			    (buf[len - 1] == '\r' || buf[len - 1] == '\n')) {
				len--;
			}
		}
		space = addLine(space, strndup(buf, len));
	}
	free(buf);
	safe_fclose(f);
	return (space);
}

int
lines2File(char **space, const char *file)
{
	FILE	*f;
	int	n, i, bad = 0;

	if (!file || !(f = fopen(file, "w"))) return (-1);
	n = nLines(space);
	for (i = 1; i <= n; i++) {
		if (fprintf(f, "%s\n", space[i]) < 0) bad = 1;
	}
	/* A write that failed early must not pass for success because the
	 * final flush happened to work. */
	if (ferror(f)) bad = 1;
	if (safe_fclose(f)) bad = 1;
	return (bad ? -1 : 0);
}

char *
joinLines(const char *sep, char **space)
{
	int	n, i;
	size_t	slen = sep ? strlen(sep) : 0, len = 0;
	char	*s, *p;

	if (!(n = nLines(space))) return (0);
	for (i = 1; i <= n; i++) len += strlen(space[i]) + slen;
	p = s = (char *)malloc(len + 1);
	for (i = 1; i <= n; i++) {
		size_t	l = strlen(space[i]);

		memcpy(p, space[i], l);
		p += l;
		if (slen) memcpy(p, sep, slen);
		p += slen;
	}
	p[-(long)slen] = 0;
	return (s);
}

char **
splitLine(const char *line, const char *delim, char **tokens)
{
	size_t	len;

	for (;;) {
		line += strspn(line, delim);
		if (!(len = strcspn(line, delim))) break;
		tokens = addLine(tokens, strndup(line, len));
		line += len;
	}
	return (tokens);
}

char **
splitLineToLines(const char *line, char **tokens)
{
	const char	*nl;
	size_t	len;

	if (!line) return (tokens);
	for (;;) {
		if (!(nl = strchr(line, '\n'))) {
			tokens = addLine(tokens, strdup(line));
			break;
		}
		for (len = nl - line; len > 0 && line[len - 1] == '\r'; len--) ;
		tokens = addLine(tokens, strndup(line, len));
		if (!nl[1]) break;
		line = nl + 1;
	}
	return (tokens);
}

/*
 * Shell words. The command runner never starts a shell, so the splitter
 * does the quoting itself and refuses whatever else a shell would
 * interpret. Every token carries a kind byte after its NUL (0 word,
 * 1 operator): the runner must tell the operator > from a quoted ">".
 */

static const char UNHANDLED[] =
    "command line (%s) contains unhandled shell expressions.\n";
static const char UNMATCHED_DQ[] = "unmatched \" in (%s)\n";
static const char UNMATCHED_SQ[] = "unmatched ' in (%s)\n";

/* The word being collected; it has no length limit. */
struct wordbuf {
	char	*buf;
	size_t	len, size;
	int	inword;		/* set even while empty, after '' or "" */
};

static void
wb_put(struct wordbuf *w, const char *s, size_t n)
{
	while (w->len + n + 2 > w->size) {
		w->size *= 2;
		w->buf = (char *)realloc(w->buf, w->size);
	}
	memcpy(w->buf + w->len, s, n);
	w->len += n;
	w->inword = 1;
}

static char **
token(char **tokens, const char *s, size_t n, int kind)
{
	char	*t = (char *)malloc(n + 2);

	memcpy(t, s, n);
	t[n] = 0;
	t[n + 1] = (char)kind;
	return (addLine(tokens, t));
}

static char **
endword(char **tokens, struct wordbuf *w)
{
	if (!w->inword) return (tokens);
	tokens = token(tokens, w->buf, w->len, 0);
	w->len = 0;
	w->inword = 0;
	return (tokens);
}

static int
isdigit_c(char c)
{
	return (c >= '0' && c <= '9');
}

int
shellScan(const char *line, char ***result, const char **why)
{
	struct wordbuf	w;
	char	**tokens = 0;
	const char	*p = line, *q;

	CHECK(line);
	w.size = 128;
	w.buf = (char *)malloc(w.size);
	w.len = 0;
	w.inword = 0;
	*why = 0;
	while (*p) {
		char	c = *p;

		switch (c) {
		case ' ': case '\t': case '\n': case '\r':
			tokens = endword(tokens, &w);
			p++;
			continue;
		case '\'':
			if (!(q = strchr(p + 1, '\''))) {
				*why = UNMATCHED_SQ;
				goto refuse;
			}
			wb_put(&w, p + 1, q - (p + 1));
			p = q + 1;
			continue;
		case '"':
			for (p++; *p && *p != '"'; p++) {
				if (*p == '\\' && (p[1] == '\\' || p[1] == '"')) p++;
				wb_put(&w, p, 1);
			}
			if (!*p) {
				*why = UNMATCHED_DQ;
				goto refuse;
			}
			w.inword = 1;
			p++;
			continue;
		case '|':
			if (p[1] == '|') {
				*why = UNHANDLED;
				goto refuse;
			}
			tokens = endword(tokens, &w);
			tokens = token(tokens, p, 1, 1);
			p++;
			continue;
		case '<':
			tokens = endword(tokens, &w);
			tokens = token(tokens, p, 1, 1);
			p++;
			continue;
		case '>':
			tokens = endword(tokens, &w);
			q = p + (p[1] == '>' ? 2 : 1);
			tokens = token(tokens, p, q - p, 1);
			p = q;
			continue;
		case '$': case '&': case '(': case ')': case '*': case ';':
		case '[': case ']': case '`':
			*why = UNHANDLED;
			goto refuse;
		case '\\':
			/* The next character loses any meaning above; a digit
			 * still starts a descriptor operator below. */
			if (!*++p) continue;
			c = *p;
			break;
		}
		if (isdigit_c(c) && (p[1] == '<' || p[1] == '>')) {
			size_t	n = (p[2] == '&' && isdigit_c(p[3])) ? 4 : 2;

			tokens = endword(tokens, &w);
			tokens = token(tokens, p, n, 1);
			p += n;
			continue;
		}
		wb_put(&w, p, 1);
		p++;
	}
	tokens = endword(tokens, &w);
	free(w.buf);
	*result = tokens;
	return (0);

refuse:
	free(w.buf);
	freeLines(tokens, free);
	*result = 0;
	return (-1);
}

char **
shellSplit(const char *line)
{
	char	**tokens;
	const char	*why;

	CHECK(line);
	if (shellScan(line, &tokens, &why)) {
		fprintf(stderr, why, line);
		exit(1);
	}
	return (tokens);
}

char *
shellquote(const char *s)
{
	/* the splitter's blanks, quotes, operators and refused characters */
	static const char special[] = " \t\n\r'\"<>|$&;[]*()\\`";
	size_t	len = strlen(s), extra = 0, i;
	char	*q, *p;

	/* An empty string needs its quotes, or it splits into no word at
	 * all. */
	if (len && !s[strcspn(s, special)]) return (strdup(s));
	for (i = 0; i < len; i++) {
		if (s[i] == '"' || s[i] == '\\') extra++;
	}
	p = q = (char *)malloc(len + 3 + extra);
	*p++ = '"';
	for (i = 0; i < len; i++) {
		if (s[i] == '"' || s[i] == '\\') *p++ = '\\';
		*p++ = s[i];
	}
	*p++ = '"';
	*p = 0;
	return (q);
}

/*
 * Data buffers: a line array whose slot 1 holds a dinfo and whose later
 * slots hold the chunks, so a long byte string is copied once, in
 * _pullup, however many appends built it.
 */

static struct dinfo *
dinfo_alloc(int n)
{
	struct dinfo	*s = (struct dinfo *)calloc(1,
	    offsetof(struct dinfo, len) + n * sizeof(s->len[0]));

	s->len[0] = n;
	return (s);
}

char **
data_append(char **space, const void *str, int n, int gift)
{
	/* Unsigned, so that a negative count fails the range check too. */
	uint32_t	len = n;
	struct dinfo	*s;
	int	added = 0;

	if (len == 0) {
		if (gift && str) free((void *)str);
		return (space);
	}
	CHECK(len < 64<<10);
	if (!space) {
		space = allocLines(4);
		s = dinfo_alloc(4);
		s->len[1] = 1;
		space = addLine(space, s);
	}
	s = (struct dinfo *)space[1];
	CHECK(s);
	s->bytes += len;
	if (len < s->left) {
		memcpy(s->buf + s->buflen - s->left, str, len);
		s->left -= len;
		if (gift) free((void *)str);
	} else if (gift && len > 32) {
		/* Take the caller's block over as a chunk of its own; it has
		 * no room to spare, so the next append opens a new chunk. */
		space = addLine(space, (void *)str);
		added = 1;
		s->buf = 0;
		s->left = 0;
	} else {
		s->buflen = len <= 999 ? 4 * len : len;
		s->buf = (char *)malloc(s->buflen);
		memcpy(s->buf, str, len);
		s->left = s->buflen - len;
		space = addLine(space, s->buf);
		added = 1;
		if (gift) free((void *)str);
	}
	if ((int)s->len[0] != LSIZ(space)) {
		/* The array grew: len needs one element per slot. Slot 1 is
		 * overwritten in place, which leaves the count as it is. */
		struct dinfo	*t = dinfo_alloc(LSIZ(space));

		t->buf = s->buf;
		t->buflen = s->buflen;
		t->left = s->left;
		t->bytes = s->bytes;
		memcpy(t->len + 1, s->len + 1, (s->len[0] - 1) * sizeof(s->len[0]));
		space[1] = (char *)t;
		free(s);
		s = t;
	}
	if (added) s->len[1]++;
	s->len[s->len[1]] += len;
	return (space);
}

char **
str_append(char **space, const char *str, int gift)
{
	return (data_append(space, str, strlen(str), gift));
}

int
data_length(char **space)
{
	return (space ? (int)((struct dinfo *)space[1])->bytes : 0);
}

void *
_pullup(uint32_t *bytep, char **space, int null)
{
	struct dinfo	*s;
	char	*ret, *p;
	size_t	len = 0;
	uint32_t	k;

	if (!space) {
		if (bytep) *bytep = 0;
		return (null ? calloc(1, 1) : 0);
	}
	s = (struct dinfo *)space[1];
	/* Add the chunks up before copying, so that counts which disagree
	 * with the total stop here rather than write past the block. */
	for (k = 2; k <= s->len[1]; k++) len += s->len[k];
	CHECK(len == s->bytes);
	p = ret = (char *)malloc(len + (null ? 1 : 0));
	for (k = 2; k <= s->len[1]; k++) {
		memcpy(p, space[k], s->len[k]);
		p += s->len[k];
	}
	if (bytep) *bytep = len;
	if (null) *p = 0;
	freeLines(space, free);
	return (ret);
}

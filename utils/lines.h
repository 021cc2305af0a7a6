/*
 * Line arrays: the one growable container. A heap block of LSIZ(space)
 * pointer slots; slot 0 holds that capacity, entries fill slot 1 up to
 * the first null slot, or up to the last slot in a full array. Calls that
 * may move the array return it: store the result back. A null array is
 * an empty one (but for removeLineN).
 *
 * Entries belong to whoever stored them; the array never copies or frees
 * one by itself. Calls that drop entries take a release function freep,
 * 0 for none. file2Lines, splitLine and splitLineToLines store fresh
 * copies, released with free (freeLines(space, free)).
 *
 * addLine_lastp/addLine_lasti cache the entry count of the array appended
 * to last, so append-then-count costs constant time. Entries are added
 * and removed only through these calls, or the cache goes stale.
 *
 * Caller errors and running out of memory for an array stop the process
 * with an assertion; nothing here prints otherwise.
 */
#ifndef QV_LINES_H
#define QV_LINES_H

#include <stdint.h>

#define	LSIZ(s)		((int)(long)(s)[0])

extern char	**addLine_lastp;	/* all ones: no array */
extern int	addLine_lasti;		/* entry count of addLine_lastp */

char	**allocLines(int n);		/* capacity n, at least 2 */
char	**addLine(char **space, void *line);	/* null line: only grows */
int	nLines(char **space);		/* entries, not capacity */
void	reverseLines(char **space);
void	sortLines(char **space, int (*compar)(const void *, const void *));
int	string_sort(const void *a, const void *b);
int	number_sort(const void *a, const void *b);	/* atoi, then strcmp */
void	removeLineN(char **space, int rm, void (*freep)(void *));
int	removeLine(char **space, const char *s, void (*freep)(void *));
void	uniqLines(char **space, void (*freep)(void *));
int	sameLines(char **p, char **p2);	/* two null arrays differ */
void	*popLine(char **space);		/* the caller owns the entry */
void	freeLines(char **space, void (*freep)(void *));
char	**file2Lines(char **space, const char *file);
int	lines2File(char **space, const char *file);
char	*joinLines(const char *sep, char **space);	/* null if no entries */
char	**splitLine(const char *line, const char *delim, char **tokens);
char	**splitLineToLines(const char *line, char **tokens);

/*
 * Shell words: the Bourne-shell quoting rules ('', "", backslash), the
 * operators | < > >> N< N> N>&M, and nothing else a shell interprets.
 * Each token is a heap string followed, after its NUL, by a kind byte:
 * 0 for a word, 1 for an operator. No tokens gives a null array.
 *
 * shellScan returns 0 and the tokens in *tokens, or -1 for a refused or
 * unbalanced line, with *why the message's format (%s: the line) and
 * nothing left allocated. shellSplit prints that message on standard
 * error and exits with 1 instead of returning.
 */
int	shellScan(const char *line, char ***tokens, const char **why);
char	**shellSplit(const char *line);
char	*shellquote(const char *s);	/* a new string that splits as s */

/*
 * Data buffers: a byte string of any length built from many appends of
 * 0 to 65535 bytes, kept as a line array whose slot 1 holds the dinfo
 * below and whose later slots hold the chunks. The buffer owns all of
 * them, blocks handed over with gift included; only _pullup (which
 * consumes it) or freeLines(space, free) may release it.
 */
struct dinfo {
	char	*buf;		/* the chunk still open for appends, or null */
	uint32_t	buflen;		/* size of that chunk */
	uint32_t	left;		/* bytes free at its end */
	uint32_t	bytes;		/* total stored */
	/* One per slot: len[0] the capacity this header was sized for,
	 * len[1] the slot of the last chunk, len[k] the bytes in slot k. */
	uint32_t	len[];
};

char	**data_append(char **space, const void *str, int len, int gift);
char	**str_append(char **space, const char *str, int gift);
int	data_length(char **space);
/* All the bytes in one new block (NUL added when null is set); the
 * length goes to *bytep if given. A null buffer gives "" or null. */
void	*_pullup(uint32_t *bytep, char **space, int null);

#endif

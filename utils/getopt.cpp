/*
 * Command-line option parser: one option letter per call, grouped
 * letters taken one by one from the same word.
 */
#include <string.h>

#include "utils/check.h"
#include "utils/getopt.h"

static const char SRC[] = "utils/getopt";

int	myoptind;
char	*myoptarg;
int	myoptopt;

/* Index of the next letter within av[myoptind]; 1 just after the '-'. */
static	int pos = 1;

/* Past the letter at pos: its successor in this word, else the next word. */
static void
advance(char **av)
{
	if (av[myoptind][pos + 1]) {
		pos++;
	} else {
		myoptind++;
		pos = 1;
	}
}

/* Done with this word, whatever is left of it. */
static void
nextWord(void)
{
	myoptind++;
	pos = 1;
}

int
mygetopt(int ac, char **av, const char *opts)
{
	const char	*p;
	int	c;

	if (myoptind == 0) {
		myoptind = 1;
		pos = 1;
	}
	if (myoptind >= ac || av[myoptind][0] != '-' || !av[myoptind][1]) {
		return (-1);
	}
	if (strcmp(av[myoptind], "--") == 0) {
		nextWord();
		return (-1);
	}

	/*
	 * pos stays inside the word unless the caller moved myoptind by
	 * hand; a stale pos then stops at this word's terminator, so the
	 * check fires instead of reading past the word.
	 */
	const int	optind = myoptind;
	size_t	len = strlen(av[optind]);
	int	n = ((size_t)pos > len) ? (int)len : pos;
	CHECK_AT(av[optind][n], 57);

	c = (unsigned char)av[optind][n];
	if (!(p = strchr(opts, c))) {
		myoptopt = c;
		advance(av);
		return ('?');
	}
	if (p[1] != ':' && p[1] != ';' && p[1] != '|') {
		advance(av);
		return (c);
	}
	if (av[optind][n + 1]) {
		myoptarg = &av[optind][n + 1];
		nextWord();
		return (c);
	}
	switch (p[1]) {
	    case '|':
		myoptarg = 0;
		nextWord();
		return (c);
	    case ';':
		myoptarg = 0;
		myoptopt = c;
		nextWord();
		return ('?');
	    default:	/* ':' */
		if (optind + 1 < ac && av[optind + 1][0] != '-') {
			myoptarg = av[optind + 1];
			myoptind += 2;
			pos = 1;
			return (c);
		}
		/* Nothing consumed: av[myoptind] still names the option. */
		myoptopt = c;
		return ('?');
	}
}

void
getoptReset(void)
{
	myoptind = 0;
	myoptopt = 0;
	myoptarg = 0;
}

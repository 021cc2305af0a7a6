/*
 * Command-line option parser. The option string lists the letters; a
 * letter followed by ':' takes an argument, attached or as the next word;
 * by ';' an argument attached in the same word, required; by '|' an
 * attached argument, optional. Options may be grouped (-iqm); one with an
 * argument ends its word. Options end at "--", at "-" and at the first
 * word that does not begin with '-'.
 *
 * State lives in the globals below, shared with the caller: myoptind is
 * the index of the word being parsed (0 starts afresh at word 1),
 * myoptarg points into av at the argument of the option just returned
 * (none for '|' without one), myoptopt is the letter behind the last '?'.
 * The parser prints nothing: '?' is returned for an unknown letter and
 * for a missing argument, -1 at the end of the options. getoptReset
 * readies it for another argument vector.
 */
#ifndef QV_GETOPT_H
#define QV_GETOPT_H

extern int	myoptind;
extern char	*myoptarg;
extern int	myoptopt;

int	mygetopt(int ac, char **av, const char *opts);
void	getoptReset(void);

#endif

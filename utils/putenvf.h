/*
 * Formatted environment setting. putenvf formats NAME=value as printf
 * does and hands the string itself to the environment; the string then
 * belongs to the environment and stays allocated for as long as it is in
 * use. putenvf_strs lists every string handed over, one per name, and is
 * changed by putenvf alone: the string a variable had before is released
 * only after its successor is in place. A text without "=" ends the
 * program with a message. A string that the environment refuses is
 * reported (utils/putenvf, PUTENVF_AT_PUTENV, the string) and released;
 * the variable keeps what it had.
 */
#ifndef QV_PUTENVF_H
#define QV_PUTENVF_H

#define	PUTENVF_AT_PUTENV	72	/* the environment refused the string */

extern char	**putenvf_strs;	/* line array; null until the first set */

void	putenvf(const char *fmt, ...)
	    __attribute__((format(printf, 1, 2)));

#endif

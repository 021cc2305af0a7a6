/*
 * Formatted environment setting with owned strings.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utils/aprintf.h"
#include "utils/check.h"
#include "utils/lines.h"
#include "utils/putenvf.h"
#include "utils/utils.h"

static const char SRC[] = "utils/putenvf";

char	**putenvf_strs;

void
putenvf(const char *fmt, ...)
{
	va_list	ap;
	char	*s, *eq, *old;
	size_t	n;
	int	i, nl;

	va_start(ap, fmt);
	s = vaprintf(fmt, ap);
	va_end(ap);
	CHECK(s);
	if (!(eq = strchr(s, '='))) {
		fprintf(stderr, "putenv: can't remove var '%s'\n", s);
		free(s);
		exit(1);
	}
	n = (size_t)(eq - s);
	*eq = 0;
	old = getenv(s);
	*eq = '=';
	if (old && !strcmp(old, eq + 1)) {
		free(s);
		return;
	}
	if (putenv(s)) {
		/* the environment kept the string it had: so do we */
		my_perror(SRC, PUTENVF_AT_PUTENV, s);
		free(s);
		return;
	}
	nl = nLines(putenvf_strs);
	for (i = 1; i <= nl; i++) {
		if (!strncmp(putenvf_strs[i], s, n + 1)) {
			/* the environment now holds s in its place */
			free(putenvf_strs[i]);
			putenvf_strs[i] = s;
			return;
		}
	}
	putenvf_strs = addLine(putenvf_strs, s);
}

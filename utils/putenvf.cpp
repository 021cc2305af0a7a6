/*
 * Formatted environment setting with owned strings.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utils/check.h"
#include "utils/lines.h"
#include "utils/putenvf.h"
#include "utils/utils.h"

static const char SRC[] = "utils/putenvf";

char	**putenvf_strs;

/* Size the string as aprintf does: a text filling the buffer is retried. */
static char *
vformat(const char *fmt, va_list ap)
{
	va_list	aq;
	size_t	cap = strlen(fmt) + 64;
	char	*buf;
	int	len;

	for (;;) {
		buf = (char *)malloc(cap);
		CHECK(buf);
		va_copy(aq, ap);
		len = vsnprintf(buf, cap, fmt, aq);
		va_end(aq);
		if (len >= 0 && (size_t)len < cap - 1) return (buf);
		free(buf);
		if (len < 0 || (size_t)len == cap - 1) {
			cap *= 2;
		} else {
			cap = (size_t)len + 2;
		}
	}
}

void
putenvf(const char *fmt, ...)
{
	va_list	ap;
	char	*s, *eq, *old;
	size_t	n;
	int	i, nl;

	va_start(ap, fmt);
	s = vformat(fmt, ap);
	va_end(ap);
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
		my_perror("utils/putenvf", 72, s);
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

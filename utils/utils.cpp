/*
 * Diagnostics and line-end stripping.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "utils/check.h"
#include "utils/utils.h"

static const char SRC[] = "utils/utils";

void
my_perror(const char *file, int line, const char *msg)
{
	int	save = errno;

	fprintf(stderr, "%s:%d: ", file, line);
	errno = save;
	perror(msg);
}

int
chomp(char *s)
{
	CHECK_AT(s, 22);
	size_t	n = strlen(s), len = n;

	while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) n--;
	s[n] = 0;
	return (n != len);
}

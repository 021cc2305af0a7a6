/*
 * Joining two path names.
 */
#include <errno.h>
#include <string.h>

#include "utils/cleanpath.h"
#include "utils/concat_path.h"

/*
 * The length of the result is known before anything is written, so a
 * refused join never leaves half a name behind, and a buffer that is the
 * first name is not touched until the join is known to fit.
 */
int
concat_path(char *buf, const char *first, const char *second)
{
	size_t	lf, ls, dot, slash;

	if (!second) second = "";
	if (!first || !*first) {
		if ((ls = strlen(second)) >= MAXPATH) goto toolong;
		memmove(buf, second, ls + 1);
		return (0);
	}
	lf = strlen(first);
	if (!*second) {
		if (lf >= MAXPATH) goto toolong;
		if (buf != first) memmove(buf, first, lf + 1);
		return (0);
	}
	dot = (lf > 1 && first[lf - 2] == '/' && first[lf - 1] == '.');
	if (*second == '/') second++;
	ls = strlen(second);
	slash = (first[lf - dot - 1] != '/');
	if (lf - dot + slash + ls >= MAXPATH) goto toolong;
	if (buf != first) memmove(buf, first, lf - dot);
	lf -= dot;
	if (slash) buf[lf++] = '/';
	memcpy(buf + lf, second, ls + 1);
	return (0);

toolong:
	buf[0] = 0;
	errno = ENAMETOOLONG;
	return (-1);
}

/*
 * Lexical clean-up of path names.
 */
#include <errno.h>
#include <string.h>

#include "utils/cleanpath.h"

/*
 * The components are walked from the end, so a ".." is known before the
 * component it removes. The result grows leftwards from the end of a
 * local buffer: the input is never copied, so it may be of any length,
 * and only what is kept has to fit. The output may be the input itself.
 */
int
cleanPath(const char *path, char *cleanPath)
{
	char	buf[MAXPATH];
	char	*p = buf + sizeof(buf) - 1;	/* start of the result so far */
	const	char *rest = path, *end, *start;
	char	drive[2] = { 0, 0 };
	int	hasdrive = 0, kept = 0, abs;
	size_t	levels = 0;
	size_t	len, restlen, total;

	*p = 0;
	if (path[0] && path[1] == ':') {
		drive[0] = path[0];
		drive[1] = path[1];
		hasdrive = 1;
		rest += 2;
	}
	abs = (rest[0] == '/');
	end = rest + strlen(rest);
	for (;;) {
		while (end > rest && end[-1] == '/') end--;
		if (end == rest) break;
		for (start = end; start > rest && start[-1] != '/'; start--);
		len = end - start;
		end = start;
		if (len == 1 && start[0] == '.') continue;
		if (len == 2 && start[0] == '.' && start[1] == '.') {
			levels++;
			continue;
		}
		if (levels) {
			levels--;
			continue;
		}
		/* kept: the component, and a "/" when one follows */
		if ((size_t)(p - buf) < len + (kept > 0)) goto toolong;
		if (kept) *--p = '/';
		p -= len;
		memcpy(p, start, len);
		kept++;
	}
	if (abs && kept) {
		/* nothing climbs above the root */
		if (p == buf) goto toolong;
		*--p = '/';
	} else {
		for (; levels > 0; levels--) {
			len = (*p != 0);
			if ((size_t)(p - buf) < 2 + len) goto toolong;
			if (len) *--p = '/';
			*--p = '.';
			*--p = '.';
		}
		if (abs) {
			if (p == buf) goto toolong;
			*--p = '/';
		}
	}
	restlen = strlen(p);
	total = 2 * hasdrive + restlen;
	if (total == 0 || (hasdrive && restlen == 0)) total++;
	if (total >= MAXPATH) goto toolong;
	if (hasdrive) {
		cleanPath[0] = drive[0];
		cleanPath[1] = drive[1];
		cleanPath += 2;
	}
	if (restlen) {
		memcpy(cleanPath, p, restlen + 1);
	} else {
		/* "" is ".", and a bare drive prefix is "c:/" */
		cleanPath[0] = hasdrive ? '/' : '.';
		cleanPath[1] = 0;
	}
	return (0);

toolong:
	cleanPath[0] = 0;
	errno = ENAMETOOLONG;
	return (-1);
}

char *
basenm(const char *s)
{
	const	char *p = strrchr(s, '/');

	return ((char *)(p ? p + 1 : s));
}

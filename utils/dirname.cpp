/*
 * The directory part of a path name.
 */
#include <stdlib.h>
#include <string.h>

#include "utils/dirname.h"

char *
dirname(char *path)
{
	size_t	n = strlen(path);
	char	*p;

	if (n == 0) return ((char *)".");
	while (n > 0 && path[n - 1] == '/') n--;
	if (n == 0) return ((char *)"/");
	path[n] = 0;
	for (p = path + n; p > path && p[-1] != '/'; p--);
	if (p == path) return ((char *)".");
	/* p is just past the last "/": cut the whole run before it */
	for (p--; p > path && p[-1] == '/'; p--);
	*p = 0;
	if (p == path) return ((char *)"/");
	return (path);
}

char *
dirname_alloc(const char *path)
{
	char	*copy, *dir;

	if (!(copy = strdup(path))) return (0);
	if ((dir = dirname(copy)) == copy) return (copy);
	free(copy);
	return (strdup(dir));
}

/*
 * Finding a command along PATH.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "utils/fileinfo.h"
#include "utils/which.h"

/*
 * Executable and not a directory. The directory test follows a final
 * symbolic link: a link to a directory passes the access test (search
 * permission) but cannot be executed, and taking it would hide the
 * real program further along PATH.
 */
static int
runnable(const char *name)
{
	return (access(name, X_OK) == 0 && !isdir_follow(name));
}

/*
 * The candidates are built in one buffer sized for the longest of them,
 * so neither PATH nor the name has a length limit; the buffer holding
 * the winner is the result.
 */
char *
which(const char *exe)
{
	const	char *path, *p, *e, *end;
	char	*cand;
	size_t	n, le, l;

	if (!exe) return (0);
	if ((exe[0] == '/' || !strncmp(exe, "./", 2) ||
	    !strncmp(exe, "../", 3)) && runnable(exe)) {
		return (strdup(exe));
	}
	if (!(path = getenv("PATH"))) return (0);
	n = strlen(path);
	le = strlen(exe);
	/* an element, or "." for an empty one, "/", exe and the NUL */
	if (!(cand = (char *)malloc(n + le + 3))) return (0);
	end = path + n;
	if (n > 0 && end[-1] == ':') end--;	/* no empty last element */
	for (p = path; ; p = e + 1) {
		for (e = p; e < end && *e != ':'; e++);
		if (e == p) {
			cand[0] = '.';
			l = 1;
		} else {
			l = e - p;
			memcpy(cand, p, l);
		}
		cand[l] = '/';
		memcpy(cand + l + 1, exe, le + 1);
		if (runnable(cand)) return (cand);
		if (e >= end) break;
	}
	free(cand);
	return (0);
}

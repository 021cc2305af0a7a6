/*
 * The temporary directory's root and its checks, its making, and the
 * display.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/setup.h"
#include "utils/cleanpath.h"
#include "utils/fullname.h"
#include "utils/smartrename.h"

char *
tmp_root(void)
{
	const char	*t = getenv("TMPDIR");
	char	*root, *real;

	if (!t || !*t) t = "/tmp";
	if (IsFullPath(t)) {
		root = strdup(t);
	} else {
		/* Made full now: the installer addresses its files by this
		 * name after it has entered the directory. */
		t = full_name(t);
		if (!*t) {
			errno = ENAMETOOLONG;
			return (0);
		}
		root = strdup(t);
	}
	/* Judged, and used from now on, without the links on the way:
	 * tmp_root_problem looks at the directories of the name, which are
	 * the ones that hold it only when no link leads elsewhere. */
	if (root && (real = realpath(root, 0))) {
		free(root);
		root = real;
	}
	return (root);
}

int
has_display(void)
{
	return (getenv("DISPLAY") != 0);
}

int
make_tmpdir(const char *dir)
{
	struct stat	sb;

	if (smartMkdir(dir, 0700)) return (-1);
	if (lstat(dir, &sb)) return (-1);
	if (!S_ISDIR(sb.st_mode) || sb.st_uid != geteuid() ||
	    (sb.st_mode & (S_IWGRP | S_IWOTH))) {
		errno = EEXIST;
		return (-1);
	}
	return (0);
}

/* Why dir could be changed by someone else, in why; null if it cannot. */
static const char *
dir_problem(const char *dir, char *why, size_t size, int *seen)
{
	struct stat st;

	*seen = stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
	if (!*seen) return (0);
	if (st.st_uid != 0 && st.st_uid != geteuid()) {
		snprintf(why, size, "%s belongs to another user (uid %u)", dir,
		    (unsigned)st.st_uid);
		return (why);
	}
	if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
		snprintf(why, size, "others may write in %s, which has no "
		    "sticky bit", dir);
		return (why);
	}
	return (0);
}

/*
 * Everything the installer starts is found through a PATH that begins
 * inside the temporary directory, so nobody but root and the effective
 * user may be able to change any directory on the way to it: whoever can
 * rename an entry there can put a directory of their own, with a qv of
 * their own, under the name that PATH holds. Each directory from "/"
 * down must belong to one of the two and be writable by nobody else,
 * unless its sticky bit keeps others from renaming what is not theirs.
 * A name that cannot be looked at is left to the creation of the
 * temporary directory, which reports why.
 */
const char *
tmp_root_problem(const char *root)
{
	static char why[MAXPATH + 80];
	char	dir[MAXPATH];
	const char *r;
	size_t	i, len = strlen(root);
	int	seen;

	if (strchr(root, ':')) {
		return ("its name holds ':', which cannot stand in PATH");
	}
	if (root[0] != '/' || len >= sizeof(dir)) return (0);
	if ((r = dir_problem("/", why, sizeof(why), &seen)) || !seen) return (r);
	/* each directory on the way, the root last */
	for (i = 1; i <= len; i++) {
		if (i < len && root[i] != '/') continue;
		memcpy(dir, root, i);
		dir[i] = 0;
		r = dir_problem(dir, why, sizeof(why), &seen);
		if (r || !seen) return (r);
	}
	return (0);
}

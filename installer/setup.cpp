/*
 * The temporary directory and the display.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/setup.h"
#include "utils/fullname.h"
#include "utils/smartrename.h"

char *
tmp_root(void)
{
	const char	*t = getenv("TMPDIR");
	const char	*full;

	if (!t || !*t) return (strdup("/tmp"));
	if (IsFullPath(t)) return (strdup(t));
	/* Made full now: the installer addresses its files by this name
	 * after it has entered the directory. */
	full = full_name(t);
	if (!*full) {
		errno = ENAMETOOLONG;
		return (0);
	}
	return (strdup(full));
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

/*
 * File-status predicates. Each makes one status call and answers 0 when
 * that call fails, so a missing name is simply "not a directory", "no
 * size" and so on; the caller looks at errno when it cares why.
 */
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "utils/fileinfo.h"

time_t
mtime(const char *path)
{
	struct	stat sb;

	if (lstat(path, &sb)) return (0);
	return (sb.st_mtime);
}

int
exists(const char *path)
{
	struct	stat sb;

	return (lstat(path, &sb) == 0);
}

int
isdir(const char *path)
{
	struct	stat sb;

	if (lstat(path, &sb)) return (0);
	return (S_ISDIR(sb.st_mode) != 0);
}

int
isdir_follow(const char *path)
{
	struct	stat sb;

	if (stat(path, &sb)) return (0);
	return (S_ISDIR(sb.st_mode) != 0);
}

int
isreg(const char *path)
{
	struct	stat sb;

	if (lstat(path, &sb)) return (0);
	return (S_ISREG(sb.st_mode) != 0);
}

int
isSymlnk(const char *path)
{
	struct	stat sb;

	if (lstat(path, &sb)) return (0);
	return (S_ISLNK(sb.st_mode) != 0);
}

/*
 * A cheap guess, not proof: two files of equal size whose link counts
 * agree and exceed 1. Inodes are not compared.
 */
int
hardlinked(const char *a, const char *b)
{
	struct	stat sa, sb;

	if (stat(a, &sa) || stat(b, &sb)) return (0);
	return (sa.st_size == sb.st_size && sa.st_nlink == sb.st_nlink &&
	    sa.st_nlink > 1);
}

/* A link's own mode bits mean nothing, so a link always counts. */
int
writable(const char *path)
{
	struct	stat sb;

	if (lstat(path, &sb)) return (0);
	if (S_ISLNK(sb.st_mode)) return (1);
	return ((sb.st_mode & 0222) != 0);
}

off_t
fsize(int fd)
{
	struct	stat sb;

	if (fstat(fd, &sb)) return (0);
	return (S_ISREG(sb.st_mode) ? sb.st_size : 0);
}

off_t
size(const char *path)
{
	struct	stat sb;

	if (lstat(path, &sb)) return (0);
	return (S_ISREG(sb.st_mode) ? sb.st_size : 0);
}

int
onelink(const char *path)
{
	struct	stat sb;

	if (stat(path, &sb)) return (0);
	return (sb.st_nlink == 1);
}

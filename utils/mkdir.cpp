/*
 * Directory creation with missing parents. mkdirp and mkdirf cut the
 * caller's string at a '/' for a moment and put the '/' back, so they need
 * no buffer of their own and take names of any length.
 */
#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "utils/fileinfo.h"
#include "utils/mkdir.h"
#include "utils/smartrename.h"

/*
 * Make one directory. A name that exists already, whatever it is, counts
 * as made: a parent that is no directory makes the next step fail with
 * mkdir's own errno. The isdir_follow test covers a directory that
 * appears between the two calls; errno stays mkdir's.
 */
static int
mkdir1(const char *dir)
{
	int	ret, save;

	if ((ret = smartMkdir(dir, 0777)) == 0) return (0);
	save = errno;
	if (save == EEXIST) return (0);
	if (isdir_follow(dir)) return (0);
	errno = save;
	return (ret);
}

int
mkdirp(char *dir)
{
	char	*p;
	int	ret;

	if (mkdir1(dir) == 0) return (0);
	for (p = dir + 1; *dir && *p; p++) {
		if (*p != '/') continue;
		*p = 0;
		ret = mkdir1(dir);
		*p = '/';
		if (ret) return (ret);
	}
	return (mkdir1(dir));
}

int
mkdirf(char *file)
{
	char	*slash = strrchr(file, '/');
	int	ret;

	if (!slash) return (0);
	/* the directory part of "/name" is the root, not "" */
	if (slash == file) return (0);
	*slash = 0;
	ret = isdir_follow(file) ? 0 : mkdirp(file);
	*slash = '/';
	return (ret);
}

/*
 * Walk up from dir to the nearest ancestor that exists and ask whether it
 * is writable. A relative name gets "./" so that the walk ends at ".".
 * A name too long for the buffer is refused with ENAMETOOLONG.
 */
int
test_mkdirp(const char *dir)
{
	char	buf[1024];
	char	*slash;
	const char *prefix = (*dir == '/') ? "" : "./";
	size_t	plen = strlen(prefix), len = strlen(dir);
	int	ret;

	if (len >= sizeof(buf) - plen) {
		errno = ENAMETOOLONG;
		return (-1);
	}
	memcpy(buf, prefix, plen);
	memcpy(buf + plen, dir, len + 1);
	while ((ret = access(buf, W_OK)) && errno == ENOENT) {
		if (!(slash = strrchr(buf, '/'))) return (-1);
		/* an absolute name's last ancestor is "/" itself */
		if (slash == buf) {
			if (buf[1] == 0) return (-1);
			slash++;
		}
		*slash = 0;
	}
	return (ret);
}

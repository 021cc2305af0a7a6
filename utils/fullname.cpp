/*
 * Full names: the current directory's name and the canonical form of a
 * path name.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/check.h"
#include "utils/cleanpath.h"
#include "utils/dirname.h"
#include "utils/fileinfo.h"
#include "utils/fullname.h"

static const char SRC[] = "utils/fullname";

/*
 * The current-directory cache: the last name found and the device and
 * inode numbers of that name (both zero: not read yet).
 */
static	char pwd[MAXPATH];
static	struct stat pwd_sb;

static	char result[MAXPATH];	/* full_name's answer, until the next call */

void
fast_getcwd_reset(void)
{
	pwd[0] = 0;
	memset(&pwd_sb, 0, sizeof(pwd_sb));
}

/*
 * Each part that ends before a "/" is tested, shortest first, then the
 * whole name; a missing part ends the search, since nothing below it
 * can exist. errno is cleared before each test so that ENOENT is the
 * answer of that test alone.
 */
int
hasSymlink(const char *path)
{
	char	buf[MAXPATH];
	size_t	n = strlen(path), i;
	int	link;

	if (n >= sizeof(buf)) {
		errno = ENAMETOOLONG;
		return (-1);
	}
	memcpy(buf, path, n + 1);
	for (i = 1; i < n; i++) {
		if (buf[i] != '/') continue;
		buf[i] = 0;
		errno = 0;
		link = isSymlnk(buf);
		buf[i] = '/';
		if (link) return (1);
		if (errno == ENOENT) return (0);
	}
	errno = 0;
	return (isSymlnk(buf));
}

static int
known(const char *name, struct stat *s)
{
	if (s->st_dev || s->st_ino) return (1);
	if (lstat(name, s) == 0) return (1);
	memset(s, 0, sizeof(*s));
	return (0);
}

int
samefile(const char *a, struct stat *sa, const char *b, struct stat *sb)
{
	if (!known(a, sa) || !known(b, sb)) return (0);
	return (sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino);
}

char *
fast_getcwd(char *buf, int len)
{
	struct	stat dot;
	char	*env;

	CHECK(len > 0);
	memset(&dot, 0, sizeof(dot));
	/* a confirmed cache costs the one lstat of "." */
	if (pwd[0] && samefile(".", &dot, pwd, &pwd_sb)) goto found;

	memset(&pwd_sb, 0, sizeof(pwd_sb));
	if ((env = getenv("PWD")) && IsFullPath(env) &&
	    strlen(env) < sizeof(pwd) && samefile(".", &dot, env, &pwd_sb) &&
	    hasSymlink(env) == 0) {
		strcpy(pwd, env);
		goto found;
	}

	fast_getcwd_reset();
	if (!getcwd(pwd, sizeof(pwd))) {
		if (errno == ERANGE) errno = ENAMETOOLONG;
		pwd[0] = 0;
		buf[0] = 0;
		return (buf);
	}
found:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
	CHECK(len > strlen(pwd));	/* len > 0 already */
#pragma GCC diagnostic pop
	strcpy(buf, pwd);
	CHECK(IsFullPath(buf));
	return (buf);
}

/*
 * Complete a clean name into the result: a full name as it is, a
 * relative one below the current directory. The join is made in a
 * buffer that holds any two names, so a name that climbs out of a deep
 * directory ("../x") still fits once it is cleaned. 0 for a full
 * result; -1 when the result is relative (the current directory has no
 * name) or does not fit ("", errno ENAMETOOLONG).
 */
static int
complete(const char *name)
{
	char	here[MAXPATH], joined[2 * MAXPATH];
	size_t	lh, ln;

	if (IsFullPath(name)) return (cleanPath(name, result));
	if (!fast_getcwd(here, sizeof(here))[0]) {
		/* a directory whose name is too long gives no full name;
		 * one that has no name leaves the name relative */
		if (errno == ENAMETOOLONG) {
			result[0] = 0;
		} else {
			cleanPath(name, result);
		}
		return (-1);
	}
	lh = strlen(here);
	ln = strlen(name);
	memcpy(joined, here, lh);
	joined[lh] = '/';
	memcpy(joined + lh + 1, name, ln + 1);
	return (cleanPath(joined, result));
}

/*
 * Enter the deepest directory of the clean name that can be entered,
 * leaving in tailbuf the rest of the name below it. Returns a descriptor
 * of the starting directory, or -1 when nothing was entered. The
 * descriptor is tried with fchdir before leaving, so the way back is
 * known to work; here gets the starting directory's name as a second
 * way back.
 */
static int
visit(const char *clean, char *tailbuf, char *here)
{
	char	dir[MAXPATH], *d, *cut;
	size_t	lc, lt;
	int	fd;

	strcpy(dir, clean);
	d = dirname(dir);
	if (!strcmp(d, ".")) return (-1);
	if (d != dir) strcpy(dir, d);

	if ((fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
		return (-1);
	}
	if (fchdir(fd)) {
		close(fd);
		return (-1);
	}
	fast_getcwd(here, MAXPATH);
	strcpy(tailbuf, basenm(clean));
	while (chdir(dir)) {
		cut = strrchr(dir, '/');
		if (!cut || cut == dir) {
			close(fd);
			return (-1);
		}
		/* the cut-off component goes in front of the tail */
		lc = strlen(cut + 1);
		lt = strlen(tailbuf);
		memmove(tailbuf + lc + 1, tailbuf, lt + 1);
		memcpy(tailbuf, cut + 1, lc);
		tailbuf[lc] = '/';
		*cut = 0;
		CHECK(!IsFullPath(tailbuf));
	}
	return (fd);
}

static void
comeback(int fd, const char *here)
{
	/* the name is the second way back; past it nothing is left to try */
	if (fchdir(fd) && here[0] && chdir(here)) {}
	close(fd);
}

char *
full_name(const char *xfile)
{
	char	clean[MAXPATH], tailbuf[MAXPATH], here[MAXPATH];
	int	fd;

	if (cleanPath(xfile, clean)) {
		result[0] = 0;
		return (result);
	}
	if (hasSymlink(clean) && (fd = visit(clean, tailbuf, here)) >= 0) {
		if (complete(tailbuf) == 0) {
			comeback(fd, here);
			return (result);
		}
		/* the visited directory gives no usable name */
		comeback(fd, here);
	}
	complete(clean);
	return (result);
}

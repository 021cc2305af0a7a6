/*
 * The path-safety policy of the archive reader (see vesk_paths.h): the
 * checks of a path's bytes and the walk through held directory
 * descriptors, which judges by the link set (vesk_links.h) when
 * verifying.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "archive/vesk_paths.h"

#ifndef O_PATH
#define	O_PATH	0		/* a directory opened only to work in */
#endif

/* Path checks. */

/*
 * Why a path from the archive may not be used as it stands, or null.
 * Judges the bytes alone; len counts them, so an embedded NUL shows.
 */
const char *
path_problem(const char *p, size_t len)
{
	size_t	i, start;

	if (len == 0 || p[0] == 0) return ("the path is empty");
	if (memchr(p, 0, len)) return ("the path holds a NUL byte");
	if (p[0] == '/') return ("the path is absolute");
	for (start = 0, i = 0; i <= len; i++) {
		if (i < len && p[i] != '/') continue;
		if (i - start == 2 && p[start] == '.' && p[start + 1] == '.') {
			return ("the path has a '..' component");
		}
		/*
		 * "d/", "d/." and "." name a directory: no file or link can
		 * be made there, and trying would first make d.
		 */
		if (i == len && (i == start ||
		    (i - start == 1 && p[start] == '.'))) {
			return ("the path names no file");
		}
		start = i + 1;
	}
	return (0);
}

/*
 * One spelling per name: empty and "." components dropped. p holds no
 * ".." (path_problem) and fits out.
 */
void
normpath(const char *p, char *out)
{
	char	*o = out;

	while (*p) {
		const char *e = strchr(p, '/');
		size_t	n = e ? (size_t)(e - p) : strlen(p);

		if (n && !(n == 1 && *p == '.')) {
			if (o != out) *o++ = '/';
			memcpy(o, p, n);
			o += n;
		}
		p += n;
		if (*p == '/') p++;
	}
	*o = 0;
}

/*
 * The walk. Every member is made relative to the descriptor of its own
 * directory, and each directory is opened from its parent's descriptor
 * without following a link, so a name that another process swaps for a
 * link once it has been checked leads nowhere new: what was opened stays
 * the directory it was.
 */

struct chain_hooks chain_hooks;

void
below_link(char *why, size_t size, const char *link)
{
	snprintf(why, size, "%s is a link in this archive", link);
}

/* A level's descriptor is done with: closed, or kept for a job that needs it. */
static void
level_close(int fd)
{
	if (chain_hooks.close) {
		chain_hooks.close(fd);
	} else {
		close(fd);
	}
}

/* Every level closed but the current directory's: ready for a walk. */
void
chain_reset(struct chain *c)
{
	int	i;

	for (i = 1; i <= c->depth; i++) {
		if (c->fd[i] >= 0) level_close(c->fd[i]);
	}
	c->depth = 0;
	c->path[0] = 0;
	c->end[0] = 0;
	c->fd[0] = AT_FDCWD;
	c->made[0] = 0;
}

/* Close levels from l on. */
static void
chain_cut(struct chain *c, int l)
{
	int	i;

	for (i = l; i <= c->depth; i++) {
		if (c->fd[i] >= 0) level_close(c->fd[i]);
	}
	if (l <= c->depth) {
		c->depth = l - 1;
		c->path[c->end[l - 1]] = 0;
	}
}

/*
 * A link now stands at name n: a level of that name, and all below it,
 * must be looked at again before the next use.
 */
void
chain_forget(struct chain *c, const char *n)
{
	size_t	len = strlen(n);
	int	i;

	for (i = 1; i <= c->depth; i++) {
		if (c->end[i] == len && memcmp(c->path, n, len) == 0) {
			chain_cut(c, i);
			return;
		}
	}
}

/* Free descriptors held below level l; 0 when there were none. */
static int
chain_shed(struct chain *c, int l)
{
	int	i, any = 0;

	for (i = 1; i < l - 1; i++) {
		if (c->fd[i] >= 0) {
			level_close(c->fd[i]);
			c->fd[i] = SHED;
			any = 1;
		}
	}
	return (any);
}

/*
 * Open level l of c from level l - 1: the directory must be there as a
 * directory, not as a link. create makes a missing one; judge refuses a
 * name that an earlier link member took (verifying).
 */
static int
chain_step(struct chain *c, int l, int create, int judge, struct walked *w)
{
	char	*name = c->path + (l > 1 ? c->end[l - 1] + 1 : 0);
	char	save = c->path[c->end[l]];
	int	parent = c->fd[l - 1], fd = -1, tried = 0, e, rc = WALK_OK;
	struct stat st;

	c->path[c->end[l]] = 0;
	c->made[l] = 0;
	if (judge && links_kind(c->path)) {
		below_link(w->why, sizeof(w->why), c->path);
		rc = WALK_UNSAFE;
		goto out;
	}
	if (parent == ABSENT) {
		c->fd[l] = ABSENT;
		c->err[l] = c->err[l - 1];
		goto out;
	}
	/* in a directory this run has just made, the name is surely new */
	if (create && c->made[l - 1]) {
		tried = 1;
		if (mkdirat(parent, name, 0777) == 0) {
			c->made[l] = 1;
			if (chain_hooks.made) chain_hooks.made(parent, name);
		} else if (errno != EEXIST) {
			e = errno;
			goto nomkdir;
		}
	}
	for (;;) {
		fd = openat(parent, name,
		    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (fd >= 0) break;
		e = errno;
		if ((e == EMFILE || e == ENFILE) && chain_shed(c, l)) continue;
		if (e == ENOENT && create && !tried) {
			tried = 1;
			if (mkdirat(parent, name, 0777) == 0) {
				c->made[l] = 1;
				if (chain_hooks.made) chain_hooks.made(parent, name);
			} else if ((e = errno) != EEXIST) {
				goto nomkdir;
			}
			continue;
		}
		if (e == ENOTDIR || e == ELOOP) {
			if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
			    S_ISLNK(st.st_mode)) {
				snprintf(w->why, sizeof(w->why),
				    "%s is a symbolic link", c->path);
				rc = WALK_UNSAFE;
				goto out;
			}
			e = ENOTDIR;
		}
		if (!create) {
			/* nothing to judge below it: what is there is no directory */
			c->fd[l] = ABSENT;
			c->err[l] = e;
			goto out;
		}
		/* a file in the way: the directory below it cannot be made */
		w->err = e;
		if (e == ENOTDIR && l < c->depth) w->mkerr = ENOTDIR;
		rc = WALK_FAIL;
		goto out;
	}
	c->fd[l] = fd;
	goto out;
nomkdir:
	w->err = ENOENT;
	w->mkerr = e;
	rc = WALK_FAIL;
out:
	c->path[c->end[l]] = save;
	if (rc != WALK_OK) chain_cut(c, l);
	return (rc);
}

/* How many levels of c the directory part of n (dlen bytes) shares. */
static int
shared_levels(const struct chain *c, const char *n, size_t dlen)
{
	size_t	at = 0, e;
	int	keep = 0;

	while (keep < c->depth) {
		e = c->end[keep + 1];
		if (e > dlen || memcmp(c->path + at, n + at, e - at) ||
		    (e < dlen && n[e] != '/')) {
			break;
		}
		keep++;
		at = e + 1;
	}
	return (keep);
}

/*
 * The levels left (depth - shared) and those opened (levels - shared),
 * and the shared ones, which a walk short of descriptors closes too.
 */
int
chain_closes(const struct chain *c, const char *n)
{
	const char *s = strrchr(n, '/');
	size_t	dlen = s ? (size_t)(s - n) : 0;
	int	levels = 0;

	for (size_t i = 0; i < dlen; i++) levels += n[i] == '/';
	if (dlen) levels++;
	return (c->depth + levels - shared_levels(c, n, dlen));
}

/*
 * Walk c to the directory part of the normalized name n (its first dlen
 * bytes): the levels shared with the last walk stay, the others are
 * closed, the new ones opened. WALK_OK with c->depth levels open, else
 * WALK_UNSAFE (w->why says why) or WALK_FAIL (w->err, w->mkerr).
 */
static int
chain_walk(struct chain *c, const char *n, size_t dlen, int create, int judge,
    struct walked *w)
{
	size_t	at, e;
	int	l, keep, rc;

	w->err = w->mkerr = 0;
	w->why[0] = 0;
	keep = shared_levels(c, n, dlen);
	chain_cut(c, keep + 1);
	/* the new levels' names */
	l = keep;
	memcpy(c->path, n, dlen);
	c->path[dlen] = 0;
	for (at = c->end[keep] + (keep ? 1 : 0); at < dlen; at = e + 1) {
		const char *s = (const char *)memchr(n + at, '/', dlen - at);

		e = s ? (size_t)(s - n) : dlen;
		l++;
		c->end[l] = e;
		c->fd[l] = SHED;
	}
	c->depth = l;
	for (l = 1; l <= c->depth; l++) {
		if (c->fd[l] != SHED) continue;
		if ((rc = chain_step(c, l, create, judge, w)) != WALK_OK) {
			return (rc);
		}
	}
	return (WALK_OK);
}

/*
 * Where the member n goes: its directory's descriptor (or ABSENT) in
 * *dfd and its last component in *base, through chain c.
 */
int
place(struct chain *c, const char *n, int create, int judge, int *dfd,
    const char **base, struct walked *w)
{
	const char *s = strrchr(n, '/');
	size_t	dlen = s ? (size_t)(s - n) : 0;
	int	rc = chain_walk(c, n, dlen, create, judge, w);

	*base = s ? s + 1 : n;
	*dfd = rc == WALK_OK ? c->fd[c->depth] : -1;
	if (rc == WALK_OK && *dfd == ABSENT) w->err = c->err[c->depth];
	return (rc);
}

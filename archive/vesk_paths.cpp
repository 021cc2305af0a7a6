/*
 * The path-safety policy of the archive reader (see vesk_paths.h): the
 * checks of a path's bytes, the set of link members met when verifying,
 * and the walk through held directory descriptors.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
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
 * The link members met so far, when verifying: an open-addressing hash
 * set of their names, each with what stands at the name once unpacked.
 * The names come from the archive, so the hash is keyed afresh for every
 * run (SipHash-1-3 with a random key): no archive can choose names that
 * pile up in one chain. Each slot keeps its name's hash, so a probe
 * compares names only when the hashes agree, and the table is kept at
 * most half full; the names themselves are packed one after another.
 * Most questions are about names that are not there (every directory
 * that a member leads through is asked about), and a table of many
 * entries answers each from a line of memory that is not in the cache:
 * a filter of one byte a slot, two bits a name, answers most of them
 * first, from memory small enough to stay in the cache.
 */
struct lent {
	uint64_t hash;
	uint32_t name;		/* where the name starts in links.names */
	uint32_t kind;		/* 0: an empty slot */
};

static struct {
	struct lent *slot;
	size_t	cap;		/* a power of two, or 0 */
	size_t	live;
	char	*names;		/* the names, one after another */
	size_t	nlen, ncap;
	unsigned char *filter;	/* cap bytes: two bits set for each name */
	uint64_t key[2];
	int	keyed;
} links;

#define	ROTL(x, b)	(uint64_t)(((x) << (b)) | ((x) >> (64 - (b))))
#define	SIPROUND do {							\
	v0 += v1; v1 = ROTL(v1, 13); v1 ^= v0; v0 = ROTL(v0, 32);	\
	v2 += v3; v3 = ROTL(v3, 16); v3 ^= v2;				\
	v0 += v3; v3 = ROTL(v3, 21); v3 ^= v0;				\
	v2 += v1; v1 = ROTL(v1, 17); v1 ^= v2; v2 = ROTL(v2, 32);	\
} while (0)

static uint64_t
siphash(const char *s, size_t len, const uint64_t key[2])
{
	uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
	uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
	uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
	uint64_t v3 = 0x7465646279746573ULL ^ key[1];
	uint64_t m;
	size_t	i, j;

	for (i = 0; i + 8 <= len; i += 8) {
		for (m = 0, j = 0; j < 8; j++) {
			m |= (uint64_t)(unsigned char)s[i + j] << (8 * j);
		}
		v3 ^= m;
		SIPROUND;
		v0 ^= m;
	}
	m = (uint64_t)len << 56;
	for (j = 0; i + j < len; j++) {
		m |= (uint64_t)(unsigned char)s[i + j] << (8 * j);
	}
	v3 ^= m;
	SIPROUND;
	v0 ^= m;
	v2 ^= 0xff;
	SIPROUND;
	SIPROUND;
	SIPROUND;
	return (v0 ^ v1 ^ v2 ^ v3);
}

/* A key no archive can know in advance: the kernel's, else the clock's. */
static void
links_key(void)
{
	struct timespec ts;
	ssize_t	n = -1;
	int	fd;

#ifdef SYS_getrandom
	n = syscall(SYS_getrandom, links.key, sizeof(links.key), 0);
#endif
	if (n != (ssize_t)sizeof(links.key) &&
	    (fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC)) >= 0) {
		n = read(fd, links.key, sizeof(links.key));
		close(fd);
	}
	if (n != (ssize_t)sizeof(links.key)) {
		clock_gettime(CLOCK_REALTIME, &ts);
		links.key[0] = (uint64_t)ts.tv_nsec << 32 ^ (uint64_t)ts.tv_sec;
		links.key[1] = (uint64_t)getpid() << 32 ^ (uint64_t)(uintptr_t)&ts;
	}
	links.keyed = 1;
}

static size_t
links_slot(const struct lent *slot, size_t cap, const char *k, size_t len,
    uint64_t h)
{
	size_t	i = (size_t)h & (cap - 1);

	while (slot[i].kind && (slot[i].hash != h ||
	    memcmp(links.names + slot[i].name, k, len + 1))) {
		i = (i + 1) & (cap - 1);
	}
	return (i);
}

/*
 * Zeroed memory for the set's tables, n bytes. A large one comes from
 * the kernel with its pages made at once, which costs far less than a
 * fault for each page as the random probes first touch it.
 */
#define	BIGTABLE	(256 * 1024)

static void *
table_alloc(size_t n)
{
	void	*p;

	if (n < BIGTABLE) return (calloc(n, 1));
	p = mmap(0, n, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
	return (p == MAP_FAILED ? 0 : p);
}

static void
table_free(void *p, size_t n)
{
	if (!p) return;
	if (n < BIGTABLE) {
		free(p);
	} else {
		munmap(p, n);
	}
}

/* A copy of the name k of len bytes at the end of links.names: where. */
static int
links_keep(const char *k, size_t len, uint32_t *at)
{
	size_t	cap = links.ncap ? links.ncap : 65536;
	char	*p;

	while (cap - links.nlen < len + 1) cap *= 2;
	if (cap > UINT32_MAX) return (-1);
	if (cap != links.ncap) {
		if (!(p = (char *)realloc(links.names, cap))) return (-1);
		links.names = p;
		links.ncap = cap;
	}
	memcpy(links.names + links.nlen, k, len + 1);
	*at = (uint32_t)links.nlen;
	links.nlen += len + 1;
	return (0);
}

/* The filter's two bits for hash h, in a filter of cap bytes. */
static size_t
fbit(uint64_t h, size_t cap, int which)
{
	return ((size_t)(which ? h >> 40 : h >> 20) & (cap * 8 - 1));
}

static void
filter_set(unsigned char *f, size_t cap, uint64_t h)
{
	size_t	a = fbit(h, cap, 0), b = fbit(h, cap, 1);

	f[a >> 3] |= (unsigned char)(1u << (a & 7));
	f[b >> 3] |= (unsigned char)(1u << (b & 7));
}

static int
filter_has(uint64_t h)
{
	size_t	a = fbit(h, links.cap, 0), b = fbit(h, links.cap, 1);

	return ((links.filter[a >> 3] >> (a & 7) & 1) &&
	    (links.filter[b >> 3] >> (b & 7) & 1));
}

/* What an earlier link member made of name k: 0 for none. */
int
links_kind(const char *k)
{
	size_t	len;
	uint64_t h;

	if (!links.live) return (0);
	len = strlen(k);
	h = siphash(k, len, links.key);
	if (!filter_has(h)) return (0);
	return ((int)links.slot[links_slot(links.slot, links.cap, k, len,
	    h)].kind);
}

/* Remember the link member k; a later one at the name replaces it. */
int
links_add(const char *k, int kind)
{
	struct lent *slot;
	unsigned char *filter;
	size_t	cap, i, len = strlen(k);
	uint64_t h;

	if (!links.keyed) links_key();
	if ((links.live + 1) * 2 > links.cap) {
		cap = links.cap ? links.cap * 2 : 64;
		slot = (struct lent *)table_alloc(cap * sizeof(*slot));
		filter = (unsigned char *)table_alloc(cap);
		if (!slot || !filter) {
			table_free(slot, cap * sizeof(*slot));
			table_free(filter, cap);
			return (-1);
		}
		for (i = 0; i < links.cap; i++) {
			struct lent *e = &links.slot[i];
			size_t	j;

			if (!e->kind) continue;
			for (j = (size_t)e->hash & (cap - 1); slot[j].kind;
			    j = (j + 1) & (cap - 1)) {}
			slot[j] = *e;
			filter_set(filter, cap, e->hash);
		}
		table_free(links.slot, links.cap * sizeof(*slot));
		table_free(links.filter, links.cap);
		links.slot = slot;
		links.filter = filter;
		links.cap = cap;
	}
	h = siphash(k, len, links.key);
	i = links_slot(links.slot, links.cap, k, len, h);
	if (!links.slot[i].kind) {
		if (links_keep(k, len, &links.slot[i].name)) return (-1);
		links.slot[i].hash = h;
		filter_set(links.filter, links.cap, h);
		links.live++;
	}
	links.slot[i].kind = (uint32_t)kind;
	return (0);
}

void
links_clear(void)
{
	free(links.names);
	table_free(links.slot, links.cap * sizeof(*links.slot));
	table_free(links.filter, links.cap);
	links.names = 0;
	links.nlen = links.ncap = 0;
	links.slot = 0;
	links.filter = 0;
	links.cap = links.live = 0;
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

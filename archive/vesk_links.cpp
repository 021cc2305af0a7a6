/*
 * The link members met when verifying (see vesk_links.h).
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "archive/vesk_links.h"

/*
 * An open-addressing hash set of the link members' names, each with
 * what stands at the name once unpacked. The names come from the
 * archive, so the hash is keyed afresh for every run (SipHash-1-3 with a random key): no archive can choose names that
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

/*
 * Mapped files. mopen maps a whole regular file and keeps its descriptor
 * with the mapping; anything that maps nothing (an empty file, a
 * directory, a device) gives an empty handle instead of a failure.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "utils/check.h"
#include "utils/mmap.h"
#include "utils/utils.h"

static const char SRC[] = "utils/mmap";

/*
 * O_NONBLOCK keeps open from waiting for a writer on a FIFO, which then
 * gives an empty handle like any other file that is not a regular one;
 * for a regular file the flag changes nothing.
 */
MMAP *
mopen(const char *file, const char *mode)
{
	int	rw = mode && mode[0] == 'w';
	int	fd;
	struct	stat sb;
	MMAP	*m;
	void	*p;

	if ((fd = open(file, (rw ? O_RDWR : O_RDONLY) | O_NONBLOCK)) < 0) {
		my_perror(SRC, MMAP_AT_OPEN, file);
		return (0);
	}
	if (fstat(fd, &sb)) {
		my_perror(SRC, MMAP_AT_FSTAT, file);
		close(fd);
		return (0);
	}
	if (!(m = (MMAP *)calloc(1, sizeof(*m)))) {
		close(fd);
		errno = ENOMEM;
		return (0);
	}
	if (mode && strchr(mode, 'b')) m->flags |= MMAP_BINARY;
	if (!S_ISREG(sb.st_mode) || sb.st_size == 0) {
		m->fd = -1;
		close(fd);
		return (m);
	}
	if ((uintmax_t)sb.st_size > SIZE_MAX) {
		/* more than the address space: what mmap says of too
		 * large a mapping on any processor */
		errno = ENOMEM;
		p = MAP_FAILED;
	} else {
		p = mmap(0, (size_t)sb.st_size,
		    rw ? PROT_READ|PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
	}
	if (p == MAP_FAILED) {
		my_perror(SRC, MMAP_AT_MAP, file);
		free(m);
		close(fd);
		return (0);
	}
	m->mmap = m->where = (char *)p;
	m->size = (size_t)sb.st_size;
	m->end = m->mmap + m->size;
	m->flags |= MMAP_MAPPED;
	m->fd = fd;
	return (m);
}

/* The handle describes the caller's memory and never frees or unmaps it. */
MMAP *
mrange(char *start, char *stop, const char *mode)
{
	MMAP	*m;

	CHECK(start <= stop);
	if (!(m = (MMAP *)calloc(1, sizeof(*m)))) return (0);
	if (mode && mode[0] == 'b') m->flags |= MMAP_BINARY;
	m->fd = -1;
	if (start == stop) return (m);
	m->mmap = m->where = start;
	m->end = stop;
	m->size = stop - start;
	return (m);
}

void
mclose(MMAP *m)
{
	if (!m) return;
	if (m->flags & MMAP_MAPPED) {
		if (m->mmap) munmap(m->mmap, m->size);
		if (m->fd != -1) close(m->fd);
	}
	free(m);
}

size_t
msize(MMAP *m)
{
	return (m ? m->size : 0);
}

int
mpeekc(MMAP *m)
{
	CHECK_AT(m, 10);
	if (m->where >= m->end) return (-1);
	return ((signed char)*m->where);
}

/*
 * An offset outside the data puts the position at the nearer end, so
 * that no later read through the handle leaves the data.
 */
void
mseekto(MMAP *m, off_t off)
{
	CHECK_AT(m, 111);
	if (off < 0) off = 0;
	if ((uintmax_t)off > m->size) off = m->size;
	m->where = m->mmap + off;
}

off_t
mtell(MMAP *m)
{
	CHECK_AT(m, 118);
	return (m->where - m->mmap);
}

/*
 * Skip a run of '\r' when a '\n' follows it within [p, end): a line end
 * with carriage returns counts as the plain '\n'.
 */
static const char *
skipcr(const char *p, const char *end)
{
	const char *q = p;

	while (q < end && *q == '\r') q++;
	return ((q > p && q < end && *q == '\n') ? q : p);
}

int
mcmp(MMAP *gf, const char *sf)
{
	CHECK_AT(gf, 133);
	const char *p = gf->where, *end = gf->end;
	const char *s = sf;

	if (p >= end) return ((sf && *sf) ? 6 : 4);
	if (!sf || !*sf) return (5);

	/*
	 * The end of sf stops the walk as a difference does, so a zero
	 * byte in the data or a string without '\n' never reads past
	 * either side; such a line differs.
	 */
	while (p < end && *s && *p == *s && *p != '\n') p++, s++;
	p = skipcr(p, end);
	s = skipcr(s, s + strlen(s));
	if (p < end && *p == '\n' && *s == '\n') {
		gf->where = (char *)p + 1;
		return (1);
	}
	if (p == end && *s == '\n') {
		gf->where = gf->end;
		return (2);
	}
	return (3);
}

/*
 * Mapped files: a handle over a whole file mapped into memory (mopen) or
 * over a range of the caller's memory (mrange), with a current position
 * for reading line by line. An empty or non-regular file gives an empty
 * handle (all pointers null, size 0), not a failure. mopen reports its
 * own failures (utils/mmap 35, 40, 67) and returns null; mclose releases
 * any handle and unmaps only what the handle owns.
 */
#ifndef QV_MMAP_H
#define QV_MMAP_H

#include <stddef.h>
#include <sys/types.h>

#define	MMAP_MAPPED	1	/* data is a mapping owned by the handle */
#define	MMAP_BINARY	2	/* the mode string asked for 'b' */

typedef struct mmap {
	char	*mmap;		/* first byte of data, null when empty */
	size_t	size;
	char	*where;		/* current position */
	char	*end;		/* one past the last byte */
	int	flags;
	int	fd;		/* open while the mapping exists */
} MMAP;

MMAP	*mopen(const char *file, const char *mode);
MMAP	*mrange(char *start, char *stop, const char *mode);
void	mclose(MMAP *m);
size_t	msize(MMAP *m);
int	mpeekc(MMAP *m);	/* -1 at the end (and for a byte 0xff) */
void	mseekto(MMAP *m, off_t off);
off_t	mtell(MMAP *m);
int	mcmp(MMAP *gf, const char *sf);	/* compare the current line; 1..6 */

#endif

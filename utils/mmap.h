/*
 * Mapped files: a handle over a whole file mapped into memory (mopen) or
 * over a range of the caller's memory (mrange), with a current position
 * for reading line by line. An empty or non-regular file gives an empty
 * handle (all pointers null, size 0), not a failure. mopen reports its
 * own failures (utils/mmap, at the lines below, with the file's name)
 * and returns null, leaving no descriptor open; it returns null without
 * a report only when memory for the handle runs out (errno ENOMEM).
 * mclose releases any handle and unmaps only what the handle owns. A
 * mode beginning with 'w' maps the file writable and shared: stores
 * through the handle change the file. The position functions require a
 * handle; null stops the program.
 */
#ifndef QV_MMAP_H
#define QV_MMAP_H

#include <stddef.h>
#include <sys/types.h>

#define	MMAP_MAPPED	1	/* data is a mapping owned by the handle */
#define	MMAP_BINARY	2	/* the mode string asked for 'b' */

#define	MMAP_AT_OPEN	35	/* the file cannot be opened */
#define	MMAP_AT_FSTAT	40	/* its status cannot be had */
#define	MMAP_AT_MAP	67	/* it cannot be mapped (ENOMEM: too large) */

typedef struct mmap {
	char	*mmap;		/* first byte of data, null when empty */
	size_t	size;
	char	*where;		/* current position */
	char	*end;		/* one past the last byte */
	int	flags;
	int	fd;		/* open while the mapping exists, else -1 */
} MMAP;

MMAP	*mopen(const char *file, const char *mode);
MMAP	*mrange(char *start, char *stop, const char *mode);	/* start <= stop */
void	mclose(MMAP *m);	/* null is fine */
size_t	msize(MMAP *m);		/* 0 for null */
int	mpeekc(MMAP *m);	/* -1 at the end (and for a byte 0xff) */
void	mseekto(MMAP *m, off_t off);	/* clamped to the data: 0..size */
off_t	mtell(MMAP *m);

/*
 * Compare the line at the position with sf, a line ending in "\n"; runs
 * of '\r' before a "\n" on either side are ignored.
 *	1  the line matches; the position moves past its "\n"
 *	2  sf matches the last line of the data, which has no "\n";
 *	   the position moves to the end
 *	3  the line differs; this includes a zero byte in the data where
 *	   sf has another byte, and reaching the end of an sf that has
 *	   no "\n" at all
 *	4  no data left, sf null or empty
 *	5  data left, sf null or empty
 *	6  no data left, sf not empty
 * The position moves only for 1 and 2.
 */
int	mcmp(MMAP *gf, const char *sf);

#endif

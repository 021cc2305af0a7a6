/*
 * The pieces of a payload member: what tools/gzmember writes and the
 * installer (installer/extract.cpp) inflates side by side.
 *
 * A member is a series of gzip members, the pieces, each of 1 MiB of
 * data as the build makes them (gzmember -c sets another size; the
 * reader takes any) but the last, which may be shorter; an empty file
 * is one empty piece. Every piece starts with the same header of
 * PIECE_HEAD bytes:
 *
 *	1f 8b 08 04 00 00 00 00 02 03	gzip, deflate, an extra field and
 *					nothing else, time 0, best
 *					compression, Unix
 *	10 00				16 bytes of extra field
 *	'Q' 'P' 0c 00			one subfield "QP" of 12 bytes:
 *	csize (4 bytes)			the piece's size, header to trailer
 *	usize (4 bytes)			the size of its data
 *	after (4 bytes)			the number of pieces after it
 *
 * then the raw deflate data and gzip's trailer of PIECE_TRAIL bytes, the
 * CRC-32 and the length of the data. Every number is 32 bits
 * little-endian. piece_magic is the header's fixed part, the first
 * PIECE_MAGIC bytes; the sizes tell where the next piece starts and
 * where this one's data goes, the count tells a series cut short
 * between two pieces from a whole one. Any gzip reader takes the series
 * as one file.
 *
 * Deflate makes at most PIECE_DMAX bytes of one: a piece whose usize is
 * more than PIECE_DMAX times its csize is damaged. A piece holds at most
 * PIECE_MAXDATA bytes of data (gzmember -c takes no more), and takes at
 * most PIECE_ROOM(usize) bytes, header and trailer included: zlib's
 * deflate never makes more of usize bytes than that. A piece that
 * claims more of either is damaged, so that a reader may hold a whole
 * piece and its data in memory.
 *
 * piece_put_head writes a header into h (PIECE_HEAD bytes). piece_head
 * tells whether h (PIECE_HEAD bytes) is a piece's header: 1 with its
 * three numbers in *csize, *usize and *after, else 0 with nothing
 * stored. Neither judges the numbers. piece_put32 and piece_get32 are
 * the numbers' encoding, the trailer's included.
 */
#ifndef QV_PIECES_H
#define QV_PIECES_H

#include <stdint.h>
#include <string.h>

#define	PIECE_HEAD	28	/* the header, extra field included */
#define	PIECE_MAGIC	16	/* its fixed part, before the numbers */
#define	PIECE_TRAIL	8	/* CRC-32 and length */
#define	PIECE_DMAX	1032	/* the most data deflate makes of one byte */
#define	PIECE_MAXDATA	(64 * 1024 * 1024)	/* the most data of a piece */
/* the largest piece of n bytes of data, n at most PIECE_MAXDATA */
#define	PIECE_ROOM(n)	(PIECE_HEAD + (n) + (n) / 1024 + 64 + PIECE_TRAIL)

static const unsigned char piece_magic[PIECE_MAGIC] = {
	0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 2, 3, 16, 0, 'Q', 'P', 12, 0
};

static inline void
piece_put32(unsigned char *p, uint32_t v)
{
	p[0] = v & 0xff;
	p[1] = (v >> 8) & 0xff;
	p[2] = (v >> 16) & 0xff;
	p[3] = (v >> 24) & 0xff;
}

static inline uint32_t
piece_get32(const unsigned char *p)
{
	return ((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
	    (uint32_t)p[3] << 24);
}

static inline void
piece_put_head(unsigned char *h, uint32_t csize, uint32_t usize,
    uint32_t after)
{
	memcpy(h, piece_magic, PIECE_MAGIC);
	piece_put32(h + PIECE_MAGIC, csize);
	piece_put32(h + PIECE_MAGIC + 4, usize);
	piece_put32(h + PIECE_MAGIC + 8, after);
}

static inline int
piece_head(const unsigned char *h, uint32_t *csize, uint32_t *usize,
    uint32_t *after)
{
	if (memcmp(h, piece_magic, PIECE_MAGIC)) return (0);
	*csize = piece_get32(h + PIECE_MAGIC);
	*usize = piece_get32(h + PIECE_MAGIC + 4);
	*after = piece_get32(h + PIECE_MAGIC + 8);
	return (1);
}

#endif

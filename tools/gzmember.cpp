/*
 * gzmember [-c BYTES] IN OUT: compress the file IN into the gzip file OUT
 * for the installer's payload.
 *
 * OUT is a series of gzip members, the pieces of installer/pieces.h, one
 * for every BYTES of IN (default 1 MiB; an empty IN gives one piece), so
 * that the installer can inflate them side by side. Any gzip reader takes
 * the series as one file. Every piece has the fixed header of that
 * format, whose extra field tells where the next piece starts, where
 * this one's data goes and how many follow, so that a series cut short
 * between two pieces is still told from a whole one; the deflate data is
 * of level 9. The same input always gives the same bytes. OUT is written
 * under a temporary name and renamed into place, so a failed run leaves
 * no member that a build could take for finished. Errors: a message and
 * status 1.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "installer/pieces.h"

static const char SRC[] = "tools/gzmember";

#define	MAXPIECE	(64 * 1024 * 1024)

static int
write_all(int fd, const unsigned char *p, size_t n)
{
	while (n > 0) {
		ssize_t	w = write(fd, p, n);

		if (w < 0 && errno == EINTR) continue;
		if (w <= 0) return (-1);
		p += w;
		n -= (size_t)w;
	}
	return (0);
}

/* Fill buf with up to n bytes of fd; the count, or -1. */
static ssize_t
read_full(int fd, unsigned char *buf, size_t n)
{
	size_t	got = 0;
	ssize_t	r;

	while (got < n) {
		if ((r = read(fd, buf + got, n - got)) < 0) {
			if (errno == EINTR) continue;
			return (-1);
		}
		if (r == 0) break;
		got += (size_t)r;
	}
	return ((ssize_t)got);
}

/*
 * One piece from the n bytes at in into out, which holds room for
 * deflateBound plus header and trailer, with after pieces to follow.
 * Its size, or 0 when the compressor failed.
 */
static size_t
member(const unsigned char *in, size_t n, unsigned long after,
    unsigned char *out, size_t room)
{
	z_stream	z;
	size_t	size;

	memset(&z, 0, sizeof(z));
	if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
		return (0);
	z.next_in = (Bytef *)in;
	z.avail_in = (uInt)n;
	z.next_out = out + PIECE_HEAD;
	z.avail_out = (uInt)(room - PIECE_HEAD - PIECE_TRAIL);
	if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
		deflateEnd(&z);
		return (0);
	}
	size = PIECE_HEAD + z.total_out + PIECE_TRAIL;
	deflateEnd(&z);
	piece_put_head(out, (uint32_t)size, (uint32_t)n, (uint32_t)after);
	piece_put32(out + size - PIECE_TRAIL, (uint32_t)crc32(0, in, (uInt)n));
	piece_put32(out + size - PIECE_TRAIL + 4, (uint32_t)n);
	return (size);
}

/*
 * Compress the regular file in to out; 0, or -1 after a message. The
 * pieces are counted from the file's size, so a file that changes while
 * it is read is refused.
 */
static int
compress_fd(int in, int out, size_t piece, const char *from, const char *to)
{
	size_t	room = deflateBound(0, piece) + PIECE_HEAD + PIECE_TRAIL;
	unsigned char	*ibuf = (unsigned char *)malloc(piece);
	unsigned char	*obuf = (unsigned char *)malloc(room);
	unsigned long	pieces, i;
	int	rc = -1;
	struct stat	sb;
	ssize_t	n;
	size_t	want, size;
	off_t	left;

	if (!ibuf || !obuf) {
		fprintf(stderr, "%s: out of memory\n", SRC);
		goto out;
	}
	errno = 0;
	if (fstat(in, &sb) || !S_ISREG(sb.st_mode)) {
		fprintf(stderr, "%s: %s: %s\n", SRC, from,
		    errno ? strerror(errno) : "not a regular file");
		goto out;
	}
	left = sb.st_size;
	pieces = left ? (unsigned long)((left - 1) / (off_t)piece + 1) : 1;
	if (pieces > 0xffffffffUL) {
		fprintf(stderr, "%s: %s: too large\n", SRC, from);
		goto out;
	}
	for (i = 0; i < pieces; i++) {
		want = left < (off_t)piece ? (size_t)left : piece;
		if ((n = read_full(in, ibuf, want)) < 0) {
			fprintf(stderr, "%s: %s: %s\n", SRC, from, strerror(errno));
			goto out;
		}
		if ((size_t)n != want) {
			fprintf(stderr, "%s: %s: changed while read\n", SRC, from);
			goto out;
		}
		left -= n;
		if (!(size = member(ibuf, want, pieces - 1 - i, obuf, room))) {
			fprintf(stderr, "%s: %s: compression failed\n", SRC, to);
			goto out;
		}
		if (write_all(out, obuf, size)) {
			fprintf(stderr, "%s: %s: %s\n", SRC, to, strerror(errno));
			goto out;
		}
	}
	if ((n = read_full(in, ibuf, 1)) != 0) {
		fprintf(stderr, "%s: %s: %s\n", SRC, from,
		    n < 0 ? strerror(errno) : "changed while read");
		goto out;
	}
	rc = 0;
out:
	free(ibuf);
	free(obuf);
	return (rc);
}

static void
usage(void)
{
	fprintf(stderr, "usage: gzmember [-c BYTES] IN OUT\n");
	exit(1);
}

int
main(int ac, char **av)
{
	char	tmp[1024], *end;
	size_t	piece = 1024 * 1024;
	int	in, out;

	if (ac > 1 && !strcmp(av[1], "-c")) {
		if (ac < 3) usage();
		errno = 0;
		unsigned long c = strtoul(av[2], &end, 10);
		if (errno || *end || c < 1 || c > MAXPIECE) usage();
		piece = c;
		ac -= 2;
		av += 2;
	}
	if (ac != 3) usage();
	if (snprintf(tmp, sizeof(tmp), "%s.tmp", av[2]) >= (int)sizeof(tmp)) {
		fprintf(stderr, "%s: name too long: %s\n", SRC, av[2]);
		return (1);
	}
	if ((in = open(av[1], O_RDONLY)) < 0) {
		fprintf(stderr, "%s: %s: %s\n", SRC, av[1], strerror(errno));
		return (1);
	}
	if ((out = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644)) < 0) {
		fprintf(stderr, "%s: %s: %s\n", SRC, tmp, strerror(errno));
		close(in);
		return (1);
	}
	if (compress_fd(in, out, piece, av[1], tmp)) {
		close(in);
		close(out);
		unlink(tmp);
		return (1);
	}
	close(in);
	if (close(out) || rename(tmp, av[2])) {
		fprintf(stderr, "%s: %s: %s\n", SRC, av[2], strerror(errno));
		unlink(tmp);
		return (1);
	}
	return (0);
}

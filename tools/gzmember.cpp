/*
 * gzmember IN OUT: compress the file IN into the gzip file OUT for the
 * installer's payload. The header is fixed (no name, no time stamp, Unix
 * as the system), so the same input always gives the same bytes. The
 * data streams through fixed buffers; OUT is written under a temporary
 * name and renamed into place, so a failed run leaves no member that a
 * build could take for finished. Errors: a message and status 1.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

static const char SRC[] = "tools/gzmember";

#define	CHUNK	65536

static unsigned char	inbuf[CHUNK], outbuf[CHUNK];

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

/* Deflate everything readable from in to out; 0, or -1 after a message. */
static int
compress_fd(int in, int out, const char *from, const char *to)
{
	z_stream	z;
	gz_header	head;
	int	flush, rc;
	ssize_t	n;

	memset(&z, 0, sizeof(z));
	memset(&head, 0, sizeof(head));
	head.os = 3;
	if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK ||
	    deflateSetHeader(&z, &head) != Z_OK) {
		fprintf(stderr, "%s: cannot start the compressor\n", SRC);
		return (-1);
	}
	do {
		n = read(in, inbuf, CHUNK);
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) {
			fprintf(stderr, "%s: %s: %s\n", SRC, from, strerror(errno));
			deflateEnd(&z);
			return (-1);
		}
		flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
		z.next_in = inbuf;
		z.avail_in = (uInt)n;
		do {
			z.next_out = outbuf;
			z.avail_out = CHUNK;
			rc = deflate(&z, flush);
			if (rc == Z_STREAM_ERROR ||
			    write_all(out, outbuf, CHUNK - z.avail_out)) {
				fprintf(stderr, "%s: %s: %s\n", SRC, to,
				    rc == Z_STREAM_ERROR ? "compression failed" :
				    strerror(errno));
				deflateEnd(&z);
				return (-1);
			}
		} while (z.avail_out == 0);
	} while (flush != Z_FINISH);
	deflateEnd(&z);
	return (0);
}

int
main(int ac, char **av)
{
	char	tmp[1024];
	int	in, out;

	if (ac != 3) {
		fprintf(stderr, "usage: gzmember IN OUT\n");
		return (1);
	}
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
	if (compress_fd(in, out, av[1], tmp)) {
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

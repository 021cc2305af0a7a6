/*
 * Payload members: from the program's data to a file of the temporary
 * directory, through a compressed intermediate file that zlib's gzip file
 * interface can read.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include "installer/extract.h"
#include "utils/aprintf.h"
#include "utils/check.h"
#include "utils/smartrename.h"
#include "utils/utils.h"

static const char SRC[] = "extractor";

#define	CREATE	(O_WRONLY | O_CREAT | O_TRUNC | O_EXCL)

/*
 * The decompression buffer and zlib's input buffer. A request of at
 * least twice zlib's buffer is inflated straight into ours, and the large
 * blocks keep the read and write calls few: a 16 MB member costs about
 * 250 of each instead of 16,000.
 */
#define	DBUF	(128 * 1024)
#define	ZBUF	(64 * 1024)
static char	dbuf[DBUF];

/* Write all n bytes; a short count is retried, so a full disk shows as
 * the -1 and errno of the write that failed, never as a silent short
 * file. 0 or -1. */
static int
write_all(int fd, const void *buf, size_t n)
{
	const char	*p = (const char *)buf;
	ssize_t	w;

	while (n) {
		if ((w = write(fd, p, n)) < 0) {
			if (errno == EINTR) continue;
			return (-1);
		}
		if (w == 0) {
			errno = EIO;
			return (-1);
		}
		p += w;
		n -= (size_t)w;
	}
	return (0);
}

/* A decompression failure: zlib's errno when the system failed, else the
 * data is damaged. */
static void
gz_fail(gzFile gz, const char *path)
{
	int	zerr = Z_OK;

	if (gz) gzerror(gz, &zerr);
	if (zerr != Z_ERRNO) errno = EIO;
	my_perror(SRC, 446, path);
	exit(1);
}

int
extract_member(const char *name, const unsigned char *bytes, int length,
    const char *dir)
{
	char	*zz = aprintf("%s/%s.zz", dir, name);
	char	*out = aprintf("%s/%s", dir, name);
	gzFile	gz;
	int	fd, n, zerr, ret;

	CHECK(length >= 0);
	if ((fd = open(zz, CREATE, 0755)) < 0) {
		my_perror(SRC, 421, zz);
		exit(1);
	}
	if (write_all(fd, bytes, (size_t)length)) {
		my_perror(SRC, 426, zz);
		exit(1);
	}
	if (close(fd)) {
		my_perror(SRC, 426, zz);
		exit(1);
	}
	if (!(gz = gzopen(zz, "rb"))) {
		my_perror(SRC, 431, zz);
		exit(1);
	}
	/* before anything is read: gzdirect below already reads */
	(void)gzbuffer(gz, ZBUF);
	/* gzopen reads anything that is not gzip as it stands; the
	 * members are always gzip, so other bytes (none at all included)
	 * are damage. */
	if (length == 0 || gzdirect(gz)) gz_fail(0, out);
	if ((fd = open(out, CREATE, 0755)) < 0) {
		my_perror(SRC, 436, out);
		exit(1);
	}
	while ((n = gzread(gz, dbuf, sizeof(dbuf))) > 0) {
		if (write_all(fd, dbuf, (size_t)n)) {
			my_perror(SRC, 441, out);
			exit(1);
		}
	}
	if (n < 0) gz_fail(gz, out);
	if (close(fd)) {
		my_perror(SRC, 441, out);
		exit(1);
	}
	/* A member cut short reads as a clean end of file; only the close
	 * tells, with Z_BUF_ERROR. */
	/*
	 * gzclose_r is gzclose for a stream opened for reading; naming it
	 * keeps zlib's compressor, which gzclose would link in for the
	 * writing side, out of the installer.
	 */
	if ((zerr = gzclose_r(gz)) != Z_OK) {
		if (zerr != Z_ERRNO) errno = EIO;
		my_perror(SRC, 446, out);
		exit(1);
	}
	ret = smartUnlink(zz);
	free(zz);
	free(out);
	return (ret);
}

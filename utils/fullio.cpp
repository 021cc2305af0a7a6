/*
 * Moves whole counts through a descriptor by looping over short transfers: the four public calls
 * share one write loop and one read loop, where a negative offset selects the descriptor's own
 * position.
 */
#include <errno.h>
#include <unistd.h>

#include "utils/fullio.h"

/* off < 0: the file's own offset (write), else pwrite at off. */
static int
put_all(int fd, const void *buf, size_t n, off_t off)
{
	const char	*p = (const char *)buf;
	ssize_t	w;

	while (n) {
		w = off < 0 ? write(fd, p, n) : pwrite(fd, p, n, off);
		if (w < 0) {
			if (errno == EINTR) continue;
			return (-1);
		}
		if (w == 0) {
			errno = EIO;
			return (-1);
		}
		p += w;
		n -= (size_t)w;
		if (off >= 0) off += w;
	}
	return (0);
}

// A result below n means the end of the input; an error after some bytes gives -1 and their count
// is lost.
static ssize_t
get_full(int fd, void *buf, size_t n, off_t off)
{
	char	*p = (char *)buf;
	size_t	got = 0;
	ssize_t	r;

	while (got < n) {
		r = off < 0 ? read(fd, p + got, n - got) :
		    pread(fd, p + got, n - got, off + (off_t)got);
		if (r < 0) {
			if (errno == EINTR) continue;
			return (-1);
		}
		if (r == 0) break;
		got += (size_t)r;
	}
	return ((ssize_t)got);
}

int
write_all(int fd, const void *buf, size_t n)
{
	return (put_all(fd, buf, n, -1));
}

int
pwrite_all(int fd, const void *buf, size_t n, off_t off)
{
	// Passed on, a negative offset would make put_all write at the descriptor's current position.
	if (off < 0) {
		errno = EINVAL;
		return (-1);
	}
	return (put_all(fd, buf, n, off));
}

ssize_t
read_full(int fd, void *buf, size_t n)
{
	return (get_full(fd, buf, n, -1));
}

ssize_t
pread_full(int fd, void *buf, size_t n, off_t off)
{
	if (off < 0) {
		errno = EINVAL;
		return (-1);
	}
	return (get_full(fd, buf, n, off));
}

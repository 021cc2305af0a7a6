/*
 * Whole reads and writes, one policy for every loop that must move a
 * full count: a call cut short by a signal (EINTR) is made again, a
 * short count goes on with the rest, and a write that moves 0 bytes of
 * a count above 0 is an error with errno EIO, never a silent short
 * file.
 *
 *	write_all(fd, buf, n)		0, or -1 with errno
 *	pwrite_all(fd, buf, n, off)	the same at offset off
 *	read_full(fd, buf, n)		bytes read, n unless the end came
 *					first; -1 with errno
 *	pread_full(fd, buf, n, off)	the same at offset off
 */
#ifndef QV_FULLIO_H
#define QV_FULLIO_H

#include <sys/types.h>
#include <stddef.h>

int	write_all(int fd, const void *buf, size_t n);
int	pwrite_all(int fd, const void *buf, size_t n, off_t off);
ssize_t	read_full(int fd, void *buf, size_t n);
ssize_t	pread_full(int fd, void *buf, size_t n, off_t off);

#endif

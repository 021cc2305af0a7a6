/*
 * Copying one file through one 8192-byte buffer.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/filecopy.h"
#include "utils/fullio.h"
#include "utils/mkdir.h"
#include "utils/utils.h"

static const char SRC[] = "utils/filecopy";

#define	COPY_PATH	1024
#define	COPY_BUF	8192

int
filecopy(const char *from, const char *to)
{
	char	buf[COPY_BUF];
	char	dir[COPY_PATH];
	struct stat	sb, tb;
	size_t	len = strlen(to);
	ssize_t	n;
	int	fd, tfd, existed, save, ret = 0;

	if (len >= COPY_PATH) {
		errno = ENAMETOOLONG;
		my_perror(SRC, FILECOPY_AT_TOOLONG, to);
		return (-1);
	}
	memcpy(dir, to, len + 1);
	(void)mkdirf(dir);
	if ((fd = open(from, O_RDONLY)) < 0) {
		my_perror(SRC, FILECOPY_AT_OPEN, from);
		return (-1);
	}
	if (fstat(fd, &sb)) {
		my_perror(SRC, FILECOPY_AT_FSTAT, from);
		close(fd);
		return (-1);
	}
	/* Opening to truncates it: a copy onto itself would lose the data. */
	if (stat(to, &tb) == 0 &&
	    tb.st_dev == sb.st_dev && tb.st_ino == sb.st_ino) {
		errno = EINVAL;
		my_perror(SRC, FILECOPY_AT_SAME, to);
		close(fd);
		return (-1);
	}
	existed = (lstat(to, &tb) == 0);
	if ((tfd = open(to, O_WRONLY|O_CREAT|O_TRUNC, sb.st_mode & 0777)) < 0) {
		my_perror(SRC, FILECOPY_AT_CREATE, to);
		close(fd);
		return (-1);
	}
	while (ret == 0 && (n = read_full(fd, buf, sizeof(buf))) != 0) {
		if (n < 0) {
			my_perror(SRC, FILECOPY_AT_READ, from);
			ret = -1;
		} else if (write_all(tfd, buf, (size_t)n)) {
			my_perror(SRC, FILECOPY_AT_WRITE, to);
			ret = -1;
		}
	}
	save = errno;
	close(fd);
	/* a write error may only show when the file is closed */
	if (close(tfd) && ret == 0) {
		my_perror(SRC, FILECOPY_AT_CLOSE, to);
		save = errno;
		ret = -1;
	}
	/* a half-made copy must not pass for one */
	if (ret && !existed) unlink(to);
	errno = save;
	return (ret);
}

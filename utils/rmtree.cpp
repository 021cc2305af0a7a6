/*
 * Tree removal: files go as the walk meets them, directories afterwards,
 * deepest first. rmtree_at does the same through directory descriptors,
 * with nothing shared, so that threads may remove trees side by side.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/check.h"
#include "utils/dirs.h"
#include "utils/lines.h"
#include "utils/rmtree.h"
#include "utils/smartrename.h"
#include "utils/utils.h"

static const char SRC[] = "utils/rmtree";

/*
 * The walker visits a directory before it reads it, so the owner bits
 * added here let it read and empty a directory that was locked up.
 */
int
rmtree_visit(const char *path, const struct stat *sb, void *data)
{
	char	***dirs = (char ***)data;
	char	*s;

	if (S_ISDIR(sb->st_mode)) {
		if ((sb->st_mode & 0700) != 0700) {
			(void)chmod(path, (sb->st_mode & 07777) | 0700);
		}
		s = strdup(path);
		CHECK(s);
		*dirs = addLine(*dirs, s);
		return (0);
	}
	if (smartUnlink(path)) {
		my_perror(SRC, RMTREE_AT_UNLINK, path);
		return (1);
	}
	return (0);
}

int
rmtree(const char *path)
{
	char	**dirs = 0;
	int	ret, i, n;

	ret = walkdir(path, rmtree_visit, &dirs);
	if (ret == 0) {
		/*
		 * Every directory was collected before anything below it:
		 * in reverse, each one is empty when its turn comes.
		 */
		reverseLines(dirs);
		n = nLines(dirs);
		for (i = 1; i <= n; i++) {
			if (rmdir(dirs[i])) {
				ret = 1;
				break;
			}
		}
	}
	freeLines(dirs, free);
	if (ret) fprintf(stderr, "rmtree(%s) failed.\n", path);
	return (ret);
}

static int	rm_entry(int dfd, const char *name, int type, int depth);

/*
 * Empty the directory open as fd, which is closed here: 0, or -1 with
 * errno. Entries go while the directory is read, so it is read again
 * until a reading meets none: one that the reading passed over when the
 * directory changed under it is met the next time.
 */
static int
rm_contents(int fd, int depth)
{
	DIR	*d = fdopendir(fd);
	struct dirent	*e;
	int	met, save;

	if (!d) {
		save = errno;
		close(fd);
		errno = save;
		return (-1);
	}
	do {
		met = 0;
		errno = 0;
		while ((e = readdir(d))) {
			if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
				continue;
			met = 1;
			if (rm_entry(dirfd(d), e->d_name, e->d_type, depth)) {
				goto fail;
			}
			errno = 0;
		}
		if (errno) goto fail;
		rewinddir(d);
	} while (met);
	closedir(d);
	return (0);
fail:
	save = errno;
	closedir(d);
	errno = save;
	return (-1);
}

/*
 * Remove the directory name of dfd and all in it: 0, or -1 with errno.
 * It is opened without following a link. One that may not be read is
 * first given the owner's bits by name, and must be the same directory
 * when it is opened then; one that is open but shut for writing or
 * search gets them through its descriptor. A change of bits that fails
 * is no failure in itself: the opening or the removals that it was for
 * tell.
 */
static int
rm_dir(int dfd, const char *name, int depth)
{
	const int	how = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
	struct stat	sb, now;
	int	fd;

	if (depth >= RMTREE_MAXDEPTH) {
		errno = ENAMETOOLONG;
		return (-1);
	}
	if ((fd = openat(dfd, name, how)) < 0) {
		if (errno != EACCES) return (-1);
		if (fstatat(dfd, name, &sb, AT_SYMLINK_NOFOLLOW)) return (-1);
		if (!S_ISDIR(sb.st_mode)) {
			errno = ENOTDIR;
			return (-1);
		}
		(void)fchmodat(dfd, name, (sb.st_mode & 07777) | 0700, 0);
		if ((fd = openat(dfd, name, how)) < 0) return (-1);
		if (fstat(fd, &now) || now.st_dev != sb.st_dev ||
		    now.st_ino != sb.st_ino) {
			close(fd);
			errno = ENOENT;
			return (-1);
		}
	}
	if (fstat(fd, &sb) == 0 && (sb.st_mode & 0700) != 0700) {
		(void)fchmod(fd, (sb.st_mode & 07777) | 0700);
	}
	if (rm_contents(fd, depth + 1)) return (-1);
	return (unlinkat(dfd, name, AT_REMOVEDIR));
}

/*
 * Remove the entry name of dfd, whose type the listing gave (DT_UNKNOWN
 * when it did not): a directory as one, anything else unlinked.
 */
static int
rm_entry(int dfd, const char *name, int type, int depth)
{
	struct stat	sb;

	if (type == DT_UNKNOWN) {
		if (fstatat(dfd, name, &sb, AT_SYMLINK_NOFOLLOW)) return (-1);
		if (S_ISDIR(sb.st_mode)) type = DT_DIR;
	}
	if (type == DT_DIR) return (rm_dir(dfd, name, depth));
	return (unlinkat(dfd, name, 0));
}

int
rmtree_at(int dirfd, const char *name)
{
	return (rm_entry(dirfd, name, DT_UNKNOWN, 0));
}

/*
 * The temporary directory, the display and the processors.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/setup.h"
#include "utils/cleanpath.h"
#include "utils/cpus.h"
#include "utils/fullname.h"
#include "utils/rmtree.h"
#include "utils/smartrename.h"

char *
tmp_root(void)
{
	const char	*t = getenv("TMPDIR");
	const char	*full;

	if (!t || !*t) return (strdup("/tmp"));
	if (IsFullPath(t)) return (strdup(t));
	/* Made full now: the installer addresses its files by this name
	 * after it has entered the directory. */
	full = full_name(t);
	if (!*full) {
		errno = ENAMETOOLONG;
		return (0);
	}
	return (strdup(full));
}

int
has_display(void)
{
	return (getenv("DISPLAY") != 0);
}

int
make_tmpdir(const char *dir)
{
	struct stat	sb;

	if (smartMkdir(dir, 0700)) return (-1);
	if (lstat(dir, &sb)) return (-1);
	if (!S_ISDIR(sb.st_mode) || sb.st_uid != geteuid() ||
	    (sb.st_mode & (S_IWGRP | S_IWOTH))) {
		errno = EEXIST;
		return (-1);
	}
	return (0);
}

/* Why dir could be changed by someone else, in why; null if it cannot. */
static const char *
dir_problem(const char *dir, char *why, size_t size, int *seen)
{
	struct stat st;

	*seen = stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
	if (!*seen) return (0);
	if (st.st_uid != 0 && st.st_uid != geteuid()) {
		snprintf(why, size, "%s belongs to another user (uid %u)", dir,
		    (unsigned)st.st_uid);
		return (why);
	}
	if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
		snprintf(why, size, "others may write in %s, which has no "
		    "sticky bit", dir);
		return (why);
	}
	return (0);
}

/*
 * Everything the installer starts is found through a PATH that begins
 * inside the temporary directory, so nobody but root and the effective
 * user may be able to change any directory on the way to it: whoever can
 * rename an entry there can put a directory of their own, with a qv of
 * their own, under the name that PATH holds. Each directory from "/"
 * down must belong to one of the two and be writable by nobody else,
 * unless its sticky bit keeps others from renaming what is not theirs.
 * A name that cannot be looked at is left to the creation of the
 * temporary directory, which reports why.
 */
const char *
tmp_root_problem(const char *root)
{
	static char why[MAXPATH + 80];
	char	dir[MAXPATH];
	const char *r;
	size_t	i, len = strlen(root);
	int	seen;

	if (strchr(root, ':')) {
		return ("its name holds ':', which cannot stand in PATH");
	}
	if (root[0] != '/' || len >= sizeof(dir)) return (0);
	if ((r = dir_problem("/", why, sizeof(why), &seen)) || !seen) return (r);
	/* each directory on the way, the root last */
	for (i = 1; i <= len; i++) {
		if (i < len && root[i] != '/') continue;
		memcpy(dir, root, i);
		dir[i] = 0;
		r = dir_problem(dir, why, sizeof(why), &seen);
		if (r || !seen) return (r);
	}
	return (0);
}

/*
 * The removal side by side: at most RMWORK threads, the caller's among
 * them, each taking the next subtree of the list until none is left.
 * rmtree_at recurses once a level, on a stack of RMSTACK.
 */
#define	RMWORK	4
#define	RMSTACK	(1024 * 1024)

/* A subtree to remove: the entry name of the directory open as dfd. */
struct subtree {
	int	dfd;
	char	*name;
};

/* The list, the next one to take, and whether any would not go. */
static struct {
	struct subtree	*list;
	int	n, next, failed;
} trees;

static void *
rm_work(void *arg)
{
	int	i;

	(void)arg;
	while ((i = __atomic_fetch_add(&trees.next, 1, __ATOMIC_RELAXED)) <
	    trees.n) {
		if (rmtree_at(trees.list[i].dfd, trees.list[i].name)) {
			__atomic_store_n(&trees.failed, 1, __ATOMIC_RELAXED);
		}
	}
	return (0);
}

/* Whether the entry e of the directory open as fd is a directory. */
static int
is_subdir(int fd, const struct dirent *e)
{
	struct stat	sb;

	if (e->d_type != DT_UNKNOWN) return (e->d_type == DT_DIR);
	return (!fstatat(fd, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) &&
	    S_ISDIR(sb.st_mode));
}

/*
 * Open the directory name of fd, or fd itself for a null name, and read
 * it: its descriptor, or -1. *d is its stream, which holds the
 * descriptor.
 */
static int
open_level(int fd, const char *name, DIR **d)
{
	int	n;

	n = name ? openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
	    O_CLOEXEC) : openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (n < 0) return (-1);
	if (!(*d = fdopendir(n))) {
		close(n);
		return (-1);
	}
	return (n);
}

/* Add the subdirectories of the directory open as fd to the list. */
static int
add_subdirs(int fd, DIR *d)
{
	struct dirent	*e;
	struct subtree	*more;
	char	*s;

	while ((e = readdir(d))) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") ||
		    !is_subdir(fd, e)) {
			continue;
		}
		if (!(s = strdup(e->d_name))) return (-1);
		more = (struct subtree *)realloc(trees.list,
		    (size_t)(trees.n + 1) * sizeof(*trees.list));
		if (!more) {
			free(s);
			return (-1);
		}
		trees.list = more;
		trees.list[trees.n].dfd = fd;
		trees.list[trees.n++].name = s;
	}
	return (0);
}

int
remove_subtrees(int dirfd)
{
	DIR	*top, *d;
	DIR	**opened = 0, **more;
	struct dirent	*e;
	pthread_attr_t	attr;
	pthread_t	tids[RMWORK];
	int	i, n, fd, sub, nopen = 0, started = 1, ret = -1;

	trees.list = 0;
	trees.n = trees.next = trees.failed = 0;
	if ((fd = open_level(dirfd, 0, &top)) < 0) return (-1);
	/* the subdirectories of each directory at the top */
	while ((e = readdir(top))) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") ||
		    !is_subdir(fd, e)) {
			continue;
		}
		more = (DIR **)realloc(opened, (size_t)(nopen + 1) *
		    sizeof(*opened));
		if (!more) goto out;
		opened = more;
		/* one that cannot be read is left to rmtree */
		if ((sub = open_level(fd, e->d_name, &d)) < 0) continue;
		opened[nopen++] = d;
		if (add_subdirs(sub, d)) goto out;
	}

	n = cpus();
	if (n > RMWORK) n = RMWORK;
	if (n > trees.n) n = trees.n;
	if (n > 1 && !pthread_attr_init(&attr)) {
		(void)pthread_attr_setstacksize(&attr, RMSTACK);
		/* a thread that cannot start leaves its share to the rest */
		for (; started < n; started++) {
			if (pthread_create(&tids[started], &attr, rm_work, 0)) {
				break;
			}
		}
		pthread_attr_destroy(&attr);
	}
	rm_work(0);
	for (i = 1; i < started; i++) pthread_join(tids[i], 0);
	ret = trees.failed ? -1 : 0;
out:
	for (i = 0; i < trees.n; i++) free(trees.list[i].name);
	free(trees.list);
	trees.list = 0;
	for (i = 0; i < nopen; i++) closedir(opened[i]);
	free(opened);
	closedir(top);
	return (ret);
}

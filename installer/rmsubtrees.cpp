/*
 * The subtrees of the installer's temporary directory removed side by
 * side (see rmsubtrees.h).
 */
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/rmsubtrees.h"
#include "utils/cpus.h"
#include "utils/rmtree.h"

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

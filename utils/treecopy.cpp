/*
 * Tree copying: the walk, directories and links in the calling thread,
 * the files' bytes in a few threads fed through one queue.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "utils/aprintf.h"
#include "utils/check.h"
#include "utils/cpus.h"
#include "utils/dirs.h"
#include "utils/fullio.h"
#include "utils/lines.h"
#include "utils/smartrename.h"
#include "utils/treecopy.h"
#include "utils/utils.h"

static const char SRC[] = "utils/treecopy";

#define	TC_PATH		1024
#define	TC_BUF		(64 * 1024)		/* the buffer of the last resort */
#define	TC_STACK	(256 * 1024)		/* a copying thread's stack */
#define	TC_CHUNK	((size_t)1 << 30)	/* one copy_file_range call */
#define	TC_BATCH	16			/* queued files that wake a thread */

/* One file to copy: both names in one allocation, from first. */
struct tc_job {
	char	*from;
	char	*to;
	mode_t	mode;
};

/* One copy: the roots, the directories whose bits wait for the end, and
 * the queue between the walk and the copying threads. */
struct tc {
	const struct treecopy_opts *o;
	const char	*who;
	char	dest[TC_PATH];
	size_t	srclen;
	char	**dirs;		/* "mode path" entries, octal mode */
	int	workers;	/* threads besides the walker's */
	pthread_mutex_t	lock;
	pthread_cond_t	more;	/* jobs are queued, or the walk is over */
	struct tc_job	*jobs;
	size_t	njobs, cap, next;
	int	waiting;	/* copying threads asleep on more */
	int	walked;		/* no more jobs come */
	int	failed;		/* set by any thread, once */
	int	direct;		/* to is new: files go straight to their names */
	mode_t	umask;		/* the process's, read once */
	int	noclone;	/* the file system makes no reflinks */
	int	norange;	/* nor copies by copy_file_range */
};

/* The reflink request of the kernel's file systems, which not every C
 * library's headers carry. */
#ifndef FICLONE
#define	FICLONE	_IOW(0x94, 9, int)
#endif

/* The kernel has no copy_file_range: known for the whole process. */
static int	no_range;

/* copy_file_range through the system call itself: not every C library
 * has a wrapper, and a kernel too old for it says ENOSYS. */
static ssize_t
range_copy(int in, int out, size_t len)
{
#ifdef SYS_copy_file_range
	return ((ssize_t)syscall(SYS_copy_file_range, in, (void *)0, out,
	    (void *)0, len, 0u));
#else
	(void)in;
	(void)out;
	(void)len;
	errno = ENOSYS;
	return (-1);
#endif
}

static int
failed(struct tc *t)
{
	return (__atomic_load_n(&t->failed, __ATOMIC_RELAXED));
}

static void
fail(struct tc *t)
{
	__atomic_store_n(&t->failed, 1, __ATOMIC_RELAXED);
}

/* Errors of copy_file_range that say it cannot do this copy at all. */
static int
range_unsupported(int err)
{
	return (err == ENOSYS || err == EXDEV || err == EINVAL ||
	    err == EOPNOTSUPP);
}

/*
 * Move the bytes of in (size bytes at the start) to out, both at offset
 * 0: a reflink, else copy_file_range, else read and write from where
 * copy_file_range stopped. 0, or -1 with errno.
 */
static int
copy_bytes(struct tc *t, int in, int out, off_t size)
{
	char	buf[TC_BUF];
	off_t	done = 0;
	ssize_t	n;

	if (size == 0) return (0);
	if (!__atomic_load_n(&t->noclone, __ATOMIC_RELAXED)) {
		if (ioctl(out, FICLONE, in) == 0) return (0);
		/* one file system for the whole copy: it will not start to */
		if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL ||
		    errno == EXDEV || errno == ENOSYS) {
			__atomic_store_n(&t->noclone, 1, __ATOMIC_RELAXED);
		}
	}
	while (done < size && !__atomic_load_n(&no_range, __ATOMIC_RELAXED) &&
	    !__atomic_load_n(&t->norange, __ATOMIC_RELAXED)) {
		n = range_copy(in, out, TC_CHUNK);
		if (n > 0) {
			done += n;
			continue;
		}
		/* a 0 short of the size: a file system that copies nothing
		 * this way; the buffer goes on from here */
		if (n == 0) break;
		if (errno == EINTR) continue;
		if (!range_unsupported(errno)) return (-1);
		/* the kernel's answer holds for the process, the file
		 * systems' for this copy */
		__atomic_store_n(errno == ENOSYS ? &no_range : &t->norange, 1,
		    __ATOMIC_RELAXED);
		break;
	}
	if (done >= size) return (0);
	while ((n = read_full(in, buf, sizeof(buf))) > 0) {
		if (write_all(out, buf, (size_t)n)) return (-1);
	}
	return (n < 0 ? -1 : 0);
}

/*
 * Put a copy of the regular file from at to, with permission bits mode.
 * In a tree of the copy's own making (direct) it is written in its
 * place; elsewhere under a temporary name beside it first, then renamed,
 * so a reader of to never sees half a file. from and to may be one name
 * when not direct.
 */
static int
copy_file(struct tc *t, const char *from, const char *to, mode_t mode,
    int direct)
{
	char	tmpbuf[TC_PATH];
	const	char *tmp = to;
	struct	stat sb;
	int	in, out = -1, made = 0;
	int	oflags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

	if (!direct) {
		if (snprintf(tmpbuf, sizeof(tmpbuf), "%s.qv%u", to,
		    (unsigned)getpid()) >= (int)sizeof(tmpbuf)) {
			fprintf(stderr, "%s: name too long: %s\n", t->who, to);
			return (-1);
		}
		tmp = tmpbuf;
	}
	if ((in = open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
		my_perror(SRC, TREECOPY_AT_OPEN, from);
		return (-1);
	}
	if (fstat(in, &sb)) {
		my_perror(SRC, TREECOPY_AT_OPEN, from);
		goto bad;
	}
	/* a temporary name left by an earlier run of this number is no
	 * file of ours: it goes */
	if ((out = open(tmp, oflags, mode & 0777)) < 0 && errno == EEXIST &&
	    !direct && unlink(tmp) == 0) {
		out = open(tmp, oflags, mode & 0777);
	}
	if (out < 0) {
		my_perror(SRC, TREECOPY_AT_CREATE, tmp);
		goto bad;
	}
	made = 1;
	if (copy_bytes(t, in, out, sb.st_size)) {
		my_perror(SRC, TREECOPY_AT_COPY, tmp);
		goto bad;
	}
	/* the bits are the source's, never the umask's */
	if ((mode & 0777 & t->umask) && fchmod(out, mode & 0777)) {
		sysperror(tmp);
		goto bad;
	}
	/* a write error may only show when the file is closed */
	if (close(out)) {
		out = -1;
		my_perror(SRC, TREECOPY_AT_CLOSE, tmp);
		goto bad;
	}
	out = -1;
	close(in);
	in = -1;
	if (!direct && rename(tmp, to)) {
		fprintf(stderr, "%s: cannot replace %s: %s\n", t->who, to,
		    errtext(errno));
		goto bad;
	}
	return (0);
bad:	if (in >= 0) close(in);
	if (out >= 0) close(out);
	/* half a file never passes for a copy */
	if (made) (void)unlink(tmp);
	return (-1);
}

/* Take the next job, or 0 when the walk is over and the queue empty. */
static int
next_job(struct tc *t, struct tc_job *j)
{
	int	got = 0;

	pthread_mutex_lock(&t->lock);
	while (t->next == t->njobs && !t->walked) {
		t->waiting++;
		pthread_cond_wait(&t->more, &t->lock);
		t->waiting--;
	}
	if (t->next < t->njobs) {
		*j = t->jobs[t->next++];
		got = 1;
	}
	pthread_mutex_unlock(&t->lock);
	return (got);
}

/* Copy queued files until none is left; after a failure the rest are
 * only released. */
static void *
copier(void *arg)
{
	struct	tc *t = (struct tc *)arg;
	struct	tc_job j;

	while (next_job(t, &j)) {
		if (!failed(t) && copy_file(t, j.from, j.to, j.mode, t->direct)) fail(t);
		free(j.from);
	}
	return (0);
}

/* Hand a file to the copying threads; -1 when the job cannot be kept. */
static int
queue_file(struct tc *t, const char *from, const char *to, mode_t mode)
{
	size_t	fl = strlen(from) + 1, tl = strlen(to) + 1;
	struct	tc_job j, *more;

	if ((j.from = (char *)malloc(fl + tl)) == 0) {
		sysperror(from);
		return (-1);
	}
	memcpy(j.from, from, fl);
	j.to = j.from + fl;
	memcpy(j.to, to, tl);
	j.mode = mode;
	pthread_mutex_lock(&t->lock);
	if (t->njobs == t->cap) {
		t->cap = t->cap ? 2 * t->cap : 256;
		more = (struct tc_job *)realloc(t->jobs, t->cap * sizeof(*more));
		if (!more) {
			pthread_mutex_unlock(&t->lock);
			sysperror(from);
			free(j.from);
			return (-1);
		}
		t->jobs = more;
	}
	t->jobs[t->njobs++] = j;
	/* a sleeper is woken for a batch, not for every file: a wake per
	 * small file costs more than the file's copy */
	if (t->waiting && t->njobs - t->next >= TC_BATCH) {
		pthread_cond_signal(&t->more);
	}
	pthread_mutex_unlock(&t->lock);
	return (0);
}

static int
copy_link(struct tc *t, const char *from, const char *to)
{
	char	target[TC_PATH];
	struct	stat sb;
	ssize_t	n;

	if ((n = readlink(from, target, sizeof(target) - 1)) < 0) {
		sysperror(from);
		return (-1);
	}
	target[n] = 0;
	if (lstat(to, &sb) == 0) {
		if (S_ISDIR(sb.st_mode)) {
			fprintf(stderr,
			    "%s: %s is a directory, not replaced by a link\n",
			    t->who, to);
			return (-1);
		}
		if (unlink(to)) {
			sysperror(to);
			return (-1);
		}
	}
	if (symlink(target, to)) {
		sysperror(to);
		return (-1);
	}
	return (0);
}

/* A directory of the copy: made, or opened up for the owner, and noted
 * for its own bits at the end. */
static int
copy_dir(struct tc *t, const char *rel, const char *to, mode_t mode)
{
	struct	stat tsb;

	if (*rel && lstat(to, &tsb) == 0) {
		if (!S_ISDIR(tsb.st_mode)) {
			fprintf(stderr, "%s: %s is in the way of a directory\n",
			    t->who, to);
			return (-1);
		}
		(void)chmod(to, (tsb.st_mode & 0777) | 0700);
	} else if (*rel && smartMkdir(to, 0700)) {
		sysperror(to);
		return (-1);
	}
	t->dirs = addLine(t->dirs, aprintf("%o %s", (unsigned)(mode & 0777), to));
	return (0);
}

static int
copy_visit(const char *path, const struct stat *sb, void *data)
{
	struct	tc *t = (struct tc *)data;
	struct	stat own;
	const	char *rel = path + t->srclen;
	char	to[TC_PATH];
	int	r;

	if (failed(t)) return (1);
	/* the walker leaves the type out where it saved the lstat */
	if ((sb->st_mode & S_IFMT) == 0) {
		if (lstat(path, &own)) {
			sysperror(path);
			goto bad;
		}
		sb = &own;
	}
	if (snprintf(to, sizeof(to), "%s%s", t->dest, rel) >= (int)sizeof(to)) {
		fprintf(stderr, "%s: name too long: %s%s\n", t->who, t->dest, rel);
		goto bad;
	}
	if (S_ISDIR(sb->st_mode)) {
		r = copy_dir(t, rel, to, sb->st_mode);
	} else if (S_ISLNK(sb->st_mode)) {
		r = copy_link(t, path, to);
	} else if (S_ISREG(sb->st_mode)) {
		r = t->workers ? queue_file(t, path, to, sb->st_mode) :
		    copy_file(t, path, to, sb->st_mode, t->direct);
	} else {
		fprintf(stderr,
		    "%s: %s is not a file, link or directory; skipped\n",
		    t->who, path);
		r = 0;
	}
	if (r == 0) return (0);
bad:	fail(t);
	return (1);
}

/* Give every directory of the copy its own bits, deepest first; to's
 * own only when TREECOPY_TOP has it made for the copy. */
static void
close_dirs(struct tc *t)
{
	char	*e, *sp;

	reverseLines(t->dirs);
	for (int i = 1; i <= nLines(t->dirs); i++) {
		e = t->dirs[i];
		sp = strchr(e, ' ');
		CHECK(sp);
		if (!(t->o->flags & TREECOPY_TOP) && strcmp(sp + 1, t->dest) == 0) {
			continue;
		}
		if (!t->failed && chmod(sp + 1, (mode_t)strtoul(e, 0, 8))) {
			sysperror(sp + 1);
			t->failed = 1;
		}
	}
}

static int
copy_tree(struct tc *t, const char *from)
{
	pthread_t	tids[TREECOPY_THREADS];
	pthread_attr_t	attr;
	int	n = t->o->threads, started = 0;

	if (n <= 0) n = cpus();
	if (n > TREECOPY_THREADS) n = TREECOPY_THREADS;
	/* with threads, the walker copies too once it has walked */
	if (n > 1 && pthread_attr_init(&attr) == 0) {
		(void)pthread_attr_setstacksize(&attr, TC_STACK);
		/* a thread that cannot start leaves its share to the rest */
		for (; started < n - 1; started++) {
			if (pthread_create(&tids[started], &attr, copier, t)) break;
		}
		pthread_attr_destroy(&attr);
	}
	t->workers = started;
	/* a walk that stops early (a name too long) copied only a part */
	if (walkdir(from, copy_visit, t)) fail(t);
	pthread_mutex_lock(&t->lock);
	t->walked = 1;
	pthread_cond_broadcast(&t->more);
	pthread_mutex_unlock(&t->lock);
	copier(t);
	for (int i = 0; i < started; i++) pthread_join(tids[i], 0);
	close_dirs(t);
	return (t->failed ? -1 : 0);
}

/* After a move, what a copy would have given: only permission bits,
 * and every name of a file a file of its own. */
static int
settle_visit(const char *path, const struct stat *sb, void *data)
{
	struct	tc *t = (struct tc *)data;
	struct	stat own;

	if ((sb->st_mode & S_IFMT) == 0) {
		if (lstat(path, &own)) {
			sysperror(path);
			t->failed = 1;
			return (1);
		}
		sb = &own;
	}
	if (S_ISLNK(sb->st_mode)) return (0);
	if ((sb->st_mode & 07000) && chmod(path, sb->st_mode & 0777)) {
		sysperror(path);
		t->failed = 1;
		return (1);
	}
	if (!S_ISREG(sb->st_mode) || sb->st_nlink < 2) return (0);
	if (copy_file(t, path, path, sb->st_mode, 0)) {
		t->failed = 1;
		return (1);
	}
	return (0);
}

int
treecopy(const char *from, const char *to, const struct treecopy_opts *o)
{
	struct	tc t;

	memset(&t, 0, sizeof(t));
	t.o = o;
	t.who = o->who ? o->who : "treecopy";
	if (strlen(to) >= sizeof(t.dest)) {
		fprintf(stderr, "%s: name too long: %s\n", t.who, to);
		return (-1);
	}
	strcpy(t.dest, to);
	t.srclen = strlen(from);
	t.direct = (o->flags & TREECOPY_TOP) != 0;
	/* read before any thread starts: reading it means setting it */
	t.umask = umask(0);
	(void)umask(t.umask);
	pthread_mutex_init(&t.lock, 0);
	pthread_cond_init(&t.more, 0);
	if ((o->flags & TREECOPY_MOVE) && rename(from, to) == 0) {
		if (walkdir(to, settle_visit, &t)) t.failed = 1;
	} else {
		(void)copy_tree(&t, from);
	}
	freeLines(t.dirs, free);
	free(t.jobs);
	pthread_cond_destroy(&t.more);
	pthread_mutex_destroy(&t.lock);
	return (t.failed ? -1 : 0);
}

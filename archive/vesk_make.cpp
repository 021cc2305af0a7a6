/*
 * The maker (vesk_make.h): a member made from its job, and the one place
 * that says what became of it. make_run runs on any thread and prints
 * nothing; everything that prints runs on the main thread, after the
 * writers settled, in the archive's order.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/vesk.h"
#include "archive/vesk_format.h"
#include "archive/vesk_make.h"
#include "utils/fullio.h"
#include "utils/utils.h"

/* The flags share one 32-bit word; main and the record's readers agree. */
static_assert(offsetof(struct opts, mode) == 4, "flags take one word");

struct opts *opts;

struct chain member_dirs;
struct chain target_dirs;

/*
 * With -r the link members' names share one line, each ending in '\r'.
 * A name shorter than the one before is padded with blanks to that one's
 * length, so no tail of it stays on show; line_len is the length of what
 * the line holds, 0 on a fresh line. Blanks work on any output, where an
 * erase sequence would put escapes into a file or a pipe.
 */
static size_t line_len;

/* Whether the members before this report failed: then it is not given. */
static int
stopped(void)
{
	return (workers_settle() == WR_STOP);
}

static const char *
prefix(void)
{
	return (opts->prefix ? opts->prefix : "");
}

static void
progress(const char *file)
{
	size_t	n = strlen(prefix()) + strlen(file);
	int	pad = 0;

	if (opts->newline != '\r') {
		fprintf(stderr, "%s%s%c", prefix(), file, opts->newline);
		return;
	}
	/* the prefix is the same on every line: names differ by < 1024 */
	if (line_len > n) pad = (int)(line_len - n);
	fprintf(stderr, "%s%s%*s\r", prefix(), file, pad, "");
	line_len = n;
}

int
end_line(void)
{
	if (stopped()) return (1);
	if (opts->newline == '\r' && !opts->quiet) fputs("\n", stderr);
	line_len = 0;
	return (0);
}

int
say(const char *fmt, ...)
{
	va_list	ap;

	if (stopped()) return (1);
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	return (1);
}

int
say_errno(int where, const char *what)
{
	if (!stopped()) my_perror(RPT_SRC, where, what);
	return (1);
}

/* A refused member path, said: 1. */
static int
unsafe(const char *file, const char *why)
{
	fprintf(stderr, "Unsafe path [%s]: %s\n", file, why);
	return (1);
}

int
refuse_path(const char *file, const char *why)
{
	return (stopped() || unsafe(file, why));
}

/* This tool has no message catalogue. */
int
getMsg(const char *name, const char *arg, char banner, FILE *out)
{
	(void)name;
	(void)arg;
	(void)banner;
	(void)out;
	return (0);
}

uint32_t
sum_fd(int fd)
{
	char	buf[16384];
	uint32_t sum = 0;
	ssize_t	n;

	while ((n = read(fd, buf, sizeof(buf))) > 0) {
		sum = vesk_sum(sum, buf, (size_t)n);
	}
	return (n < 0 ? 0 : sum);
}

/*
 * The exclusive create itself, on any thread: the descriptor, or -1 with
 * errno; an existing name is EEXIST, and *dangling says whether it is a
 * link that leads nowhere (the create alone saw a name there).
 */
static int
open_new(int dfd, const char *base, mode_t mode, int *dangling)
{
	struct stat st;
	int	fd, e;

	*dangling = 0;
	fd = openat(dfd, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
	    O_CLOEXEC, mode);
	if (fd >= 0) return (fd);
	e = errno;
	if (e == EEXIST && fstatat(dfd, base, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	    S_ISLNK(st.st_mode) && faccessat(dfd, base, F_OK, 0) != 0) {
		*dangling = 1;
	}
	errno = e;
	return (-1);
}

/*
 * A directory that could not be made on the way is reported RPT_MKDIR,
 * as is a file standing where a directory must be made.
 */
int
create_file(int dfd, const char *base, const char *file, mode_t mode,
    const struct walked *w, int *dangling)
{
	*dangling = 0;
	if (!USABLE(dfd)) {
		if (w->mkerr) {
			fputs("\n", stderr);
			errno = w->mkerr;
			my_perror(RPT_SRC, RPT_MKDIR, file);
			if (w->mkerr == EINVAL) return (-1);
		}
		errno = w->err;
		return (-1);
	}
	return (open_new(dfd, base, mode, dangling));
}

void
say_dangling(const char *file)
{
	int	e = errno;

	errno = EEXIST;
	my_perror(RPT_SRC, RPT_DANGLING, file);
	errno = e;
}

int
link_dir_err(const struct walked *w)
{
	return (w->mkerr ? w->mkerr : w->err);
}

/*
 * Only when the file was created with the bits it is to end with, and
 * fstat confirms that neither the umask nor a default ACL of its
 * directory took any away: then the fchmod is spared.
 */
int
has_mode(int fd, mode_t cmode, mode_t want)
{
	struct stat st;

	if (cmode != want || fstat(fd, &st)) return (0);
	return ((st.st_mode & 07777) == want);
}

/* A regular file (not a link to one) of size todo: it may be the member. */
int
open_existing(int dfd, const char *base, uint32_t todo)
{
	struct stat st;
	int	fd;

	fd = openat(dfd, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) return (-1);
	if (fstat(fd, &st) || !S_ISREG(st.st_mode) || st.st_size != (off_t)todo) {
		close(fd);
		return (-1);
	}
	return (fd);
}

/* A file job: created, written, moded and closed; or what stood there. */
static void
run_file(struct wjob *j)
{
	int	fd, efd;

	if ((fd = open_new(j->dfd, j->base, j->cmode, &j->dangling)) < 0) {
		j->err = errno;
		j->result = WJ_CREATE;
		if (j->err != EEXIST) return;
		if ((efd = open_existing(j->dfd, j->base, j->len)) < 0) return;
		j->result = sum_fd(efd) == j->sum ? WJ_SAME : WJ_DIFFERS;
		close(efd);
		return;
	}
	if (write_all(fd, j->data, j->len)) {
		j->err = errno;
		j->result = WJ_WRITE;
		goto gone;
	}
	if (!has_mode(fd, j->cmode, j->want) && fchmod(fd, j->want)) {
		j->err = errno;
		j->result = WJ_CHMOD;
		goto gone;
	}
	if (close(fd)) {
		j->err = errno;
		j->result = WJ_CLOSE;
		unlinkat(j->dfd, j->base, 0);
		return;
	}
	j->result = WJ_MADE;
	return;
gone:
	close(fd);
	unlinkat(j->dfd, j->base, 0);
}

void
make_run(struct wjob *j)
{
	int	rc;

	j->err = j->dangling = 0;
	switch (j->kind) {
	    case WJ_FILE:
		run_file(j);
		return;
	    case WJ_PIECE:
		rc = pwrite_all(j->fd, j->data, j->len, (off_t)j->off);
		break;
	    case WJ_HARDLINK:
		rc = linkat(j->tdfd, j->tbase, j->dfd, j->base, 0);
		break;
	    default:
		rc = symlinkat(j->target, j->dfd, j->base);
		break;
	}
	j->err = rc ? errno : 0;
	j->result = rc ? WJ_CREATE : WJ_MADE;
	if (rc && j->kind == WJ_PIECE) j->result = WJ_WRITE;
}

/* What the job met, said without settling: the queue's own reporter. */
static int
report(const struct wjob *j)
{
	if (j->kind == WJ_SYMLINK || j->kind == WJ_HARDLINK) {
		if (j->result != WJ_MADE) {
			errno = j->err;
			my_perror(RPT_SRC, j->kind == WJ_HARDLINK ? RPT_HARDLINK :
			    RPT_SYMLINK, j->file);
			return (1);
		}
		if (!opts->quiet) progress(j->file);
		if (opts->echo) printf("%s\n", j->file);
		return (0);
	}
	if (j->kind == WJ_PIECE && j->result == WJ_MADE) return (0);
	switch (j->result) {
	    case WJ_MADE:
		if (!opts->quiet && opts->newline != '\r') {
			fprintf(stderr, "%s%s\n", prefix(), j->file);
		}
		return (0);
	    case WJ_SAME:
		if (!opts->quiet) {
			fprintf(stderr,
			    "%s existed but contents match, skipped.\n", j->file);
		}
		return (0);
	    case WJ_DIFFERS:
		fprintf(stderr, "%s already exists.\n", j->file);
		return (1);
	    case WJ_CREATE:
		if (j->dangling) say_dangling(j->file);
		if (j->err == EINVAL) {
			getMsg("reserved_name", j->file, '=', stderr);
		}
		errno = j->err;
		my_perror(RPT_SRC, RPT_FILE_CREATE, j->file);
		return (1);
	}
	errno = j->err;
	my_perror(RPT_SRC, j->result == WJ_WRITE ? RPT_FILE_WRITE :
	    j->result == WJ_CHMOD ? RPT_FILE_CHMOD : RPT_FILE_CLOSE, j->file);
	return (1);
}

int
make_report(const struct wjob *j)
{
	if (stopped()) return (1);
	return (report(j));
}

/*
 * The serial run's way with a job, on this thread: its directory walked
 * to anew (the walk may have to make it again), the member made and
 * reported. 0, or 1 after the report of its failure.
 */
static int
again(struct wjob *j)
{
	struct wjob failed = *j;
	const char *base, *tbase;
	struct walked w, tw;
	int	dfd, tdfd = -1;

	if (place(&member_dirs, j->n, 1, 0, &dfd, &base, &w) == WALK_UNSAFE) {
		return (unsafe(j->file, w.why));
	}
	if (!USABLE(dfd)) {
		/* a file's report says which directory could not be made */
		if (j->kind == WJ_FILE) {
			create_file(dfd, base, j->file, j->cmode, &w,
			    &failed.dangling);
			failed.err = errno;
		} else {
			failed.err = link_dir_err(&w);
		}
		failed.result = WJ_CREATE;
		return (report(&failed));
	}
	/* a hard link's target: where its first walk found it, creating nothing */
	if (j->kind == WJ_HARDLINK &&
	    (place(&target_dirs, j->target, 0, 0, &tdfd, &tbase, &tw) !=
	    WALK_OK || !USABLE(tdfd))) {
		failed.err = USABLE(tdfd) ? ELOOP : tw.err;
		failed.result = WJ_CREATE;
		return (report(&failed));
	}
	if (j->kind == WJ_HARDLINK) {
		j->tdfd = tdfd;
		j->tbase = tbase;
	}
	j->dfd = dfd;
	j->base = base;
	make_run(j);
	if ((j->kind == WJ_SYMLINK || j->kind == WJ_HARDLINK) &&
	    j->result == WJ_MADE) {
		chain_forget(&member_dirs, j->n);
		chain_forget(&target_dirs, j->n);
	}
	return (report(j));
}

/* The jobs are made again from here on: no descriptor held holds. */
static void
serial(void)
{
	chain_reset(&member_dirs);
	chain_reset(&target_dirs);
}

static const struct wmaker maker = { make_run, report, again, serial };

void
make_begin(int extract)
{
	chain_reset(&member_dirs);
	chain_reset(&target_dirs);
	line_len = 0;
	if (extract) workers_init(&maker);
}

int
make_end(void)
{
	int	rc = workers_end();

	chain_reset(&member_dirs);
	chain_reset(&target_dirs);
	return (rc);
}

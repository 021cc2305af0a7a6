/*
 * The archive reader. Members are handled in stream order through fixed
 * buffers: descriptor 0 is read through one 64 KiB input buffer
 * (vesk_input.h), and a member's data is checksummed and written straight
 * from it as it goes, so memory does not grow with member size and a
 * small member costs no read call of its own.
 *
 * Member paths come from the archive and are not trusted: every member
 * path and hard-link target goes through the path-safety policy
 * (vesk_paths.h) before anything is made, and the member is made
 * relative to the descriptor of its directory that the policy's walk
 * holds. Verifying, the walk creates nothing, and the link members met
 * so far, which the readers here record, stand for the links that
 * unpacking would have made. No member's work grows with the number of
 * members before it.
 *
 * Unpacking, the small files and the symbolic links go to the file
 * writers (vesk_writers.h): this thread reads, checks and walks to them,
 * a few others make them, and every report or change of this thread's
 * own first waits for theirs (workers_settle), so the run reads as a
 * serial one.
 *
 * Here: the member readers and the archive loop, with the few input
 * primitives of the reader's interface (readn, mkfile, adler32_file,
 * send_eof). A member is made, and what became of it said, by the maker
 * (vesk_make.h), on this thread or a writer's; every message goes
 * through it. The fields are read with vesk_fields.h.
 */
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "archive/vesk.h"
#include "archive/vesk_fields.h"
#include "archive/vesk_format.h"
#include "archive/vesk_input.h"
#include "archive/vesk_make.h"
#include "archive/vesk_paths.h"
#include "archive/vesk_writers.h"
#include "utils/fullio.h"
#include "utils/mmap.h"
#include "utils/utils.h"

/*
 * Whether the writers' members before this point failed (reported): the
 * run then stops here. errno is kept.
 */
static int
settled(void)
{
	return (workers_settle() == WR_STOP);
}

/*
 * Read a member's mode field into buf (VESK_MODE_W + 1 bytes) and
 * convert it. A short field is reported at `where`, an RPT_ location; a
 * field that is not octal is a damaged archive. 0, or -1 after the
 * message.
 */
static int
read_mode(char *buf, int where, const char *file, uint64_t *mode)
{
	if (readn(0, buf, VESK_MODE_W) != VESK_MODE_W) {
		say_errno(where, "mode read");
		return (-1);
	}
	buf[VESK_MODE_W] = 0;
	if (scan_strict(buf, VESK_MODE_W, 8, mode)) {
		say("Damaged archive: bad mode field [%s] for %s\n", buf, file);
		return (-1);
	}
	return (0);
}

/* A member whose body's checksum is not the stored one: 1. */
static int
mismatch(uint32_t sum, uint32_t stored, const char *file)
{
	return (say("Checksum mismatch %u:%u for %s\n", sum, stored, file));
}

/* The input ended inside a file member's data: 1. */
static int
premature(const char *file)
{
	return (say("Premature EOF on %s\n", file));
}


/* The primitives. */

int
readn(int from, void *buf, int size)
{
	char	*p = (char *)buf;
	const char *q;
	int	done = 0, n;
	ssize_t	got;

	/* a short count at the end of input then reads as "Success" */
	errno = 0;
	if (from != 0) {
		got = read_full(from, buf, (size_t)size);
		return (got < 0 ? 0 : (int)got);
	}
	while (done < size && (n = in_take(&q, (uint32_t)(size - done))) > 0) {
		memcpy(p + done, q, (size_t)n);
		done += n;
	}
	return (done);
}

void
send_eof(int error)
{
	printf("%4d", error > 0 ? -error : error);
}

/* The checksum of files. */

uint32_t
adler32_file(const char *file)
{
	MMAP	*m = mopen(file, "b");
	uint32_t sum = 0;

	if (!m) return (0);
	if (m->size) sum = vesk_sum(0, m->mmap, m->size);
	mclose(m);
	return (sum);
}

/* File creation. */

int
mkfile(char *file)
{
	static struct chain c;	/* a walk of its own, closed again */
	char	n[VESK_MAXNAME + 1];
	const char *base;
	struct walked w;
	int	dfd, fd = -1, dangling = 0;

	if (strlen(file) > VESK_MAXNAME || path_problem(file, strlen(file))) {
		errno = EINVAL;
		return (-1);
	}
	normpath(file, n);
	chain_reset(&c);
	if (place(&c, n, 1, 0, &dfd, &base, &w) == WALK_UNSAFE) {
		errno = ELOOP;
	} else {
		fd = create_file(dfd, base, file, 0666, &w, &dangling);
		if (dangling) say_dangling(file);
	}
	chain_reset(&c);
	return (fd);
}

/* The member readers. */

int
in_bptuple(char *keys, char *datalen, int extract)
{
	(void)keys;
	(void)datalen;
	(void)extract;
	return (say("Unsupported.\n"));
}

/*
 * The bits to create a regular file with: the ones it is to end with
 * when they can be known now (always without modes; with modes when the
 * whole member is at hand), so that has_mode can usually spare the
 * fchmod. Otherwise 0666, as any other creation.
 */
static mode_t
create_mode(uint32_t todo)
{
	const size_t tail = VESK_SUM_W + VESK_MODE_W;	/* after the data */
	const char *p;
	uint64_t mode;

	if (!opts->doModes) return (0444);
	if (todo > INBUF - tail || in_peek(todo + tail, &p) < todo + tail) {
		return (0666);
	}
	if (scan_strict(p + todo + VESK_SUM_W, VESK_MODE_W, 8, &mode)) {
		return (0666);
	}
	return ((mode_t)(mode & 0777));
}

/*
 * Where the member file goes, through the members' chain: its name in
 * one spelling in n, its directory's descriptor in *dfd (ABSENT when
 * verifying finds none) and its last component in *base; a walk that
 * failed is in w, for the call that makes the member to report. 1 after
 * the message when the path is refused, else 0.
 */
static int
member_place(const char *file, char *n, int extract, int *dfd,
    const char **base, struct walked *w)
{
	const char *why;

	if ((why = path_problem(file, strlen(file)))) {
		return (refuse_path(file, why));
	}
	normpath(file, n);
	if (place(&member_dirs, n, extract, !extract, dfd, base, w) == WALK_UNSAFE) {
		return (refuse_path(file, w->why));
	}
	return (0);
}

/*
 * The file writers' jobs. A member goes to them, unpacking, when all of
 * it is in the input buffer and good (its checksum, its mode field), so
 * that nothing about it remains to be read or said before the worker's
 * outcome, and when its walk succeeded; anything else goes the serial
 * way, after every job before it has landed.
 */

/*
 * A member's bytes at the head of the input, once it is known that the
 * member goes to the writers: need of them, all there and left unread,
 * at *p. 0 when they are not all there.
 */
static int
job_bytes(size_t need, const char **p)
{
	if (need > INBUF) return (0);
	in_expect(need);
	return (in_peek(need, p) >= need);
}

/* Consume the member's need bytes, which job_bytes found there. */
static void
job_consume(size_t need)
{
	const char *p;
	int	got;

	while (need > 0 && (got = in_take(&p, (uint32_t)need)) > 0) {
		need -= (size_t)got;
	}
}

/*
 * The job for the member at n (a symbolic link if symlink), of mem bytes
 * besides its names, walked to: WR_GO with *jp; WR_STOP when the run
 * stops; WR_SERIAL for the serial way, every job before it landed (the
 * serial way walks again: a walk that failed fails again, after the
 * reports of the members before it).
 */
static enum wres
job_place(const char *file, const char *n, size_t mem, int symlink,
    struct wjob **jp)
{
	size_t	flen = strlen(file), nlen = strlen(n);
	const char *base;
	struct walked w;
	struct wjob *j;
	enum wres rc;
	int	dfd, depth = chain_closes(&member_dirs, n);

	/* a symbolic link also cuts the targets' chain where it stands */
	if (symlink) depth += target_dirs.depth;
	if (workers_conflict(n) || !workers_room(depth)) {
		if ((rc = workers_settle())) return (rc);
	}
	if ((rc = workers_job(flen + nlen + 2 + mem, &j))) return (rc);
	if (place(&member_dirs, n, 1, 0, &dfd, &base, &w) != WALK_OK ||
	    !USABLE(dfd)) {
		workers_cancel(j);
		return (settled() ? WR_STOP : WR_SERIAL);
	}
	memcpy(j->mem, file, flen + 1);
	memcpy(j->mem + flen + 1, n, nlen + 1);
	j->file = j->mem;
	j->n = j->mem + flen + 1;
	j->nlen = nlen;
	j->base = j->n + (base - n);
	j->dfd = dfd;
	*jp = j;
	return (WR_GO);
}

/*
 * The bytes after a job's names in the ring, for its data or a link's
 * target.
 */
static char *
job_tail(struct wjob *j)
{
	return (j->mem + strlen(j->file) + 1 + j->nlen + 1);
}

/*
 * A file member for the writers: WR_GO submitted, WR_STOP, or WR_SERIAL
 * for the serial way.
 */
static enum wres
file_job(const char *file, uint32_t todo)
{
	const size_t tail = VESK_SUM_W + (opts->doModes ? VESK_MODE_W : 0);
	char	n[VESK_MAXNAME + 1];
	const char *p;
	uint64_t mode = 0;
	uint32_t sum;
	struct wjob *j;
	enum wres rc;

	if (path_problem(file, strlen(file)) || !job_bytes(todo + tail, &p)) {
		return (settled() ? WR_STOP : WR_SERIAL);
	}
	sum = vesk_sum(0, p, todo);
	if ((sum != scan_sum(p + todo) && !getenv("_QV_ALLOW_BAD_CRC")) ||
	    (opts->doModes &&
	    scan_strict(p + todo + VESK_SUM_W, VESK_MODE_W, 8, &mode))) {
		return (settled() ? WR_STOP : WR_SERIAL);
	}
	normpath(file, n);
	if ((rc = job_place(file, n, todo, 0, &j))) return (rc);
	/* the buffer's bytes stay where they are until the next read */
	j->data = (const char *)memcpy(job_tail(j), p, todo);
	j->kind = WJ_FILE;
	j->len = todo;
	j->sum = sum;
	j->cmode = j->want = opts->doModes ? (mode_t)(mode & 0777) : 0444;
	opts->done += todo;
	job_consume(todo + tail);
	return (workers_submit(j));
}

/* A symbolic link member for the writers: as file_job. */
static enum wres
link_job(const char *file, int pathlen)
{
	const size_t tail = VESK_SUM_W + VESK_MODE_W;
	char	n[VESK_MAXNAME + 1], *target;
	const char *p;
	uint64_t mode;
	struct wjob *j;
	enum wres rc;

	if (path_problem(file, strlen(file)) || pathlen <= 0 ||
	    pathlen > VESK_MAXNAME || !job_bytes((size_t)pathlen + tail, &p) ||
	    vesk_sum(0, p, (size_t)pathlen) != scan_sum(p + pathlen) ||
	    scan_strict(p + pathlen + VESK_SUM_W, VESK_MODE_W, 8, &mode)) {
		return (settled() ? WR_STOP : WR_SERIAL);
	}
	normpath(file, n);
	if ((rc = job_place(file, n, (size_t)pathlen + 1, 1, &j))) {
		return (rc);
	}
	j->kind = WJ_SYMLINK;
	target = job_tail(j);
	memcpy(target, p, (size_t)pathlen);
	target[pathlen] = 0;
	j->target = target;
	job_consume((size_t)pathlen + tail);
	/* what was known of the name and below it no longer holds */
	chain_forget(&member_dirs, n);
	chain_forget(&target_dirs, n);
	return (workers_submit(j));
}

/*
 * A large file's data, from the member's start, read and checksummed
 * here while the workers write it (WJ_PIECE): the main thread reads the
 * next piece while they copy the last ones into the file. Every piece is
 * the member's, and none is written but from this run's own buffers.
 * WR_GO when all of it is written; WR_STOP after the report of a
 * failure: a write (reported as it is retired, in order), else the end
 * of input; WR_SERIAL when the writers went serial, the rest of the data
 * left to the serial way with fd at the offset it reached.
 */
#define	CHUNK	(WARENA / 4)

static enum wres
stream_data(const char *file, int fd, uint32_t todo, uint32_t *left,
    uint32_t *sum)
{
	struct wjob *j;
	ssize_t	got;
	size_t	want;
	enum wres rc;

	while (*left > 0) {
		want = *left < CHUNK ? *left : CHUNK;
		if ((rc = workers_job(want, &j))) {
			if (rc == WR_STOP || workers_settle()) return (WR_STOP);
			if (lseek(fd, (off_t)(todo - *left), SEEK_SET) < 0) {
				struct wjob failed = {};

				failed.kind = WJ_FILE;
				failed.file = file;
				failed.err = errno;
				failed.result = WJ_WRITE;
				make_report(&failed);
				return (WR_STOP);
			}
			return (WR_SERIAL);
		}
		if ((got = in_read_into(j->mem, want)) <= 0) {
			workers_cancel(j);
			/* a piece before this one that failed is said first */
			premature(file);
			return (WR_STOP);
		}
		j->kind = WJ_PIECE;
		j->data = j->mem;
		j->n = j->base = "";
		j->file = file;
		j->fd = fd;
		j->off = todo - *left;
		j->len = (uint32_t)got;
		*sum = vesk_sum(*sum, j->data, (size_t)got);
		opts->done += (uint64_t)got;
		*left -= (uint32_t)got;
		if (workers_submit(j)) return (WR_STOP);
	}
	return (workers_settle() ? WR_STOP : WR_GO);
}

int
in_file(char *file, uint32_t todo, int extract)
{
	char	buf[16], n[VESK_MAXNAME + 1];
	const char *data = 0, *base;
	int	fd = -1, efd = -1, dfd, e;
	uint32_t left = todo, sum = 0, stored;
	uint64_t mode = 0;
	mode_t	cmode = 0666, want;
	struct walked w;
	struct wjob j = {};	/* what became of it, for its report */
	enum wres rc;

	if (extract && workers_on() &&
	    (rc = file_job(file, todo)) != WR_SERIAL) {
		return (rc == WR_STOP);
	}
	if (member_place(file, n, extract, &dfd, &base, &w)) return (1);
	j.kind = WJ_FILE;
	j.file = file;
	/*
	 * Verifying, a file at the name of an earlier symbolic link: the
	 * unpacking would meet the link there and write nothing through it.
	 */
	if (!extract && links_kind(n) == LINK_SYM) {
		below_link(w.why, sizeof(w.why), n);
		return (refuse_path(file, w.why));
	}
	in_expect((uint64_t)todo + VESK_SUM_W +
	    (opts->doModes ? VESK_MODE_W : 0));
	if (extract) cmode = create_mode(todo);
	if (extract && (fd = create_file(dfd, base, file, cmode, &w,
	    &j.dangling)) < 0) {
		j.err = errno;
		j.result = WJ_CREATE;
		/*
		 * Only a regular file can be this member already there: a
		 * link, a directory or a device is never taken for one.
		 */
		if (j.err != EEXIST ||
		    (efd = open_existing(dfd, base, todo)) < 0) {
			return (make_report(&j));
		}
		/* same size: read and compare, write nothing */
	}
	if (fd >= 0 && todo >= CHUNK && workers_on()) {
		if (stream_data(file, fd, todo, &left, &sum) == WR_STOP) {
			goto fail;
		}
	}
	while (left > 0) {
		/* the data is checksummed and written where it was read */
		int	got = in_take(&data, left);

		if (got <= 0) {
			premature(file);
			goto fail;
		}
		opts->done += (uint64_t)got;
		sum = vesk_sum(sum, data, (size_t)got);
		if (fd >= 0 && write_all(fd, data, (size_t)got)) {
			j.err = errno;
			j.result = WJ_WRITE;
			make_report(&j);
			goto fail;
		}
		left -= (uint32_t)got;
	}
	if (readn(0, buf, VESK_SUM_W) != VESK_SUM_W) {
		say_errno(RPT_FILE_SUM, "chksum read");
		goto fail;
	}
	buf[VESK_SUM_W] = 0;
	stored = scan_sum(buf);
	if (stored != sum && !getenv("_QV_ALLOW_BAD_CRC")) {
		mismatch(sum, stored, file);
		goto fail;
	}
	if (opts->doModes) {
		if (read_mode(buf, RPT_FILE_MODE, file, &mode)) goto fail;
	}
	if (efd >= 0) {
		/* an existing file is never changed, whatever it holds */
		j.result = sum_fd(efd) == sum ? WJ_SAME : WJ_DIFFERS;
		close(efd);
		return (make_report(&j));
	}
	if (fd >= 0) {
		/*
		 * Set outright on the descriptor, so the umask takes nothing
		 * away and the bits land on the file this member created.
		 */
		want = opts->doModes ? (mode_t)(mode & 0777) : 0444;
		if (!has_mode(fd, cmode, want) && fchmod(fd, want)) {
			j.err = errno;
			j.result = WJ_CHMOD;
			make_report(&j);
			goto fail;
		}
		e = close(fd);
		fd = -1;
		if (e) {
			/* a deferred write error: the data did not all land */
			j.err = errno;
			j.result = WJ_CLOSE;
			make_report(&j);
			unlinkat(dfd, base, 0);
			return (1);
		}
	}
	j.result = WJ_MADE;
	return (make_report(&j));
fail:
	if (efd >= 0) close(efd);
	if (fd >= 0) {
		close(fd);
		unlinkat(dfd, base, 0);
	}
	return (1);
}

/*
 * Whether base in dfd and tbase in tdfd are one directory entry, so
 * that removing the first would remove the hard link's own target.
 */
static int
same_entry(int dfd, const char *base, int tdfd, const char *tbase)
{
	struct stat a, b;

	if (strcmp(base, tbase)) return (0);
	if (dfd == tdfd) return (1);
	if (fstatat(dfd, "", &a, AT_EMPTY_PATH) ||
	    fstatat(tdfd, "", &b, AT_EMPTY_PATH)) {
		return (1);	/* cannot tell: take no chance */
	}
	return (a.st_dev == b.st_dev && a.st_ino == b.st_ino);
}

/*
 * Where the hard-link target tn is. Most targets lie in the member's own
 * directory or near it, and the member's walk has just opened and judged
 * the levels it shares with the target's directory (dfd is the member's
 * directory, -1 when that walk failed). The member's own directory
 * serves as it is; under a level that is not there (verifying) nothing
 * is, and only the link members met can stand in the way; else the
 * targets' own chain walks, creating nothing.
 */
static int
target_place(const char *tn, int dfd, int extract, int *tdfd,
    const char **tbase, struct walked *tw)
{
	char	pre[VESK_MAXNAME + 1];
	const char *s = strrchr(tn, '/');
	size_t	dlen = s ? (size_t)(s - tn) : 0, at = 0, e;
	int	keep = 0;

	if (dfd == -1) return (place(&target_dirs, tn, 0, !extract, tdfd, tbase, tw));
	tw->err = tw->mkerr = 0;
	tw->why[0] = 0;
	*tbase = s ? s + 1 : tn;
	while (keep < member_dirs.depth) {
		e = member_dirs.end[keep + 1];
		if (e > dlen || memcmp(member_dirs.path + at, tn + at, e - at) ||
		    (e < dlen && tn[e] != '/')) {
			break;
		}
		keep++;
		at = e + 1;
	}
	if (keep == member_dirs.depth && dlen == member_dirs.end[keep]) {
		*tdfd = dfd;
		if (dfd == ABSENT) tw->err = member_dirs.err[keep];
		return (WALK_OK);
	}
	if (keep == 0 || member_dirs.fd[keep] != ABSENT) {
		return (place(&target_dirs, tn, 0, !extract, tdfd, tbase, tw));
	}
	for (e = member_dirs.end[keep]; e < dlen;) {
		s = (const char *)memchr(tn + e + 1, '/', dlen - e - 1);
		e = s ? (size_t)(s - tn) : dlen;
		memcpy(pre, tn, e);
		pre[e] = 0;
		if (links_kind(pre)) {
			below_link(tw->why, sizeof(tw->why), pre);
			return (WALK_UNSAFE);
		}
	}
	*tdfd = ABSENT;
	tw->err = member_dirs.err[keep];
	return (WALK_OK);
}

/*
 * A hard link member for the writers: as link_job. Its target must be
 * found where a serial run finds it: a job in flight that makes a name
 * on the way to it lands first, and the job that makes the target
 * itself, if one is in flight, is the only one this job waits for.
 */
static enum wres
hardlink_job(const char *file, int pathlen)
{
	const size_t tail = VESK_SUM_W + (opts->doModes ? VESK_MODE_W : 0);
	char	n[VESK_MAXNAME + 1], tn[VESK_MAXNAME + 1], *t;
	char	target[VESK_MAXNAME + 1];
	const char *p, *tbase;
	uint64_t mode;
	uint32_t after;
	struct walked tw;
	struct wjob *j;
	enum wres rc;
	int	tdfd = -1;

	if (path_problem(file, strlen(file)) || pathlen <= 0 ||
	    pathlen > VESK_MAXNAME || !job_bytes((size_t)pathlen + tail, &p) ||
	    path_problem(p, (size_t)pathlen) ||
	    vesk_sum(0, p, (size_t)pathlen) != scan_sum(p + pathlen) ||
	    (opts->doModes &&
	    scan_strict(p + pathlen + VESK_SUM_W, VESK_MODE_W, 8, &mode))) {
		return (settled() ? WR_STOP : WR_SERIAL);
	}
	memcpy(target, p, (size_t)pathlen);
	target[pathlen] = 0;
	normpath(target, tn);
	normpath(file, n);
	if (!strcmp(n, tn)) return (settled() ? WR_STOP : WR_SERIAL);
	if (workers_maker(tn, &after) == WM_BELOW &&
	    (rc = workers_settle())) {
		return (rc);
	}
	if ((rc = job_place(file, n, strlen(tn) + 1, 1, &j))) return (rc);
	j->waits = workers_maker(tn, &j->after) == WM_MAKES;
	if (target_place(tn, j->dfd, 1, &tdfd, &tbase, &tw) != WALK_OK ||
	    !USABLE(tdfd)) {
		workers_cancel(j);
		return (settled() ? WR_STOP : WR_SERIAL);
	}
	j->kind = WJ_HARDLINK;
	t = job_tail(j);
	memcpy(t, tn, strlen(tn) + 1);
	j->target = t;
	j->tbase = t + (tbase - tn);
	j->tdfd = tdfd;
	job_consume((size_t)pathlen + tail);
	/* what was known of the name and below it no longer holds */
	chain_forget(&member_dirs, n);
	chain_forget(&target_dirs, n);
	return (workers_submit(j));
}

/*
 * Symbolic and hard links: one reader, with the differences in the
 * report numbers, the mode field and the checks of a hard link's target.
 */
static int
in_link(char *file, int pathlen, int extract, int hard)
{
	char	target[VESK_MAXNAME + 1], fld[VESK_SUM_W + 1];
	char	n[VESK_MAXNAME + 1], tn[VESK_MAXNAME + 1];
	const char *why, *base, *tbase = 0;
	uint32_t sum;
	uint64_t mode;
	int	made = 0, dfd, tdfd = -1, rc, kind = LINK_SYM;
	struct walked w, tw;
	struct wjob j = {};	/* what became of it, for its report */
	enum wres wrc;
	struct stat st;

	/*
	 * What -f replaces goes only once all before it landed: the serial
	 * way, after the jobs.
	 */
	if (extract && workers_on() && !opts->force) {
		wrc = hard ? hardlink_job(file, pathlen) :
		    link_job(file, pathlen);
		if (wrc != WR_SERIAL) return (wrc == WR_STOP);
	} else if (extract && settled()) {
		return (1);
	}
	if (member_place(file, n, extract, &dfd, &base, &w)) return (1);
	j.kind = hard ? WJ_HARDLINK : WJ_SYMLINK;
	j.file = file;
	if (!hard && pathlen == 0) {
		return (say("symlink with 0 length?\n"));
	}
	if (!hard && pathlen < 0) return (1);
	if (pathlen <= 0 || pathlen > VESK_MAXNAME) {
		return (say("Bad link length %d for %s\n", pathlen, file));
	}
	in_expect((uint64_t)pathlen + VESK_SUM_W +
	    (!hard || opts->doModes ? VESK_MODE_W : 0));
	if (readn(0, target, pathlen) != pathlen) return (1);
	target[pathlen] = 0;
	if (hard) {
		/* a symbolic link may point anywhere; a hard link may not */
		if (!(why = path_problem(target, (size_t)pathlen))) {
			normpath(target, tn);
			rc = target_place(tn, dfd, extract, &tdfd, &tbase, &tw);
			if (rc == WALK_UNSAFE) why = tw.why;
		}
		if (why) {
			return (say("Unsafe link target [%s] for %s: %s\n",
			    target, file, why));
		}
		/* a name is never linked to itself: it is already there */
		if (strcmp(n, tn) == 0) {
			errno = EEXIST;
			return (say_errno(RPT_HARDLINK_SELF, file));
		}
		/* what stands at the name: the target's own kind */
		kind = LINK_HARD;
		if (links_kind(tn) == LINK_SYM || (!extract && USABLE(tdfd) &&
		    fstatat(tdfd, tbase, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
		    S_ISLNK(st.st_mode))) {
			kind = LINK_SYM;
		}
	}
	sum = vesk_sum(0, target, (size_t)pathlen);
	if (extract) {
		if (!USABLE(dfd) || (hard && !USABLE(tdfd))) {
			rc = -1;
			errno = !USABLE(dfd) ? link_dir_err(&w) : tw.err;
		} else {
			rc = hard ? linkat(tdfd, tbase, dfd, base, 0) :
			    symlinkat(target, dfd, base);
		}
		/* without its directory there is nothing to replace */
		if (rc && opts->force && USABLE(dfd)) {
			if (hard && same_entry(dfd, base, tdfd, tbase)) {
				errno = EEXIST;
			} else {
				unlinkat(dfd, base, 0);
				rc = hard ? linkat(tdfd, tbase, dfd, base, 0) :
				    symlinkat(target, dfd, base);
			}
		}
		if (rc) {
			j.err = errno;
			j.result = WJ_CREATE;
			return (make_report(&j));
		}
		made = 1;
	}
	/* what was known of the name and below it no longer holds */
	chain_forget(&member_dirs, n);
	chain_forget(&target_dirs, n);
	if (!extract && links_add(n, kind)) {
		say("Out of memory for %s\n", file);
		goto fail;
	}
	if (readn(0, fld, VESK_SUM_W) != VESK_SUM_W) {
		say_errno(hard ? RPT_HARDLINK_SUM : RPT_SYMLINK_SUM, "chksum read");
		goto fail;
	}
	fld[VESK_SUM_W] = 0;
	if (scan_sum(fld) != sum) {
		mismatch(sum, scan_sum(fld), file);
		goto fail;
	}
	if (!hard || opts->doModes) {
		/* the value is not applied: a link's own bits mean nothing */
		if (read_mode(fld, hard ? RPT_HARDLINK_MODE : RPT_SYMLINK_MODE,
		    file, &mode)) {
			goto fail;
		}
	}
	j.result = WJ_MADE;
	return (make_report(&j));
fail:
	if (made) unlinkat(dfd, base, 0);
	return (1);
}

int
in_symlink(char *file, int pathlen, int extract)
{
	return (in_link(file, pathlen, extract, 0));
}

int
in_hardlink(char *file, int pathlen, int extract)
{
	return (in_link(file, pathlen, extract, 1));
}

/* The archive. */

/* One member after its path and kind field; 0 or 1. */
static int
member(char *path, int len, char *kind, int extract)
{
	const char *why;
	uint64_t todo;

	if (opts->bp_tuple) return (in_bptuple(path, kind, extract));
	if ((why = path_problem(path, (size_t)len))) {
		return (refuse_path(path, why));
	}
	if (memcmp(kind, VESK_TAG_SYMLINK, VESK_TAG_W) == 0) {
		return (in_symlink(path,
		    scan_int(kind + VESK_TAG_W, VESK_LEN_W), extract));
	}
	if (memcmp(kind, VESK_TAG_HARDLINK, VESK_TAG_W) == 0) {
		return (in_hardlink(path,
		    scan_int(kind + VESK_TAG_W, VESK_LEN_W), extract));
	}
	if (scan_strict(kind, VESK_KIND_W, 10, &todo) || todo > 0xffffffffu) {
		return (say(
		    "Damaged archive: bad kind and length field [%s] for %s\n",
		    kind, path));
	}
	return (in_file(path, (uint32_t)todo, extract));
}

/* A gzip stream's first two bytes: such input wants decompressing first. */
static int
gzipped(const char *head)
{
	return ((unsigned char)head[0] == 0x1f &&
	    (unsigned char)head[1] == 0x8b);
}

/*
 * The n bytes at f as a report shows them, in buf of 4 * n + 1 bytes:
 * printable ASCII (0x20 to 0x7e) as it is, every other byte as \xNN in
 * lower-case hex, and so the backslash too, which as itself would make
 * an escape ambiguous. Whatever the input holds, the terminal gets text.
 */
static char *
shown(const char *f, int n, char *buf)
{
	char	*p = buf;
	int	i;

	for (i = 0; i < n; i++) {
		unsigned char c = (unsigned char)f[i];

		if (c >= 0x20 && c <= 0x7e && c != '\\') {
			*p++ = (char)c;
		} else {
			*p++ = '\\';
			*p++ = 'x';
			*p++ = "0123456789abcdef"[c >> 4];
			*p++ = "0123456789abcdef"[c & 15];
		}
	}
	*p = 0;
	return (buf);
}

static int
read_archive(int extract)
{
	char	path[VESK_MAXNAME + 1], kind[VESK_KIND_W + 1], lenf[VESK_LEN_W];
	const char *magic = opts->doModes ? VESK_MAGIC_MODES : VESK_MAGIC_PLAIN;
	char	unknown[32];
	const char *why;
	int	n, len;

	/* each pass reads one header; a continuation loops back for the next */
	for (;;) {
		memset(path, 0, sizeof(path));
		if (readn(0, path, VESK_MAGIC_W) != VESK_MAGIC_W) {
			n = errno;
			say_errno(RPT_READ_MAGIC, "read");
			/* said only after the report above, if that was given */
			return (n || say("The input ended before an archive's "
			    "header: standard input is empty or too short.\n"));
		}
		if (memcmp(path, magic, VESK_MAGIC_W)) {
			char	text[4 * VESK_MAGIC_W + 1];

			if (gzipped(path)) {
				return (say("This input is gzip-compressed: "
				    "decompress it first, e.g. gzip -dc FILE | "
				    "vesk -i\n"));
			}
			say("Version mismatch [%s]<>[%s]\n",
			    shown(path, VESK_MAGIC_W, text), magic);
			if (!memcmp(path, opts->doModes ? VESK_MAGIC_PLAIN :
			    VESK_MAGIC_MODES, VESK_MAGIC_W)) {
				say(opts->doModes ? "This archive carries no "
				    "permission bits: read it without -m.\n" :
				    "This archive carries permission bits: read "
				    "it with -m.\n");
			}
			return (1);
		}
		for (;;) {
			if ((n = readn(0, lenf, VESK_LEN_W)) == 0) {
				return (settled());
			}
			if (n != VESK_LEN_W) {
				return (say_errno(RPT_READ_LEN, "read"));
			}
			if ((len = scan_int(lenf, VESK_LEN_W)) <= 0) break;
			if (len > VESK_MAXNAME) {
				return (say("Bad length in vesk\n"));
			}
			in_expect((uint64_t)len + VESK_KIND_W);
			if (readn(0, path, len) != len) {
				return (say_errno(RPT_READ_PATH, "read"));
			}
			path[len] = 0;
			if (readn(0, kind, VESK_KIND_W) != VESK_KIND_W) {
				return (say_errno(RPT_READ_KIND, "read"));
			}
			kind[VESK_KIND_W] = 0;
			if (member(path, len, kind, extract)) return (1);
		}
		/*
		 * A trailer: the end, a continuation or a writer's error. What
		 * failed before a continuation ends the run there (end_line
		 * says so): nothing more is read.
		 */
		if (len != -VESK_CONTINUE || settled()) break;
	}
	if (end_line()) return (1);
	if (len == 0) return (0);
	if (!(why = vesk_trailer_why(-len))) {
		snprintf(unknown, sizeof(unknown), "unknown error %d", -len);
		why = unknown;
	}
	say("Incomplete archive: %s\n", why);
	end_line();
	return (-len);
}

int
vesk_in(int extract)
{
	int	rc;

	links_clear();
	in_start();
	make_begin(extract);
	rc = read_archive(extract);
	if (make_end() && rc == 0) rc = 1;
	in_stop();
	links_clear();
	return (rc);
}

/*
 * gzmember [-c BYTES] [-j N] [-l LEVEL] IN OUT: compress the file IN
 * into the gzip file OUT for the installer's payload.
 *
 * OUT is a series of gzip members, the pieces of installer/pieces.h, one
 * for every BYTES of IN (default 1 MiB; an empty IN gives one piece), so
 * that the installer can inflate them side by side. Any gzip reader takes
 * the series as one file. Every piece has the fixed header of that
 * format, whose extra field tells where the next piece starts, where
 * this one's data goes and how many follow, so that a series cut short
 * between two pieces is still told from a whole one.
 *
 * N threads (default: the processors this process may use, at most 64)
 * compress the pieces with libdeflate at LEVEL (1 to 12, default
 * DEFAULT_LEVEL), each piece on its own, and the main thread writes them
 * in their order; a window of pieces per thread bounds the memory. A
 * piece's bytes depend on its data and the level alone, so the same
 * input always gives the same bytes, whatever N. A piece that libdeflate
 * cannot fit in PIECE_ROOM (the most the installer takes) is stored
 * instead, in stored blocks that always fit.
 *
 * OUT is written under a temporary name and renamed into place, so a
 * failed run leaves no member that a build could take for finished.
 * Errors: a message and status 1. On a terminal, standard error shows
 * the pieces done and the rate on one line as they are written; either
 * way a summary line ends a run that succeeds.
 */
#include <errno.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "installer/pieces.h"
#include "utils/cpus.h"
#include "utils/fullio.h"

static const char SRC[] = "tools/gzmember";

#define	MAXTHREADS	64
/*
 * The default level, the fastest whose output is no larger than zlib's
 * level 9 on the benchmark's trees (bench/compress.sh): libdeflate's 8
 * and 9 make more of the large tree than its 7 does. 10 to 12 make some
 * 4 % less again, at three to five times the time.
 */
#define	DEFAULT_LEVEL	7
/* pieces in flight per thread: one compressed, one being compressed */
#define	WINDOW		2
/* the least time between two updates of the progress line, ns */
#define	TICK		(200 * 1000 * 1000LL)

/* One piece's place in the window: its bytes once a thread made them. */
struct slot {
	unsigned char	*out;	/* PIECE_ROOM of a whole piece */
	size_t	size;		/* the piece's bytes, once ready */
	int	ready;
};

/*
 * What the threads share, under lock: the next piece to hand out, the
 * pieces written, and whether the run failed (then everyone stops). A
 * thread takes piece i only while i is within the window of the pieces
 * written, and fills slot i % nslots; the main thread writes the slots
 * in order and frees each.
 */
static struct {
	int	in;
	const char	*from;
	size_t	piece;		/* data of a piece but the last */
	off_t	length;		/* of IN */
	unsigned long	pieces;
	int	level;
	struct slot	*slots;
	unsigned long	nslots;
	pthread_mutex_t	lock;
	pthread_cond_t	ready;	/* a slot is ready or the run failed */
	pthread_cond_t	freed;	/* a slot is free or the run failed */
	unsigned long	next;
	unsigned long	written;
	int	failed;
	const char	*name, *why;	/* the first failure's, for its message, */
	int	err;			/* or its errno when why is null */
} job = { -1, 0, 0, 0, 0, 0, 0, 0, PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, 0, 0, 0 };

/* What the main thread has written, for the progress line and summary. */
static struct {
	long long	start;	/* ns */
	double	data, bytes;	/* IN's and OUT's */
	int	shown;		/* the progress line is on the terminal */
} done;

/*
 * End the run: everyone stops, and the main thread tells the first
 * failure, of name, for the reason why or else errno's.
 */
static void
fail(const char *name, const char *why)
{
	int	e = errno;

	pthread_mutex_lock(&job.lock);
	if (!job.failed) {
		job.name = name;
		job.why = why;
		job.err = e;
	}
	job.failed = 1;
	pthread_cond_broadcast(&job.ready);
	pthread_cond_broadcast(&job.freed);
	pthread_mutex_unlock(&job.lock);
}

/*
 * The n bytes at in as stored deflate blocks at out: n plus 5 bytes for
 * every 65535 (one block for none), which PIECE_ROOM always holds. The
 * size.
 */
static size_t
stored(const unsigned char *in, size_t n, unsigned char *out)
{
	unsigned char	*o = out;

	do {
		size_t	len = n < 65535 ? n : 65535;

		*o++ = len == n;	/* the last block, byte-aligned */
		o[0] = len & 0xff;
		o[1] = len >> 8;
		o[2] = ~len & 0xff;
		o[3] = (~len >> 8) & 0xff;
		memcpy(o + 4, in, len);
		o += 4 + len;
		in += len;
		n -= len;
	} while (n > 0);
	return ((size_t)(o - out));
}

/*
 * One piece from the n bytes at in into out (PIECE_ROOM(n) bytes), with
 * after pieces to follow. Its size.
 */
static size_t
member(struct libdeflate_compressor *c, const unsigned char *in, size_t n,
    unsigned long after, unsigned char *out)
{
	size_t	room = PIECE_ROOM(n) - PIECE_HEAD - PIECE_TRAIL, d, size;

	d = libdeflate_deflate_compress(c, in, n, out + PIECE_HEAD, room);
	if (d == 0) d = stored(in, n, out + PIECE_HEAD);
	size = PIECE_HEAD + d + PIECE_TRAIL;
	piece_put_head(out, (uint32_t)size, (uint32_t)n, (uint32_t)after);
	piece_put32(out + size - PIECE_TRAIL, libdeflate_crc32(0, in, n));
	piece_put32(out + size - PIECE_TRAIL + 4, (uint32_t)n);
	return (size);
}

/* A compressing thread: pieces from the window until none is left. */
static void *
worker(void *)
{
	struct libdeflate_compressor	*c;
	unsigned char	*ibuf, one;
	unsigned long	i;
	struct slot	*s;
	size_t	want, size;
	ssize_t	n;
	off_t	off;

	c = libdeflate_alloc_compressor(job.level);
	ibuf = (unsigned char *)malloc(job.piece);
	if (!c || !ibuf) {
		fail(job.from, "out of memory");
		goto out;
	}
	pthread_mutex_lock(&job.lock);
	for (;;) {
		while (!job.failed && job.next < job.pieces &&
		    job.next >= job.written + job.nslots) {
			pthread_cond_wait(&job.freed, &job.lock);
		}
		if (job.failed || job.next >= job.pieces) break;
		i = job.next++;
		pthread_mutex_unlock(&job.lock);

		off = (off_t)i * (off_t)job.piece;
		want = job.length - off < (off_t)job.piece ?
		    (size_t)(job.length - off) : job.piece;
		if ((n = pread_full(job.in, ibuf, want, off)) < 0) {
			fail(job.from, 0);
			goto out;
		}
		/* the file's size counted the pieces: no more, no less */
		if ((size_t)n != want || (i == job.pieces - 1 &&
		    (n = pread_full(job.in, &one, 1, job.length)) != 0)) {
			fail(job.from, n < 0 ? 0 : "changed while read");
			goto out;
		}
		s = &job.slots[i % job.nslots];
		size = member(c, ibuf, want, job.pieces - 1 - i, s->out);

		pthread_mutex_lock(&job.lock);
		s->size = size;
		s->ready = 1;
		pthread_cond_signal(&job.ready);
	}
	pthread_mutex_unlock(&job.lock);
out:
	free(ibuf);
	if (c) libdeflate_free_compressor(c);
	return (0);
}

static long long
now(void)
{
	struct timespec	ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ((long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
}

/*
 * The last line of a run: the summary when ok, else the end of the
 * progress line (if any) before the message that follows. On a terminal
 * the summary takes the progress line's place.
 */
static void
summary(int ok, const char *from)
{
	if (ok) {
		fprintf(stderr, "%sgzmember: %s: %lu piece%s, %.1f MB into %.1f "
		    "MB, %.1f s%s\n", done.shown ? "\r" : "", from, job.pieces,
		    job.pieces == 1 ? "" : "s", done.data / 1e6, done.bytes / 1e6,
		    (double)(now() - done.start) / 1e9, done.shown ? "\033[K" : "");
	} else if (done.shown) {
		fputc('\n', stderr);
	}
	done.shown = 0;
}

/*
 * Compress the regular file in to out with threads threads; 0, or -1
 * after a message. The pieces are counted from the file's size, so a
 * file that changes while it is read is refused.
 */
static int
compress_fd(int in, int out, size_t piece, int level, int threads,
    const char *from, const char *to)
{
	pthread_t	tid[MAXTHREADS];
	unsigned long	i;
	int	started = 0, tty = isatty(2), ready, rc = -1;
	long long	last = now(), t;
	struct stat	sb;
	struct slot	*s;

	errno = 0;
	if (fstat(in, &sb) || !S_ISREG(sb.st_mode)) {
		fprintf(stderr, "%s: %s: %s\n", SRC, from,
		    errno ? strerror(errno) : "not a regular file");
		return (-1);
	}
	job.in = in;
	job.from = from;
	job.piece = piece;
	job.length = sb.st_size;
	job.level = level;
	job.pieces = job.length ?
	    (unsigned long)((job.length - 1) / (off_t)piece + 1) : 1;
	if (job.pieces > 0xffffffffUL) {
		fprintf(stderr, "%s: %s: too large\n", SRC, from);
		return (-1);
	}
	if ((unsigned long)threads > job.pieces) threads = (int)job.pieces;
	job.nslots = (unsigned long)threads * WINDOW;
	if (job.nslots > job.pieces) job.nslots = job.pieces;
	job.slots = (struct slot *)calloc(job.nslots, sizeof(struct slot));
	for (i = 0; job.slots && i < job.nslots; i++) {
		if (!(job.slots[i].out = (unsigned char *)malloc(PIECE_ROOM(piece))))
			break;
	}
	if (!job.slots || i < job.nslots) {
		fprintf(stderr, "%s: %s: out of memory\n", SRC, from);
		goto out;
	}
	for (; started < threads; started++) {
		if ((errno = pthread_create(&tid[started], 0, worker, 0))) {
			fail(from, 0);
			break;
		}
	}

	for (i = 0; i < job.pieces; i++) {
		s = &job.slots[i % job.nslots];
		pthread_mutex_lock(&job.lock);
		while (!job.failed && !s->ready)
			pthread_cond_wait(&job.ready, &job.lock);
		ready = s->ready;
		pthread_mutex_unlock(&job.lock);
		if (!ready) break;
		/* the slot is the writer's until it is freed */
		if (write_all(out, s->out, s->size)) {
			fail(to, 0);
			break;
		}
		done.bytes += (double)s->size;
		done.data += (double)piece_get32(s->out + PIECE_MAGIC + 4);
		pthread_mutex_lock(&job.lock);
		s->ready = 0;
		job.written++;
		pthread_cond_broadcast(&job.freed);
		pthread_mutex_unlock(&job.lock);
		t = now();
		if (tty && (t - last >= TICK || i + 1 == job.pieces)) {
			last = t;
			done.shown = 1;
			fprintf(stderr, "\rpieces %lu of %lu, %.1f MB/s", i + 1,
			    job.pieces, done.data / 1e6 /
			    ((double)(t - done.start) / 1e9 + 1e-9));
		}
	}
	while (started > 0) pthread_join(tid[--started], 0);
	if (job.failed) {
		summary(0, from);
		fprintf(stderr, "%s: %s: %s\n", SRC, job.name,
		    job.why ? job.why : strerror(job.err));
	} else {
		rc = 0;
	}
out:
	for (i = 0; job.slots && i < job.nslots; i++) free(job.slots[i].out);
	free(job.slots);
	job.slots = 0;
	return (rc);
}

static void
usage(void)
{
	fprintf(stderr, "usage: gzmember [-c BYTES] [-j N] [-l LEVEL] IN OUT\n");
	exit(1);
}

/* The decimal number s, from lo to hi, else the usage. */
static unsigned long
number(const char *s, unsigned long lo, unsigned long hi)
{
	unsigned long	v;
	char	*end;

	errno = 0;
	v = strtoul(s, &end, 10);
	if (errno || end == s || *end || *s == '-' || v < lo || v > hi) usage();
	return (v);
}

int
main(int ac, char **av)
{
	char	tmp[1024];
	size_t	piece = 1024 * 1024;
	int	in, out, c, threads = cpus(), level = DEFAULT_LEVEL;

	if (threads > MAXTHREADS) threads = MAXTHREADS;

	while ((c = getopt(ac, av, "+c:j:l:")) != -1) {
		switch (c) {
		case 'c': piece = number(optarg, 1, PIECE_MAXDATA); break;
		case 'j': threads = (int)number(optarg, 1, MAXTHREADS); break;
		case 'l': level = (int)number(optarg, 1, 12); break;
		default: usage();
		}
	}
	ac -= optind;
	av += optind;
	if (ac != 2) usage();
	/* a write beyond the limit of a file's size fails like any other */
	signal(SIGXFSZ, SIG_IGN);
	done.start = now();
	if (snprintf(tmp, sizeof(tmp), "%s.tmp", av[1]) >= (int)sizeof(tmp)) {
		fprintf(stderr, "%s: name too long: %s\n", SRC, av[1]);
		return (1);
	}
	if ((in = open(av[0], O_RDONLY)) < 0) {
		fprintf(stderr, "%s: %s: %s\n", SRC, av[0], strerror(errno));
		return (1);
	}
	/* made afresh, never through a link that stands at its name */
	(void)unlink(tmp);
	if ((out = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
	    0644)) < 0) {
		fprintf(stderr, "%s: %s: %s\n", SRC, tmp, strerror(errno));
		close(in);
		return (1);
	}
	if (compress_fd(in, out, piece, level, threads, av[0], tmp)) {
		close(in);
		close(out);
		unlink(tmp);
		return (1);
	}
	close(in);
	if (close(out) || rename(tmp, av[1])) {
		summary(0, av[0]);
		fprintf(stderr, "%s: %s: %s\n", SRC, av[1], strerror(errno));
		unlink(tmp);
		return (1);
	}
	summary(1, av[0]);
	return (0);
}

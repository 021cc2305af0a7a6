/*
 * Payload members: from the program's data to a file of the temporary
 * directory, through a compressed intermediate file.
 *
 * The build writes every member as a series of gzip members of 1 MiB of
 * data each, whose headers tell where each one starts and where its data
 * goes (the pieces of installer/pieces.h, made by tools/gzmember). Such a
 * member is inflated by a few threads side by side, each reading its
 * pieces from the intermediate file, inflating each (in one call of
 * libdeflate when it fits in the thread's block with its data, else by
 * zlib in a stream) and writing its data at its own offset of the
 * output. Any other gzip file is inflated in one stream, by zlib, whose
 * CRC-32 serves all.
 *
 * The member's bytes in the program's data are written to the
 * intermediate file 1 MiB at a time, and the pages of each MiB are given
 * back behind the writes (installer/owndata.h): with the threads' blocks
 * of a fixed size, the installer's memory stays the same whatever the
 * size of its payload.
 *
 * A member that is not what the build made can only come from a damaged
 * copy of the installer: its report is followed by the advice to fetch
 * it again. payload_intact gives the same advice before anything starts
 * when the program's file is shorter than its segments.
 */
#include <sys/auxv.h>
#include <sys/stat.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include "installer/extract.h"
#include "installer/owndata.h"
#include "installer/pieces.h"
#include "installer/setup.h"
#include "utils/aprintf.h"
#include "utils/cpus.h"
#include "utils/fullio.h"
#include "utils/smartrename.h"
#include "utils/utils.h"

static const char SRC[] = "extractor";
static const char DAMAGED[] = "This installer is damaged: download it again.\n";

#define	CREATE	(O_WRONLY | O_CREAT | O_TRUNC | O_EXCL)

/*
 * The one-stream path's output and input blocks: large, so that the read
 * and write calls are few.
 */
#define	DBUF	(128 * 1024)
#define	ZBUF	(64 * 1024)
static char	dbuf[DBUF];

/*
 * The member is written to the intermediate file WCHUNK bytes at a time:
 * the pages written are given back after each write. (On Linux 6.18 with
 * ext4, writes of a multiple of 2 MiB took three times as long as these.)
 */
#define	WCHUNK	(1024 * 1024)

/*
 * At most NWORK threads inflate, the caller's among them. Each has its
 * own decompressors and one block of BLOCK bytes, made at its first
 * piece, which is all the memory that it touches: a piece that fits in
 * it whole with its data (as the build's pieces of 1 MiB do when they
 * are compressed to half) is read into it and inflated in one call of
 * libdeflate, its data beside it; any other is inflated by zlib in a
 * stream, SIN bytes read and SOUT bytes of data written at a time, in
 * the block's first bytes. So each thread takes at most BLOCK while it
 * runs, whatever the pieces, and nothing after.
 */
#define	NWORK	4
#define	WSTACK	(256 * 1024)
#define	BLOCK	(1536 * 1024)
#define	SIN	(256 * 1024)
#define	SOUT	(512 * 1024)

struct worker {
	pthread_t	tid;
	struct libdeflate_decompressor	*d;
	z_stream	z;
	int	zready;
	unsigned char	*block;
};
static struct worker	workers[NWORK];

/* One piece: where it lies in the intermediate file, where its data goes. */
struct piece {
	off_t	coff, uoff;
	uint32_t	clen, ulen;
};

/*
 * What the threads share: the files, the next piece to hand out, the
 * number of pieces still to come (-1 before the first) and the first
 * failure, a line of extract.h with its errno, 0 for damage. Everything
 * but stop is read and changed under the lock, or before the threads
 * start.
 */
static struct {
	pthread_mutex_t	lock;
	int	zz, out;
	off_t	length;
	off_t	next, unext;
	int64_t	after;
	int	line, err;
	int	stop;
} run = { PTHREAD_MUTEX_INITIALIZER, -1, -1, 0, 0, 0, -1, 0, 0, 0 };

/*
 * Read all n bytes at off: 0, or -1 with errno, EIO for a file that ends
 * before them.
 */
static int
read_at(int fd, unsigned char *p, size_t n, off_t off)
{
	ssize_t	got = pread_full(fd, p, n, off);

	if (got < 0) return (-1);
	if ((size_t)got < n) {
		errno = EIO;
		return (-1);
	}
	return (0);
}

/*
 * End the installer after the report of line for path: err is the
 * system's reason, or 0 for damaged data, which is reported as EIO and
 * followed by the advice.
 */
static void
die(int line, int err, const char *path)
{
	errno = err ? err : EIO;
	my_perror(SRC, line, path);
	if (!err) fputs(DAMAGED, stderr);
	exit(1);
}

/* Keep the first failure; every thread stops at its next step. */
static void
fail_locked(int line, int err)
{
	if (!run.line) {
		run.line = line;
		run.err = err;
	}
	__atomic_store_n(&run.stop, 1, __ATOMIC_RELAXED);
}

static void
fail(int line, int err)
{
	pthread_mutex_lock(&run.lock);
	fail_locked(line, err);
	pthread_mutex_unlock(&run.lock);
}

/*
 * Hand out the next piece: 1, or 0 when none is left or the run failed.
 * A header that is not a piece's, a size that runs past the end of the
 * member, data that deflate cannot make of the piece (which must not
 * move the next pieces' places), sizes beyond the limits of pieces.h, a
 * count of pieces that does not go down by one, bytes after the last
 * piece or an end before it are damage.
 */
static int
claim(struct piece *p)
{
	unsigned char	h[PIECE_HEAD];
	uint32_t	clen, ulen, after;
	int	got = 0;

	pthread_mutex_lock(&run.lock);
	if (run.line) goto out;
	if (run.after == 0) {
		if (run.next != run.length) fail_locked(EXTRACT_AT_DAMAGED, 0);
		goto out;
	}
	if (run.length - run.next < PIECE_HEAD + PIECE_TRAIL) {
		fail_locked(EXTRACT_AT_DAMAGED, 0);
		goto out;
	}
	if (read_at(run.zz, h, PIECE_HEAD, run.next)) {
		fail_locked(EXTRACT_AT_ZZ_READ, errno);
		goto out;
	}
	if (!piece_head(h, &clen, &ulen, &after) ||
	    clen < PIECE_HEAD + PIECE_TRAIL || clen > run.length - run.next ||
	    ulen > (uint64_t)clen * PIECE_DMAX || ulen > PIECE_MAXDATA ||
	    clen > PIECE_ROOM(ulen) ||
	    (run.after > 0 && after != run.after - 1)) {
		fail_locked(EXTRACT_AT_DAMAGED, 0);
		goto out;
	}
	p->coff = run.next;
	p->clen = clen;
	p->uoff = run.unext;
	p->ulen = ulen;
	run.next += clen;
	run.unext += ulen;
	run.after = after;
	got = 1;
out:
	pthread_mutex_unlock(&run.lock);
	return (got);
}

/*
 * Whether the piece's data and trailer are what its header announced:
 * the data ulen bytes, its CRC-32 (zlib's, as the one-stream path has it)
 * and length those that the trailer holds.
 */
static int
trailer_holds(const unsigned char *trail, uint32_t crc, const struct piece *p)
{
	return (piece_get32(trail) == crc && piece_get32(trail + 4) == p->ulen);
}

/*
 * Inflate a piece that fits in w's block in one call: the piece is read
 * whole, its data made beside it. Its gzip header is the fixed one,
 * which claim has seen; libdeflate inflates the deflate data, which must
 * end exactly at the trailer, with exactly the data the header announced:
 * the checks of a gzip reader. 0, or -1 after the failure is recorded.
 */
static int
inflate_whole(struct worker *w, const struct piece *p)
{
	size_t	used, dlen = p->clen - PIECE_HEAD - PIECE_TRAIL;
	unsigned char	*in = w->block, *out = w->block + p->clen;

	if (read_at(run.zz, in, p->clen, p->coff)) {
		fail(EXTRACT_AT_ZZ_READ, errno);
		return (-1);
	}
	/* no count of the data asked for: anything but p->ulen bytes fails */
	if (libdeflate_deflate_decompress_ex(w->d, in + PIECE_HEAD, dlen,
	    out, p->ulen, &used, 0) != LIBDEFLATE_SUCCESS || used != dlen ||
	    !trailer_holds(in + p->clen - PIECE_TRAIL,
	    (uint32_t)crc32(0, out, (uInt)p->ulen), p)) {
		fail(EXTRACT_AT_DAMAGED, 0);
		return (-1);
	}
	if (__atomic_load_n(&run.stop, __ATOMIC_RELAXED)) return (-1);
	if (p->ulen && pwrite_all(run.out, out, p->ulen, p->uoff)) {
		fail(EXTRACT_AT_OUT_WRITE, errno);
		return (-1);
	}
	return (0);
}

/*
 * Inflate any other piece in a stream, with the same checks: raw deflate
 * from after the header, which must end exactly at the trailer, having
 * made exactly the data announced. Its data is written as it comes, so a
 * damaged piece may leave some of it in the output, which the failure
 * does not remove (as it leaves the other pieces' data). 0, or -1 after
 * the failure is recorded.
 */
static int
inflate_stream_piece(struct worker *w, const struct piece *p)
{
	unsigned char	*in = w->block, *out = w->block + SIN;
	unsigned char	trail[PIECE_TRAIL];
	off_t	at = p->coff + PIECE_HEAD;
	off_t	end = p->coff + p->clen - PIECE_TRAIL;
	uint32_t	done = 0, n;
	uLong	crc = crc32(0, 0, 0);
	int	zerr = Z_OK;

	if (!w->zready) {
		/* windowBits -15: raw deflate, the header already read */
		if (inflateInit2(&w->z, -15) != Z_OK) {
			fail(EXTRACT_AT_NOMEM, ENOMEM);
			return (-1);
		}
		w->zready = 1;
	} else if (inflateReset(&w->z) != Z_OK) {
		fail(EXTRACT_AT_ZRESET, 0);
		return (-1);
	}
	w->z.avail_in = 0;
	while (zerr != Z_STREAM_END) {
		if (__atomic_load_n(&run.stop, __ATOMIC_RELAXED)) return (-1);
		if (w->z.avail_in == 0) {
			/* the deflate data ending inside the stream */
			if (at == end) {
				fail(EXTRACT_AT_DAMAGED, 0);
				return (-1);
			}
			n = end - at < SIN ? (uint32_t)(end - at) : SIN;
			if (read_at(run.zz, in, n, at)) {
				fail(EXTRACT_AT_ZZ_READ, errno);
				return (-1);
			}
			at += n;
			w->z.next_in = in;
			w->z.avail_in = n;
		}
		w->z.next_out = out;
		w->z.avail_out = SOUT;
		/* with input and room, anything but progress is damage */
		zerr = inflate(&w->z, Z_NO_FLUSH);
		if (zerr == Z_MEM_ERROR) {
			fail(EXTRACT_AT_NOMEM, ENOMEM);
			return (-1);
		}
		n = SOUT - w->z.avail_out;
		if ((zerr != Z_OK && zerr != Z_STREAM_END) ||
		    n > p->ulen - done) {
			fail(EXTRACT_AT_DAMAGED, 0);
			return (-1);
		}
		crc = crc32(crc, out, n);
		if (n && pwrite_all(run.out, out, n, p->uoff + done)) {
			fail(EXTRACT_AT_OUT_WRITE, errno);
			return (-1);
		}
		done += n;
	}
	if (w->z.avail_in || at != end || done != p->ulen) {
		fail(EXTRACT_AT_DAMAGED, 0);
		return (-1);
	}
	if (read_at(run.zz, trail, PIECE_TRAIL, end)) {
		fail(EXTRACT_AT_ZZ_READ, errno);
		return (-1);
	}
	if (!trailer_holds(trail, (uint32_t)crc, p)) {
		fail(EXTRACT_AT_DAMAGED, 0);
		return (-1);
	}
	return (0);
}

/*
 * Inflate one piece into its place in the output: 0, or -1 after the
 * failure is recorded (or another thread's ended the run).
 */
static int
inflate_piece(struct worker *w, const struct piece *p)
{
	if (__atomic_load_n(&run.stop, __ATOMIC_RELAXED)) return (-1);
	if (!w->block && !(w->block = (unsigned char *)malloc(BLOCK))) {
		fail(EXTRACT_AT_NOMEM, ENOMEM);
		return (-1);
	}
	if ((uint64_t)p->clen + p->ulen <= BLOCK) return (inflate_whole(w, p));
	return (inflate_stream_piece(w, p));
}

static void *
work(void *arg)
{
	struct worker	*w = (struct worker *)arg;
	struct piece	p;

	if (!w->d && !(w->d = libdeflate_alloc_decompressor())) {
		fail(EXTRACT_AT_NOMEM, ENOMEM);
		return (0);
	}
	while (claim(&p) && !inflate_piece(w, &p)) {}
	return (0);
}

/*
 * Inflate the pieces of the intermediate file zz (length bytes; after
 * pieces follow the first) into the new file out. Every failure ends the
 * installer, with the report of the first one.
 */
static void
inflate_pieces(int zz, off_t length, uint32_t after, const char *out)
{
	pthread_attr_t	attr;
	int	i, n, started = 1;

	if ((run.out = open(out, CREATE, 0755)) < 0) {
		my_perror(SRC, EXTRACT_AT_OUT_CREATE, out);
		exit(1);
	}
	run.zz = zz;
	run.length = length;
	run.next = run.unext = 0;
	run.after = -1;
	run.line = run.err = run.stop = 0;

	n = cpus();
	if (n > NWORK) n = NWORK;
	/* no more threads than pieces */
	if ((uint64_t)after + 1 < (uint64_t)n) n = (int)after + 1;
	if (n > 1 && !pthread_attr_init(&attr)) {
		(void)pthread_attr_setstacksize(&attr, WSTACK);
		/* a thread that cannot start leaves its share to the rest */
		for (; started < n; started++) {
			if (pthread_create(&workers[started].tid, &attr, work,
			    &workers[started])) {
				break;
			}
		}
		pthread_attr_destroy(&attr);
	}
	work(&workers[0]);
	for (i = 1; i < started; i++) pthread_join(workers[i].tid, 0);
	for (i = 0; i < started; i++) {
		libdeflate_free_decompressor(workers[i].d);
		if (workers[i].zready) inflateEnd(&workers[i].z);
		free(workers[i].block);
		memset(&workers[i], 0, sizeof(workers[i]));
	}
	if (!run.line && close(run.out)) {
		run.line = EXTRACT_AT_OUT_CLOSE;
		run.err = errno;
	}
	if (run.line) die(run.line, run.err, out);
	run.out = run.zz = -1;
}

/*
 * Any other gzip file, in one stream: the intermediate file open as zz
 * into the new file out. Members may follow one another, as in any gzip
 * file; bytes after a member that cannot start another one end the data,
 * as gzip's readers take them. A file that does not start as gzip (none
 * at all included), or ends inside a member, is damage.
 */
static void
inflate_stream(int zz, unsigned int length, const char *zzpath,
    const char *out)
{
	static unsigned char	zbuf[ZBUF];
	z_stream	z = {};
	ssize_t	n;
	int	fd, zerr, ended = 0;

	n = length > 0 ? read_full(zz, zbuf, sizeof(zbuf)) : 0;
	if (n < 0) die(EXTRACT_AT_ZZ_READ, errno ? errno : EIO, out);
	if (n < 2 || zbuf[0] != 0x1f || zbuf[1] != 0x8b)
		die(EXTRACT_AT_DAMAGED, 0, out);
	/* windowBits 15, plus 16: a gzip header and trailer around it */
	if (inflateInit2(&z, 15 + 16) != Z_OK) {
		errno = ENOMEM;
		my_perror(SRC, EXTRACT_AT_ZZ_GZOPEN, zzpath);
		exit(1);
	}
	z.next_in = zbuf;
	z.avail_in = (uInt)n;
	if ((fd = open(out, CREATE, 0755)) < 0) {
		my_perror(SRC, EXTRACT_AT_OUT_CREATE, out);
		exit(1);
	}
	for (;;) {
		if (z.avail_in == 0) {
			n = read_full(zz, zbuf, sizeof(zbuf));
			if (n < 0) die(EXTRACT_AT_ZZ_READ, errno ? errno : EIO, out);
			if (n == 0) {
				if (!ended) die(EXTRACT_AT_DAMAGED, 0, out);
				break;
			}
			z.next_in = zbuf;
			z.avail_in = (uInt)n;
		}
		if (ended) {
			if (z.next_in[0] != 0x1f) break;
			if (inflateReset(&z) != Z_OK) die(EXTRACT_AT_ZRESET, 0, out);
			ended = 0;
		}
		z.next_out = (unsigned char *)dbuf;
		z.avail_out = sizeof(dbuf);
		zerr = inflate(&z, Z_NO_FLUSH);
		if (zerr == Z_MEM_ERROR) die(EXTRACT_AT_NOMEM, ENOMEM, out);
		if (zerr != Z_OK && zerr != Z_STREAM_END && zerr != Z_BUF_ERROR)
			die(EXTRACT_AT_DAMAGED, 0, out);
		if (write_all(fd, dbuf, sizeof(dbuf) - z.avail_out)) {
			my_perror(SRC, EXTRACT_AT_OUT_WRITE, out);
			exit(1);
		}
		if (zerr == Z_STREAM_END) ended = 1;
	}
	inflateEnd(&z);
	if (close(fd)) {
		my_perror(SRC, EXTRACT_AT_OUT_CLOSE, out);
		exit(1);
	}
}

/*
 * Write the member's length bytes to fd, WCHUNK at a time: 0, or -1 with
 * errno. When they are the program's own data, their pages are given
 * back behind the writes, so that at no time much more than WCHUNK of
 * it is in memory.
 */
static int
write_member(int fd, const unsigned char *bytes, size_t length)
{
	size_t	done = 0, last = 0, n;

	while (done < length) {
		n = length - done < WCHUNK ? length - done : WCHUNK;
		if (write_all(fd, bytes + done, n)) return (-1);
		own_release(bytes + last, done + n - last);
		last = done;
		done += n;
	}
	return (0);
}

int
extract_member(const char *name, const unsigned char *bytes,
    unsigned int length, const char *dir)
{
	char	*zz = aprintf("%s/%s.zz", dir, name);
	char	*out = aprintf("%s/%s", dir, name);
	unsigned char	h[PIECE_HEAD];
	uint32_t	clen, ulen, after;
	int	fd, ret;

	if ((fd = open(zz, CREATE, 0755)) < 0) {
		my_perror(SRC, EXTRACT_AT_ZZ_CREATE, zz);
		exit(1);
	}
	if (write_member(fd, bytes, length)) {
		my_perror(SRC, EXTRACT_AT_ZZ_WRITE, zz);
		exit(1);
	}
	if (close(fd)) {
		my_perror(SRC, EXTRACT_AT_ZZ_CLOSE, zz);
		exit(1);
	}
	if ((fd = open(zz, O_RDONLY)) < 0) {
		my_perror(SRC, EXTRACT_AT_ZZ_OPEN, zz);
		exit(1);
	}
	if (length >= PIECE_HEAD && !read_at(fd, h, PIECE_HEAD, 0) &&
	    piece_head(h, &clen, &ulen, &after)) {
		inflate_pieces(fd, length, after, out);
		close(fd);
	} else {
		inflate_stream(fd, length, zz, out);
	}
	ret = smartUnlink(zz);
	free(zz);
	free(out);
	return (ret);
}

/*
 * The payload is the end of the program's last loaded segment, after
 * everything that the program needs to start (installer/payload.ld), so
 * a copy cut short in its payload, such as an interrupted download,
 * still starts; but its missing pages would fault at the first touch.
 * (installer/entry.c makes the same check for the static installer,
 * before its C library starts.) So the file that
 * runs must be as long as its loaded segments say, which its program
 * headers in memory tell; only its size is looked at, never its bytes.
 * The file is the one that the name it was started by finds (AT_EXECFN):
 * that is the program's own file also when its interpreter, or a tool
 * such as a memory checker, was started with the program as argument,
 * and /proc/self/exe names that other program. When the name finds
 * nothing (a descriptor closed on exec), /proc/self/exe is the file;
 * when neither is there, the file passes for whole.
 */
void
payload_intact(void)
{
	const ElfW(Phdr)	*ph = (const ElfW(Phdr) *)getauxval(AT_PHDR);
	unsigned long	i, n = getauxval(AT_PHNUM);
	const char	*exe = (const char *)getauxval(AT_EXECFN);
	long long	need = 0, end;
	struct stat	sb;

	if (!ph) return;
	for (i = 0; i < n; i++) {
		if (ph[i].p_type != PT_LOAD) continue;
		end = (long long)ph[i].p_offset + (long long)ph[i].p_filesz;
		if (end > need) need = end;
	}
	if ((!exe || stat(exe, &sb)) && stat("/proc/self/exe", &sb)) return;
	if (!S_ISREG(sb.st_mode) || (long long)sb.st_size >= need) return;
	fprintf(stderr, "This installer is damaged (%lld of %lld bytes): "
	    "download it again.\n", (long long)sb.st_size, need);
	exit(1);
}

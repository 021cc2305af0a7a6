/*
 * The archive reader. Members are handled in stream order through fixed
 * buffers: descriptor 0 is read through one 64 KiB input buffer, and a
 * member's data is checksummed and written straight from it as it goes,
 * so memory does not grow with member size and a small member costs no
 * read call of its own.
 *
 * Member paths come from the archive and are not trusted. A path is
 * first scanned on its own (path_problem: empty, absolute, "..", NUL,
 * no file name at the end),
 * then its leading directories are checked for links (link_on_way). The
 * directories found safe are remembered for the run, so a deep tree
 * costs one lookup per member rather than an lstat per component; making
 * a link (or, when verifying, meeting a link member) forgets what was
 * known at and below its path.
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
#include <zlib.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "archive/vesk.h"
#include "utils/fileinfo.h"
#include "utils/mkdir.h"
#include "utils/mmap.h"
#include "utils/utils.h"

/* the location in this tool's system-error reports */
static const char SRC[] = "../vesk";

/* The flags share one 32-bit word; main and the record's readers agree. */
static_assert(offsetof(struct opts, mode) == 4, "flags take one word");

struct opts *opts;

#define	INBUF	65536		/* input buffer in front of descriptor 0 */
#define	MAXNAME	1023		/* path and link-target bytes */

static const char MAGIC_PLAIN[] = "VESK v 1.4";
static const char MAGIC_MODES[] = "VESK vm1.4";

static const char *
prefix(void)
{
	return (opts->prefix ? opts->prefix : "");
}

/* Field conversion: bounded to the field, never past it. */

static int
blank(char c)
{
	return (c == ' ' || c == '\t' || c == '\n' || c == '\v' ||
	    c == '\f' || c == '\r');
}

/*
 * A signed decimal the way "%04d" reads it: blanks, a sign, digits, all
 * within the w bytes, text after the digits ignored. 0 when no number.
 */
static int
scan_int(const char *f, int w)
{
	int	i = 0, neg = 0, v = 0, any = 0;

	while (i < w && blank(f[i])) i++;
	if (i < w && (f[i] == '+' || f[i] == '-')) neg = (f[i++] == '-');
	for (; i < w && f[i] >= '0' && f[i] <= '9'; i++, any = 1) {
		v = v * 10 + (f[i] - '0');
	}
	return (any ? (neg ? -v : v) : 0);
}

/*
 * A checksum field the way "%010u" reads it: as scan_int, in 32 bits,
 * a negative value wrapping around. 0 when no number: it then simply
 * fails to match a non-empty body.
 */
static uint32_t
scan_sum(const char *f)
{
	int	i = 0, neg = 0;
	uint64_t v = 0;

	while (i < 10 && blank(f[i])) i++;
	if (i < 10 && (f[i] == '+' || f[i] == '-')) neg = (f[i++] == '-');
	for (; i < 10 && f[i] >= '0' && f[i] <= '9'; i++) {
		v = v * 10 + (uint64_t)(f[i] - '0');
	}
	return ((uint32_t)(neg ? 0 - v : v));
}

/*
 * A field that must be a number through to its end, in base 10 or 8:
 * leading blanks, then digits only. 0 and the value in *v, or -1.
 */
static int
scan_strict(const char *f, int w, int base, uint64_t *v)
{
	int	i = 0;
	uint64_t n = 0;

	while (i < w && f[i] == ' ') i++;
	if (i == w) return (-1);
	for (; i < w; i++) {
		if (f[i] < '0' || f[i] >= '0' + base) return (-1);
		n = n * (uint64_t)base + (uint64_t)(f[i] - '0');
	}
	*v = n;
	return (0);
}

/*
 * Read a member's 3-byte mode field into buf (4 bytes at least) and
 * convert it. A short field is report `where`; a field that is not
 * octal is a damaged archive. 0, or -1 after the message.
 */
static int
read_mode(char *buf, int where, const char *file, uint64_t *mode)
{
	if (readn(0, buf, 3) != 3) {
		my_perror(SRC, where, "mode read");
		return (-1);
	}
	buf[3] = 0;
	if (scan_strict(buf, 3, 8, mode)) {
		fprintf(stderr, "Damaged archive: bad mode field [%s] for %s\n",
		    buf, file);
		return (-1);
	}
	return (0);
}

/* Remembered paths: a small open-addressing hash set of heap strings. */

struct pset {
	char	**slot;
	size_t	cap;		/* a power of two, or 0 */
	size_t	live;
	size_t	fill;		/* live entries and tombstones */
};

static char	tomb[1];	/* marks a dropped slot; probes go past it */
static struct pset okdirs;	/* leading directories found not to be links */
static struct pset links;	/* verify mode: link members met so far */

static size_t
hash(const char *s)
{
	size_t	h = 2166136261u;

	for (; *s; s++) h = (h ^ (unsigned char)*s) * 16777619u;
	return (h);
}

static int
pset_has(const struct pset *s, const char *k)
{
	size_t	i;

	if (!s->cap) return (0);
	for (i = hash(k) & (s->cap - 1); s->slot[i]; i = (i + 1) & (s->cap - 1)) {
		if (s->slot[i] != tomb && strcmp(s->slot[i], k) == 0) return (1);
	}
	return (0);
}

static void
pset_put(char **slot, size_t cap, char *e)
{
	size_t	i;

	for (i = hash(e) & (cap - 1); slot[i]; i = (i + 1) & (cap - 1)) {}
	slot[i] = e;
}

/* Rebuild at a size with room to spare, leaving the tombstones behind. */
static int
pset_rehash(struct pset *s)
{
	size_t	cap = 64, i;
	char	**slot;

	while (cap < (s->live + 1) * 4) cap *= 2;
	if (!(slot = (char **)calloc(cap, sizeof(*slot)))) return (-1);
	for (i = 0; i < s->cap; i++) {
		if (s->slot[i] && s->slot[i] != tomb) {
			pset_put(slot, cap, s->slot[i]);
		}
	}
	free(s->slot);
	s->slot = slot;
	s->cap = cap;
	s->fill = s->live;
	return (0);
}

static int
pset_add(struct pset *s, const char *k)
{
	char	*e;

	if (pset_has(s, k)) return (0);
	/* keep a quarter free, so that every probe ends at an empty slot */
	if ((s->fill + 1) * 4 > s->cap * 3 && pset_rehash(s)) return (-1);
	if (!(e = strdup(k))) return (-1);
	pset_put(s->slot, s->cap, e);
	s->live++;
	s->fill++;
	return (0);
}

/*
 * Forget k and everything below it. The set of directories never holds a
 * name without its parents (they are added from the top down and dropped
 * with all below them), so when k is absent there is nothing to scan for.
 */
static void
pset_drop(struct pset *s, const char *k)
{
	size_t	i, n = strlen(k);

	if (!pset_has(s, k)) return;
	for (i = 0; i < s->cap; i++) {
		char	*e = s->slot[i];

		if (!e || e == tomb) continue;
		if (strncmp(e, k, n) || (e[n] && e[n] != '/')) continue;
		free(e);
		s->slot[i] = tomb;
		s->live--;
	}
}

static void
pset_clear(struct pset *s)
{
	size_t	i;

	for (i = 0; i < s->cap; i++) {
		if (s->slot[i] && s->slot[i] != tomb) free(s->slot[i]);
	}
	free(s->slot);
	memset(s, 0, sizeof(*s));
}

/* Path checks. */

/*
 * Why a path from the archive may not be used as it stands, or null.
 * Judges the bytes alone; len counts them, so an embedded NUL shows.
 */
static const char *
path_problem(const char *p, size_t len)
{
	size_t	i, start;

	if (len == 0 || p[0] == 0) return ("the path is empty");
	if (memchr(p, 0, len)) return ("the path holds a NUL byte");
	if (p[0] == '/') return ("the path is absolute");
	for (start = 0, i = 0; i <= len; i++) {
		if (i < len && p[i] != '/') continue;
		if (i - start == 2 && p[start] == '.' && p[start + 1] == '.') {
			return ("the path has a '..' component");
		}
		/*
		 * "d/", "d/." and "." name a directory: no file or link can
		 * be made there, and trying would first make d.
		 */
		if (i == len && (i == start ||
		    (i - start == 1 && p[start] == '.'))) {
			return ("the path names no file");
		}
		start = i + 1;
	}
	return (0);
}

/*
 * One spelling per name for the remembered sets: empty and "."
 * components dropped. p holds no ".." (path_problem) and fits out.
 */
static void
normpath(const char *p, char *out)
{
	char	*o = out;

	while (*p) {
		const char *e = strchr(p, '/');
		size_t	n = e ? (size_t)(e - p) : strlen(p);

		if (n && !(n == 1 && *p == '.')) {
			if (o != out) *o++ = '/';
			memcpy(o, p, n);
			o += n;
		}
		p += n;
		if (*p == '/') p++;
	}
	*o = 0;
}

/*
 * Whether one leading directory is a link: 0 no, 1 a symbolic link in
 * the file system, 2 a link member met earlier (verify mode, where no
 * link is made). A name that does not exist yet is safe: the reader
 * makes it a directory. A safe name is remembered while *keep holds;
 * when lstat cannot tell, or the set cannot grow, *keep is cleared so
 * that nothing below goes in without its parent (the call that uses
 * the name reports any trouble).
 */
static int
dir_link(const char *dir, int extract, int *keep)
{
	struct stat st;

	if (pset_has(&okdirs, dir)) return (0);
	if (!extract && pset_has(&links, dir)) return (2);
	if (lstat(dir, &st) == 0) {
		if (S_ISLNK(st.st_mode)) return (1);
	} else if (errno != ENOENT && errno != ENOTDIR) {
		*keep = 0;
		return (0);
	}
	if (*keep && pset_add(&okdirs, dir)) *keep = 0;
	return (0);
}

/*
 * Why a leading directory of p makes it unsafe, or null. Directories are
 * judged from the top down, so a remembered one always has safe parents;
 * the whole directory part being remembered answers at once.
 */
static const char *
link_on_way(const char *p, int extract)
{
	static char why[1100];
	char	n[MAXNAME + 1], *s;
	int	r, keep = 1;

	normpath(p, n);
	if (!(s = strrchr(n, '/'))) return (0);
	*s = 0;
	r = pset_has(&okdirs, n);
	*s = '/';
	if (r) return (0);
	for (s = n; (s = strchr(s, '/')); *s++ = '/') {
		*s = 0;
		if ((r = dir_link(n, extract, &keep))) {
			snprintf(why, sizeof(why), r == 1 ?
			    "%s is a symbolic link" :
			    "%s is a link in this archive", n);
			return (why);
		}
	}
	return (0);
}

/* Refuse a member path: 1 after a message naming it, else 0. */
static int
refuse_path(const char *file, int extract)
{
	const char *why = path_problem(file, strlen(file));

	if (!why) why = link_on_way(file, extract);
	if (!why) return (0);
	fprintf(stderr, "Unsafe path [%s]: %s\n", file, why);
	return (1);
}

/*
 * Verifying, a file member at a name that an earlier link member took:
 * unpacking would meet the link there and write nothing through it, so
 * verifying refuses the member. 1 after a message, else 0.
 */
static int
on_link_member(const char *file)
{
	char	n[MAXNAME + 1];

	normpath(file, n);
	if (!pset_has(&links, n)) return (0);
	fprintf(stderr, "Unsafe path [%s]: %s is a link in this archive\n",
	    file, n);
	return (1);
}

/*
 * A link now stands at file (or, verifying, would): what was known of
 * that name and below no longer holds. 0, or -1 after a message.
 */
static int
link_made(const char *file, int extract)
{
	char	n[MAXNAME + 1];

	normpath(file, n);
	pset_drop(&okdirs, n);
	if (!extract && pset_add(&links, n)) {
		fprintf(stderr, "Out of memory for %s\n", file);
		return (-1);
	}
	return (0);
}

/*
 * The input buffer. Descriptor 0 is read in large blocks and readn and
 * in_take draw from them. The reader must still leave the input where
 * reading it field by field would: when descriptor 0 can seek, what was
 * read ahead goes back at the end of vesk_in; when it cannot (a pipe),
 * a refill takes no more than the bytes that the member being read is
 * known to hold (in_expect), so nothing past that member is consumed.
 */
static char	inbuf[INBUF];
static size_t	inpos, inlen;	/* inbuf[inpos..inlen) is unread */
static int	inseek;		/* descriptor 0 can seek */
static uint64_t	inknown;	/* bytes from inpos on that belong to the member */

static void
in_start(void)
{
	inpos = inlen = 0;
	inknown = 0;
	inseek = lseek(0, 0, SEEK_CUR) >= 0;
}

/* Give back what was read ahead, so the offset is where the reader stopped. */
static void
in_stop(void)
{
	int	save = errno;

	if (inseek && inlen > inpos) {
		if (lseek(0, -(off_t)(inlen - inpos), SEEK_CUR) < 0) {}
	}
	inpos = inlen = 0;
	inknown = 0;
	inseek = 0;
	errno = save;
}

/* The next n bytes of the input belong to the member being read. */
static void
in_expect(uint64_t n)
{
	inknown = n;
}

static void
in_used(size_t n)
{
	inpos += n;
	inknown = inknown > n ? inknown - n : 0;
}

/*
 * One read into the free end of the buffer, for a caller that lacks need
 * more bytes; read's result. The unread rest moves to the front only when
 * the free end cannot take need bytes, so a member that fits the buffer
 * can be had in one piece.
 */
static ssize_t
in_read(size_t need)
{
	size_t	room, want, known, have = inlen - inpos;
	ssize_t	n;

	if (!have) {
		inpos = inlen = 0;
	} else if (inpos && INBUF - inlen < need) {
		memmove(inbuf, inbuf + inpos, have);
		inpos = 0;
		inlen = have;
	}
	room = INBUF - inlen;
	want = room;
	if (!inseek) {
		known = inknown > have ? (size_t)(inknown - have < room ?
		    inknown - have : room) : 0;
		want = need > known ? need : known;
		if (want > room) want = room;
	}
	if ((n = read(0, inbuf + inlen, want)) > 0) inlen += (size_t)n;
	return (n);
}

/*
 * Up to max bytes of the input, in place: *p points at them until the
 * next call. 0 at the end of input, -1 for a read error (errno set).
 */
static int
in_take(const char **p, uint32_t max)
{
	size_t	n;
	ssize_t	r;

	if (inpos == inlen && (r = in_read(max)) <= 0) return ((int)r);
	n = inlen - inpos;
	if (n > max) n = max;
	*p = inbuf + inpos;
	in_used(n);
	return ((int)n);
}

/* At least n (at most INBUF) unread bytes in one piece, or what the input has. */
static size_t
in_peek(size_t n)
{
	while (inlen - inpos < n && in_read(n - (inlen - inpos)) > 0) {}
	return (inlen - inpos);
}

/* The primitives. */

int
readn(int from, void *buf, int size)
{
	char	*p = (char *)buf;
	int	done = 0;

	/* a short count at the end of input then reads as "Success" */
	errno = 0;
	if (from == 0) {
		while (done < size) {
			size_t	n;

			if (inpos == inlen && in_read((size_t)(size - done)) <= 0) {
				break;
			}
			n = inlen - inpos;
			if (n > (size_t)(size - done)) n = (size_t)(size - done);
			memcpy(p + done, inbuf + inpos, n);
			in_used(n);
			done += (int)n;
		}
		return (done);
	}
	while (done < size) {
		ssize_t	n = read(from, p + done, (size_t)(size - done));

		if (n <= 0) break;
		done += (int)n;
	}
	return (done);
}

int
writen(int to, const void *buf, int size)
{
	const char *p = (const char *)buf;
	int	done = 0;

	while (done < size) {
		ssize_t	n = write(to, p + done, (size_t)(size - done));

		if (n <= 0) break;
		done += (int)n;
	}
	return (done);
}

#ifdef __SSE2__
/* The four 32-bit lanes of v added up. */
static uint64_t
lanes(__m128i v)
{
	uint32_t	x[4];

	_mm_storeu_si128((__m128i *)x, v);
	return ((uint64_t)x[0] + x[1] + x[2] + x[3]);
}

/* The 16 bytes of v weighed 16 down to 1, in four partial sums. */
static inline __m128i
weigh(__m128i v)
{
	const __m128i zero = _mm_setzero_si128();
	const __m128i wlo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
	const __m128i whi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);

	return (_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), wlo),
	    _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), whi)));
}
#endif

/*
 * The Adler-32 checksum of len bytes continued from sum, exactly as
 * zlib's adler32 gives it. Every x86-64 processor has SSE2, which takes
 * 16-byte blocks two at a step: for k blocks starting from the sums a
 * and b,
 *
 *	a' = a + (all bytes)
 *	b' = b + 16 (k a + P) + W
 *
 * where P adds up, block by block, the byte sums of the blocks before
 * it, and W weighs each block's bytes 16 down to 1. RUN blocks at a time
 * keep every lane far below 2^32; the reduction modulo 65521 then runs
 * once for about 5 KB. On 16 MB that takes 1.5 ms against zlib's 6.3,
 * which were an eighth of the time of an unpack.
 */
#define	ADLER_MOD	65521
#define	RUN	346

static uint32_t
sum_bytes(uint32_t sum, const char *p, size_t len)
{
#ifdef __SSE2__
	const unsigned char *s = (const unsigned char *)p;
	const __m128i zero = _mm_setzero_si128();
	uint64_t a = sum & 0xffff, b = sum >> 16;
	size_t	k, j;

	while (len >= 16) {
		__m128i	va = zero, vp = zero, vw = zero, vw1 = zero;
		__m128i	v0, v1, s0, s1;

		k = len / 16 < RUN ? len / 16 : RUN;
		for (j = 0; j + 2 <= k; j += 2) {
			v0 = _mm_loadu_si128((const __m128i *)(s + 16 * j));
			v1 = _mm_loadu_si128((const __m128i *)(s + 16 * j + 16));
			s0 = _mm_sad_epu8(v0, zero);
			s1 = _mm_sad_epu8(v1, zero);
			/* before v0 the blocks so far, before v1 those and v0 */
			vp = _mm_add_epi32(vp, _mm_add_epi32(_mm_add_epi32(va, va),
			    s0));
			va = _mm_add_epi32(va, _mm_add_epi32(s0, s1));
			vw = _mm_add_epi32(vw, weigh(v0));
			vw1 = _mm_add_epi32(vw1, weigh(v1));
		}
		if (j < k) {
			v0 = _mm_loadu_si128((const __m128i *)(s + 16 * j));
			vp = _mm_add_epi32(vp, va);
			va = _mm_add_epi32(va, _mm_sad_epu8(v0, zero));
			vw = _mm_add_epi32(vw, weigh(v0));
		}
		b = (b + 16 * (k * a + lanes(vp)) + lanes(vw) + lanes(vw1)) %
		    ADLER_MOD;
		a = (a + lanes(va)) % ADLER_MOD;
		s += 16 * k;
		len -= 16 * k;
	}
	while (len > 0) {
		a += *s++;
		b += a;
		len--;
	}
	return ((uint32_t)((b % ADLER_MOD) << 16 | (a % ADLER_MOD)));
#else
	while (len > 0) {
		uInt	n = len > (1u << 30) ? (1u << 30) : (uInt)len;

		sum = (uint32_t)adler32(sum, (const Bytef *)p, n);
		p += n;
		len -= n;
	}
	return (sum);
#endif
}

uint32_t
adler32_file(const char *file)
{
	MMAP	*m = mopen(file, "b");
	uint32_t sum = 0;

	if (!m) return (0);
	if (m->size) sum = sum_bytes(0, m->mmap, m->size);
	mclose(m);
	return (sum);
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

void
send_eof(int error)
{
	printf("%4d", error > 0 ? -error : error);
}

/*
 * An existing path (judged through a symbolic link, as access does) is
 * EEXIST without a message. The exclusive open comes first: it succeeds
 * only where nothing is, so the access call that tells an existing file
 * from a dangling link is needed only when the open fails.
 */
static int
mkfile_mode(char *file, mode_t mode)
{
	int	fd, second = 0, save, first = 1;

	for (;;) {
		if ((fd = open(file, O_WRONLY | O_CREAT | O_EXCL, mode)) >= 0) {
			return (fd);
		}
		if (first) {
			save = errno;
			first = 0;
			if (access(file, F_OK) == 0) {
				errno = EEXIST;
				return (-1);
			}
			errno = save;
		}
		if (errno == EINVAL) goto reserved;
		if (errno == EEXIST) {
			my_perror(SRC, 951, file);
			return (-1);
		}
		if (second) return (-1);
		second = 1;
		if (mkdirf(file)) {
			save = errno;
			fputs("\n", stderr);
			errno = save;
			my_perror(SRC, 957, file);
			if (save == EINVAL) goto reserved;
		}
	}
reserved:
	getMsg("reserved_name", file, '=', stderr);
	errno = EINVAL;
	return (-1);
}

int
mkfile(char *file)
{
	return (mkfile_mode(file, 0666));
}

/* The member readers. */

int
in_bptuple(char *keys, char *datalen, int extract)
{
	(void)keys;
	(void)datalen;
	(void)extract;
	fputs("Unsupported.\n", stderr);
	return (1);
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
	uint64_t mode;

	if (!opts->doModes) return (0444);
	if (todo > INBUF - 13 || in_peek(todo + 13) < (size_t)todo + 13) {
		return (0666);
	}
	if (scan_strict(inbuf + inpos + todo + 10, 3, 8, &mode)) return (0666);
	return ((mode_t)(mode & 0777));
}

/*
 * Whether the new file already has exactly the bits want: only when it
 * was created with them, and fstat confirms that neither the umask nor
 * a default ACL of its directory took any away.
 */
static int
has_mode(int fd, mode_t cmode, mode_t want)
{
	struct stat st;

	if (cmode != want || fstat(fd, &st)) return (0);
	return ((st.st_mode & 07777) == want);
}

int
in_file(char *file, uint32_t todo, int extract)
{
	char	buf[16];
	const char *data = 0;
	int	fd = -1, existed = 0, e;
	uint32_t left = todo, sum = 0, stored;
	uint64_t mode = 0;
	mode_t	cmode = 0666, want;

	if (refuse_path(file, extract)) return (1);
	if (!extract && on_link_member(file)) return (1);
	in_expect((uint64_t)todo + 10 + (opts->doModes ? 3 : 0));
	if (extract) cmode = create_mode(todo);
	if (extract && (fd = mkfile_mode(file, cmode)) < 0) {
		e = errno;
		/*
		 * Only a regular file can be this member already there: size
		 * is 0 for a link, a directory or a device, which an empty
		 * member would otherwise take for a match.
		 */
		if (e != EEXIST || !isreg(file) || size(file) != (off_t)todo) {
			errno = e;
			my_perror(SRC, 802, file);
			return (1);
		}
		/* same size: read and compare, write nothing */
		existed = 1;
	}
	while (left > 0) {
		/* the data is checksummed and written where it was read */
		int	n = in_take(&data, left);

		if (n <= 0) {
			fprintf(stderr, "Premature EOF on %s\n", file);
			goto fail;
		}
		opts->done += (uint64_t)n;
		sum = sum_bytes(sum, data, (size_t)n);
		if (fd >= 0 && writen(fd, data, n) != n) {
			my_perror(SRC, 822, file);
			goto fail;
		}
		left -= (uint32_t)n;
	}
	if (readn(0, buf, 10) != 10) {
		my_perror(SRC, 831, "chksum read");
		goto fail;
	}
	buf[10] = 0;
	stored = scan_sum(buf);
	if (stored != sum && !getenv("_QV_ALLOW_BAD_CRC")) {
		fprintf(stderr, "Checksum mismatch %u:%u for %s\n",
		    sum, stored, file);
		goto fail;
	}
	if (opts->doModes) {
		if (read_mode(buf, 843, file, &mode)) goto fail;
	}
	if (existed) {
		/* an existing file is never changed, whatever it holds */
		if (adler32_file(file) != sum) {
			fprintf(stderr, "%s already exists.\n", file);
			return (1);
		}
		if (!opts->quiet) {
			fprintf(stderr,
			    "%s existed but contents match, skipped.\n", file);
		}
		return (0);
	}
	if (fd >= 0) {
		/*
		 * Set outright on the descriptor, so the umask takes nothing
		 * away and the bits land on the file this member created.
		 */
		want = opts->doModes ? (mode_t)(mode & 0777) : 0444;
		if (!has_mode(fd, cmode, want) && fchmod(fd, want)) {
			my_perror(SRC, 848, file);
			goto fail;
		}
		e = close(fd);
		fd = -1;
		if (e) {
			/* a deferred write error: the data did not all land */
			my_perror(SRC, 822, file);
			unlink(file);
			return (1);
		}
	}
	if (!opts->quiet && opts->newline != '\r') {
		fprintf(stderr, "%s%s\n", prefix(), file);
	}
	return (0);
fail:
	if (fd >= 0) {
		close(fd);
		unlink(file);
	}
	return (1);
}

static int
make_link(const char *target, const char *file, int hard)
{
	/* a hard link to a symbolic link names the link, never its target */
	if (hard) return (linkat(AT_FDCWD, target, AT_FDCWD, file, 0));
	return (symlink(target, file));
}

/*
 * Symbolic and hard links: one reader, with the differences in the
 * report numbers, the mode field and the checks of a hard link's target.
 */
static int
in_link(char *file, int pathlen, int extract, int hard)
{
	char	target[MAXNAME + 1], fld[11];
	const char *why;
	uint32_t sum;
	uint64_t mode;
	int	made = 0;

	if (refuse_path(file, extract)) return (1);
	if (!hard && pathlen == 0) {
		fputs("symlink with 0 length?\n", stderr);
		return (1);
	}
	if (!hard && pathlen < 0) return (1);
	if (pathlen <= 0 || pathlen > MAXNAME) {
		fprintf(stderr, "Bad link length %d for %s\n", pathlen, file);
		return (1);
	}
	in_expect((uint64_t)pathlen + 10 + (!hard || opts->doModes ? 3 : 0));
	if (readn(0, target, pathlen) != pathlen) return (1);
	target[pathlen] = 0;
	if (hard) {
		/* a symbolic link may point anywhere; a hard link may not */
		if (!(why = path_problem(target, (size_t)pathlen))) {
			why = link_on_way(target, extract);
		}
		if (why) {
			fprintf(stderr, "Unsafe link target [%s] for %s: %s\n",
			    target, file, why);
			return (1);
		}
	}
	sum = sum_bytes(0, target, (size_t)pathlen);
	if (extract) {
		if (make_link(target, file, hard)) {
			mkdirf(file);
			if (opts->force) unlink(file);
			if (make_link(target, file, hard)) {
				my_perror(SRC, hard ? 755 : 701, file);
				return (1);
			}
		}
		made = 1;
	}
	if (link_made(file, extract)) goto fail;
	if (readn(0, fld, 10) != 10) {
		my_perror(SRC, hard ? 761 : 707, "chksum read");
		goto fail;
	}
	fld[10] = 0;
	if (scan_sum(fld) != sum) {
		fprintf(stderr, "Checksum mismatch %u:%u for %s\n",
		    sum, scan_sum(fld), file);
		goto fail;
	}
	if (!hard || opts->doModes) {
		/* the value is not applied: a link's own bits mean nothing */
		if (read_mode(fld, hard ? 772 : 717, file, &mode)) goto fail;
	}
	if (!opts->quiet) {
		fprintf(stderr, "%s%s%c", prefix(), file, opts->newline);
	}
	if (opts->echo) printf("%s\n", file);
	return (0);
fail:
	if (made) unlink(file);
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
		fprintf(stderr, "Unsafe path [%s]: %s\n", path, why);
		return (1);
	}
	if (memcmp(kind, "SLNK00", 6) == 0) {
		return (in_symlink(path, scan_int(kind + 6, 4), extract));
	}
	if (memcmp(kind, "HLNK00", 6) == 0) {
		return (in_hardlink(path, scan_int(kind + 6, 4), extract));
	}
	if (scan_strict(kind, 10, 10, &todo) || todo > 0xffffffffu) {
		fprintf(stderr,
		    "Damaged archive: bad kind and length field [%s] for %s\n",
		    kind, path);
		return (1);
	}
	return (in_file(path, (uint32_t)todo, extract));
}

static void
end_line(void)
{
	if (opts->newline == '\r' && !opts->quiet) fputs("\n", stderr);
}

static int
read_archive(int extract)
{
	char	path[MAXNAME + 1], kind[11], lenf[4];
	const char *magic = opts->doModes ? MAGIC_MODES : MAGIC_PLAIN;
	int	n, len;

	/* each pass reads one header; a -7 trailer loops back for the next */
	for (;;) {
		memset(path, 0, sizeof(path));
		if (readn(0, path, 10) != 10) {
			my_perror(SRC, 521, "read");
			return (1);
		}
		if (memcmp(path, magic, 10)) {
			fprintf(stderr, "Version mismatch [%s]<>[%s]\n",
			    path, magic);
			return (1);
		}
		for (;;) {
			if ((n = readn(0, lenf, 4)) == 0) return (0);
			if (n != 4) {
				my_perror(SRC, 533, "read");
				return (1);
			}
			if ((len = scan_int(lenf, 4)) <= 0) break;
			if (len > MAXNAME) {
				fputs("Bad length in vesk\n", stderr);
				return (1);
			}
			in_expect((uint64_t)len + 10);
			if (readn(0, path, len) != len) {
				my_perror(SRC, 577, "read");
				return (1);
			}
			path[len] = 0;
			if (readn(0, kind, 10) != 10) {
				my_perror(SRC, 583, "read");
				return (1);
			}
			kind[10] = 0;
			if (member(path, len, kind, extract)) return (1);
		}
		if (len == 0) {
			end_line();
			return (0);
		}
		if (len != -7) break;
	}
	end_line();
	fputs("Incomplete archive: ", stderr);
	switch (-len) {
	    case 2: fputs("lstat failed\n", stderr); break;
	    case 3: fputs("readlink failed\n", stderr); break;
	    case 4: fputs("open failed\n", stderr); break;
	    case 5: fputs("file changed size\n", stderr); break;
	    case 6: fputs("BAM lookup failed\n", stderr); break;
	    default: fprintf(stderr, "unknown error %d\n", -len); break;
	}
	end_line();
	return (-len);
}

int
vesk_in(int extract)
{
	int	rc;

	pset_clear(&okdirs);
	pset_clear(&links);
	in_start();
	rc = read_archive(extract);
	in_stop();
	pset_clear(&okdirs);
	pset_clear(&links);
	return (rc);
}

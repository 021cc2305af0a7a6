/*
 * The archive reader's input buffer (see vesk_input.h).
 */
#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "archive/vesk_input.h"

static char	inbuf[INBUF];
static size_t	inpos, inlen;	/* inbuf[inpos..inlen) is unread */
static int	inseek;		/* descriptor 0 can seek */
static uint64_t	inknown;	/* bytes from inpos on that belong to the member */

void
in_start(void)
{
	inpos = inlen = 0;
	inknown = 0;
	inseek = lseek(0, 0, SEEK_CUR) >= 0;
}

/* Give back what was read ahead, so the offset is where the reader stopped. */
void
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

void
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

int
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

size_t
in_peek(size_t n, const char **p)
{
	while (inlen - inpos < n && in_read(n - (inlen - inpos)) > 0) {}
	*p = inbuf + inpos;
	return (inlen - inpos);
}

ssize_t
in_read_into(char *dst, size_t n)
{
	size_t	have = inlen - inpos, done;
	ssize_t	r = 0;

	done = have < n ? have : n;
	memcpy(dst, inbuf + inpos, done);
	in_used(done);
	while (done < n && (r = read(0, dst + done, n - done)) > 0) {
		done += (size_t)r;
		inknown = inknown > (uint64_t)r ? inknown - (uint64_t)r : 0;
	}
	if (done == 0 && r < 0) return (-1);
	return ((ssize_t)done);
}

/*
 * Archive writer. Fields are fixed-width text with nothing between them;
 * each is formatted into a small buffer first so that a field is never
 * written half when its value does not fit.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "archive/vesk_format.h"
#include "archive/veskwrite.h"
#include "utils/fullio.h"

// Selects the stdio sink: emit looks at fp first, so fd is set to -1 only to hold no usable
// descriptor.
void
vw_stream(struct vwriter *w, FILE *fp, int modes)
{
	w->fp = fp;
	w->fd = -1;
	w->modes = modes;
}

void
vw_fd(struct vwriter *w, int fd, int modes)
{
	// A null fp is what sends emit to the descriptor; a stale stream pointer here would win over
	// fd.
	w->fp = 0;
	w->fd = fd;
	w->modes = modes;
}

uint32_t
vw_sum(uint32_t sum, const void *data, size_t len)
{
	return (vesk_sum(sum, data, len));
}

// Every byte of an archive passes through here. With a stream, success means only that stdio took
// the bytes: a full disk may show up no sooner than the caller's fflush or fclose.
static int
emit(struct vwriter *w, const void *buf, size_t n)
{
	const char *p = (const char *)buf;

	if (n == 0) return (0);
	if (w->fp) {
		// fwrite need not set errno when it falls short, so it is cleared first and EIO stands in,
		// keeping the promise that -1 comes with a reason.
		errno = 0;
		if (fwrite(p, 1, n, w->fp) == n) return (0);
		if (errno == 0) errno = EIO;
		return (-1);
	}
	return (write_all(w->fd, p, n));
}

/* Write the fixed-width text of fmt; width is what the field must take. */
static int
field(struct vwriter *w, int width, const char *fmt, long long v)
{
	char	buf[32];
	int	n = snprintf(buf, sizeof(buf), fmt, v);

	// snprintf returns the length the whole text needs, even if cut, so a value too wide is caught
	// before a byte goes out: 12345 under "%04lld" gives 5, not 4.
	if (n != width) {
		errno = ERANGE;
		return (-1);
	}
	return (emit(w, buf, (size_t)n));
}

// Callers run this before their first emit, since a name refused later would leave a member half
// written.
static int
name_ok(const char *s)
{
	size_t	n = strlen(s);

	if (n == 0) {
		errno = EINVAL;
		return (0);
	}
	if (n > VESK_MAXNAME) {
		errno = ENAMETOOLONG;
		return (0);
	}
	return (1);
}

static int
path_field(struct vwriter *w, const char *path)
{
	size_t	n = strlen(path);

	if (field(w, VESK_LEN_W, "%04lld", (long long)n)) return (-1);
	return (emit(w, path, n));
}

static int
mode_field(struct vwriter *w, int mode)
{
	// The mask drops the file type bits and keeps the text at three digits: 0100644 becomes "644".
	return (field(w, VESK_MODE_W, "%03llo", (long long)(mode & 0777)));
}

int
vw_header(struct vwriter *w)
{
	return (emit(w, w->modes ? VESK_MAGIC_MODES : VESK_MAGIC_PLAIN,
	    VESK_MAGIC_W));
}

int
vw_file(struct vwriter *w, const char *path, const void *data, uint32_t len,
    int mode)
{
	if (!name_ok(path)) return (-1);
	if (path_field(w, path)) return (-1);
	if (field(w, VESK_KIND_W, "%010llu", (long long)len)) return (-1);
	if (emit(w, data, len)) return (-1);
	if (field(w, VESK_SUM_W, "%010llu",
	    (long long)vesk_sum(0, data, len))) {
		return (-1);
	}
	if (w->modes && mode_field(w, mode)) return (-1);
	return (0);
}

int
vw_file_fd(struct vwriter *w, const char *path, int fd, uint32_t len,
    int mode)
{
	char	buf[VW_CHUNK];
	uint32_t left = len, sum = 0;
	int	shortread = 0;

	if (!name_ok(path)) return (-1);
	if (path_field(w, path)) return (-1);
	if (field(w, VESK_KIND_W, "%010llu", (long long)len)) return (-1);
	while (left > 0) {
		// Never asks for more than is left, so a source that has grown is cut at len.
		size_t	want = left > VW_CHUNK ? VW_CHUNK : left;
		ssize_t	n = 0;

		if (!shortread) {
			n = read(fd, buf, want);
			if (n < 0 && errno == EINTR) continue;
			// A read error counts as an early end. If 10000 bytes are announced and 5000 come, the
			// other 5000 go out as zeros, in pieces of 4096 and 904.
			if (n <= 0) shortread = 1;
		}
		if (shortread) {
			/* keep the stream aligned: the length is out already */
			memset(buf, 0, want);
			n = (ssize_t)want;
		}
		sum = vesk_sum(sum, buf, (size_t)n);
		if (emit(w, buf, (size_t)n)) return (-1);
		left -= (uint32_t)n;
	}
	/* a checksum one off from the true one never matches */
	if (field(w, VESK_SUM_W, "%010llu",
	    (long long)(shortread ? sum ^ 1 : sum))) {
		return (-1);
	}
	if (w->modes && mode_field(w, mode)) return (-1);
	return (shortread ? VW_CHANGED : 0);
}

static int
link_member(struct vwriter *w, const char *kind, const char *path,
    const char *target, int mode, int hasmode)
{
	size_t	n;

	// Both names are checked before either is written.
	if (!name_ok(path) || !name_ok(target)) return (-1);
	n = strlen(target);
	if (path_field(w, path)) return (-1);
	// The tag and the target's length together stand where a file member has its length.
	if (emit(w, kind, VESK_TAG_W)) return (-1);
	if (field(w, VESK_LEN_W, "%04lld", (long long)n)) return (-1);
	if (emit(w, target, n)) return (-1);
	if (field(w, VESK_SUM_W, "%010llu",
	    (long long)vesk_sum(0, target, n))) {
		return (-1);
	}
	if (hasmode && mode_field(w, mode)) return (-1);
	return (0);
}

int
vw_symlink(struct vwriter *w, const char *path, const char *target, int mode)
{
	/* a symbolic link carries its mode field in both variants */
	return (link_member(w, VESK_TAG_SYMLINK, path, target, mode, 1));
}

int
vw_hardlink(struct vwriter *w, const char *path, const char *target, int mode)
{
	return (link_member(w, VESK_TAG_HARDLINK, path, target, mode,
	    w->modes));
}

int
vw_continue(struct vwriter *w)
{
	if (field(w, VESK_LEN_W, "%4lld", -(long long)VESK_CONTINUE)) {
		return (-1);
	}
	return (vw_header(w));
}

int
vw_end(struct vwriter *w, int error)
{
	// Both signs are tested because the code is negated only afterwards: 3 and -3 both end up as "
	// -3".
	if (error > VESK_CODE_MAX || error < -VESK_CODE_MAX ||
	    error == VESK_CONTINUE || error == -VESK_CONTINUE) {
		errno = EINVAL;
		return (-1);
	}
	if (error > 0) error = -error;
	return (field(w, VESK_LEN_W, "%4lld", (long long)error));
}

/*
 * The library's own formatter (see format.h): the conversions parsed
 * one by one and their text put out through a buffer, cut off at its end
 * or flushed to a stream.
 */
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "utils/format.h"
#include "utils/utils.h"

// Working state for one run of format. Text gets into buf through out alone, which keeps at no
// higher than room. With f null, len goes on growing after buf is full, which is how vformat can
// return the whole length.
struct fmtout {
	char	*buf;		/* the output so far */
	size_t	room;		/* its size */
	size_t	len;		/* characters produced, kept or not */
	size_t	at;		/* of them in buf */
	FILE	*f;		/* flushed to when full, or null: cut off */
	int	err;		/* a write failed */
};

static void
out(struct fmtout *o, const char *s, size_t n)
{
	o->len += n;
	while (n) {
		size_t	k;

		// A full buffer is emptied only when more text is waiting, so up to room bytes can be left
		// for vformatf to write at the end. A failed write sets err and the loop carries on.
		if (o->at == o->room) {
			if (!o->f) return;
			if (fwrite(o->buf, 1, o->at, o->f) != o->at) o->err = 1;
			o->at = 0;
		}
		k = o->room - o->at;
		if (k > n) k = n;
		memcpy(o->buf + o->at, s, k);
		o->at += k;
		s += k;
		n -= k;
	}
}

static void
pad(struct fmtout *o, char c, size_t n)
{
	char	chunk[32];

	memset(chunk, c, sizeof(chunk));
	// A count of 70 goes out as 32, 32 and 6.
	for (; n > sizeof(chunk); n -= sizeof(chunk)) {
		out(o, chunk, sizeof(chunk));
	}
	out(o, chunk, n);
}

/* One conversion's text: its prefix, zeros, body, padded to width. */
static void
field(struct fmtout *o, const char *pre, size_t npre, size_t zeros,
    const char *body, size_t nbody, size_t width, int left, int zeropad)
{
	size_t	n = npre + zeros + nbody;
	size_t	gap = width > n ? width - n : 0;

	// Spaces go before the prefix but padding zeros after it: -42 under %05d has the prefix "-", a
	// body of 2 and a gap of 2, giving -0042.
	if (!left && !zeropad) pad(o, ' ', gap);
	out(o, pre, npre);
	if (!left && zeropad) pad(o, '0', gap);
	pad(o, '0', zeros);
	out(o, body, nbody);
	if (left) pad(o, ' ', gap);
}

// Arguments are consumed in step with the conversions, so a branch must take the type that was
// passed, or the later ones are misread.
static int
format(struct fmtout *o, const char *fmt, va_list ap)
{
	static const char lower[] = "0123456789abcdef";
	static const char upper[] = "0123456789ABCDEF";

	while (*fmt) {
		const char *conv = fmt, *s;	/* the conversion, from its % */
		char	digits[24], pre[2];
		int	left = 0, plus = 0, space = 0, alt = 0, zero = 0;
		int	prec = -1, width = 0, len = 0;	/* -2 hh .. 2 ll, 3 L */
		size_t	npre = 0, nbody;
		unsigned long long v;
		unsigned base;

		if (*fmt != '%') {
			for (s = fmt; *s && *s != '%'; s++) {}
			out(o, fmt, (size_t)(s - fmt));
			fmt = s;
			continue;
		}
		// A leading 0 is taken here as a flag, so in %08d the width starts at the 8.
		for (fmt++;; fmt++) {
			if (*fmt == '-') left = 1;
			else if (*fmt == '+') plus = 1;
			else if (*fmt == ' ') space = 1;
			else if (*fmt == '#') alt = 1;
			else if (*fmt == '0') zero = 1;
			else break;
		}
		if (*fmt == '*') {
			width = va_arg(ap, int);
			if (width < 0) {
				left = 1;
				// -INT_MIN does not fit an int, so that width becomes INT_MAX.
				width = width == INT_MIN ? INT_MAX : -width;
			}
			fmt++;
		} else {
			for (; *fmt >= '0' && *fmt <= '9'; fmt++) {
				// Tested before the multiplication so that the int cannot overflow: 214748363
				// passes and gives at most 2147483639.
				if (width > (INT_MAX - 9) / 10) goto overflow;
				width = width * 10 + (*fmt - '0');
			}
		}
		if (*fmt == '.') {
			prec = 0;
			if (*++fmt == '*') {
				prec = va_arg(ap, int);
				// A negative precision argument counts as none given, while a bare "." leaves 0.
				if (prec < 0) prec = -1;
				fmt++;
			} else {
				for (; *fmt >= '0' && *fmt <= '9'; fmt++) {
					if (prec > (INT_MAX - 9) / 10) goto overflow;
					prec = prec * 10 + (*fmt - '0');
				}
			}
		}
		for (;; fmt++) {
			if (*fmt == 'h') len = len <= 0 ? len - 1 : len;
			else if (*fmt == 'l') len = len >= 0 ? len + 1 : len;
			else if (*fmt == 'j') len = 2;
			else if (*fmt == 'z' || *fmt == 't') {
				/* the width of a long, or of a long long */
				len = sizeof(size_t) > sizeof(long) ? 2 : 1;
			}
			else if (*fmt == 'L') len = 3;
			else break;
		}
		switch (*fmt) {
		case 'd':
		case 'i': {
			long long sv;

			if (len >= 2) sv = va_arg(ap, long long);
			else if (len == 1) sv = va_arg(ap, long);
			else sv = va_arg(ap, int);
			// Short and char arguments arrive promoted to int and are cut here: 70000 under %hd
			// becomes 4464.
			if (len == -1) sv = (short)sv;
			if (len <= -2) sv = (signed char)sv;
			// Negating as unsigned keeps LLONG_MIN defined, whose magnitude no long long can hold.
			v = sv < 0 ? 0 - (unsigned long long)sv :
			    (unsigned long long)sv;
			if (sv < 0) pre[npre++] = '-';
			else if (plus) pre[npre++] = '+';
			else if (space) pre[npre++] = ' ';
			base = 10;
			goto number;
		}
		case 'o':
		case 'u':
		case 'x':
		case 'X':
		case 'p':
			if (*fmt == 'p') v = (uintptr_t)va_arg(ap, void *);
			else if (len >= 2) v = va_arg(ap, unsigned long long);
			else if (len == 1) v = va_arg(ap, unsigned long);
			else v = va_arg(ap, unsigned);
			if (len == -1) v = (unsigned short)v;
			if (len <= -2) v = (unsigned char)v;
			base = *fmt == 'o' ? 8 : *fmt == 'u' ? 10 : 16;
			if (*fmt == 'p') {
				if (!v) {
					field(o, 0, 0, 0, "(nil)", 5, (size_t)width,
					    left, 0);
					break;
				}
				alt = 1;
				prec = -1;
			}
			if (alt && base == 16 && v) {
				pre[0] = '0';
				pre[1] = *fmt == 'X' ? 'X' : 'x';
				npre = 2;
			}
		number: {
			const char *dig = *fmt == 'X' ? upper : lower;
			char	*e = digits + sizeof(digits), *p = e;
			size_t	zeros;

			// Digits are built backwards from the end of the array. 64 bits need at most 22 of
			// them in octal, which leaves room for an added zero. A value of 0 yields none here
			// and is settled below.
			for (; v; v /= base) *--p = dig[v % base];
			nbody = (size_t)(e - p);
			// %#o of 8 turns 10 into 010; under %#.5o the three precision zeros already lead, so
			// nothing is added.
			if (alt && base == 8 && (prec < 0 || (size_t)prec <= nbody)) {
				/* the one leading zero */
				if (!nbody || *p != '0') {
					*--p = '0';
					nbody++;
				}
			} else if (!nbody && prec != 0) {
				*--p = '0';
				nbody = 1;
			}
			zeros = prec > 0 && (size_t)prec > nbody ?
			    (size_t)prec - nbody : 0;
			// A precision switches the 0 flag off, so 42 under %08.3d is 042 after five spaces.
			field(o, pre, npre, zeros, p, nbody, (size_t)width, left,
			    zero && prec < 0);
			break;
		}
		case 'c':
			digits[0] = (char)va_arg(ap, int);
			field(o, 0, 0, 0, digits, 1, (size_t)width, left, 0);
			break;
		case 's':
		case 'm':
			s = *fmt == 'm' ? errtext(errno) : va_arg(ap, const char *);
			if (!s) s = prec < 0 || prec >= 6 ? "(null)" : "";
			if (prec >= 0) {
				// The search stops after prec bytes, so a string given with a precision need not
				// be terminated.
				const char *z = (const char *)memchr(s, 0,
				    (size_t)prec);

				nbody = z ? (size_t)(z - s) : (size_t)prec;
			} else {
				nbody = strlen(s);
			}
			field(o, 0, 0, 0, s, nbody, (size_t)width, left, 0);
			break;
		case 'n':
			(void)va_arg(ap, void *);
			break;
		case '%':
			out(o, "%", 1);
			break;
		case 'e':
		case 'E':
		case 'f':
		case 'F':
		case 'g':
		case 'G':
		case 'a':
		case 'A':
			if (len == 3) (void)va_arg(ap, long double);
			else (void)va_arg(ap, double);
			out(o, conv, (size_t)(fmt + 1 - conv));
			break;
		default:
			// The format ended inside a conversion: stepping back makes the fmt++ below land on
			// the terminator again, not past it.
			if (!*fmt) fmt--;
			out(o, conv, (size_t)(fmt + 1 - conv));
			break;
		}
		fmt++;
	}
	if (o->len > INT_MAX) {
	overflow:
		errno = EOVERFLOW;
		return (-1);
	}
	return ((int)o->len);
}

int
vformat(char *buf, size_t size, const char *fmt, va_list ap)
{
	// One byte is held back for the terminator, so o.at is a valid index below.
	struct fmtout o = { buf, size ? size - 1 : 0, 0, 0, 0, 0 };
	int	n = format(&o, fmt, ap);

	if (size) buf[o.at] = 0;
	return (n);
}

int
vformatf(FILE *f, const char *fmt, va_list ap)
{
	char	buf[512];
	struct fmtout o = { buf, sizeof(buf), 0, 0, f, 0 };
	int	n;

	n = format(&o, fmt, ap);
	// Writes what the last flush left, also when format gave up with -1.
	if (o.at && fwrite(buf, 1, o.at, f) != o.at) o.err = 1;
	return (o.err ? -1 : n);
}

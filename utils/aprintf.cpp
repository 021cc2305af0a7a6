/*
 * Formatting into a new heap string.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utils/aprintf.h"

/*
 * Format into a buffer of the format's length plus 64, and retry with
 * the size vsnprintf asked for. A result that exactly fills the buffer
 * to its last byte is retried too, doubling, as is a C library that
 * answers -1 for "too small". Null only when memory runs out.
 */
char *
vaprintf(const char *fmt, va_list ap)
{
	va_list	aq;
	size_t	cap = strlen(fmt) + 64;
	char	*buf;
	int	len;

	for (;;) {
		if (!(buf = (char *)malloc(cap))) return (0);
		va_copy(aq, ap);
		len = vsnprintf(buf, cap, fmt, aq);
		va_end(aq);
		if (len >= 0 && (size_t)len < cap - 1) return (buf);
		free(buf);
		if (len < 0 || (size_t)len == cap - 1) {
			cap *= 2;
		} else {
			cap = (size_t)len + 2;
		}
	}
}

char *
aprintf(const char *fmt, ...)
{
	va_list	ap;
	char	*s;

	va_start(ap, fmt);
	s = vaprintf(fmt, ap);
	va_end(ap);
	return (s);
}

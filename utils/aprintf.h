/*
 * Formatting into a new heap string: aprintf and vaprintf, which the
 * caller frees; null only when memory runs out.
 */
#ifndef QV_APRINTF_H
#define QV_APRINTF_H

#include <stdarg.h>

char	*aprintf(const char *fmt, ...)
	    __attribute__((format(printf, 1, 2)));
char	*vaprintf(const char *fmt, va_list ap)
	    __attribute__((format(printf, 1, 0)));

#endif

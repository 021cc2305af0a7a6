/*
 * Formatting. aprintf and vaprintf format into a new heap string, which
 * the caller frees.
 *
 * vformat and vformatf are this library's own formatter, the one the
 * shipped programs' whole printf family uses (see aprintf.cpp for what
 * it takes): vformat as vsnprintf, vformatf as vfprintf (-1 if a write
 * failed).
 */
#ifndef QV_APRINTF_H
#define QV_APRINTF_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

char	*aprintf(const char *fmt, ...)
	    __attribute__((format(printf, 1, 2)));
char	*vaprintf(const char *fmt, va_list ap)
	    __attribute__((format(printf, 1, 0)));
int	vformat(char *buf, size_t size, const char *fmt, va_list ap)
	    __attribute__((format(printf, 3, 0)));
int	vformatf(FILE *f, const char *fmt, va_list ap)
	    __attribute__((format(printf, 2, 0)));

#endif

/*
 * The library's own formatter, the one the shipped programs' whole
 * printf family uses: vformat as vsnprintf (the whole length back, the
 * text cut to size - 1 bytes and ended, nothing written for size 0),
 * vformatf as vfprintf (-1 if a write failed). Both give -1 with errno
 * EOVERFLOW for a width, a precision or a result beyond INT_MAX.
 *
 * Why a formatter of its own: the shipped programs link a C library
 * whose printf carries its floating-point conversions, and on aarch64
 * the 128-bit soft-float routines they call, into every program: some
 * 20 KB of the installer for conversions that nothing here uses. So they
 * format with this instead, and the texts are the same on every target.
 *
 * What it takes: the conversions d i u o x X c s p m n and %, with the
 * flags "-+ #0", a width and a precision (either may be "*") and the
 * length modifiers hh h l ll j z t (and L); %m is errtext(errno) and %n
 * stores nothing. The output is that of a C99 printf, "(null)" for a
 * null %s (nothing if its precision is shorter) and "(nil)" for a null
 * %p included. A floating-point conversion, or one it does not know, is
 * copied out as written, its argument (if a double) taken, so that a
 * mistake shows instead of garbling the rest.
 */
#ifndef QV_FORMAT_H
#define QV_FORMAT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

int	vformat(char *buf, size_t size, const char *fmt, va_list ap)
	    __attribute__((format(printf, 3, 0)));
int	vformatf(FILE *f, const char *fmt, va_list ap)
	    __attribute__((format(printf, 2, 0)));

#endif

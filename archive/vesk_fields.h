/*
 * The reader's field conversions: a fixed-width text field of the
 * archive (vesk_format.h) turned into a number, bounded to the field and
 * never reading past it. Nothing here is trusted to be well formed, and
 * nothing fails loudly: each function says how it reads a field that is
 * not a number. Any thread may call them.
 */
#ifndef QV_VESK_FIELDS_H
#define QV_VESK_FIELDS_H

#include <stdint.h>

/*
 * A signed decimal the way "%04d" reads it: blanks, a sign, digits, all
 * within the w bytes, text after the digits ignored. 0 when no number.
 */
int	scan_int(const char *f, int w);

/*
 * A checksum field (VESK_SUM_W bytes) the way "%010u" reads it: as
 * scan_int, in 32 bits, a negative value wrapping around. 0 when no
 * number: it then simply fails to match a non-empty body.
 */
uint32_t scan_sum(const char *f);

/*
 * A field that must be a number through to its end, in base 10 or 8:
 * leading blanks, then digits only. 0 and the value in *v, or -1.
 */
int	scan_strict(const char *f, int w, int base, uint64_t *v);

#endif

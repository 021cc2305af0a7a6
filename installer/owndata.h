/*
 * The program's own read-only data, such as its payload, and the memory
 * that its pages take.
 *
 * The program's own read-only data are the bytes that a loaded segment
 * that may not be written takes from the file. Their pages are a private
 * mapping of the file that nothing has changed, so dropping them loses
 * nothing: they read the same, from the program's file, when they are
 * touched again.
 *
 * own_release gives back the pages that hold the n bytes at p (the
 * first and last ones whole, but for a page that the segment shares)
 * when the bytes are the program's own read-only data, and does nothing
 * for any other bytes, nor for n 0. A page that the kernel cannot drop
 * stays, which changes nothing but the memory used. A reader of a large
 * part of the data calls it behind itself, over what it read since the
 * call before the last one: one touch of the data maps the pages around
 * it that the page cache holds (64 KiB of them, or a whole large folio
 * of a megabyte or more), those behind it too, and they would stay.
 */
#ifndef QV_OWNDATA_H
#define QV_OWNDATA_H

#include <stddef.h>

void	own_release(const unsigned char *p, size_t n);

#endif

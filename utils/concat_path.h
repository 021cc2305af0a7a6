/*
 * Joining two path names with exactly one "/" at the seam: "/" and "x"
 * give "/x", "a/." and "b" give "a/b", "a/" and "/b" give "a/b" (one
 * leading "/" of the second name goes, "a" and "//b" give "a//b"). An
 * empty or null first name gives a copy of the second; an empty or null
 * second name gives a copy of the first.
 *
 * The result goes to the caller's buffer of MAXPATH bytes, which may be
 * the first name itself; the second name must not overlap it. A result
 * that does not fit MAXPATH bytes is refused: the buffer becomes "",
 * errno is ENAMETOOLONG and the call returns -1. Otherwise 0.
 */
#ifndef QV_CONCAT_PATH_H
#define QV_CONCAT_PATH_H

int	concat_path(char *buf, const char *first, const char *second);

#endif

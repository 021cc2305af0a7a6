/*
 * The directory part of a path name: "a/b/" gives "a", "/a" gives "/",
 * "a" and "a/" give ".", "" gives ".", "///" gives "/", and the run of
 * "/" before the last component goes with it ("//a//b//" gives "//a").
 *
 * dirname cuts its writable argument in place and returns either that
 * argument or one of the constant strings "." and "/", which the caller
 * must not write to. dirname_alloc leaves its argument alone and always
 * returns a new heap string that the caller frees, or null with errno
 * ENOMEM when memory runs out. Neither copies into a fixed buffer, so
 * names of any length are handled.
 */
#ifndef QV_DIRNAME_H
#define QV_DIRNAME_H

char	*dirname(char *path);
char	*dirname_alloc(const char *path);

#endif

/*
 * Directory creation with missing parents. mkdirp and mkdirf cut their
 * argument in place while they run and restore it before they return:
 * pass writable strings. Nothing is printed; errno holds the cause.
 */
#ifndef QV_MKDIR_H
#define QV_MKDIR_H

int	mkdirp(char *dir);	/* an existing name of any kind counts as success */
int	mkdirf(char *file);	/* make the directory part of file */
/*
 * 0 if mkdirp(dir) can be expected to work: the nearest existing ancestor
 * is writable. -1 otherwise, with ENAMETOOLONG for a name that does not
 * fit 1024 bytes together with a "./" prefix for a relative name.
 */
int	test_mkdirp(const char *dir);

#endif

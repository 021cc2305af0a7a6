/*
 * File-status predicates. They print nothing and return 0 (or a zero
 * size or time) when the status call fails; errno then holds the cause.
 * All but isdir_follow, hardlinked and onelink (stat) and fsize (fstat)
 * use lstat: a symbolic link is judged as itself.
 */
#ifndef QV_FILEINFO_H
#define QV_FILEINFO_H

#include <sys/types.h>
#include <time.h>

time_t	mtime(const char *path);
int	exists(const char *path);	/* a dangling link exists */
int	isdir(const char *path);
int	isdir_follow(const char *path);	/* stat: links to directories count */
int	isreg(const char *path);
int	isSymlnk(const char *path);
int	hardlinked(const char *a, const char *b);	/* same size and link count > 1 */
int	writable(const char *path);	/* mode bits only; links are writable */
off_t	fsize(int fd);			/* 0 for anything but a regular file */
off_t	size(const char *path);		/* 0 for anything but a regular file */
int	onelink(const char *path);	/* exactly one link */

#endif

/*
 * File-system changes that cope with what is already there. Nothing is
 * printed unless a function says so; failures return -1 with errno set.
 */
#ifndef QV_SMARTRENAME_H
#define QV_SMARTRENAME_H

#include <sys/types.h>

/* 0 if dir already is a directory (not a link to one), else mkdir's result */
int	smartMkdir(const char *dir, mode_t mode);

#endif

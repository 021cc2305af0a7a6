/*
 * Directory creation that accepts an existing directory.
 */
#ifndef QV_SMARTRENAME_H
#define QV_SMARTRENAME_H

#include <sys/types.h>

int	smartMkdir(const char *dir, mode_t mode);

#endif

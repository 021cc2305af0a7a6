/*
 * File-system changes that cope with what is already there. Nothing is
 * printed unless a function says so; failures return -1 with errno set.
 */
#ifndef QV_SMARTRENAME_H
#define QV_SMARTRENAME_H

#include <sys/types.h>

#define	SMARTRENAME_AT_UNLINK	40	/* smartUnlink: too long to retry */
#define	SMARTRENAME_AT_RENAME	70	/* smartRename: too long to retry */

/* 0 if dir already is a directory (not a link to one), else mkdir's result */
int	smartMkdir(const char *dir, mode_t mode);

/*
 * smartUnlink and smartRename try harder before they give up: when the
 * plain call fails they make the file (the target, for a rename)
 * writable and try once more, and they say on standard error why they
 * failed. -1 then comes with errno of the first call, and the changed
 * bits are put back. A symbolic link is never made writable: chmod would
 * change the file it points to. A name of 1024 bytes or more gets the
 * plain call only; the second try is refused with ENAMETOOLONG and a
 * report (utils/smartrename, SMARTRENAME_AT_UNLINK or _RENAME, with the
 * name). A rename of a name onto itself succeeds.
 */
int	smartUnlink(const char *file);
int	smartRename(const char *old, const char *newname);

#endif

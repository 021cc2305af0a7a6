/*
 * Copying one file. filecopy copies the bytes of from into to, creating
 * the directories leading to to. A new to gets the permission bits of
 * from (under the umask); an existing one is truncated and keeps its own.
 * Returns 0, or -1 after a report on standard error: a copy that could
 * not be completed is never reported as done, and a to that filecopy
 * created itself is removed again. to must fit 1024 bytes; from and to
 * must not name the same file. The reports (utils/filecopy) are at the
 * lines below, with the name they are about.
 */
#ifndef QV_FILECOPY_H
#define QV_FILECOPY_H

#define	FILECOPY_AT_TOOLONG	12	/* to: too long (ENAMETOOLONG) */
#define	FILECOPY_AT_OPEN	17	/* from: not opened */
#define	FILECOPY_AT_FSTAT	21	/* from: no status */
#define	FILECOPY_AT_SAME	23	/* to: the same file as from (EINVAL) */
#define	FILECOPY_AT_CREATE	25	/* to: not opened for writing */
#define	FILECOPY_AT_READ	28	/* from: a read failed */
#define	FILECOPY_AT_WRITE	30	/* to: a write failed */
#define	FILECOPY_AT_CLOSE	33	/* to: its close failed */

int	filecopy(const char *from, const char *to);

#endif

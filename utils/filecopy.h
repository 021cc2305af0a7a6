/*
 * Copying one file. filecopy copies the bytes of from into to, creating
 * the directories leading to to. A new to gets the permission bits of
 * from (under the umask); an existing one is truncated and keeps its own.
 * Returns 0, or -1 after a report on standard error: a copy that could
 * not be completed is never reported as done, and a to that filecopy
 * created itself is removed again. to must fit 1024 bytes; from and to
 * must not name the same file.
 */
#ifndef QV_FILECOPY_H
#define QV_FILECOPY_H

int	filecopy(const char *from, const char *to);

#endif

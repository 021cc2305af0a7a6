/*
 * Removal of a whole tree. rmtree removes the file, symbolic link or
 * directory tree at path, never following a link, and adds the owner's
 * read, write and search bits to every directory on the way, so that
 * directories the owner locked up go too. It returns 0 on success, else
 * non-zero after its messages on standard error; what was removed before
 * the failure stays removed, and no directory is removed unless every
 * file below the top went.
 *
 * rmtree_visit is its walkdir visitor; data is a line array of heap
 * strings (char ***) that collects the directories met. A file it cannot
 * remove is reported (utils/rmtree, RMTREE_AT_UNLINK, the path) and
 * stops the walk.
 */
#ifndef QV_RMTREE_H
#define QV_RMTREE_H

#include <sys/stat.h>

#define	RMTREE_AT_UNLINK	39	/* a file that would not go */

int	rmtree(const char *path);
int	rmtree_visit(const char *path, const struct stat *sb, void *data);

#endif

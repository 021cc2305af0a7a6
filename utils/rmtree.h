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
 *
 * rmtree_at removes the entry name of the directory open as dirfd in the
 * same way: a file or symbolic link is unlinked, a directory emptied and
 * removed, deepest first, with the owner's bits added to every directory
 * on the way. No link is followed, and below name every entry is looked
 * up by its own name in its directory's descriptor. It prints nothing:
 * 0, or -1 with errno at the first entry that would not go (ENAMETOOLONG
 * for a directory RMTREE_MAXDEPTH levels or more below name, whose path
 * would be too long for rmtree's walk too); what went before it stays
 * gone. It holds one descriptor for each level it is in, and shares
 * nothing else, so threads may call it side by side on different trees.
 * Like rmtree it expects nobody else to change the tree while it runs:
 * a directory that the owner may not read is given the owner's bits by
 * name before it is opened, so a link put in its place just then would
 * have its target's bits changed (and the removal stops there).
 */
#ifndef QV_RMTREE_H
#define QV_RMTREE_H

#include <sys/stat.h>

#define	RMTREE_AT_UNLINK	39	/* a file that would not go */
#define	RMTREE_MAXDEPTH	512	/* rmtree_at's deepest level */

int	rmtree(const char *path);
int	rmtree_visit(const char *path, const struct stat *sb, void *data);
int	rmtree_at(int dirfd, const char *name);

#endif

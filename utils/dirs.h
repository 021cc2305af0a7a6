/*
 * Tree walking: walkdir visits a file or a whole directory tree, depth
 * first, calling a visitor for every name with its lstat status. All
 * entries of a directory are visited before any of its subdirectories is
 * entered, and a directory always before everything below it. Symbolic
 * links are never followed.
 *
 * The path handed to the visitor lies in the walker's one 1024-byte
 * buffer and is valid only during the call: copy it to keep it. Where the
 * directory's link count shows that no subdirectory is left, entries are
 * passed without an lstat; their status then has file-type bits 0 (read
 * it as "not a directory", its other fields mean nothing), as it has when
 * the lstat fails.
 *
 * The visitor steers the walk with its result: 0 go on (walk into a
 * directory), -1 do not walk into this directory, -2 leave the rest of
 * the current directory, anything else stops the walk and walkdir returns
 * it. walkdir returns -1 after a report when the start path cannot be
 * lstat'ed, or a path of the walk does not fit the buffer (errno is then
 * ENAMETOOLONG). A directory that cannot be read is reported and counts
 * as empty. A link count that contradicts the listing ends the program.
 * The reports (utils/dirs) are at the lines below, with the path.
 */
#ifndef QV_DIRS_H
#define QV_DIRS_H

#include <sys/stat.h>

#define	DIRS_AT_START_LONG	42	/* the start path: too long */
#define	DIRS_AT_START	42	/* the start path: no lstat */
#define	DIRS_AT_LONG	165	/* a path of the walk: too long */
#define	DIRS_AT_OPENDIR	190	/* a directory: not opened */
#define	DIRS_AT_RESTAT	201	/* a directory: no lstat after its read */

typedef int (*walkfn)(const char *path, const struct stat *sb, void *data);

int	walkdir(const char *path, walkfn fn, void *data);

/*
 * The names in directory path, sorted and unique, without "." and "..",
 * as a line array of heap strings (freeLines(names, free)); null when the
 * directory cannot be read. The directory is read until its modification
 * time and size match *sb; *sb is refreshed when they do not.
 */
char	**read_entries(const char *path, struct stat *sb);

/*
 * sortLines order of the walk: "SCCS" first, then names without a dot,
 * then names with one; byte order within each group.
 */
int	entry_order(const void *a, const void *b);

#endif

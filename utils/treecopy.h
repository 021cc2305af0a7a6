/*
 * Tree copying for product commands: treecopy puts a copy of the tree
 * at from into the directory to, which exists (or, with TREECOPY_MOVE,
 * is an empty directory that the caller has just made).
 *
 * Directories are made with owner access and get their own permission
 * bits once they are filled, deepest first, so a read-only directory is
 * filled before it closes; to itself keeps its bits unless TREECOPY_TOP
 * says the caller made it, empty, for this copy. A regular file gets the
 * permission bits of its source (never the umask's). Into a directory
 * that was there it goes in under a temporary name beside its place
 * (its name and ".qv" and the process number) and is renamed into
 * place, so a program that runs from to is never overwritten while it
 * runs; into a new to, where nothing runs, straight under its name. A
 * file left half made is removed. Its bytes move as a reflink where the
 * file system offers one, else by copy_file_range, else through a
 * buffer.
 * Symbolic links are made with the same target; a name in the way of a
 * link is replaced, a directory never. Every name of a file becomes a
 * file of its own: hard links within the tree are not kept. Other kinds
 * are reported as skipped.
 *
 * Regular files are copied by o->threads threads (0: one per processor,
 * at most TREECOPY_THREADS); the walk itself, directories and links stay
 * with the caller's thread. The result is the same for any number.
 *
 * TREECOPY_MOVE says that from may go: when rename can put the whole of
 * from in to's place (one file system, to an empty directory), it does,
 * and then only gives the names of a file with several links a copy
 * each and drops the bits beyond the permission bits, as a copy would.
 * Otherwise the tree is copied.
 *
 * Returns 0, or -1 after reports on standard error once a failure has
 * stopped the copy: what was copied before it stays. Each thread stops
 * at its first failure, so one failure is reported per thread at most.
 * Reports of the command's own kind begin with o->who ("qv install:
 * name too long: ..."); failed calls name the file as sysperror does, or
 * with the lines below (utils/treecopy) where the bytes are moved.
 * Names of the copy must fit 1024 bytes; to must not lie inside from.
 */
#ifndef QV_TREECOPY_H
#define QV_TREECOPY_H

#define	TREECOPY_AT_OPEN	182	/* a file: not opened, or no status */
#define	TREECOPY_AT_CREATE	196	/* a new file or temporary name: not created */
#define	TREECOPY_AT_COPY	201	/* the same: its bytes not moved */
#define	TREECOPY_AT_CLOSE	212	/* the same: its close failed */

#define	TREECOPY_MOVE	1	/* from may go: a rename where one can do */
#define	TREECOPY_TOP	2	/* to is new and empty: it gets from's bits */

#define	TREECOPY_THREADS	4	/* most copying threads */

struct treecopy_opts {
	const char	*who;	/* the command, first in its own reports */
	int	threads;	/* copying threads; 0: one per processor */
	int	flags;		/* TREECOPY_MOVE, TREECOPY_TOP */
};

int	treecopy(const char *from, const char *to, const struct treecopy_opts *o);

#endif

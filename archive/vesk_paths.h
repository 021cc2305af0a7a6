/*
 * The archive reader's path-safety policy: where a member from the
 * archive may be made, for the member readers of archive/vesk_utils.cpp.
 * Member paths and hard-link targets come from the archive and are not
 * trusted; nothing may be made, linked or judged outside the current
 * directory.
 *
 * What is refused, and why:
 *  - by path_problem, on the bytes alone: an empty path, a NUL byte in
 *    it (the name used would be another one), an absolute path and a
 *    ".." component (both lead out), and a path that names no file,
 *    "d/", "d/." or "." (nothing can be made there, and trying would
 *    first make d);
 *  - by the walk (place), on what is on disk: a directory on the way
 *    that is a symbolic link, whether it stood there before the run or
 *    an earlier member made it; verifying, a directory on the way at the
 *    name of an earlier link member, which unpacking would have made.
 * A symbolic link member's own target may point anywhere: it is stored,
 * never followed by the reader.
 *
 * What the walk guarantees: every directory on the way is opened from
 * its parent's descriptor, the first from the current directory, with
 * O_NOFOLLOW, and the member is then made relative to the descriptor of
 * its own directory. A directory that another process swaps for a link
 * once it was opened stays the directory that was opened; the next walk
 * that opens the name anew meets the link and refuses it. No name is
 * trusted for having been checked before.
 *
 * The rules: a path goes through path_problem, then normpath, then
 * place; one chain serves one stream of names (levels shared with the
 * previous name stay open); a caller that makes a link at a name calls
 * chain_forget for it on every chain, since what was known of the name
 * and below it no longer holds. Verifying, the walk creates nothing: a
 * missing directory is ABSENT, and the link members met so far (the
 * link set of vesk_links.h, which the caller fills) stand for the links
 * unpacking would have made.
 */
#ifndef QV_VESK_PATHS_H
#define QV_VESK_PATHS_H

#include <fcntl.h>
#include <stddef.h>

#include "archive/vesk_format.h"
#include "archive/vesk_links.h"

/*
 * Why a path from the archive may not be used as it stands, or null.
 * Judges the bytes alone; len counts them, so an embedded NUL shows.
 */
const char	*path_problem(const char *p, size_t len);

/*
 * One spelling per name: empty and "." components dropped. p holds no
 * ".." (path_problem) and fits out.
 */
void	normpath(const char *p, char *out);

/* Why a name at or below the link member link is refused, into why. */
void	below_link(char *why, size_t size, const char *link);

/*
 * The directories that lead to a member, held open. Members arrive depth
 * first, so a chain keeps the previous member's directories open and
 * reuses the levels that the next one shares with it; a directory costs
 * an open and a close for the run.
 *
 * Level 0 is the current directory. A level that does not exist when
 * verifying (or that a hard link's target would need) is ABSENT, with
 * the errno that a call through it would meet; levels below it are
 * absent too. A level closed to free descriptors is SHED and is opened
 * again, by the same rules, when it is next needed.
 */
#define	MAXDEPTH	(VESK_MAXNAME / 2 + 1)
#define	ABSENT		(-2)
#define	SHED		(-3)
#define	USABLE(fd)	((fd) >= 0 || (fd) == AT_FDCWD)

struct chain {
	char	path[VESK_MAXNAME + 1];	/* the directories' names, "a/b/c" */
	size_t	end[MAXDEPTH + 1];	/* end[i]: length of levels 1 to i */
	int	fd[MAXDEPTH + 1];	/* fd[0] is AT_FDCWD */
	int	err[MAXDEPTH + 1];	/* an ABSENT level's errno */
	char	made[MAXDEPTH + 1];	/* made by this run: holds nothing else */
	int	depth;
};

/* A walk's trouble: why (for a refusal) or the errno of a failure. */
struct walked {
	int	err;		/* errno for the call that makes the member */
	int	mkerr;		/* a directory that could not be made: its errno */
	char	why[VESK_MAXNAME + 64];
};

enum { WALK_OK, WALK_UNSAFE, WALK_FAIL };

/*
 * What the file writers (vesk_writers.h) must hear of the walks while
 * files are being made by other threads; null for none. close takes a
 * level's descriptor instead of close(2): a job in flight may still
 * make its file in that directory, so it stays open until the job is
 * retired. made hears of every directory a walk made, which goes again
 * when a member before it fails.
 */
struct chain_hooks {
	void	(*close)(int fd);
	void	(*made)(int parent, const char *name);
};
extern struct chain_hooks chain_hooks;

/* Close every level but the current directory: a chain ready for use. */
void	chain_reset(struct chain *c);

/*
 * A link now stands at name n: a level of that name, and all below it,
 * must be looked at again before the next use.
 */
void	chain_forget(struct chain *c, const char *n);

/*
 * At most how many descriptors a walk of c to the member n (normalized)
 * closes, and at most how many directories it makes: the levels it
 * leaves and the ones it opens, since a walk that runs short of
 * descriptors closes the levels it holds.
 */
int	chain_closes(const struct chain *c, const char *n);

/*
 * Where the member n (normalized) goes: its directory's descriptor in
 * *dfd and its last component in *base, through chain c. create makes
 * missing directories (unpacking); judge refuses a directory at the name
 * of a link member (verifying). WALK_OK, with *dfd usable or ABSENT (then
 * w->err is the errno of a call through it); WALK_UNSAFE, w->why saying
 * why; WALK_FAIL, a directory that could not be opened or made (w->err,
 * and w->mkerr for a directory that could not be made).
 */
int	place(struct chain *c, const char *n, int create, int judge, int *dfd,
	    const char **base, struct walked *w);

#endif

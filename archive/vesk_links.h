/*
 * The link members met so far when verifying, for the walk
 * (vesk_paths.h) and the member readers of archive/vesk_utils.cpp:
 * their names (normalized), each with what stands at the name once
 * unpacked, a hard link to a file or a symbolic link. Verifying makes
 * nothing on disk, so the walk judges a directory on the way by this set
 * in place of the links that unpacking would have made there.
 *
 * The names come from the archive, so the set is keyed afresh for every
 * run: no archive can choose names that make a lookup slow. A filter in
 * front of it answers most lookups of names that are not there (every
 * directory a member leads through is asked about) without touching the
 * table.
 *
 * The rules: one set for the process, which takes no lock; links_add
 * copies the name; links_clear frees everything and leaves an empty
 * set, ready for the next run.
 */
#ifndef QV_VESK_LINKS_H
#define QV_VESK_LINKS_H

/* a hard link to a file; a symbolic link */
enum { LINK_HARD = 1, LINK_SYM };

int	links_kind(const char *name);	/* LINK_HARD, LINK_SYM or 0 for none */
int	links_add(const char *name, int kind);	/* replaces; -1 out of memory */
void	links_clear(void);

#endif

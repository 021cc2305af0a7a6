/*
 * The archive tool: its options record and its reader. vesk_in reads one
 * archive on descriptor 0 and creates its members in the current
 * directory (extract 1) or only checks them (extract 0). It stops at the
 * first failing member: what came before stays, the failing member's own
 * file or link is removed. Members may not reach outside the current
 * directory: a path that is empty, absolute, has a ".." component,
 * names no file (ends in "/" or ".") or leads through a symbolic link,
 * and a hard-link target of that kind, fail their member, as does a hard
 * link to its own name. Each member is made relative to a descriptor of
 * its directory, opened from the current directory without following a
 * link, so a directory that another process swaps for a link during the
 * run leads nowhere outside. Verifying, a file member at the name of an
 * earlier symbolic link member (or of a hard link to one) fails as well.
 *
 * The options record belongs to main, which allocates it zero-filled and
 * gives it its defaults; the reader only writes done. Results: 0 for
 * success, 1 for a failure (after a message), or the absolute value of a
 * writer error code found in the trailer.
 */
#ifndef QV_VESK_H
#define QV_VESK_H

#include <stdint.h>
#include <stdio.h>

struct opts {
	uint32_t quiet:1;	/* no progress lines and notices */
	uint32_t doModes:1;	/* modes variant: files carry their mode */
	uint32_t echo:1;	/* link names on standard output */
	uint32_t force:1;	/* replace what is at a link's path */
	uint32_t bp_tuple:1;	/* members are BAM tuples: refused */
	uint32_t hardlinks:1;
	uint32_t key2path:1;
	int	mode;		/* 1 unpack, 2 output, 3 verify */
	char	newline;	/* ends a progress line: '\n' or '\r' */
	char	**more;		/* line array of names for the output mode */
	char	*prefix;	/* printed before names in progress lines */
	void	*sent;		/* hash-table handle; never made here */
	int	recurse;
	char	**missing;	/* line array */
	uint64_t todo;
	uint64_t done;		/* data bytes read */
};

extern struct opts *opts;

int	vesk_in(int extract);

/*
 * Member readers: called by vesk_in with the member's path after its
 * length and kind field are read; each reads the rest of its member.
 * 0 for success, 1 for a failure.
 */
int	in_file(char *file, uint32_t todo, int extract);
int	in_symlink(char *file, int pathlen, int extract);
int	in_hardlink(char *file, int pathlen, int extract);
int	in_bptuple(char *keys, char *datalen, int extract);	/* always 1 */

int	mkfile(char *file);	/* exclusive create, parents made; fd or -1 */
int	readn(int from, void *buf, int size);	/* short only at the end */
int	writen(int to, const void *buf, int size);
uint32_t adler32_file(const char *file);	/* 0 for none or empty */
int	getMsg(const char *name, const char *arg, char banner, FILE *out);
void	send_eof(int error);	/* the trailer, "%4d" of -|error| */

#endif

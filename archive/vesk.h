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
 *
 * The reader's files, each calling only those below it:
 *
 *	vesk_utils.cpp	the archive loop and the member readers: read and
 *			check a member, hand its job over (main thread)
 *	vesk_make	makes a member from its job (any thread) and says
 *			what became of it; every message (main thread)
 *	vesk_writers	the writers' queue: the jobs in flight, the worker
 *			threads that make them, the rollback (both)
 *	vesk_paths	the path-safety policy and the race-free walk to a
 *			member's directory (main thread)
 *	vesk_fields	the fields' scanning (any thread)
 *	vesk_input	the input buffer in front of descriptor 0 (main)
 *	vesk_format	the format shared with the writer, the checksum
 *
 * Only this header is for the reader's callers.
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
uint32_t adler32_file(const char *file);	/* 0 for none or empty */
int	getMsg(const char *name, const char *arg, char banner, FILE *out);
void	send_eof(int error);	/* the trailer, "%4d" of -|error| */

/*
 * Report locations. A failed system call is reported with my_perror
 * (utils/utils.h) as "../vesk:N: what: reason"; the numbers are part of
 * the output and stay as they are. Each name says what its site
 * reports, and some sites share a number under names of their own (a
 * failed write and a failed close of a file both give 822). A read
 * "short" failed or met the end of the input first.
 */
#define	RPT_SRC			"../vesk"
/* the archive loop: a header and a member's leading fields */
#define	RPT_READ_MAGIC		521	/* the magic, short */
#define	RPT_READ_LEN		533	/* a path's length field, short */
#define	RPT_READ_PATH		577	/* a member's path, short */
#define	RPT_READ_KIND		583	/* a member's kind field, short */
/* symbolic link members */
#define	RPT_SYMLINK		701	/* the link could not be made */
#define	RPT_SYMLINK_SUM		707	/* its checksum field, short */
#define	RPT_SYMLINK_MODE	717	/* its mode field, short */
/* hard link members */
#define	RPT_HARDLINK		755	/* the link could not be made */
#define	RPT_HARDLINK_SELF	755	/* a link to its own name: EEXIST */
#define	RPT_HARDLINK_SUM	761	/* its checksum field, short */
#define	RPT_HARDLINK_MODE	772	/* its mode field, short */
/* file members */
#define	RPT_FILE_CREATE		802	/* the file could not be created */
#define	RPT_FILE_WRITE		822	/* a write of its data failed */
#define	RPT_FILE_CLOSE		822	/* its close failed: a write did not land */
#define	RPT_FILE_SUM		831	/* its checksum field, short */
#define	RPT_FILE_MODE		843	/* its mode field, short */
#define	RPT_FILE_CHMOD		848	/* its bits could not be set */
/* creating a file (in_file, mkfile) */
#define	RPT_DANGLING		951	/* a link to nowhere is at the name */
#define	RPT_MKDIR		957	/* a directory on the way was not made */

#endif

/*
 * The room that the unpack needs in the temporary root, judged before
 * anything is made there, so that a root too small is refused at once
 * instead of filling up halfway.
 *
 * At its peak the temporary directory holds vesk.exe, veskball and either
 * veskball.zz (while the archive is extracted) or the unpacked tree with
 * the installer's fix-ups (its links, gnu/tmp, and the config file of an
 * existing installation when there is one to carry); before
 * that, vesk.exe and vesk.exe.zz. space_judge counts that in blocks of
 * the file system, every file taken whole, plus a margin for the file
 * system's own blocks (a directory that outgrows its block, the extent
 * blocks of a large file), and the inodes of the tree plus a few, and
 * compares it with what statvfs tells: the blocks and inodes reserved
 * for root count for root only. The tree's further hard links take
 * inodes only where links says so (tmpfs counts every name). A file
 * system that reports no blocks (f_blocks 0) or no inodes (f_files 0) is
 * not judged on that count.
 *
 * member_data is the size of a payload member's data: the sum of its
 * pieces' data sizes (installer/pieces.h), or, for a plain gzip file,
 * its trailer's length (modulo 2^32, as gzip keeps it). A member whose
 * pieces do not add up to its length, or that is too short to be gzip,
 * has no size that can be trusted: the result is then SPACE_UNKNOWN, and
 * the judgement leaves the blocks alone (the extraction reports the
 * damage). When the member is the program's own data, the pages of its
 * headers are given back as it goes (installer/owndata.h).
 *
 * space_report writes the verdict's messages to f when something is
 * short and returns 1, else writes nothing and returns 0. Sizes are in
 * MB of 1,048,576 bytes, the need rounded up and what is free down:
 *
 *	Not enough space in ROOT: the install needs N MB and M MB are free.
 *	Not enough space in ROOT: the install needs N files and M more can
 *	be made.		(on one line)
 *	Set TMPDIR to a directory with more room.
 *
 * each of the first two only when its count is short, the advice once.
 *
 * space_short is the installer's check: statvfs of root (and statfs, for
 * whether it is a tmpfs), the judgement for the effective user, and the
 * report on stderr; 1 when the root is too small, 0 when it will do or
 * cannot be looked at (making the temporary directory then reports why).
 */
#ifndef QV_SPACE_H
#define QV_SPACE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/statvfs.h>

#define	SPACE_UNKNOWN	UINT64_MAX

/* Every size in bytes but the tree's, which the build counts. */
struct space_need {
	uint64_t	vesk, vesk_zz;	/* vesk.exe and its .zz file */
	uint64_t	ball, ball_zz;	/* veskball and its .zz file */
	uint64_t	tree_blocks;	/* of 4 KiB, each file and directory whole */
	uint64_t	tree_inodes;
	uint64_t	tree_links;	/* further hard links */
	int	config;			/* a config file to carry, of */
	uint64_t	config_size;	/* these bytes */
};

/* Blocks are of unit bytes; a count not judged is never short. */
struct space_verdict {
	uint64_t	unit;
	uint64_t	need, have;	/* blocks */
	uint64_t	need_files, have_files;
	int	short_blocks, short_files;
};

uint64_t	member_data(const unsigned char *bytes, size_t length);
void	space_judge(const struct space_need *n, const struct statvfs *sv,
	    int root, int links, struct space_verdict *v);
int	space_report(FILE *f, const char *root, const struct space_verdict *v);
int	space_short(const char *root, const struct space_need *n);

#endif

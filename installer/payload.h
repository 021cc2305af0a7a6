/*
 * The installer's payload: two gzip files that the build places in the
 * program's read-only data, last of all (installer/payload.ld), the
 * archive tool first, then the archive of the product tree. Each is a
 * byte array and its length in bytes; the arrays have no terminator.
 * Beside them, what the unpacked tree takes, counted by the build: its
 * blocks of 4 KiB (every file and directory taken whole), its inodes
 * (the links made from its quarvel/symlinks included) and its further
 * hard links.
 * Nothing here can fail once the program's file has been found whole
 * (by its entry, installer/entry.h, or by payload_intact,
 * installer/extract.h): the data is part of the program image.
 */
#ifndef QV_PAYLOAD_H
#define QV_PAYLOAD_H

extern "C" {
extern const unsigned char	qv_vesk_member[];	/* vesk, gzip-compressed */
extern const unsigned int	qv_vesk_member_len;
extern const unsigned char	qv_ball_member[];	/* the archive, gzip-compressed */
extern const unsigned int	qv_ball_member_len;
extern const unsigned int	qv_tree_blocks;
extern const unsigned int	qv_tree_inodes;
extern const unsigned int	qv_tree_links;
}

#endif

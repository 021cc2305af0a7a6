/*
 * The installer's payload: the section .qvpayload, last of all in the
 * program (installer/payload.ld). It starts with a fixed header of
 * 32-bit little-endian words, the same on every target, that tells where
 * in the section its parts lie and what the unpacked tree takes:
 *
 *	word 0	"QVPL", the magic
 *	word 1	the layout's version, 1
 *	word 2	the whole section's size in bytes, header included
 *	word 3,4	the archive tool's member (vesk, gzip-compressed):
 *		its offset from the section's start and its length
 *	word 5,6	the archive of the product tree, gzip-compressed
 *	word 7	the tree's blocks of 4 KiB, every file and directory whole
 *	word 8	its inodes, the links made from its quarvel/symlinks included
 *	word 9	its further hard links
 *	word 10,11	the product's support paragraph for the upgrade message,
 *		length 0 for none (the installer then has its own)
 *
 * The program as linked (installer/payload.S) carries the header alone,
 * with lengths of 0: an installer kit's template, which tools/mkinstaller
 * fills with a product's members. payload_get reads the header from the
 * program image; nothing here reads the program's file.
 * Nothing but the header is read before the program's file has been
 * found whole (by its entry, installer/entry.h, or by payload_intact,
 * installer/extract.h): the members are part of the program image.
 */
#ifndef QV_PAYLOAD_H
#define QV_PAYLOAD_H

#define	PAYLOAD_MAGIC	"QVPL"
#define	PAYLOAD_VERSION	1
#define	PAYLOAD_HEAD	48	/* the header's bytes */
#define	PAYLOAD_ALIGN	16	/* where each part starts in the section */

/* The words of the header, by index. */
enum {
	PW_MAGIC, PW_VERSION, PW_SIZE, PW_VESK_OFF, PW_VESK_LEN,
	PW_BALL_OFF, PW_BALL_LEN, PW_BLOCKS, PW_INODES, PW_LINKS,
	PW_SUPPORT_OFF, PW_SUPPORT_LEN, PW_WORDS
};

struct payload {
	const unsigned char	*vesk;		/* vesk, gzip-compressed */
	unsigned int	vesk_len;
	const unsigned char	*ball;		/* the archive, gzip-compressed */
	unsigned int	ball_len;
	unsigned int	tree_blocks;
	unsigned int	tree_inodes;
	unsigned int	tree_links;
	const char	*support;	/* not terminated; 0 for none */
	unsigned int	support_len;
};

extern "C" {
extern const unsigned char	qv_payload[];	/* the section's start */
}

/*
 * The payload of this program into *p: 0, or -1 when it has none (the
 * template) or its header is not one this program reads.
 */
int	payload_get(struct payload *p);

#endif

/*
 * The payload members, taken whole by the assembler into the read-only
 * section .qvpayload, which installer/payload.ld places last in the
 * program. The build names the two compressed files in payload_files.h
 * (QV_VESK_MEMBER, QV_BALL_MEMBER), which it writes into its own tree.
 * Each member is a byte array followed by nothing, and a 32-bit length.
 * What the unpacked tree takes, from payload_tree.h (QV_TREE_BLOCKS,
 * QV_TREE_INODES, QV_TREE_LINKS), comes as three 32-bit numbers in the
 * ordinary read-only data, where reading them touches nothing of the
 * payload.
 * The % types are the ones that the assembler takes on every target.
 */
#include "payload_files.h"
#include "payload_tree.h"

#define MEMBER(name, file)			\
	.globl	name;				\
	.type	name, %object;			\
	.balign	16;				\
name:						\
	.incbin	file;				\
name##_end:					\
	.size	name, name##_end - name;	\
	.globl	name##_len;			\
	.type	name##_len, %object;		\
	.balign	4;				\
name##_len:					\
	.long	name##_end - name;		\
	.size	name##_len, 4

	.section .qvpayload,"a",%progbits
MEMBER(qv_vesk_member, QV_VESK_MEMBER)
MEMBER(qv_ball_member, QV_BALL_MEMBER)

#define NUMBER(name, value)			\
	.globl	name;				\
	.type	name, %object;			\
	.balign	4;				\
name:						\
	.long	value;				\
	.size	name, 4

	.section .rodata
NUMBER(qv_tree_blocks, QV_TREE_BLOCKS)
NUMBER(qv_tree_inodes, QV_TREE_INODES)
NUMBER(qv_tree_links, QV_TREE_LINKS)

/* no executable stack for the program that links this */
	.section .note.GNU-stack,"",%progbits

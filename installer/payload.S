/*
 * The payload members, taken into the read-only data whole by the
 * assembler. The build names the two compressed files in payload_files.h
 * (QV_VESK_MEMBER, QV_BALL_MEMBER), which it writes into its own tree.
 * Each member is a byte array followed by nothing, and a 32-bit length.
 */
#include "payload_files.h"

#define MEMBER(name, file)			\
	.globl	name;				\
	.type	name, @object;			\
	.balign	16;				\
name:						\
	.incbin	file;				\
name##_end:					\
	.size	name, name##_end - name;	\
	.globl	name##_len;			\
	.type	name##_len, @object;		\
	.balign	4;				\
name##_len:					\
	.long	name##_end - name;		\
	.size	name##_len, 4

	.section .rodata
MEMBER(qv_vesk_member, QV_VESK_MEMBER)
MEMBER(qv_ball_member, QV_BALL_MEMBER)

/* no executable stack for the program that links this */
	.section .note.GNU-stack,"",@progbits

/*
 * The payload members, taken whole by the assembler into the read-only
 * section .qvpayload, which installer/payload.ld places last in the
 * program. The build names the two compressed files in payload_files.h
 * (QV_VESK_MEMBER, QV_BALL_MEMBER), which it writes into its own tree.
 * Each member is a byte array followed by nothing, and a 32-bit length.
 * The % types are the ones that the assembler takes on every target.
 */
#include "payload_files.h"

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

/* no executable stack for the program that links this */
	.section .note.GNU-stack,"",%progbits

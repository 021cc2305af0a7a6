/*
 * The payload section .qvpayload as the program is linked: the header of
 * installer/payload.h alone, saying that no members follow. The section
 * is read-only data that installer/payload.ld places last in the
 * program, a segment of its own, so that tools/mkinstaller can put a
 * product's members there by growing the section and that segment.
 * The header is the section's first byte: the section is not aligned
 * (its words are read byte by byte), so that the link puts no padding
 * before it.
 * The words are little-endian on every target: given byte by byte,
 * not as the assembler's .long, which is big-endian on s390x.
 * The % types are the ones that the assembler takes on every target.
 */
	.section .qvpayload,"a",%progbits
	.globl	qv_payload
	.type	qv_payload, %object
qv_payload:
	.ascii	"QVPL"
	.byte	1, 0, 0, 0	/* version */
	.byte	48, 0, 0, 0	/* the section's size: the header alone */
	.fill	9, 4, 0		/* no members, no tree, no support text */
	.size	qv_payload, 48

/* no executable stack for the program that links this */
	.section .note.GNU-stack,"",%progbits

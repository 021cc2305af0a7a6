/*
 * The size check at the static installer's entry, before the C library
 * starts (installer/entry.h). Everything of this file lies in .qvfirst:
 * the functions in .qvfirst.text, the texts in .qvfirst.rodata, and the
 * build gives the compiler nothing that would put code or data anywhere
 * else (no jump tables, no stack protector, no calls of its own to the
 * C library's memory functions).
 */
#include <elf.h>

#include "installer/entry.h"

#define	FIRST		__attribute__((section(".qvfirst.text")))
#define	FIRST_DATA	__attribute__((section(".qvfirst.rodata")))

/*
 * The frame of each target's code below: the entry qv_entry, then
 * entry_syscall, both in .qvfirst.text (the % types are the ones that the
 * assembler takes on every target).
 */
#define	ENTRY_HEAD \
"	.pushsection .qvfirst.text,\"ax\",%progbits\n" \
"	.globl	qv_entry\n" \
"	.type	qv_entry, %function\n" \
"qv_entry:\n"
#define	ENTRY_MID \
"	.size	qv_entry, . - qv_entry\n" \
"	.globl	entry_syscall\n" \
"	.type	entry_syscall, %function\n" \
"entry_syscall:\n"
#define	ENTRY_TAIL \
"	.size	entry_syscall, . - entry_syscall\n" \
"	.popsection\n"

/*
 * What differs between the targets: the entry itself, the system call,
 * the numbers of the three calls made here, and where the kernel's stat
 * record holds the mode and the size (struct stat of x86_64, ppc64le and
 * s390x and of the generic layout of aarch64, struct stat64 of i386 and
 * of arm; the C library's own record may differ from them).
 *
 * The entry keeps the stack pointer and the one register that the C
 * library's entry reads besides it, the finalizer of a dynamic loader
 * (the kernel leaves it 0): rdx, edx, x0, r0, r7 or r14 (x30 with it on
 * aarch64, lr with it on arm, which the call changes). The stack keeps
 * the alignment it has at entry (16 bytes; 8 on s390x), as at every call
 * the C code makes. On ppc64le the kernel leaves the entry's own address
 * in r12: the entry finds the TOC by it, which the C code addresses its
 * data through, and hands on _start's address there, which _start finds
 * its own by.
 */
#if defined(__x86_64__)
#define	SYS_WRITEV	20
#define	SYS_FSTATAT	262
#define	SYS_EXIT_GROUP	231
#define	ST_MODE		24
#define	ST_SIZE		48
__asm__(
ENTRY_HEAD
"	push	%rdx\n"
"	push	%rdx\n"
"	lea	16(%rsp), %rdi\n"
"	call	entry_check\n"
"	pop	%rdx\n"
"	pop	%rdx\n"
"	jmp	_start\n"
ENTRY_MID
"	mov	%rdi, %rax\n"
"	mov	%rsi, %rdi\n"
"	mov	%rdx, %rsi\n"
"	mov	%rcx, %rdx\n"
"	mov	%r8, %r10\n"
"	syscall\n"
"	ret\n"
ENTRY_TAIL);
#elif defined(__i386__)
#define	SYS_WRITEV	146
#define	SYS_FSTATAT	300	/* fstatat64 */
#define	SYS_EXIT_GROUP	252
#define	ST_MODE		16
#define	ST_SIZE		44
__asm__(
ENTRY_HEAD
"	push	%edx\n"
"	lea	4(%esp), %eax\n"
"	sub	$8, %esp\n"
"	push	%eax\n"
"	call	entry_check\n"
"	add	$12, %esp\n"
"	pop	%edx\n"
"	jmp	_start\n"
ENTRY_MID
"	push	%ebx\n"
"	push	%esi\n"
"	mov	12(%esp), %eax\n"
"	mov	16(%esp), %ebx\n"
"	mov	20(%esp), %ecx\n"
"	mov	24(%esp), %edx\n"
"	mov	28(%esp), %esi\n"
"	int	$0x80\n"
"	pop	%esi\n"
"	pop	%ebx\n"
"	ret\n"
ENTRY_TAIL);
#elif defined(__aarch64__)
#define	SYS_WRITEV	66
#define	SYS_FSTATAT	79
#define	SYS_EXIT_GROUP	94
#define	ST_MODE		16
#define	ST_SIZE		48
__asm__(
ENTRY_HEAD
"	stp	x0, x30, [sp, #-16]!\n"
"	add	x0, sp, #16\n"
"	bl	entry_check\n"
"	ldp	x0, x30, [sp], #16\n"
"	b	_start\n"
ENTRY_MID
"	mov	x8, x0\n"
"	mov	x0, x1\n"
"	mov	x1, x2\n"
"	mov	x2, x3\n"
"	mov	x3, x4\n"
"	svc	#0\n"
"	ret\n"
ENTRY_TAIL);
#elif defined(__arm__)
#define	SYS_WRITEV	146
#define	SYS_FSTATAT	327	/* fstatat64 */
#define	SYS_EXIT_GROUP	248
#define	ST_MODE		16
#define	ST_SIZE		48
__asm__(
ENTRY_HEAD
"	push	{r0, lr}\n"
"	add	r0, sp, #8\n"
"	bl	entry_check\n"
"	pop	{r0, lr}\n"
"	ldr	ip, =_start\n"
"	bx	ip\n"
"	.ltorg\n"
ENTRY_MID
"	push	{r7, lr}\n"
"	mov	r7, r0\n"
"	mov	r0, r1\n"
"	mov	r1, r2\n"
"	mov	r2, r3\n"
"	ldr	r3, [sp, #8]\n"
"	svc	#0\n"
"	pop	{r7, pc}\n"
ENTRY_TAIL);
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define	SYS_WRITEV	146
#define	SYS_FSTATAT	291	/* newfstatat */
#define	SYS_EXIT_GROUP	234
#define	ST_MODE		24
#define	ST_SIZE		48
__asm__(
ENTRY_HEAD
"	addis	2, 12, .TOC.-qv_entry@ha\n"
"	addi	2, 2, .TOC.-qv_entry@l\n"
"	mr	3, 1\n"
"	stdu	1, -64(1)\n"
"	std	7, 48(1)\n"
"	bl	entry_check\n"
"	nop\n"
"	ld	7, 48(1)\n"
"	addi	1, 1, 64\n"
"	addis	12, 2, _start@toc@ha\n"
"	addi	12, 12, _start@toc@l\n"
"	mtctr	12\n"
"	bctr\n"
ENTRY_MID
"	mr	0, 3\n"
"	mr	3, 4\n"
"	mr	4, 5\n"
"	mr	5, 6\n"
"	mr	6, 7\n"
"	sc\n"
"	blr\n"
ENTRY_TAIL);
#elif defined(__s390x__)
#define	SYS_WRITEV	146
#define	SYS_FSTATAT	293	/* newfstatat */
#define	SYS_EXIT_GROUP	248
#define	ST_MODE		24
#define	ST_SIZE		48
__asm__(
ENTRY_HEAD
"	lgr	%r2, %r15\n"
"	aghi	%r15, -168\n"
"	stg	%r14, 160(%r15)\n"
"	brasl	%r14, entry_check\n"
"	lg	%r14, 160(%r15)\n"
"	aghi	%r15, 168\n"
"	jg	_start\n"
ENTRY_MID
"	lgr	%r1, %r2\n"
"	lgr	%r2, %r3\n"
"	lgr	%r3, %r4\n"
"	lgr	%r4, %r5\n"
"	lgr	%r5, %r6\n"
"	svc	0\n"
"	br	%r14\n"
ENTRY_TAIL);
#else
#error "no entry for this processor"
#endif

#if __SIZEOF_POINTER__ == 8
typedef Elf64_Phdr	Phdr;
#else
typedef Elf32_Phdr	Phdr;
#endif

#define	AT_FDCWD_	(-100)
#define	S_IFMT_		0170000
#define	S_IFREG_	0100000

static const char	SELF[] FIRST_DATA = "/proc/self/exe";
static const char	SAID1[] FIRST_DATA = "This installer is damaged (";
static const char	SAID2[] FIRST_DATA = " of ";
static const char	SAID3[] FIRST_DATA = " bytes): download it again.\n";

struct iov {
	const void	*base;
	unsigned long	len;
};

#define	NOFILE	(-2)

/* The size of the file that path names, -1 for one that is not regular. */
FIRST static long long
file_size(const char *path)
{
	unsigned long long	st[32];	/* more than any of the records */
	const unsigned char	*b = (const unsigned char *)st;
	unsigned int	mode;
	long long	size;

	if (entry_syscall(SYS_FSTATAT, AT_FDCWD_, (long)path, (long)st, 0)) {
		return (NOFILE);
	}
	mode = *(const unsigned int *)(b + ST_MODE);
	size = *(const long long *)(b + ST_SIZE);
	return ((mode & S_IFMT_) == S_IFREG_ ? size : -1);
}

/*
 * v in decimal into buf (20 bytes); the number of digits. By subtraction
 * of powers of ten: a 64-bit division would call the compiler's library
 * on i386, whose code lies elsewhere in the file.
 */
FIRST static unsigned long
decimal(unsigned long long v, char *buf)
{
	unsigned long long	pw[20];
	unsigned long	len;
	int	n = 0;

	pw[0] = 1;
	while (n < 19 && pw[n] * 10 <= v) {
		pw[n + 1] = pw[n] * 10;
		n++;
	}
	for (len = 0; n >= 0; n--) {
		char	d = '0';

		while (v >= pw[n]) {
			v -= pw[n];
			d++;
		}
		buf[len++] = d;
	}
	return (len);
}

FIRST void
entry_check(long *sp)
{
	long	argc = sp[0];
	char	**envp = (char **)(sp + 1 + argc + 1);
	const unsigned long	*aux;
	const Phdr	*ph = 0;
	unsigned long	i, phnum = 0;
	const char	*exe = 0;
	long long	need = 0, end, have = NOFILE;
	char	n1[20], n2[20];
	struct iov	v[5];

	while (*envp) envp++;
	for (aux = (const unsigned long *)(envp + 1); aux[0]; aux += 2) {
		if (aux[0] == AT_PHDR) ph = (const Phdr *)aux[1];
		if (aux[0] == AT_PHNUM) phnum = aux[1];
		if (aux[0] == AT_EXECFN) exe = (const char *)aux[1];
	}
	if (!ph) return;
	for (i = 0; i < phnum; i++) {
		if (ph[i].p_type != PT_LOAD) continue;
		end = (long long)ph[i].p_offset + (long long)ph[i].p_filesz;
		if (end > need) need = end;
	}
	/* the same file as payload_intact's, for the same reasons */
	if ((!exe || (have = file_size(exe)) == NOFILE) &&
	    (have = file_size(SELF)) == NOFILE) {
		return;
	}
	if (have < 0 || have >= need) return;
	v[0].base = SAID1;
	v[0].len = sizeof(SAID1) - 1;
	v[1].base = n1;
	v[1].len = decimal((unsigned long long)have, n1);
	v[2].base = SAID2;
	v[2].len = sizeof(SAID2) - 1;
	v[3].base = n2;
	v[3].len = decimal((unsigned long long)need, n2);
	v[4].base = SAID3;
	v[4].len = sizeof(SAID3) - 1;
	entry_syscall(SYS_WRITEV, 2, (long)v, 5, 0);
	entry_syscall(SYS_EXIT_GROUP, 1, 0, 0, 0);
}

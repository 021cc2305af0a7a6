/*
 * The static installer's own entry point, qv_entry (given to the link
 * with -e), which runs before the C library's _start.
 *
 * A copy of the installer cut short, like an interrupted download, lacks
 * the pages at its end; the C library's start-up, and the program's code
 * and tables, may lie in them. So qv_entry and all it uses lie in the
 * section .qvfirst, which installer/payload.ld places right after the
 * program headers, in the file's first page. It compares the size of the
 * program's file with the end of its last loaded segment in the file (as
 * payload_intact in installer/extract.h does, and for the same file);
 * when the file is shorter it writes "This installer is damaged (N of M
 * bytes): download it again." to descriptor 2 and ends the process with
 * status 1. Otherwise it goes on to _start with the stack and the
 * registers that the C library's entry reads as the kernel left them.
 *
 * entry_check is its part in C, built freestanding: it calls nothing but
 * entry_syscall, a raw system call (number, then up to four arguments;
 * the result, or minus the errno), and touches nothing but the stack,
 * .qvfirst and what the kernel put on the stack.
 */
#ifndef QV_ENTRY_H
#define QV_ENTRY_H

void	qv_entry(void);
void	entry_check(long *sp);	/* sp: the stack at entry, argc first */
long	entry_syscall(long n, long a, long b, long c, long d);

#endif

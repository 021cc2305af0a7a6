/*
 * The old-kernel launcher's probe: makes a few system calls straight
 * through syscall(), so that no C library fallback stands between it and
 * the kernel's answer, and prints one line for each: its name, then "ok"
 * or the errno's symbolic name when it is ENOSYS, else its number. Each
 * call is one that a 3.2 kernel lacks (getrandom, memfd_create) or one
 * it has, the newest of them among its (process_vm_readv, where the
 * target has it) and a few that every program makes (getcwd, openat).
 */
#ifndef QV_TESTS_OLDKERNEL_PROBE_H
#define QV_TESTS_OLDKERNEL_PROBE_H
#endif

/*
 * The tests' old-kernel launcher: "oldkernel PROGRAM [ARG...]" installs a
 * seccomp filter under which every system call that Linux gained after
 * 3.2 fails with ENOSYS, as on a kernel that never had it, and then
 * executes PROGRAM with its arguments and the environment as they are.
 * The filter stays with the program and with every process it starts.
 * "oldkernel -l" lists the calls it blocks on this target: number, name
 * and the kernel version that added each.
 *
 * The filter knows the architecture it is built for, and on x86 the
 * other x86 ABI (a 64-bit shell that a 32-bit program starts); it kills
 * a process that makes a system call of any other, which it could not
 * judge. x32 calls, from 3.4, fail with ENOSYS. Calls made through the
 * vDSO (clock_gettime and its kin) never enter the kernel, so no filter
 * sees them.
 *
 * Exit status 126 when the filter cannot be installed (with a line on
 * standard error saying why), 127 when PROGRAM cannot be executed
 * (silently, as the tests' own runner ends a child that cannot exec);
 * else whatever PROGRAM gives.
 */
#ifndef QV_TESTS_OLDKERNEL_H
#define QV_TESTS_OLDKERNEL_H

/* One system call that a 3.2 kernel lacks. */
struct newcall {
	long		nr;	/* this target's number */
	const char	*name;
	const char	*since;	/* the version that added it */
};

#endif

/*
 * The old-kernel launcher (tests/oldkernel.h): a seccomp filter of plain
 * classic BPF that answers ENOSYS to the calls of the table below and to
 * every number above the newest of them, then exec.
 */
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include "oldkernel.h"

#if defined(__x86_64__)
#define	OWN_ARCH	AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define	OWN_ARCH	AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define	OWN_ARCH	AUDIT_ARCH_AARCH64
#elif defined(__arm__) && !defined(__ARMEB__)
#define	OWN_ARCH	AUDIT_ARCH_ARM
#elif defined(__s390x__)
#define	OWN_ARCH	AUDIT_ARCH_S390X
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define	OWN_ARCH	AUDIT_ARCH_PPC64LE
#else
#error "no audit architecture known for this target"
#endif

#ifndef SECCOMP_RET_KILL_PROCESS
#define	SECCOMP_RET_KILL_PROCESS	SECCOMP_RET_KILL
#endif

/*
 * The calls that Linux added after 3.2, with the version that added
 * each, under this target's numbers as its kernel headers give them: a
 * call the target never had, or one newer than the headers, has no
 * __NR_ macro and drops out. Those newer than the headers are caught all
 * the same, since each architecture numbers its calls in the order they
 * came: the filter refuses every number above the newest here.
 * process_vm_readv and process_vm_writev came with 3.2 itself and pass.
 * aarch64 came with 3.7: there the calls from 3.5 on are refused all
 * the same, the stricter choice.
 */
static const struct newcall newcalls[] = {
	/* every architecture's, under the same names */
#ifdef __NR_kcmp
	{ __NR_kcmp, "kcmp", "3.5" },
#endif
#ifdef __NR_finit_module
	{ __NR_finit_module, "finit_module", "3.8" },
#endif
#ifdef __NR_sched_setattr
	{ __NR_sched_setattr, "sched_setattr", "3.14" },
#endif
#ifdef __NR_sched_getattr
	{ __NR_sched_getattr, "sched_getattr", "3.14" },
#endif
#ifdef __NR_renameat2
	{ __NR_renameat2, "renameat2", "3.15" },
#endif
#ifdef __NR_seccomp
	{ __NR_seccomp, "seccomp", "3.17" },
#endif
#ifdef __NR_getrandom
	{ __NR_getrandom, "getrandom", "3.17" },
#endif
#ifdef __NR_memfd_create
	{ __NR_memfd_create, "memfd_create", "3.17" },
#endif
#ifdef __NR_kexec_file_load
	{ __NR_kexec_file_load, "kexec_file_load", "3.17" },
#endif
#ifdef __NR_bpf
	{ __NR_bpf, "bpf", "3.18" },
#endif
#ifdef __NR_execveat
	{ __NR_execveat, "execveat", "3.19" },
#endif
#ifdef __NR_userfaultfd
	{ __NR_userfaultfd, "userfaultfd", "4.3" },
#endif
#ifdef __NR_membarrier
	{ __NR_membarrier, "membarrier", "4.3" },
#endif
#ifdef __NR_mlock2
	{ __NR_mlock2, "mlock2", "4.4" },
#endif
#ifdef __NR_copy_file_range
	{ __NR_copy_file_range, "copy_file_range", "4.5" },
#endif
#ifdef __NR_preadv2
	{ __NR_preadv2, "preadv2", "4.6" },
#endif
#ifdef __NR_pwritev2
	{ __NR_pwritev2, "pwritev2", "4.6" },
#endif
#ifdef __NR_pkey_mprotect
	{ __NR_pkey_mprotect, "pkey_mprotect", "4.9" },
#endif
#ifdef __NR_pkey_alloc
	{ __NR_pkey_alloc, "pkey_alloc", "4.9" },
#endif
#ifdef __NR_pkey_free
	{ __NR_pkey_free, "pkey_free", "4.9" },
#endif
#ifdef __NR_statx
	{ __NR_statx, "statx", "4.11" },
#endif
#ifdef __NR_io_pgetevents
	{ __NR_io_pgetevents, "io_pgetevents", "4.18" },
#endif
#ifdef __NR_rseq
	{ __NR_rseq, "rseq", "4.18" },
#endif
#ifdef __NR_pidfd_send_signal
	{ __NR_pidfd_send_signal, "pidfd_send_signal", "5.1" },
#endif
#ifdef __NR_io_uring_setup
	{ __NR_io_uring_setup, "io_uring_setup", "5.1" },
#endif
#ifdef __NR_io_uring_enter
	{ __NR_io_uring_enter, "io_uring_enter", "5.1" },
#endif
#ifdef __NR_io_uring_register
	{ __NR_io_uring_register, "io_uring_register", "5.1" },
#endif
#ifdef __NR_open_tree
	{ __NR_open_tree, "open_tree", "5.2" },
#endif
#ifdef __NR_move_mount
	{ __NR_move_mount, "move_mount", "5.2" },
#endif
#ifdef __NR_fsopen
	{ __NR_fsopen, "fsopen", "5.2" },
#endif
#ifdef __NR_fsconfig
	{ __NR_fsconfig, "fsconfig", "5.2" },
#endif
#ifdef __NR_fsmount
	{ __NR_fsmount, "fsmount", "5.2" },
#endif
#ifdef __NR_fspick
	{ __NR_fspick, "fspick", "5.2" },
#endif
#ifdef __NR_pidfd_open
	{ __NR_pidfd_open, "pidfd_open", "5.3" },
#endif
#ifdef __NR_clone3
	{ __NR_clone3, "clone3", "5.3" },
#endif
#ifdef __NR_openat2
	{ __NR_openat2, "openat2", "5.6" },
#endif
#ifdef __NR_pidfd_getfd
	{ __NR_pidfd_getfd, "pidfd_getfd", "5.6" },
#endif
#ifdef __NR_faccessat2
	{ __NR_faccessat2, "faccessat2", "5.8" },
#endif
#ifdef __NR_close_range
	{ __NR_close_range, "close_range", "5.9" },
#endif
#ifdef __NR_process_madvise
	{ __NR_process_madvise, "process_madvise", "5.10" },
#endif
#ifdef __NR_epoll_pwait2
	{ __NR_epoll_pwait2, "epoll_pwait2", "5.11" },
#endif
#ifdef __NR_mount_setattr
	{ __NR_mount_setattr, "mount_setattr", "5.12" },
#endif
#ifdef __NR_landlock_create_ruleset
	{ __NR_landlock_create_ruleset, "landlock_create_ruleset", "5.13" },
#endif
#ifdef __NR_landlock_add_rule
	{ __NR_landlock_add_rule, "landlock_add_rule", "5.13" },
#endif
#ifdef __NR_landlock_restrict_self
	{ __NR_landlock_restrict_self, "landlock_restrict_self", "5.13" },
#endif
#ifdef __NR_quotactl_fd
	{ __NR_quotactl_fd, "quotactl_fd", "5.14" },
#endif
#ifdef __NR_memfd_secret
	{ __NR_memfd_secret, "memfd_secret", "5.14" },
#endif
#ifdef __NR_process_mrelease
	{ __NR_process_mrelease, "process_mrelease", "5.15" },
#endif
#ifdef __NR_futex_waitv
	{ __NR_futex_waitv, "futex_waitv", "5.16" },
#endif
#ifdef __NR_set_mempolicy_home_node
	{ __NR_set_mempolicy_home_node, "set_mempolicy_home_node", "5.17" },
#endif
#ifdef __NR_cachestat
	{ __NR_cachestat, "cachestat", "6.5" },
#endif
#ifdef __NR_fchmodat2
	{ __NR_fchmodat2, "fchmodat2", "6.6" },
#endif
#ifdef __NR_map_shadow_stack
	{ __NR_map_shadow_stack, "map_shadow_stack", "6.6" },
#endif
#ifdef __NR_futex_wake
	{ __NR_futex_wake, "futex_wake", "6.7" },
#endif
#ifdef __NR_futex_wait
	{ __NR_futex_wait, "futex_wait", "6.7" },
#endif
#ifdef __NR_futex_requeue
	{ __NR_futex_requeue, "futex_requeue", "6.7" },
#endif
#ifdef __NR_statmount
	{ __NR_statmount, "statmount", "6.8" },
#endif
#ifdef __NR_listmount
	{ __NR_listmount, "listmount", "6.8" },
#endif
#ifdef __NR_lsm_get_self_attr
	{ __NR_lsm_get_self_attr, "lsm_get_self_attr", "6.8" },
#endif
#ifdef __NR_lsm_set_self_attr
	{ __NR_lsm_set_self_attr, "lsm_set_self_attr", "6.8" },
#endif
#ifdef __NR_lsm_list_modules
	{ __NR_lsm_list_modules, "lsm_list_modules", "6.8" },
#endif
#ifdef __NR_mseal
	{ __NR_mseal, "mseal", "6.10" },
#endif
#ifdef __NR_uretprobe
	{ __NR_uretprobe, "uretprobe", "6.11" },
#endif
#ifdef __NR_setxattrat
	{ __NR_setxattrat, "setxattrat", "6.13" },
#endif
#ifdef __NR_getxattrat
	{ __NR_getxattrat, "getxattrat", "6.13" },
#endif
#ifdef __NR_listxattrat
	{ __NR_listxattrat, "listxattrat", "6.13" },
#endif
#ifdef __NR_removexattrat
	{ __NR_removexattrat, "removexattrat", "6.13" },
#endif
#ifdef __NR_open_tree_attr
	{ __NR_open_tree_attr, "open_tree_attr", "6.15" },
#endif
#ifdef __NR_file_getattr
	{ __NR_file_getattr, "file_getattr", "6.17" },
#endif
#ifdef __NR_file_setattr
	{ __NR_file_setattr, "file_setattr", "6.17" },
#endif
#if defined(__i386__) || defined(__s390x__)
	/*
	 * The socket calls beside socketcall: i386 and s390x reached them
	 * through socketcall alone before 4.3; the others always had them.
	 */
#ifdef __NR_socket
	{ __NR_socket, "socket", "4.3" },
#endif
#ifdef __NR_socketpair
	{ __NR_socketpair, "socketpair", "4.3" },
#endif
#ifdef __NR_bind
	{ __NR_bind, "bind", "4.3" },
#endif
#ifdef __NR_connect
	{ __NR_connect, "connect", "4.3" },
#endif
#ifdef __NR_listen
	{ __NR_listen, "listen", "4.3" },
#endif
#ifdef __NR_accept4
	{ __NR_accept4, "accept4", "4.3" },
#endif
#ifdef __NR_getsockopt
	{ __NR_getsockopt, "getsockopt", "4.3" },
#endif
#ifdef __NR_setsockopt
	{ __NR_setsockopt, "setsockopt", "4.3" },
#endif
#ifdef __NR_getsockname
	{ __NR_getsockname, "getsockname", "4.3" },
#endif
#ifdef __NR_getpeername
	{ __NR_getpeername, "getpeername", "4.3" },
#endif
#ifdef __NR_sendto
	{ __NR_sendto, "sendto", "4.3" },
#endif
#ifdef __NR_sendmsg
	{ __NR_sendmsg, "sendmsg", "4.3" },
#endif
#ifdef __NR_recvfrom
	{ __NR_recvfrom, "recvfrom", "4.3" },
#endif
#ifdef __NR_recvmsg
	{ __NR_recvmsg, "recvmsg", "4.3" },
#endif
#ifdef __NR_shutdown
	{ __NR_shutdown, "shutdown", "4.3" },
#endif
#endif
#if defined(__i386__)
	/* x86_64 always had it */
#ifdef __NR_arch_prctl
	{ __NR_arch_prctl, "arch_prctl", "4.12" },
#endif
#endif
#if defined(__i386__) || defined(__s390x__) || defined(__powerpc64__)
	/*
	 * The System V IPC calls beside ipc, which these targets reached
	 * through ipc alone before 5.1; the others always had them.
	 */
#ifdef __NR_semget
	{ __NR_semget, "semget", "5.1" },
#endif
#ifdef __NR_semctl
	{ __NR_semctl, "semctl", "5.1" },
#endif
#ifdef __NR_shmget
	{ __NR_shmget, "shmget", "5.1" },
#endif
#ifdef __NR_shmctl
	{ __NR_shmctl, "shmctl", "5.1" },
#endif
#ifdef __NR_shmat
	{ __NR_shmat, "shmat", "5.1" },
#endif
#ifdef __NR_shmdt
	{ __NR_shmdt, "shmdt", "5.1" },
#endif
#ifdef __NR_msgget
	{ __NR_msgget, "msgget", "5.1" },
#endif
#ifdef __NR_msgsnd
	{ __NR_msgsnd, "msgsnd", "5.1" },
#endif
#ifdef __NR_msgrcv
	{ __NR_msgrcv, "msgrcv", "5.1" },
#endif
#ifdef __NR_msgctl
	{ __NR_msgctl, "msgctl", "5.1" },
#endif
#endif
	/* the 64-bit time calls of the 32-bit targets (none on the others) */
#ifdef __NR_clock_gettime64
	{ __NR_clock_gettime64, "clock_gettime64", "5.1" },
#endif
#ifdef __NR_clock_settime64
	{ __NR_clock_settime64, "clock_settime64", "5.1" },
#endif
#ifdef __NR_clock_adjtime64
	{ __NR_clock_adjtime64, "clock_adjtime64", "5.1" },
#endif
#ifdef __NR_clock_getres_time64
	{ __NR_clock_getres_time64, "clock_getres_time64", "5.1" },
#endif
#ifdef __NR_clock_nanosleep_time64
	{ __NR_clock_nanosleep_time64, "clock_nanosleep_time64", "5.1" },
#endif
#ifdef __NR_timer_gettime64
	{ __NR_timer_gettime64, "timer_gettime64", "5.1" },
#endif
#ifdef __NR_timer_settime64
	{ __NR_timer_settime64, "timer_settime64", "5.1" },
#endif
#ifdef __NR_timerfd_gettime64
	{ __NR_timerfd_gettime64, "timerfd_gettime64", "5.1" },
#endif
#ifdef __NR_timerfd_settime64
	{ __NR_timerfd_settime64, "timerfd_settime64", "5.1" },
#endif
#ifdef __NR_utimensat_time64
	{ __NR_utimensat_time64, "utimensat_time64", "5.1" },
#endif
#ifdef __NR_pselect6_time64
	{ __NR_pselect6_time64, "pselect6_time64", "5.1" },
#endif
#ifdef __NR_ppoll_time64
	{ __NR_ppoll_time64, "ppoll_time64", "5.1" },
#endif
#ifdef __NR_io_pgetevents_time64
	{ __NR_io_pgetevents_time64, "io_pgetevents_time64", "5.1" },
#endif
#ifdef __NR_recvmmsg_time64
	{ __NR_recvmmsg_time64, "recvmmsg_time64", "5.1" },
#endif
#ifdef __NR_mq_timedsend_time64
	{ __NR_mq_timedsend_time64, "mq_timedsend_time64", "5.1" },
#endif
#ifdef __NR_mq_timedreceive_time64
	{ __NR_mq_timedreceive_time64, "mq_timedreceive_time64", "5.1" },
#endif
#ifdef __NR_semtimedop_time64
	{ __NR_semtimedop_time64, "semtimedop_time64", "5.1" },
#endif
#ifdef __NR_rt_sigtimedwait_time64
	{ __NR_rt_sigtimedwait_time64, "rt_sigtimedwait_time64", "5.1" },
#endif
#ifdef __NR_futex_time64
	{ __NR_futex_time64, "futex_time64", "5.1" },
#endif
#ifdef __NR_sched_rr_get_interval_time64
	{ __NR_sched_rr_get_interval_time64, "sched_rr_get_interval_time64", "5.1" },
#endif
	/* one architecture's own (s390x, POWER) */
#ifdef __NR_s390_runtime_instr
	{ __NR_s390_runtime_instr, "s390_runtime_instr", "3.7" },
#endif
#ifdef __NR_s390_pci_mmio_write
	{ __NR_s390_pci_mmio_write, "s390_pci_mmio_write", "3.19" },
#endif
#ifdef __NR_s390_pci_mmio_read
	{ __NR_s390_pci_mmio_read, "s390_pci_mmio_read", "3.19" },
#endif
#ifdef __NR_s390_guarded_storage
	{ __NR_s390_guarded_storage, "s390_guarded_storage", "4.12" },
#endif
#ifdef __NR_s390_sthyi
	{ __NR_s390_sthyi, "s390_sthyi", "4.15" },
#endif
#ifdef __NR_switch_endian
	{ __NR_switch_endian, "switch_endian", "4.1" },
#endif
};

#define	NCALLS	(sizeof(newcalls) / sizeof(newcalls[0]))

/*
 * An x86 process may run programs of the other x86 ABI (a 64-bit shell
 * under a 32-bit program, or the other way round), as it would on an
 * old kernel. That ABI numbers the same calls in the same order, and its
 * headers cannot be included beside this one's: its calls pass below the
 * number of its first call after 3.2 (kcmp) and fail with ENOSYS from
 * there on.
 */
#if defined(__x86_64__)
#define	OTHER_ARCH	AUDIT_ARCH_I386
#define	OTHER_FIRST_NEW	349
#elif defined(__i386__)
#define	OTHER_ARCH	AUDIT_ARCH_X86_64
#define	OTHER_FIRST_NEW	312
#endif

#define	RET(v)	((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, (v)))
#define	LOAD(f)	((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, \
		    offsetof(struct seccomp_data, f)))
#define	JUMP(op, k, jt, jf) \
		((struct sock_filter)BPF_JUMP(BPF_JMP | (op) | BPF_K, (k), (jt), (jf)))
#define	NOSYS	(SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA))

/*
 * The filter: the architecture first, then the number against the
 * newest call and each call of the table; two instructions a call, a
 * test and a return, so that no jump goes further than the next but
 * one. A call of an architecture the filter does not know kills the
 * process, which could not be judged. ARM's own calls (cacheflush,
 * set_tls, ...) are old, but numbered in a block far above the others:
 * they pass first.
 */
#define	MAXPROG	(16 + 2 * NCALLS)

static struct sock_filter prog[MAXPROG];

static int
build_filter(void)
{
	unsigned int newest = 0;
	size_t	n = 0, i;

	for (i = 0; i < NCALLS; i++) {
		if ((unsigned long)newcalls[i].nr > newest) {
			newest = (unsigned int)newcalls[i].nr;
		}
	}
	prog[n++] = LOAD(arch);
#ifdef OTHER_ARCH
	prog[n++] = JUMP(BPF_JEQ, OWN_ARCH, 6, 0);
	prog[n++] = JUMP(BPF_JEQ, OTHER_ARCH, 1, 0);
	prog[n++] = RET(SECCOMP_RET_KILL_PROCESS);
	prog[n++] = LOAD(nr);
	prog[n++] = JUMP(BPF_JGE, OTHER_FIRST_NEW, 1, 0);
	prog[n++] = RET(SECCOMP_RET_ALLOW);
	prog[n++] = RET(NOSYS);
#else
	prog[n++] = JUMP(BPF_JEQ, OWN_ARCH, 1, 0);
	prog[n++] = RET(SECCOMP_RET_KILL_PROCESS);
#endif
	prog[n++] = LOAD(nr);
#ifdef __ARM_NR_BASE
	prog[n++] = JUMP(BPF_JGE, __ARM_NR_BASE, 0, 2);
	prog[n++] = JUMP(BPF_JGE, __ARM_NR_BASE + 0x800, 1, 0);
	prog[n++] = RET(SECCOMP_RET_ALLOW);
#endif
	prog[n++] = JUMP(BPF_JGT, newest, 0, 1);
	prog[n++] = RET(NOSYS);
	for (i = 0; i < NCALLS; i++) {
		prog[n++] = JUMP(BPF_JEQ, (unsigned int)newcalls[i].nr, 0, 1);
		prog[n++] = RET(NOSYS);
	}
	prog[n++] = RET(SECCOMP_RET_ALLOW);
	return ((int)n);
}

/*
 * Installs the filter. prctl(PR_SET_SECCOMP) rather than the seccomp
 * call, which is itself newer than 3.2; no new privileges first, which
 * lets a process without CAP_SYS_ADMIN install one (and keeps set-id
 * programs from gaining any under it).
 */
static int
install_filter(void)
{
	struct sock_fprog fp;

	fp.len = (unsigned short)build_filter();
	fp.filter = prog;
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)) {
		perror("oldkernel: PR_SET_NO_NEW_PRIVS");
		return (-1);
	}
	if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fp, 0, 0)) {
		perror("oldkernel: PR_SET_SECCOMP");
		return (-1);
	}
	return (0);
}

static void
list_calls(void)
{
	size_t	i;

	for (i = 0; i < NCALLS; i++) {
		printf("%ld %s %s\n", newcalls[i].nr, newcalls[i].name,
		    newcalls[i].since);
	}
}

int
main(int ac, char **av)
{
	extern char **environ;

	if (ac == 2 && !strcmp(av[1], "-l")) {
		list_calls();
		return (fflush(stdout) ? 1 : 0);
	}
	if (ac < 2 || av[1][0] == '-') {
		fprintf(stderr, "usage: oldkernel -l | PROGRAM [ARG...]\n");
		return (126);
	}
	if (install_filter()) return (126);
	execve(av[1], av + 1, environ);
	return (127);
}

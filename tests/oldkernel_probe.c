/* The old-kernel launcher's probe (tests/oldkernel_probe.h). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "oldkernel_probe.h"

/* Reads errno only when r is negative, so nothing may change errno between the failed call and
   this one. */
static void
say(const char *name, long r)
{
	if (r >= 0) printf("%s ok\n", name);
	else if (errno == ENOSYS) printf("%s ENOSYS\n", name);
	else printf("%s errno %d\n", name, errno);
}

int
main(void)
{
	char	buf[4096];
	long	r;

	say("getrandom", syscall(SYS_getrandom, buf, 4, 0));
	/* Closes only on success, so a failure's errno reaches say() untouched. */
	if ((r = syscall(SYS_memfd_create, "probe", 0)) >= 0) close((int)r);
	say("memfd_create", r);
#ifdef SYS_process_vm_readv
	/* no vectors: nothing read, 0 */
	say("process_vm_readv", syscall(SYS_process_vm_readv, getpid(),
	    (struct iovec *)0, 0, (struct iovec *)0, 0, 0));
#endif
	/* The raw call returns the path's length, not a pointer, so success is positive. */
	say("getcwd", syscall(SYS_getcwd, buf, sizeof(buf)));
	if ((r = syscall(SYS_openat, AT_FDCWD, ".", O_RDONLY)) >= 0) {
		close((int)r);
	}
	say("openat", r);
	/* Lines that cannot be flushed give status 1. */
	return (fflush(stdout) ? 1 : 0);
}

/*
 * Starting programs found on PATH.
 *
 * qv_spawnvp looks cmdname up with which(), forks and executes the program
 * with av as it stands (av[0] included); the environment is inherited.
 * The child keeps exactly descriptors 0, 1 and 2 of the moment of the
 * fork and descriptors from 100 up; 3 to 99 are closed before the exec.
 * The caller keeps av. Failure shows as -1: the program is not on PATH
 * (nothing printed, nothing forked) or the fork failed (errno from fork).
 * A program that is found but cannot be executed is not a failure here:
 * its child reports the path (utils/spawn, SPAWN_AT_EXEC) and exits with
 * status SPAWN_EXIT_EXEC.
 */
#ifndef QV_SPAWN_H
#define QV_SPAWN_H

#include <sys/types.h>

#define	SPAWN_WAIT	0	/* wait; return the wait status, undecoded */
#define	SPAWN_NOWAIT	1	/* return the process id at once */
#define	SPAWN_DETACH	2	/* as NOWAIT; new session, 0 to 99 closed */

#define	SPAWN_AT_EXEC	43	/* the child: the program not executed */
#define	SPAWN_EXIT_EXEC	19	/* and the status it then exits with */

/* Called in the parent just before each fork, when set. */
extern void	(*spawn_preHook)(int flags, char **av);

pid_t	qv_spawnvp(int flags, const char *cmdname, char **av);

#endif

/*
 * Forking and executing a program found on PATH.
 */
#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/spawn.h"
#include "utils/utils.h"
#include "utils/which.h"

static const char SRC[] = "utils/spawn";

void	(*spawn_preHook)(int flags, char **av);

pid_t
qv_spawnvp(int flags, const char *cmdname, char **av)
{
	char	*path;
	pid_t	pid;
	int	status, save, fd;

	if (!(path = which(cmdname))) return (-1);
	if (spawn_preHook) spawn_preHook(flags, av);
	if ((pid = fork()) == 0) {
		if (flags & SPAWN_DETACH) {
			if (!getenv("_NO_SETSID")) setsid();
			for (fd = 0; fd <= 99; fd++) close(fd);
		} else {
			/* The program inherits 0, 1 and 2 as they are now,
			 * and none of the caller's other files below 100. */
			for (fd = 3; fd <= 99; fd++) close(fd);
		}
		execv(path, av);
		my_perror(SRC, SPAWN_AT_EXEC, path);
		/* No exit handlers, no flushing of the parent's buffers. */
		_exit(SPAWN_EXIT_EXEC);
	}
	save = errno;
	free(path);
	errno = save;
	if (pid < 0) return (-1);
	if (flags & 3) return (pid);
	if (waitpid(pid, &status, 0) != pid) return (-1);
	return (status);
}

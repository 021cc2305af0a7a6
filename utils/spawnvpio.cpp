/*
 * qv_spawnvp with pipes on the program's standard descriptors: the
 * caller's own 0, 1 and 2 are pointed at the pipes for the moment of the
 * fork, which is how the child inherits them, and put back afterwards.
 */
#include <fcntl.h>
#include <unistd.h>

#include "utils/check.h"
#include "utils/spawn.h"
#include "utils/spawnvpio.h"
#include "utils/utils.h"

static const char SRC[] = "utils/spawnvpio";

/* The checks name the pipe and the copy of the descriptor they are about. */
#define CHECK_AS(e, text) \
	((e) ? (void)0 : __assert_fail((text), SRC, __LINE__, __func__))
static const char *const low_pipe[3] = { "p0[0] > 1", "p1[0] > 1", "p2[0] > 1" };
static const char *const low_copy[3] = { "old0 > 0", "old1 > 0", "old2 > 0" };

pid_t
spawnvpio(int *fd0, int *fd1, int *fd2, char **av)
{
	int	*want[3] = { fd0, fd1, fd2 };
	int	mine[3] = { -1, -1, -1 };	/* the caller's pipe ends */
	int	old[3] = { -1, -1, -1 };	/* saved standard descriptors */
	int	p[2], k, rc;
	pid_t	pid = -1;

	for (k = 0; k < 3; k++) {
		if (!want[k]) continue;
		if (pipe(p)) {
			my_perror(SRC, SPAWNVPIO_AT_PIPE, "pipe");
			goto restore;
		}
		CHECK_AS(p[0] > 1, low_pipe[k]);
		/* Copies that are close-on-exec: no program started while
		 * they exist inherits the caller's originals through them. */
		old[k] = fcntl(k, F_DUPFD_CLOEXEC, 0);
		CHECK_AS(old[k] > 0, low_copy[k]);
		/* The program's end becomes descriptor k; the caller's end
		 * must not reach this or any later program. */
		rc = dup2(k ? p[1] : p[0], k);
		CHECK(rc != -1);
		close(k ? p[1] : p[0]);
		mine[k] = k ? p[0] : p[1];
		fcntl(mine[k], F_SETFD, FD_CLOEXEC);
	}
	pid = qv_spawnvp(SPAWN_NOWAIT, av[0], av);
restore:
	for (k = 0; k < 3; k++) {
		if (old[k] >= 0) {
			rc = dup2(old[k], k);
			CHECK(rc != -1);
			close(old[k]);
		}
		if (!want[k]) continue;
		if (pid < 0 && mine[k] >= 0) close(mine[k]);
		*want[k] = pid < 0 ? -1 : mine[k];
	}
	return (pid);
}

/*
 * The popen slot table, the closing of ordinary streams, and the command
 * runner that stands in for system and popen.
 */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/check.h"
#include "utils/lines.h"
#include "utils/spawn.h"
#include "utils/spawnvpio.h"
#include "utils/system.h"
#include "utils/utils.h"
#include "utils/which.h"

static const char SRC[] = "utils/system";

struct popen_slot child[MAX_POPEN];

int
safe_fclose(FILE *f)
{
	int	j;

	if (!f) {
		errno = EBADF;
		return (-1);
	}
	/* A stream of the table has processes to wait for: fclose would
	 * leave them behind, so closing one here is a programming error. */
	for (j = 0; j < MAX_POPEN; j++) {
		if (child[j].pf == f) break;
	}
	CHECK(j == MAX_POPEN);
	return (fclose(f));
}

/*
 * The command runner: command lines are split with shellSplit and their
 * redirections and pipes are set up on this process's own descriptors,
 * which every command inherits as they stand when it starts; no shell is
 * ever involved.
 */

/* How to put one of the caller's descriptors 0 to 9 back. */
enum { FD_UNTOUCHED, FD_COPIED, FD_WASCLOSED };
struct fdsave {
	int	state;
	int	copy;		/* close-on-exec copy at 10 or above */
	int	flags;		/* the descriptor's own F_GETFD flags */
};

/*
 * Keep a copy of descriptor k before the line changes it. The copy sits
 * at 10 or above, out of reach of every redirection (one digit), and is
 * close-on-exec. A descriptor that is not open is remembered as closed.
 */
static int
save_fd(struct fdsave *s, int k)
{
	if (s[k].state != FD_UNTOUCHED) return (0);
	if ((s[k].copy = fcntl(k, F_DUPFD_CLOEXEC, 10)) >= 0) {
		s[k].flags = fcntl(k, F_GETFD);
		s[k].state = FD_COPIED;
		return (0);
	}
	if (errno == EBADF) {
		s[k].state = FD_WASCLOSED;
		return (0);
	}
	my_perror(SRC, SYSTEM_AT_SAVE, "dup");
	return (-1);
}

/* Make descriptor k what it was when it was saved; the copy stays. */
static void
put_back(struct fdsave *s, int k)
{
	int	rc;

	if (s[k].state == FD_COPIED) {
		rc = dup2(s[k].copy, k);
		CHECK(rc != -1);
		if (s[k].flags > 0) fcntl(k, F_SETFD, s[k].flags);
	} else if (s[k].state == FD_WASCLOSED) {
		close(k);
	}
}

/* Put descriptor k back and forget its copy. */
static void
restore_fd(struct fdsave *s, int k)
{
	put_back(s, k);
	if (s[k].state == FD_COPIED) close(s[k].copy);
	s[k].state = FD_UNTOUCHED;
}

/*
 * A pipe with both ends close-on-exec and neither at 0, 1 or 2, which a
 * caller with a closed standard descriptor would otherwise get: moving an
 * end onto a standard descriptor must never land on the end itself.
 */
static int
new_pipe(int p[2])
{
	int	e, c;

	if (pipe(p)) return (-1);
	for (e = 0; e < 2; e++) {
		if (p[e] > 2) {
			fcntl(p[e], F_SETFD, FD_CLOEXEC);
			continue;
		}
		if ((c = fcntl(p[e], F_DUPFD_CLOEXEC, 3)) < 0) {
			close(p[0]);
			close(p[1]);
			return (-1);
		}
		close(p[e]);
		p[e] = c;
	}
	return (0);
}

static int
isop(const char *t)
{
	return (t[strlen(t) + 1] == 1);
}

/* Operator tokens as the runner reads them. */
enum { T_WORD, T_PIPE, T_IN, T_OUT, T_APPEND, T_DUP, T_OTHER };

/* The kind of token t; for redirections *fd is the target descriptor. */
static int
tokenKind(const char *t, int *fd)
{
	if (!isop(t)) return (T_WORD);
	if (!strcmp(t, "|")) return (T_PIPE);
	if (!strcmp(t, "<")) return (*fd = 0, T_IN);
	if (!strcmp(t, ">")) return (*fd = 1, T_OUT);
	if (!strcmp(t, ">>")) return (*fd = 1, T_APPEND);
	if (isdigit((unsigned char)t[0]) && !t[2]) {
		*fd = t[0] - '0';
		if (t[1] == '<') return (T_IN);
		if (t[1] == '>') return (T_OUT);
	}
	if (isdigit((unsigned char)t[0]) && t[1] == '>' && t[2] == '&' &&
	    isdigit((unsigned char)t[3]) && !t[4]) {
		*fd = t[0] - '0';
		return (T_DUP);
	}
	return (T_OTHER);
}

#define	MAXWORDS	98	/* av has 100 entries: words, NULL, one spare */

/*
 * Refuse a line that is not a well-formed pipeline before anything of it
 * is done: every command needs a word, no command more than MAXWORDS,
 * every redirection a file name and no operator is beyond the runner.
 * A missing file name is reported as a file that cannot be opened: the
 * empty name, which no file has.
 */
static int
checkLine(char **tokens, const char *cmd)
{
	int	i, n = nLines(tokens), words = 0, pipes = 0, fd, kind;

	for (i = 1; i <= n; i++) {
		switch ((kind = tokenKind(tokens[i], &fd))) {
		case T_WORD:
			if (++words > MAXWORDS) {
				fprintf(stderr, "more than %d words in a "
				    "command in (%s)\n", MAXWORDS, cmd);
				return (-1);
			}
			break;
		case T_PIPE:
			if (!words) {
				fprintf(stderr,
				    "missing command before | in (%s)\n", cmd);
				return (-1);
			}
			words = 0;
			pipes++;
			break;
		case T_IN: case T_OUT: case T_APPEND:
			if (i == n) {
				errno = ENOENT;
				my_perror(SRC, kind == T_IN ? SYSTEM_AT_NOIN :
				    SYSTEM_AT_NOOUT, "");
				return (-1);
			}
			i++;
			break;
		case T_DUP:
			break;
		default:
			fprintf(stderr, "Unknown shell function (%s) in (%s)\n",
			    tokens[i], cmd);
			return (-1);
		}
	}
	if (!words) {
		if (pipes) {
			fprintf(stderr, "missing command after | in (%s)\n",
			    cmd);
		} else {
			fprintf(stderr, "no command in (%s)\n", cmd);
		}
		return (-1);
	}
	return (0);
}

/*
 * Start every command of the line cmd, split into tokens, which this
 * frees, without waiting. The result is the pid array in command order,
 * or null when the line could not be started; then whatever of it had
 * started is killed and reaped. Either way the caller's descriptors 0 to
 * 9 are what they were.
 */
static char **
spawn_pipeline(char **tokens, const char *cmd)
{
	char	*av[100];
	int	ac = 0;
	struct fdsave savefd[10] = {};
	char	**pids = 0;
	int	killall = 1;
	int	i, n, k, fd, p[2], kind;
	pid_t	pid;
	const char *name;

	if (checkLine(tokens, cmd)) goto out;
	for (k = 0; k < 3; k++) {
		if (save_fd(savefd, k)) goto out;
	}
	n = nLines(tokens);
	for (i = 1; i <= n; i++) {
		switch ((kind = tokenKind(tokens[i], &fd))) {
		case T_WORD:
			CHECK(ac < MAXWORDS);
			av[ac++] = tokens[i];
			break;
		case T_PIPE:
			if (new_pipe(p)) {
				my_perror(SRC, SYSTEM_AT_PIPE, "pipe");
				goto out;
			}
			dup2(p[1], 1);
			close(p[1]);
			av[ac] = 0;
			pid = qv_spawnvp(SPAWN_NOWAIT, av[0], av);
			if (pid < 0) {
				close(p[0]);
				goto out;
			}
			pids = addLine(pids, (void *)(long)pid);
			ac = 0;
			dup2(p[0], 0);
			close(p[0]);
			put_back(savefd, 1);
			break;
		case T_IN: case T_OUT: case T_APPEND:
			name = tokens[++i];
			if (save_fd(savefd, fd)) goto out;
			/* The target stays open until the file is: a failure
			 * is then reported on a standard error that is still
			 * there, also when the target is 2. */
			if (kind == T_IN) {
				k = open(name, O_RDONLY);
			} else {
				k = open(name, O_WRONLY | O_CREAT |
				    (kind == T_APPEND ? O_APPEND : O_TRUNC), 0664);
			}
			if (k < 0) {
				my_perror(SRC, kind == T_IN ? SYSTEM_AT_IN :
				    SYSTEM_AT_OUT, name);
				goto out;
			}
			if (k != fd) {
				dup2(k, fd);
				close(k);
			}
			break;
		case T_DUP:
			if (save_fd(savefd, fd)) goto out;
			dup2(tokens[i][3] - '0', fd);
			break;
		}
	}
	av[ac] = 0;
	pid = qv_spawnvp(SPAWN_NOWAIT, av[0], av);
	pids = addLine(pids, (void *)(long)pid);
	if (pid != -1) killall = 0;
out:
	freeLines(tokens, free);
	for (k = 0; k < 10; k++) restore_fd(savefd, k);
	if (killall) {
		/* Kill everything first, so that no command of the line
		 * waits on another, then reap. */
		n = nLines(pids);
		for (i = 1; i <= n; i++) {
			if ((pid = (pid_t)(long)pids[i]) != -1) kill(pid, SIGKILL);
		}
		for (i = 1; i <= n; i++) {
			if ((pid = (pid_t)(long)pids[i]) == -1) continue;
			while (waitpid(pid, 0, 0) < 0 && errno == EINTR) ;
		}
		freeLines(pids, 0);
		return (0);
	}
	return (pids);
}

/* The status of a line: the last non-zero wait status in command order. */
static int
waitPids(char **pids)
{
	int	i, n = nLines(pids), status = 0, st;
	pid_t	pid;

	for (i = 1; i <= n; i++) {
		pid = (pid_t)(long)pids[i];
		if (waitpid(pid, &st, 0) != pid) st = -1;
		if (st) status = st;
	}
	return (status);
}

int
safe_system(const char *cmd)
{
	char	**pids;
	int	status;

	if (!(pids = spawn_pipeline(shellSplit(cmd), cmd))) return (-1);
	status = waitPids(pids);
	freeLines(pids, 0);
	return (status);
}

/* The first free slot of the table, or -1 with the message. */
static int
freeSlot(const char *type)
{
	int	j;

	if (type[0] != 'r' && type[0] != 'w') {
		fprintf(stderr, "popen: unknown type %s\n", type);
		return (-1);
	}
	for (j = 0; j < MAX_POPEN; j++) {
		if (!child[j].pids) return (j);
	}
	fprintf(stderr, "Too many popen()s.\n");
	return (-1);
}

FILE *
safe_popen(const char *cmd, const char *type)
{
	struct fdsave save[3] = {};
	int	j, p[2], k, mine;
	char	**tokens, **pids;
	FILE	*f;

	if ((j = freeSlot(type)) < 0) return (0);
	/* A refused line ends the process here, while descriptors 0 and 1
	 * are still the caller's: what stdout holds is flushed to them. */
	tokens = shellSplit(cmd);
	if (new_pipe(p)) {
		my_perror(SRC, SYSTEM_AT_POPEN_PIPE, "pipe");
		freeLines(tokens, free);
		return (0);
	}
	/* The line's end of the pipe stands in for descriptor 1 (r) or 0
	 * (w) while the line starts; ours stays close-on-exec. */
	k = type[0] == 'r' ? 1 : 0;
	mine = k ? p[0] : p[1];
	if (save_fd(save, k)) {
		close(p[0]);
		close(p[1]);
		freeLines(tokens, free);
		return (0);
	}
	dup2(p[k], k);
	close(p[k]);
	pids = spawn_pipeline(tokens, cmd);
	restore_fd(save, k);
	if (!pids) {
		fprintf(stderr, "popen: can not spawn cmd \"%s\"\n", cmd);
		close(mine);
		return (0);
	}
	f = fdopen(mine, k ? "r" : "w");
	CHECK(f);
	child[j].pf = f;
	child[j].pids = pids;
	return (f);
}

FILE *
popenvp(char **av, const char *type)
{
	int	j, fd = -1;
	pid_t	pid;
	FILE	*ret;

	if ((j = freeSlot(type)) < 0) return (0);
	if (type[0] == 'r') {
		pid = spawnvpio(0, &fd, 0, av);
	} else {
		pid = spawnvpio(&fd, 0, 0, av);
	}
	if (pid <= 0) {
		fprintf(stderr, "popenvp: spawn failed\n");
		return (0);
	}
	CHECK(fd >= 0);
	ret = fdopen(fd, type);
	CHECK(ret);
	child[j].pf = ret;
	child[j].pids = addLine(0, (void *)(long)pid);
	return (ret);
}

int
safe_pclose(FILE *f)
{
	int	j, status;

	if (!f) {
		errno = EBADF;
		return (-1);
	}
	for (j = 0; j < MAX_POPEN; j++) {
		if (child[j].pf == f) break;
	}
	CHECK(j != MAX_POPEN);
	/* Close first: the first command sees end-of-file on its input,
	 * or the last one loses its reader, and so they can end. */
	fclose(f);
	status = waitPids(child[j].pids);
	freeLines(child[j].pids, 0);
	child[j].pf = 0;
	child[j].pids = 0;
	return (status);
}

char *
shell(void)
{
	char	*sh;

	if ((sh = getenv("QV_SHELL"))) return (sh);
	if ((sh = which("bash")) || (sh = which("ksh")) || (sh = which("sh"))) {
		return (sh);
	}
	__assert_fail("\"No shell\" == 0", SRC, __LINE__, __func__);
}

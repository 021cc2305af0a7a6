/*
 * Running commands without a shell, and the popen slot table.
 *
 * child[] records every stream that the command runner has opened onto a
 * running command line, with the process ids behind it. Only the runner
 * fills a slot, and only safe_pclose empties one; a slot is free while
 * its pids is null. Streams of the table are closed with safe_pclose,
 * every other stream of the library with safe_fclose, which refuses
 * (assertion) a stream of the table.
 */
#ifndef QV_SYSTEM_H
#define QV_SYSTEM_H

#include <stdio.h>

#define	MAX_POPEN	20

/*
 * The command runner's reports (utils/system). A redirection without a
 * file name is reported as a file that cannot be opened: the empty name,
 * which no file has.
 */
#define	SYSTEM_AT_SAVE	31	/* "dup": a descriptor not kept */
#define	SYSTEM_AT_PIPE	37	/* "pipe": none between two commands */
#define	SYSTEM_AT_IN	61	/* an input file: not opened */
#define	SYSTEM_AT_NOIN	61	/* an input without a name (ENOENT) */
#define	SYSTEM_AT_OUT	83	/* an output file: not opened */
#define	SYSTEM_AT_NOOUT	83	/* an output without a name (ENOENT) */
#define	SYSTEM_AT_POPEN_PIPE	201	/* "pipe": none for safe_popen */

struct popen_slot {
	FILE	*pf;		/* the stream handed out; null when free */
	char	**pids;		/* pid array of its command line; null when free */
};

extern struct popen_slot child[MAX_POPEN];

/* fclose for streams not from the table; -1 and EBADF for null */
int	safe_fclose(FILE *f);

/*
 * The command runner. A command line is split with shellSplit (a refused
 * line ends the process, before any descriptor has been touched) and may
 * be a pipeline with redirections; every
 * command is found on PATH and started directly, never through a shell.
 * Redirections and pipes are set up on this process's own descriptors
 * while the line starts, and descriptors 0 to 9 are what they were on
 * return. A line that cannot be started (malformed, a command not found,
 * a redirection that fails) leaves nothing of it running.
 *
 * Statuses are wait statuses, undecoded: 0 when every process ended with
 * 0, else that of the last process in command order that did not, -1 when
 * the line could not be started.
 */
int	safe_system(const char *cmd);
/* A stream on the last command's output (type "r...") or the first one's
 * input ("w..."), or null; close it with safe_pclose. */
FILE	*safe_popen(const char *cmd, const char *type);
FILE	*popenvp(char **av, const char *type);	/* fdopen'ed with type */
int	safe_pclose(FILE *f);	/* -1 and EBADF for null */
/* QV_SHELL's own value when it is set (not to be freed), else the first
 * of bash, ksh and sh on PATH as a new string. */
char	*shell(void);

#endif

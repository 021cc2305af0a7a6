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

struct popen_slot {
	FILE	*pf;		/* the stream handed out; null when free */
	char	**pids;		/* pid array of its command line; null when free */
};

extern struct popen_slot child[MAX_POPEN];

/* fclose for streams not from the table; -1 and EBADF for null */
int	safe_fclose(FILE *f);

#endif

/*
 * The popen slot table and the closing of ordinary streams.
 */
#include <errno.h>
#include <stdio.h>

#include "utils/check.h"
#include "utils/system.h"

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

/*
 * The processors this process may run on.
 */
#include <sched.h>

#include "utils/cpus.h"

int
cpus(void)
{
	cpu_set_t	set;
	int	n;

	if (sched_getaffinity(0, sizeof(set), &set)) return (1);
	n = CPU_COUNT(&set);
	return (n < 1 ? 1 : n);
}

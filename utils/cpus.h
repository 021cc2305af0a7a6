/*
 * The processors this process may run on (its affinity mask), at least
 * 1, also when the mask cannot be read: how many threads are worth
 * starting.
 */
#ifndef QV_CPUS_H
#define QV_CPUS_H

int	cpus(void);

#endif

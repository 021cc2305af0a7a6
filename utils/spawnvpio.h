/*
 * Starting a program with pipes on its standard descriptors.
 *
 * For each of fd0, fd1 and fd2 that is not null, the program's descriptor
 * 0, 1 or 2 is a pipe and the caller receives the other end: the write end
 * of the program's input in *fd0, the read ends of its output and error in
 * *fd1 and *fd2. Those ends are the caller's to close; they are
 * close-on-exec, so later children never hold them. A null pointer leaves
 * that descriptor shared with the caller.
 *
 * The caller's own descriptors 0, 1 and 2 are rewired while the program
 * starts and are what they were again on return. Failure shows as -1 with
 * -1 stored through every given pointer; a failed dup or dup2 of the
 * standard descriptors is a consistency failure (assertion). A pipe that
 * cannot be made is reported (utils/spawnvpio, SPAWNVPIO_AT_PIPE, "pipe").
 */
#ifndef QV_SPAWNVPIO_H
#define QV_SPAWNVPIO_H

#include <sys/types.h>

#define	SPAWNVPIO_AT_PIPE	35	/* a pipe not made */

pid_t	spawnvpio(int *fd0, int *fd1, int *fd2, char **av);

#endif

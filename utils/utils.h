/*
 * Diagnostics and small string helpers.
 *
 * my_perror is the one way a failed system call is reported:
 * "FILE:LINE: " and then perror's text for msg, on standard error.
 * The location is a fixed source name and number, part of the output.
 * Each module's header names its numbers, one name for every meaning
 * (MODULE_AT_WHAT; several may share a number), so that the site of a
 * report can be found from its line. Call it right after the failing
 * call, while errno is still the cause.
 */
#ifndef QV_UTILS_H
#define QV_UTILS_H

void	my_perror(const char *file, int line, const char *msg);
int	chomp(char *s);		/* strip trailing \n and \r; 1 if any went */

#endif

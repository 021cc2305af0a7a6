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
 *
 * sysperror is perror with this library's texts (errtext), which are the
 * same whatever C library the program links: "Input/output error" for
 * EIO, "Unknown error N" for a value without a name.
 */
#ifndef QV_UTILS_H
#define QV_UTILS_H

void	my_perror(const char *file, int line, const char *msg);
void	sysperror(const char *msg);	/* "msg: text\n", or the text alone */
const char	*errtext(int err);	/* strerror, the same everywhere */
int	chomp(char *s);		/* strip trailing \n and \r; 1 if any went */

#endif

/*
 * Finding a command along PATH.
 *
 * which returns the name of an executable file that is not a directory
 * (nor a symbolic link to one) as a new heap string that the caller
 * frees, or null when there is none. A name that begins with "/", "./"
 * or "../" is taken as it is when it is executable; otherwise, and for
 * every other name, each element of PATH is tried in order as
 * "element/exe", an empty element meaning "." (a final ":" adds no empty
 * element). Without PATH in the environment nothing is searched and the
 * result is null. Names of any length are handled; the system's own
 * limits decide whether a long candidate exists. Nothing is printed.
 */
#ifndef QV_WHICH_H
#define QV_WHICH_H

char	*which(const char *exe);

#endif

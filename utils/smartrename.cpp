/*
 * File-system changes that cope with what is already there.
 */
#include <sys/stat.h>
#include <sys/types.h>

#include "utils/fileinfo.h"
#include "utils/smartrename.h"

/* An existing directory is what the caller wanted: accept it as made. */
int
smartMkdir(const char *dir, mode_t mode)
{
	if (isdir(dir)) return (0);
	return (mkdir(dir, mode));
}

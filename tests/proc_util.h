// Helpers for the tests that start processes and rewire descriptors:
// file contents, and the state of the caller's own descriptors.
#ifndef QV_TEST_PROC_UTIL_H
#define QV_TEST_PROC_UTIL_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/file_util.h"

static inline void
writeFile(const std::string &path, const std::string &text,
    mode_t mode = 0644)
{
	std::ofstream(path, std::ios::binary) << text;
	chmod(path.c_str(), mode);
}

// The lowest free descriptor: a leaked one moves it.
static inline int
lowestFree()
{
	int fd = dup(0);
	if (fd < 0) fd = dup(1);
	close(fd);
	return (fd);
}

// The standard descriptors must be open for the checks that compare
// them (a run without standard input has 0 closed): stand /dev/null in
// for any that is not.
static inline void
openStandardDescriptors()
{
	for (int k = 0; k < 3; k++) {
		if (fcntl(k, F_GETFD) >= 0) continue;
		int fd = open("/dev/null", O_RDWR);
		if (fd > k) {
			dup2(fd, k);
			close(fd);
		}
	}
}

#endif

// Test helper for the programs that link the archive reader: unpack an
// archive file quietly with vesk_in into a directory, as the archive
// tool's -iq (-iqm with modes) would, and come back to where the test
// was, with its standard input as it was. The reader's result.
#ifndef QV_TESTS_UNPACK_FILE_H
#define QV_TESTS_UNPACK_FILE_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "archive/vesk.h"
#include "tests/support.h"

namespace qvtest {

inline int
unpackFile(const std::string &file, const std::string &to, bool modes)
{
	char	here[1024];
	int	save0 = dup(0), fd = open(file.c_str(), O_RDONLY), rc = 1;

	EXPECT_GE(fd, 0) << file;
	EXPECT_NE(getcwd(here, sizeof(here)), nullptr);
	opts = freshOpts();
	opts->quiet = 1;
	opts->doModes = modes;
	dup2(fd, 0);
	close(fd);
	if (chdir(to.c_str()) == 0) {
		rc = vesk_in(1);
		EXPECT_EQ(chdir(here), 0);
	} else {
		ADD_FAILURE() << "cannot enter " << to;
	}
	dup2(save0, 0);
	close(save0);
	free(opts);
	opts = nullptr;
	return (rc);
}

}  // namespace qvtest

#endif

// Test helper: a test body run in a child process without root's right
// to read and write everything, so that permission bits count.
#ifndef QV_TESTS_RUN_AS_H
#define QV_TESTS_RUN_AS_H

#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

// The unprivileged identity.
const uid_t NOBODY = 65534;

// Runs body in a child process that, when started by root, first hands
// dir (unless empty) to uid and then becomes uid. The child's test
// failures fail the test.
template <class F>
void
runAs(uid_t uid, const std::string &dir, F body)
{
	fflush(stdout);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (geteuid() == 0 &&
		    ((!dir.empty() && chown(dir.c_str(), uid, uid)) ||
		    setgid(uid) || setuid(uid))) {
			_exit(2);
		}
		body();
		fflush(stdout);
		_exit(testing::Test::HasFailure() ? 1 : 0);
	}
	int st;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

#endif

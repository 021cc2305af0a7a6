// Test helper: a file's whole contents, and a file written with given
// contents and mode (its directories made as needed).
#ifndef QV_TESTS_FILE_UTIL_H
#define QV_TESTS_FILE_UTIL_H

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline std::string
slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

inline void
put_file(const std::string &path, const std::string &data, mode_t mode = 0644)
{
	std::filesystem::create_directories(
	    std::filesystem::path(path).parent_path());
	{
		std::ofstream(path, std::ios::binary) << data;
	}
	chmod(path.c_str(), mode);
}

#endif

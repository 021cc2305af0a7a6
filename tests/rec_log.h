// The log of the recording stand-in qv (tests/rectree/qv) read back:
// one record a run, with how it was started, its arguments, the
// variables it reports and its working directory.
#ifndef QV_TESTS_REC_LOG_H
#define QV_TESTS_REC_LOG_H

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.h"

// One run of the recording qv.
struct Record {
	std::string prog, cwd;
	std::vector<std::string> args;
	std::map<std::string, std::string> env;	// "<unset>" for unset
};

inline std::vector<Record>
records(const std::string &log)
{
	std::vector<Record> r;
	std::istringstream in(qvtest::slurp(log));
	std::string line;
	while (std::getline(in, line)) {
		if (line == "run") {
			r.emplace_back();
		} else if (r.empty()) {
			continue;
		} else if (line.rfind("prog ", 0) == 0) {
			r.back().prog = line.substr(5);
		} else if (line.rfind("arg ", 0) == 0) {
			r.back().args.push_back(line.substr(4));
		} else if (line.rfind("cwd ", 0) == 0) {
			r.back().cwd = line.substr(4);
		} else if (line.rfind("env ", 0) == 0) {
			std::string e = line.substr(4);
			size_t eq = e.find('='), sp = e.find(' ');
			if (sp != std::string::npos && (eq == std::string::npos ||
			    sp < eq)) {
				r.back().env[e.substr(0, sp)] = "<unset>";
			} else {
				r.back().env[e.substr(0, eq)] = e.substr(eq + 1);
			}
		}
	}
	return r;
}

#endif

/*
 * make_seeds DIR: write the archive reader's seed corpus into DIR, one
 * file per seed, named after it.
 */
#include <stdio.h>

#include <string>

#include "fuzz/vesk_seeds.h"

int
main(int ac, char **av)
{
	if (ac != 2) {
		fprintf(stderr, "usage: make_seeds DIR\n");
		return (1);
	}
	for (auto &s : vesk_seeds()) {
		std::string path = std::string(av[1]) + "/" + s.name;
		FILE	*f = fopen(path.c_str(), "wb");

		if (!f || fwrite(s.bytes.data(), 1, s.bytes.size(), f) !=
		    s.bytes.size() || fclose(f)) {
			perror(path.c_str());
			return (1);
		}
	}
	return (0);
}

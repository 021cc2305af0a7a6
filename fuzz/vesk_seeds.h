/*
 * Seed archives for the archive reader's fuzz target, made with the
 * archive writer so that every seed is an archive the reader accepts (or
 * refuses for the reason its name gives). Each seed starts with the
 * target's options byte (see fuzz_vesk_in.cpp); the rest is the archive.
 */
#ifndef QV_FUZZ_VESK_SEEDS_H
#define QV_FUZZ_VESK_SEEDS_H

#include <string>
#include <vector>

/* The target's options byte. */
#define	FV_MODES	0x01	/* -m */
#define	FV_FORCE	0x02	/* -f */
#define	FV_ECHO		0x04	/* -e */
#define	FV_CR		0x08	/* -r */
#define	FV_QUIET	0x10	/* -q */
#define	FV_VERIFY	0x20	/* -p only, else -p and then -i */
#define	FV_EXTRA	0xc0	/* two bits: */
#define	FV_BADCRC	0x40	/*   _QV_ALLOW_BAD_CRC set */
#define	FV_BAM		0xc0	/*   -B */

struct vesk_seed {
	std::string	name;
	std::string	bytes;
};

std::vector<vesk_seed> vesk_seeds(void);

#endif

/*
 * Reading the payload's header (installer/payload.h) from the program
 * image. The words are little-endian on every target, so they are put
 * together byte by byte.
 */
#include <string.h>

#include "installer/payload.h"

static unsigned int
word(int i)
{
	const unsigned char	*b = qv_payload + 4 * i;

	return (b[0] | b[1] << 8 | b[2] << 16 | (unsigned int)b[3] << 24);
}

/* Whether the part at word i (offset, length) lies inside the section. */
static int
inside(int i, unsigned int size)
{
	unsigned int	off = word(i), len = word(i + 1);

	return (off >= PAYLOAD_HEAD && off <= size && len <= size - off);
}

int
payload_get(struct payload *p)
{
	unsigned int	size;

	memset(p, 0, sizeof(*p));
	if (memcmp(qv_payload, PAYLOAD_MAGIC, 4) ||
	    word(PW_VERSION) != PAYLOAD_VERSION) {
		return (-1);
	}
	size = word(PW_SIZE);
	if (size < PAYLOAD_HEAD || !word(PW_VESK_LEN) || !word(PW_BALL_LEN) ||
	    !inside(PW_VESK_OFF, size) || !inside(PW_BALL_OFF, size)) {
		return (-1);
	}
	p->vesk = qv_payload + word(PW_VESK_OFF);
	p->vesk_len = word(PW_VESK_LEN);
	p->ball = qv_payload + word(PW_BALL_OFF);
	p->ball_len = word(PW_BALL_LEN);
	p->tree_blocks = word(PW_BLOCKS);
	p->tree_inodes = word(PW_INODES);
	p->tree_links = word(PW_LINKS);
	if (word(PW_SUPPORT_LEN)) {
		if (!inside(PW_SUPPORT_OFF, size)) return (-1);
		p->support = (const char *)qv_payload + word(PW_SUPPORT_OFF);
		p->support_len = word(PW_SUPPORT_LEN);
	}
	return (0);
}

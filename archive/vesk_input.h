/*
 * The archive reader's input buffer, in front of descriptor 0, for the
 * reader's field and member reads (readn and the member readers of
 * archive/vesk_utils.cpp). Descriptor 0 is read in large blocks, so a
 * small member costs no read call of its own, and a member's data is
 * used where it lies in the buffer.
 *
 * The rules: between in_start and in_stop nothing else reads descriptor
 * 0. The reader must still leave the input where reading it field by
 * field would: when descriptor 0 can seek, what was read ahead goes back
 * at in_stop; when it cannot (a pipe), a refill takes no more than the
 * bytes that the member being read is known to hold, which the member's
 * reader announces with in_expect before it reads them, so nothing past
 * that member is consumed. A pointer handed out stays valid until the
 * next call.
 */
#ifndef QV_VESK_INPUT_H
#define QV_VESK_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define	INBUF	65536		/* the buffer's bytes */

void	in_start(void);
void	in_stop(void);		/* keeps errno */

/* The next n bytes of the input belong to the member being read. */
void	in_expect(uint64_t n);

/*
 * Up to max bytes of the input, in place: *p points at them until the
 * next call. 0 at the end of input, -1 for a read error (errno set).
 */
int	in_take(const char **p, uint32_t max);

/*
 * At least n (at most INBUF) unread bytes in one piece at *p, left
 * unread, or what the input has; their count.
 */
size_t	in_peek(size_t n, const char **p);

/*
 * Up to n bytes of the member being read, copied to dst: what the buffer
 * holds, then read from descriptor 0 straight into dst, for a large
 * member whose data is written from a buffer of the caller's. The count,
 * short only at the end of input or on a read error; 0 at the end of
 * input, -1 for a read error with nothing copied (errno set).
 */
ssize_t	in_read_into(char *dst, size_t n);

#endif

/*
 * The payload's place: a segment of its own after everything else that
 * is loaded, the .bss included, so that the program and all it needs to
 * start lie in the file before the payload. A copy of the installer cut
 * short then still starts, and payload_intact (installer/extract.h)
 * finds it too short before anything reads a payload byte. The section
 * starts a new page at the same place in its page as the file offset
 * ld gives it, as the default scripts place their large-data sections,
 * so that the segment shares no page of memory with the .bss and costs
 * no padding in the file. Given to the link with -T, which with the
 * INSERT keeps the default script around it.
 */
SECTIONS
{
	.qvpayload ALIGN(CONSTANT(MAXPAGESIZE)) +
	    (. & (CONSTANT(MAXPAGESIZE) - 1)) :
	{
		KEEP(*(.qvpayload))
	}
}
INSERT AFTER .bss;

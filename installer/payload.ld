/*
 * The installer's layout, given to the link with -T: the INSERTs keep
 * the default script around what is placed here.
 *
 * A copy of the installer cut short, like an interrupted download, must
 * still start and say so. So the kernel may touch no page of the file
 * but the first while it loads the program, and the code that checks the
 * file's size must lie in that page:
 *
 * .qvfirst, the static installer's own entry and all it uses
 * (installer/entry.h), goes right after the program headers, before
 * .init, in the first page of the file.
 *
 * The .bss starts on a page of memory of its own, a whole page after the
 * last one of the data before it, so that it is a segment of its own
 * with no part in the file: the kernel maps it as zeros. Sharing the
 * data's segment, it would have the kernel clear the rest of the data's
 * last page, a page of the file that a cut copy lacks, and execve would
 * fail with EFAULT before any code of the program runs. ld starts a
 * new segment only where a page would be skipped, hence the whole page
 * between; and the .bss starting a page keeps it whole on the kernels
 * that map the zeros from the next page boundary on. The gap is address
 * space only, no bytes of the file.
 *
 * The payload comes last, a segment of its own after everything else
 * that is loaded, so that the program and all it needs to start lie in
 * the file before it; payload_intact (installer/extract.h) finds a cut
 * copy of the dynamically linked builds too short before anything reads
 * a payload byte. It starts a new page of memory at the same place in
 * its page as the end of the data, where it lies in the file, so that it
 * shares no page of memory with the .bss and costs no padding in the
 * file.
 */
SECTIONS
{
	.qvfirst :
	{
		KEEP(*(.qvfirst.text))
		KEEP(*(.qvfirst.rodata))
	}
}
INSERT BEFORE .init;

SECTIONS
{
	. = ALIGN(CONSTANT(MAXPAGESIZE)) + CONSTANT(MAXPAGESIZE);
}
INSERT BEFORE .bss;

SECTIONS
{
	.qvpayload ALIGN(CONSTANT(MAXPAGESIZE)) +
	    (_edata & (CONSTANT(MAXPAGESIZE) - 1)) :
	{
		KEEP(*(.qvpayload))
	}
}
INSERT AFTER .bss;

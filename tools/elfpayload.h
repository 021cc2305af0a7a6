/*
 * Putting a payload into an installer template: the ELF handling of
 * tools/mkinstaller, for 32- and 64-bit programs of either byte order
 * (the targets' kinds), done on the file's bytes whatever the processor
 * that runs it.
 *
 * The template is a complete static installer whose section .qvpayload
 * holds only the header of installer/payload.h and ends the program's
 * last loaded segment (installer/payload.ld). elf_put_payload makes of
 * it the installer with the section's contents replaced by sec: the
 * template's bytes up to the section, sec, then whatever followed the
 * section in the file (the section headers and the tables that are not
 * loaded), moved by a distance that keeps their alignment; the section
 * header's size, the last loaded segment's sizes in the file and in
 * memory, and the offsets of what moved follow suit. Nothing else of
 * the template changes, so the same template and contents always give
 * the same bytes.
 *
 * elf_machine is the template's e_machine, or -1 when it is not an ELF
 * program of that kind. elf_check is 0 when elf_put_payload can take
 * the template, before anything is made for it.
 *
 * They return -1 with a reason in *why (a constant text) for a template
 * that is not one: not ELF, of an unknown class or byte order, no
 * .qvpayload section, or one that is not the end of the last loaded
 * segment.
 */
#ifndef QV_ELFPAYLOAD_H
#define QV_ELFPAYLOAD_H

#include <stddef.h>

struct elfout {
	unsigned char	*bytes;		/* malloc'd; the caller frees */
	size_t	len;
};

int	elf_machine(const unsigned char *img, size_t len, const char **why);
int	elf_check(const unsigned char *img, size_t len, const char **why);
int	elf_put_payload(const unsigned char *img, size_t len,
	    const unsigned char *sec, size_t seclen, struct elfout *out,
	    const char **why);

#endif

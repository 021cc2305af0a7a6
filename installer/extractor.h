/*
 * The installer program's own reports (installer/extractor.cpp). They go
 * through my_perror with the source "extractor", which the parts share:
 * installer/extract.h and installer/fixups.h list their lines, and no
 * line serves two of the files. Each one ends the installer with status
 * 1. The comments tell what the report names and why it came.
 */
#ifndef QV_EXTRACTOR_H
#define QV_EXTRACTOR_H

#define	EXTRACTOR_AT_GETCWD	140	/* "getcwd": no starting directory */
#define	EXTRACTOR_AT_DEST	160	/* the destination: no full name */
#define	EXTRACTOR_AT_TMPROOT	171	/* TMPDIR: no full name */
#define	EXTRACTOR_AT_TMPDIR	171	/* the temporary directory: not made */
#define	EXTRACTOR_AT_TMPOPEN	171	/* it: not opened once made */
#define	EXTRACTOR_AT_UNPACK	202	/* "vesk": the archive tool failed */

#endif

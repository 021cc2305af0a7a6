/*
 * Lexical clean-up of path names, and the last component of a name.
 *
 * cleanPath works on the text alone, never on the file system: runs of
 * "/" become one, "." components go, ".." takes the component before it
 * with it, and nothing climbs above the root ("/../b" is "/b"). Excess
 * ".." levels of a relative name stay in front ("../a/.." is ".."); an
 * absolute name that loses every component keeps its excess levels
 * ("/a/../.." is "/.."). An empty result is ".". When the second
 * character is ":", the first two are a drive prefix, kept as they are;
 * a bare prefix gets "/" ("c:" is "c:/").
 *
 * The result goes to the caller's buffer of MAXPATH bytes, which may be
 * path itself. An input of any length is cleaned; a result that does not
 * fit MAXPATH bytes is refused: the buffer becomes "" (never a clean
 * name), errno is ENAMETOOLONG and the call returns -1. Otherwise 0.
 *
 * basenm returns a pointer into its argument: the text after the last
 * "/", "" for a name that ends in "/", the name itself without a "/".
 */
#ifndef QV_CLEANPATH_H
#define QV_CLEANPATH_H

/* Size of every buffer that holds a path name: names up to 1023 bytes. */
#define	MAXPATH	1024

int	cleanPath(const char *path, char *cleanPath);
char	*basenm(const char *s);

#endif

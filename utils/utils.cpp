/*
 * Diagnostics and line-end stripping.
 *
 * The texts of errno values are this file's own, so that a report reads
 * the same whatever C library the program was linked with (the static
 * programs carry one whose wording differs from the usual one).
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "utils/format.h"
#include "utils/check.h"
#include "utils/utils.h"

// Turns errno values into fixed English texts, writes them to standard error with an optional
// message and source position, and cuts line ends off a string in place. A report flows from
// my_perror, which writes the position, to sysperror, which reads errno and takes its text from
// errtext. Errno is the only input passed between those two outside the argument list, so it has
// to survive each step before it is read. chomp stands apart and touches only the string it is
// given.
static const char SRC[] = "utils/utils";

// The result belongs to this function and is not to be freed. A named value gives a string
// literal, which lasts for the whole run. Any other value gives the one static buffer, so that
// text holds only until the next call with an unnamed value, and threads share it.
const char *
errtext(int err)
{
	// Large enough for any int: "Unknown error " takes 14 bytes, -2147483648 takes 11 and the NUL
	// one, 26 in all.
	static char	unknown[32];

	// The cases use the macros because the numbers behind them differ between architectures. There
	// is no default: an unmatched value leaves the switch and is formatted below.
	switch (err) {
	case 0:	return "Success";
	case EPERM:	return "Operation not permitted";
	case ENOENT:	return "No such file or directory";
	case ESRCH:	return "No such process";
	case EINTR:	return "Interrupted system call";
	case EIO:	return "Input/output error";
	case ENXIO:	return "No such device or address";
	case E2BIG:	return "Argument list too long";
	case ENOEXEC:	return "Exec format error";
	case EBADF:	return "Bad file descriptor";
	case ECHILD:	return "No child processes";
	// Serves EWOULDBLOCK too, which is the same number on Linux; a case of its own would be a
	// duplicate label and would not compile.
	case EAGAIN:	return "Resource temporarily unavailable";
	case ENOMEM:	return "Cannot allocate memory";
	case EACCES:	return "Permission denied";
	case EFAULT:	return "Bad address";
	case ENOTBLK:	return "Block device required";
	case EBUSY:	return "Device or resource busy";
	case EEXIST:	return "File exists";
	case EXDEV:	return "Invalid cross-device link";
	case ENODEV:	return "No such device";
	case ENOTDIR:	return "Not a directory";
	case EISDIR:	return "Is a directory";
	case EINVAL:	return "Invalid argument";
	case ENFILE:	return "Too many open files in system";
	case EMFILE:	return "Too many open files";
	case ENOTTY:	return "Inappropriate ioctl for device";
	case ETXTBSY:	return "Text file busy";
	case EFBIG:	return "File too large";
	case ENOSPC:	return "No space left on device";
	case ESPIPE:	return "Illegal seek";
	case EROFS:	return "Read-only file system";
	case EMLINK:	return "Too many links";
	case EPIPE:	return "Broken pipe";
	case EDOM:	return "Numerical argument out of domain";
	case ERANGE:	return "Numerical result out of range";
	/* EDEADLK, not its alias EDEADLOCK: on POWER that one is 58 */
	case EDEADLK:	return "Resource deadlock avoided";
	case ENAMETOOLONG:	return "File name too long";
	case ENOLCK:	return "No locks available";
	case ENOSYS:	return "Function not implemented";
	case ENOTEMPTY:	return "Directory not empty";
	case ELOOP:	return "Too many levels of symbolic links";
	case ENOMSG:	return "No message of desired type";
	case EIDRM:	return "Identifier removed";
	case ECHRNG:	return "Channel number out of range";
	case EL2NSYNC:	return "Level 2 not synchronized";
	case EL3HLT:	return "Level 3 halted";
	case EL3RST:	return "Level 3 reset";
	case ELNRNG:	return "Link number out of range";
	case EUNATCH:	return "Protocol driver not attached";
	case ENOCSI:	return "No CSI structure available";
	case EL2HLT:	return "Level 2 halted";
	case EBADE:	return "Invalid exchange";
	case EBADR:	return "Invalid request descriptor";
	case EXFULL:	return "Exchange full";
	case ENOANO:	return "No anode";
	case EBADRQC:	return "Invalid request code";
	case EBADSLT:	return "Invalid slot";
	case EBFONT:	return "Bad font file format";
	case ENOSTR:	return "Device not a stream";
	case ENODATA:	return "No data available";
	case ETIME:	return "Timer expired";
	case ENOSR:	return "Out of streams resources";
	case ENONET:	return "Machine is not on the network";
	case ENOPKG:	return "Package not installed";
	case EREMOTE:	return "Object is remote";
	case ENOLINK:	return "Link has been severed";
	case EADV:	return "Advertise error";
	case ESRMNT:	return "Srmount error";
	case ECOMM:	return "Communication error on send";
	case EPROTO:	return "Protocol error";
	case EMULTIHOP:	return "Multihop attempted";
	case EDOTDOT:	return "RFS specific error";
	case EBADMSG:	return "Bad message";
	case EOVERFLOW:	return "Value too large for defined data type";
	case ENOTUNIQ:	return "Name not unique on network";
	case EBADFD:	return "File descriptor in bad state";
	case EREMCHG:	return "Remote address changed";
	case ELIBACC:	return "Can not access a needed shared library";
	case ELIBBAD:	return "Accessing a corrupted shared library";
	case ELIBSCN:	return ".lib section in a.out corrupted";
	case ELIBMAX:	return "Attempting to link in too many shared libraries";
	case ELIBEXEC:	return "Cannot exec a shared library directly";
	case EILSEQ:	return "Invalid or incomplete multibyte or wide character";
	case ERESTART:	return "Interrupted system call should be restarted";
	case ESTRPIPE:	return "Streams pipe error";
	case EUSERS:	return "Too many users";
	case ENOTSOCK:	return "Socket operation on non-socket";
	case EDESTADDRREQ:	return "Destination address required";
	case EMSGSIZE:	return "Message too long";
	case EPROTOTYPE:	return "Protocol wrong type for socket";
	case ENOPROTOOPT:	return "Protocol not available";
	case EPROTONOSUPPORT:	return "Protocol not supported";
	case ESOCKTNOSUPPORT:	return "Socket type not supported";
	// On Linux EOPNOTSUPP has this same value, so it shares the text and can have no separate
	// case.
	case ENOTSUP:	return "Operation not supported";
	case EPFNOSUPPORT:	return "Protocol family not supported";
	case EAFNOSUPPORT:	return "Address family not supported by protocol";
	case EADDRINUSE:	return "Address already in use";
	case EADDRNOTAVAIL:	return "Cannot assign requested address";
	case ENETDOWN:	return "Network is down";
	case ENETUNREACH:	return "Network is unreachable";
	case ENETRESET:	return "Network dropped connection on reset";
	case ECONNABORTED:	return "Software caused connection abort";
	case ECONNRESET:	return "Connection reset by peer";
	case ENOBUFS:	return "No buffer space available";
	case EISCONN:	return "Transport endpoint is already connected";
	case ENOTCONN:	return "Transport endpoint is not connected";
	case ESHUTDOWN:	return "Cannot send after transport endpoint shutdown";
	case ETOOMANYREFS:	return "Too many references: cannot splice";
	case ETIMEDOUT:	return "Connection timed out";
	case ECONNREFUSED:	return "Connection refused";
	case EHOSTDOWN:	return "Host is down";
	case EHOSTUNREACH:	return "No route to host";
	case EALREADY:	return "Operation already in progress";
	case EINPROGRESS:	return "Operation now in progress";
	case ESTALE:	return "Stale file handle";
	case EUCLEAN:	return "Structure needs cleaning";
	case ENOTNAM:	return "Not a XENIX named type file";
	case ENAVAIL:	return "No XENIX semaphores available";
	case EISNAM:	return "Is a named type file";
	case EREMOTEIO:	return "Remote I/O error";
	case EDQUOT:	return "Disk quota exceeded";
	case ENOMEDIUM:	return "No medium found";
	case EMEDIUMTYPE:	return "Wrong medium type";
	case ECANCELED:	return "Operation canceled";
	case ENOKEY:	return "Required key not available";
	case EKEYEXPIRED:	return "Key has expired";
	case EKEYREVOKED:	return "Key has been revoked";
	case EKEYREJECTED:	return "Key was rejected by service";
	case EOWNERDEAD:	return "Owner died";
	case ENOTRECOVERABLE:	return "State not recoverable";
	case ERFKILL:	return "Operation not possible due to RF-kill";
	case EHWPOISON:	return "Memory page has hardware error";
	}
	// Negative values, gaps in the numbering and values past the last name end here. With
	// EHWPOISON at 133, for instance, 134 gives "Unknown error 134".
	snprintf(unknown, sizeof(unknown), "Unknown error %d", err);
	return unknown;
}

void
sysperror(const char *msg)
{
	// Errno is read before any output, since a failing fprintf may change it.
	const char	*text = errtext(errno);

	// A null or empty msg drops the colon as well, leaving the text alone on its line.
	if (msg && *msg) fprintf(stderr, "%s: %s\n", msg, text);
	else fprintf(stderr, "%s\n", text);
}

// Errno is not put back after the final write, so a caller that still needs the cause must keep
// its own copy.
void
my_perror(const char *file, int line, const char *msg)
{
	int	save = errno;

	fprintf(stderr, "%s:%d: ", file, line);
	// The write of the position may have changed errno, and sysperror takes the cause from there.
	// Without this the report could name an error of standard error's stream instead of the
	// caller's.
	errno = save;
	sysperror(msg);
}

// Works in place, so s must be writable memory ending in a NUL; the string only ever gets shorter.
int
chomp(char *s)
{
	// Must come before strlen, which may not be given null. The 22 is part of the printed message,
	// not this line's position: the death test expects "utils/utils:22:", so it stays when code
	// moves.
	CHECK_AT(s, 22);
	// len keeps the old length while n moves back over trailing line ends. "word\r\n\n" goes from
	// 7 to 4; "a\rb\n\r\r" goes from 6 to 3, its inner \r stopping nothing because the scan ends
	// at b. For "\n\n" the n > 0 test ends the loop before s[-1] is read.
	size_t	n = strlen(s), len = n;

	while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) n--;
	// Stored even when nothing was stripped, where it replaces the NUL with itself; a string
	// literal is therefore no valid argument, even one without a line end.
	s[n] = 0;
	return (n != len);
}

#ifdef QV_SHIPPED
/*
 * The shipped programs' printf family all ends here (the C library's
 * snprintf and dprintf through streams of their own that fwrite
 * serves), so their texts are the same on every target and the C
 * library's formatter, with its floating point, is never linked. It is
 * here, not with the formatter, because every program links this
 * module, and it must be in before the C library is searched.
 */
int
vfprintf(FILE *__restrict f, const char *__restrict fmt, va_list ap)
{
	// The result of vformatf is handed back unchanged as vfprintf's own. vformatf must not print
	// through vfprintf or fprintf itself, or the calls would recurse without end.
	return (vformatf(f, fmt, ap));
}
#endif

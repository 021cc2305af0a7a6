/*
 * Internal consistency checks. A violated check stops the program with the
 * C library's failed-assertion message: the condition, the short source
 * name (utils/lines, not the file's full path), the line and the plain
 * function name. Checks stay active in every build type.
 *
 * A source that uses them defines its short name first:
 *	static const char SRC[] = "utils/lines";
 * CHECK_AT takes a fixed line for the checks whose message is part of
 * the program's documented output and must not move with the code.
 */
#ifndef QV_CHECK_H
#define QV_CHECK_H

/* The C library's own reporter; <assert.h> hides it under NDEBUG. */
extern "C" void __assert_fail(const char *assertion, const char *file,
    unsigned int line, const char *function) noexcept
    __attribute__((__noreturn__));

#define CHECK(e) \
	((e) ? (void)0 : __assert_fail(#e, SRC, __LINE__, __func__))
#define CHECK_AT(e, line) \
	((e) ? (void)0 : __assert_fail(#e, SRC, (line), __func__))

#endif

/*
 * The runtime's formatter engine.
 *
 * Every formatted text of the library goes through zul_kvprintf. The
 * conversions are the familiar printf ones with these differences:
 *  - integers always use lower-case digits ("%X" too), never print a plus
 *    sign and ignore a precision;
 *  - e, f and g are handed to the platform's formatter (C locale);
 *  - an unknown conversion letter consumes one pointer-sized argument and,
 *    unless a handler is registered for it, prints itself;
 *  - extended conversions: N (error-notice chain), T (timestamp),
 *    B (escaped bytes), E (base64), R (URL encoding), D (hex dump),
 *    b (bit-field description), y (signed hexadecimal), r (engine radix).
 *
 * The declarations deliberately carry no printf format attribute: the
 * extended conversions would trip the compiler's format checks.
 */
#ifndef ZUL_PRINTF_H
#define ZUL_PRINTF_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

struct zul_iop;

/* Character sink: called once per produced character with the sink argument. */
typedef void (*zul_kvprintf_func)(int c, void *arg);

/*
 * Handler of a registered conversion letter. Called with the pointer-sized
 * argument taken from the list, a buffer of *len bytes; writes its text,
 * terminated and cut to the buffer, and sets *len to the full length of the
 * text (without the terminator). A reported length of at least the buffer
 * size makes the engine call it again with a buffer of *len + 1 bytes.
 */
typedef void (*zul_format_handler)(void *arg, char *buf, size_t *len);

/* Number of conversion letters that can be bound to handlers at run time. */
#define ZUL_FORMATTER_SLOTS 6

/*
 * The engine. With a null func, arg is a character buffer written without
 * bound and without terminator. A radix outside 2..36 becomes 10 (used by
 * "%r"). Returns the number of characters produced.
 */
KORVANE_API int zul_kvprintf(const char *fmt, zul_kvprintf_func func, void *arg, int radix, va_list ap);

/*
 * Bounded formatting: stores at most size - 1 characters and, when size is
 * at least 1, a terminator. Returns the full length of the text. A size of
 * 0 stores nothing (buf may then be null).
 */
KORVANE_API int zul_snprintf(char *buf, size_t size, const char *fmt, ...);
KORVANE_API int zul_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);

/*
 * Formatting into a new blocking allocation of length + 1 bytes. *size
 * (optional) receives length + 1, the size to free the text with
 * (_zul_free). Returns the formatted length.
 */
KORVANE_API int zul_asprintf(char **ret, uint32_t *size, const char *fmt, ...);
KORVANE_API int zul_vasprintf(char **ret, uint32_t *size, const char *fmt, va_list ap);

/*
 * Console printers: standard output (zul_printf) and standard error
 * (zul_printef). Each whole text is handed to the platform in one call.
 * Return the formatted length, or -1 when a temporary allocation failed
 * (nothing is printed then).
 */
KORVANE_API int zul_printf(const char *fmt, ...);
KORVANE_API int zul_vprintf(const char *fmt, va_list ap);
KORVANE_API int zul_printef(const char *fmt, ...);
KORVANE_API int zul_vprintef(const char *fmt, va_list ap);

/*
 * Binds a conversion letter to a handler. Letters allowed:
 * A B C E F G H I J K L M O P Q R U V W Y Z a e f g k m q v w
 * (B, E, R, e, f and g are handled by the engine itself; a handler for one
 * of them is accepted but never called).
 * Returns 0, 21 (letter not allowed), 10 (letter already bound) or 16 (all
 * slots taken); notices go to iop. Meant for start-up and shut-down only:
 * the slot table takes no lock.
 */
KORVANE_API int zul_register_formatter(struct zul_iop *iop, int letter, zul_format_handler handler);
/* Unbinds a letter: 0, or 2 when no handler is bound to it. */
KORVANE_API int zul_unregister_formatter(struct zul_iop *iop, int letter);

/* Start-up hook of the formatter, called by the runtime's base start-up. */
void _zul_printf_init(void);

KORVANE_END_DECLS

#endif /* ZUL_PRINTF_H */

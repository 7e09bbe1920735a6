/*
 * Conversions between UTF-8, UTF-16 and UTF-32 over caller-owned buffers.
 *
 * Every converter takes a pointer to the source cursor, the source end, a
 * pointer to the target cursor, the target end and flags.  It converts one
 * character at a time; on return both cursors point just past what was
 * consumed and produced.  When it stops on an error the source cursor points
 * at the start of the character that was not converted, so a caller can
 * convert piecewise and resume exactly where a conversion stopped.
 */
#ifndef ZUL_UTF_H
#define ZUL_UTF_H

#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Code units.  A UTF-32 unit is 64 bits wide and holds one code point. */
typedef uint8_t cvtutf_utf8;
typedef uint16_t cvtutf_utf16;
typedef uint64_t cvtutf_utf32;

/* Results of a conversion. */
typedef enum cvtutf_result {
	CVTUTF_OK = 0,               /* all of the source converted */
	CVTUTF_SOURCE_EXHAUSTED = 1, /* the source ends inside a sequence */
	CVTUTF_TARGET_EXHAUSTED = 2, /* no room for the next character */
	CVTUTF_SOURCE_ILLEGAL = 3    /* ill-formed or unconvertible source */
} cvtutf_result;

/* Flags: any non-zero value is lenient. */
#define CVTUTF_STRICT 0
#define CVTUTF_LENIENT 1

/* U+FFFD, written in place of an unconvertible code point. */
#define CVTUTF_REPLACEMENT_CHAR ((cvtutf_utf32)0xFFFDu)
#define CVTUTF_MAX_LEGAL_UTF32 ((cvtutf_utf32)0x10FFFFu)

KORVANE_API cvtutf_result ConvertUTF8toUTF16(const cvtutf_utf8 **sourceStart, const cvtutf_utf8 *sourceEnd,
    cvtutf_utf16 **targetStart, cvtutf_utf16 *targetEnd, int flags);
KORVANE_API cvtutf_result ConvertUTF16toUTF8(const cvtutf_utf16 **sourceStart, const cvtutf_utf16 *sourceEnd,
    cvtutf_utf8 **targetStart, cvtutf_utf8 *targetEnd, int flags);
KORVANE_API cvtutf_result ConvertUTF8toUTF32(const cvtutf_utf8 **sourceStart, const cvtutf_utf8 *sourceEnd,
    cvtutf_utf32 **targetStart, cvtutf_utf32 *targetEnd, int flags);
KORVANE_API cvtutf_result ConvertUTF32toUTF8(const cvtutf_utf32 **sourceStart, const cvtutf_utf32 *sourceEnd,
    cvtutf_utf8 **targetStart, cvtutf_utf8 *targetEnd, int flags);
KORVANE_API cvtutf_result ConvertUTF16toUTF32(const cvtutf_utf16 **sourceStart, const cvtutf_utf16 *sourceEnd,
    cvtutf_utf32 **targetStart, cvtutf_utf32 *targetEnd, int flags);
KORVANE_API cvtutf_result ConvertUTF32toUTF16(const cvtutf_utf32 **sourceStart, const cvtutf_utf32 *sourceEnd,
    cvtutf_utf16 **targetStart, cvtutf_utf16 *targetEnd, int flags);

/*
 * 1 when the UTF-8 sequence starting at source (its length given by its lead
 * byte) lies wholly before sourceEnd and is well-formed, else 0.
 */
KORVANE_API int isLegalUTF8Sequence(const cvtutf_utf8 *source, const cvtutf_utf8 *sourceEnd);

KORVANE_END_DECLS

#endif /* ZUL_UTF_H */

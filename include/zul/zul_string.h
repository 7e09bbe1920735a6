/*
 * The runtime's ASCII character classes, string functions, number parsers
 * and text encodings. Nothing here consults the locale: bytes of 0x80 and
 * above belong to no character class, and case folding is ASCII only.
 *
 * Texts are NUL-terminated byte strings; null texts are not accepted unless
 * a function says otherwise.
 */
#ifndef ZUL_STRING_H
#define ZUL_STRING_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Character classes: any value outside the listed ranges (negative values
 * included) is not in the class. */
KORVANE_API int zul_isspace(int c); /* space, 9..13 */
KORVANE_API int zul_isascii(int c); /* 0..127, taken as unsigned */
KORVANE_API int zul_isupper(int c); /* A..Z */
KORVANE_API int zul_islower(int c); /* a..z */
KORVANE_API int zul_isalpha(int c);
KORVANE_API int zul_isdigit(int c);
KORVANE_API int zul_isxdigit(int c);
KORVANE_API int zul_isprint(int c);      /* 32..126 */
KORVANE_API int zul_isprint_utf8(int c); /* every value of 32 or more */
KORVANE_API int zul_tolower(int c);
KORVANE_API int zul_toupper(int c);
/* Upper-cases in place; returns the position of the terminator, or null for
 * a null text. */
KORVANE_API char *zul_uppercase(char *s);

/* Strings. The "c" forms take and return constant texts. */
KORVANE_API size_t zul_strlen(const char *s);
KORVANE_API size_t zul_strnlen(const char *s, size_t max);
KORVANE_API int zul_strcmp(const char *a, const char *b);
KORVANE_API int zul_strncmp(const char *a, const char *b, size_t n);
KORVANE_API int zul_strcasecmp(const char *a, const char *b);
KORVANE_API int zul_strncasecmp(const char *a, const char *b, size_t n);
KORVANE_API char *zul_strchr(char *s, int c);
KORVANE_API const char *zul_strchrc(const char *s, int c);
KORVANE_API char *zul_strrchr(char *s, int c);
KORVANE_API const char *zul_strrchrc(const char *s, int c);
KORVANE_API char *zul_strstr(char *haystack, const char *needle);
KORVANE_API const char *zul_strstrc(const char *haystack, const char *needle);
KORVANE_API char *zul_strcasestr(char *haystack, const char *needle);
KORVANE_API const char *zul_strcasestrc(const char *haystack, const char *needle);
/* Copies at most size - 1 bytes and terminates (size > 0); returns the
 * length of src. */
KORVANE_API size_t zul_strlcpy(char *dst, const char *src, size_t size);
/* Appends within size; returns min(length(dst), size) + length(src). */
KORVANE_API size_t zul_strlcat(char *dst, const char *src, size_t size);
/* Copies at most n bytes and NUL-fills the rest of them; no terminator when
 * src has n bytes or more. Returns dst. */
KORVANE_API char *zul_strncpy(char *dst, const char *src, size_t n);
/* A new copy of s allocated with the given allocation flags and call site;
 * *size (optional) receives length + 1. Null only when an allocation that
 * may not wait fails. */
KORVANE_API char *zul__strdup(
    const char *s, uint32_t *size, uint32_t flags, const char *file, const char *func, int line);
/* Blocking copy of s; free it with its length + 1 or ZUL_UNKNOWN_SIZE. */
#define zul_strdup(s) zul__strdup((s), NULL, 0x05u, __FILE__, __func__, __LINE__)
/* Copies src without leading and trailing whitespace into buf (size >= 1);
 * returns buf, or a constant empty text when src or buf is null. */
KORVANE_API const char *zul_strtrim(const char *src, char *buf, size_t size);

/*
 * Numbers. The checking parsers require the whole text to be a number,
 * optionally followed by one unit letter (B, K, M, G, T, P, E in either
 * case: powers of 1024). They answer 0 or 13 (invalid). The value is stored
 * even when the check then fails, except by zul_strtou32, which stores only
 * on success.
 */
KORVANE_API int zul_strtou64(const char *text, int base, uint64_t *value);
KORVANE_API int zul_strto64(const char *text, int base, int64_t *value);
KORVANE_API int zul_strto32(const char *text, int base, int32_t *value);
KORVANE_API int zul_strtou32(const char *text, int base, uint32_t *value);
/* The scanners behind them (base 0 or 2..36): value and end position, no
 * check of what follows. On overflow they answer the limit value. */
KORVANE_API uint64_t _zul_strtou64(const char *text, char **end, int base);
KORVANE_API int64_t _zul_strto64(const char *text, char **end, int base);
KORVANE_API int32_t _zul_strto32(const char *text, char **end, int base);
/* A short number and one of the unit suffixes "", "K", "M", "G", "T", "P",
 * "E" (powers of 1024, rounded). */
KORVANE_API uint16_t zul_bytes2units(uint64_t value, const char **unit);

/*
 * Encodings.
 */
/* Escapes bytes for display (\0 \t \n \r \" \\ and \xHH); returns the full
 * escaped length. A cut output that holds more than 5 characters ends in
 * "...". With size 0 (dst may be null) it only measures. */
KORVANE_API size_t zul_escape_string(const void *src, size_t srclen, char *dst, size_t dstsize);
/* A new text (blocking) with every byte below 0x21, of 0x7F and above, '%'
 * and '=' written as %HH; *size receives its length + 1. */
KORVANE_API char *zul_urlencode(const char *text, uint32_t len, uint32_t *size);
/* 1 when every byte zul_urlencode would encode appears only as '%' with two
 * hexadecimal digits, else 0. */
KORVANE_API int zul_isurlencoded(const char *text, uint32_t len);
/* Base64 (RFC 4648 alphabet, '=' padding, a newline after every 72
 * characters of full groups). *size (optional) receives the allocated size,
 * the size to free the text with. Null when the size computation wraps. */
KORVANE_API char *zul_base64_encode(const void *data, uint32_t len, uint32_t *size);
/* Decodes base64, skipping characters outside the alphabet; '=' decodes as
 * zero bits. *outlen receives the number of bytes (and the allocation's
 * size). Null without a complete group of 4 or with a leftover. */
KORVANE_API uint8_t *zul_base64_decode(const char *text, uint32_t len, uint32_t *outlen);
/* Two lower-case hex digits per byte, at most size characters, no
 * terminator; returns 2 * len. */
KORVANE_API size_t zul_data2hex(const void *data, size_t len, char *buf, size_t size);
/* Decodes pairs of hex digits (a non-digit counts as 0), at most size bytes;
 * returns len / 2. */
KORVANE_API size_t zul_hex2data(const char *text, size_t len, void *buf, size_t size);
/* Dump of addresses and bytes, 16 per line, to standard output. */
KORVANE_API void zul_hexdump(const void *data, size_t len);
/* The same dump into a buffer, without the final newline. */
KORVANE_API void zul_hexdumpstr(const void *data, size_t len, char *buf, size_t size);

KORVANE_END_DECLS

#endif /* ZUL_STRING_H */

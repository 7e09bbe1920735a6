/*
 * Template JSON writer and reader, JSON string escaping and the token value
 * routines shared by every JSON reader of the library.
 *
 * The writer (mkJSON) turns a printf-like template into one compact JSON
 * text: bare words become quoted names, "=" is written as ":", and each
 * conversion writes one value ("%d", "%u", "%ld" and "%lu" for 64-bit
 * values, "%f"/"%g", "%c", "%s" escaped and quoted).
 *
 * The reader (parseJSON) tokenizes one JSON object (at most 256 tokens) and
 * fills destinations named by a template such as
 * "%O,type=%s,pmajor=%d,dgram?=%d": "%O" stores the root's member count,
 * "key=%x" looks the key up among the members of the object, "?" marks a
 * key as optional. Members whose values are objects or arrays are skipped
 * whole during a lookup.
 *
 * Tokens are jsmn's, parsed in strict mode with parent links; the build
 * defines JSMN_STRICT, JSMN_PARENT_LINKS and JSMN_HEADER for every file.
 */
#ifndef KORVANE_UTIL_JSON_H
#define KORVANE_UTIL_JSON_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

/* The token record must have the same layout everywhere it is used. */
#ifndef JSMN_PARENT_LINKS
#define JSMN_PARENT_LINKS
#endif
#ifndef JSMN_STRICT
#define JSMN_STRICT
#endif
#ifndef JSMN_HEADER
#define JSMN_HEADER
#endif
#include <jsmn.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Tokens of one text read by parseJSON. */
#define JSON_PARSE_MAXTOKENS 256
/* Longest key of a parseJSON template. */
#define JSON_PARSE_MAXKEY 31
/* Longest raw string value read by parseJSON (before escapes are undone). */
#define JSON_PARSE_MAXSTR 16383
/* Longest pending name of an mkJSON template; further characters are dropped. */
#define JSON_MK_MAXNAME 511
/* Longest escaped string written by mkJSON. */
#define JSON_MK_MAXSTR 65535

/*
 * Writes the JSON text of the template into buf. Returns the length of the
 * whole text, which may exceed size - 1: the buffer then holds the longest
 * prefix that fits, terminated (nothing is stored when size is 0). Returns
 * -1 for "%l" not followed by d or u, or for a string whose escaped form
 * exceeds 65535 characters; the buffer then holds what was written so far.
 */
KORVANE_API int mkJSON(char *buf, uint32_t size, const char *tmpl, ...);
KORVANE_API int mkJSONv(char *buf, uint32_t size, const char *tmpl, va_list va);
/*
 * As mkJSON, but returns the buffer when the whole text fit or the template
 * failed, and the empty string "" when the text did not fit.
 */
KORVANE_API const char *mkJSONc(char *buf, int size, const char *tmpl, ...);

/*
 * Reads the JSON object in text (len bytes; it also ends at a NUL) by the
 * template. Strings ("%s") are placed in the optional pool one after the
 * other; once the pool is absent or used up, each string is delivered as a
 * tracked copy that the caller releases with _zul_free and ZUL_UNKNOWN_SIZE.
 * A missing optional string receives null.
 * Returns the number of template items processed, -1 (text not a JSON
 * object of at most 256 tokens, required key missing, bad template), or
 * minus the index of the item whose value did not convert ("%O" being
 * item 0, so a failure of item 0 gives 0).
 */
KORVANE_API int parseJSON(const char *text, int len, char *pool, uint32_t poolsize, const char *tmpl, ...);
KORVANE_API int parseJSONv(const char *text, int len, char *pool, uint32_t poolsize, const char *tmpl, va_list va);

/*
 * Escapes s for a JSON string into buf: quote and backslash are preceded by
 * a backslash, bytes 8, 9, 10, 12, 13 become \b \t \n \f \r, other bytes
 * below 32 become \u00XX; bytes of 32 and above pass unchanged. Returns buf,
 * or null when the escaped text and its terminator do not fit in size.
 */
KORVANE_API char *json_escape(const char *s, char *buf, size_t size);
/*
 * Undoes JSON escapes in place (\uXXXX keeps the low 8 bits of the value,
 * "!" when it does not parse) and returns s. The result is never longer
 * than the input.
 */
KORVANE_API char *json_unescape(char *s);

/*
 * Token values. text is the whole tokenized text, tok one of its tokens.
 * pjsmn_string: the token's raw characters (escapes kept), at most cap - 1,
 *   terminated; null when the token is not a string.
 * pjsmn_boolean: 1 when the token's text is a prefix of "true", 0 when a
 *   prefix of "false", else -1 (the token's type is not looked at).
 * pjsmn_uint64, pjsmn_int64: base-10 parse of the token's first 32
 *   characters (whole text, one optional unit letter); 0, or -1 when the
 *   token is not a primitive or does not parse.
 * pjsmn_double: conversion of the token's first 64 characters (C locale,
 *   trailing characters ignored); 0, or -1 when the token is not a
 *   primitive or nothing converts (the value is then 0).
 */
KORVANE_API char *pjsmn_string(const char *text, const jsmntok_t *tok, char *buf, size_t cap);
KORVANE_API int pjsmn_boolean(const char *text, const jsmntok_t *tok);
KORVANE_API int pjsmn_uint64(const char *text, const jsmntok_t *tok, uint64_t *val);
KORVANE_API int pjsmn_int64(const char *text, const jsmntok_t *tok, int64_t *val);
KORVANE_API int pjsmn_double(const char *text, const jsmntok_t *tok, double *val);

/*
 * Library-internal (not exported): locale-independent number text.
 * _json_strtod converts like strtod in the C locale. _json_fmtdouble writes
 * one double as printf's "%f" (conv 'f') or "%g" (conv 'g') does in the C
 * locale, whatever the application's locale: at most size - 1 characters,
 * terminated when size is at least 1; returns the full length.
 */
double _json_strtod(const char *s, char **end);
int _json_fmtdouble(char *buf, size_t size, char conv, double v);

KORVANE_END_DECLS

#endif /* KORVANE_UTIL_JSON_H */

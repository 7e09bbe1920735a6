/*
 * Error-notice chains and notice codes of the zul runtime.
 *
 * A fallible runtime operation answers a notice code (0 for success) and
 * may explain the failure on a caller-supplied chain (zul_iop).  Every
 * operation that takes a chain accepts a null chain and still answers its
 * code.  A chain is reference counted and may be shared between threads.
 */
#ifndef ZUL_NOTICE_H
#define ZUL_NOTICE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Notice codes; the public return codes use the same numbers. */
#define ZULN_OK 0
#define ZULN_PERM 1
#define ZULN_NOENT 2
#define ZULN_TIMEDOUT 3
#define ZULN_INTR 4
#define ZULN_IO 5
#define ZULN_MEM 6
#define ZULN_ACCESS 7
#define ZULN_FAULT 8
#define ZULN_BUSY 9
#define ZULN_EXIST 10
#define ZULN_NOTDIR 11
#define ZULN_ISDIR 12
#define ZULN_INVAL 13
#define ZULN_NFILE 14
#define ZULN_MFILE 15
#define ZULN_NOSPC 16
#define ZULN_FBIG 17
#define ZULN_ROFS 18
#define ZULN_RO 19
#define ZULN_NOSUP 20
#define ZULN_INVALARG 21
#define ZULN_AGAIN 22
#define ZULN_NEVENT 23
#define ZULN_INCONST 24
#define ZULN_ADDR 25
#define ZULN_NOTEMPTY 26
#define ZULN_DUP 27
#define ZULN_ERR 28
#define ZULN_HASH 29
#define ZULN_CONTENT 30
#define ZULN_EOF 31
#define ZULN_POLICY 32
#define ZULN_TASTE 34
#define ZULN_CONNREF 35
#define ZULN_CONNFAIL 36
#define ZULN_BADCRED 37
#define ZULN_BADKEY 38
#define ZULN_SIGNATURE 39
#define ZULN_NODEV 40
#define ZULN_PIPE 41
#define ZULN_REVOKED 42
#define ZULN_BADTIME 43
#define ZULN_RESOLV 44
#define ZULN_NETUNAVAIL 45
#define ZULN_CONNRESET 46
#define ZULN_CONNABORTED 47
#define ZULN_HOSTUNREACH 48
#define ZULN_HOSTDOWN 49
#define ZULN_WRONGDEV 50
#define ZULN_UNKNOWNVAL 51
#define ZULN_NOTATTACHED 52
#define ZULN_INVALPACKET 53
#define ZULN_2BIG 54
#define ZULN_BADVER 55
#define ZULN_CLOSED 56
#define ZULN_NOTCONFIGURED 57
#define ZULN_KEEPALIVE 58

/* Opaque records: a chain, one notice (failure) on it, one note on it. */
typedef struct zul_iop zul_iop;
typedef struct zul_notice zul_notice;
typedef struct zul_iop_note zul_iop_note;

/* Walk callbacks. */
typedef void (*zul_iop_note_walker)(zul_iop_note *note, void *ctx, int value);
typedef void (*zul_iop_notice_walker)(zul_notice *notice, void *ctx, int depth);

/* Tracing switches, both 0 at start; the library never sets them.
 * verbose: every added notice is printed (null chains included);
 * tracing: notices added to a non-null chain are printed. */
extern KORVANE_API int zul_notice_tracing;
extern KORVANE_API int zul_notice_tracing_verbose;

/* ---- chains ---- */

/* A new chain with one reference; blocks until memory is available. */
KORVANE_API zul_iop *zul_iop_alloc(void);
KORVANE_API void zul_iop_retain(zul_iop *iop);
/* Drops one reference, frees the chain with the last one; *iopp becomes NULL. */
KORVANE_API void zul_iop_release(zul_iop **iopp);

/* Appends a notice (code, call site, formatted message, optional nested
 * chain, of which a reference is taken) and answers the code unchanged.
 * The file and function texts are kept by address: they must outlive the
 * chain (string literals).  The message is formatted by the runtime
 * formatter, so %N, %P, %T ... may be used. */
KORVANE_API int zul_iop_addnotice(zul_iop *iop, zul_iop *subiop, uint32_t code, const char *file, int32_t line,
    const char *func, const char *fmt, ...);
KORVANE_API int zul_iop_vaddnotice(zul_iop *iop, zul_iop *subiop, uint32_t code, const char *file, int32_t line,
    const char *func, const char *fmt, va_list va);

/* Appends a note (kept once): 0, or ZULN_EXIST when an equal note exists;
 * ZULN_FAULT for a null chain. */
KORVANE_API int zul_iop_addnotev(zul_iop *iop, const char *fmt, ...);

/* Walks and readers treat a null chain as an empty one. */

/* Notes oldest first. */
KORVANE_API void zul_iop_walknotes(zul_iop *iop, zul_iop_note_walker cb, void *ctx, int value);
/* Notices newest first; a nested chain's notices come before the notice
 * that carries them, at depth + 1.  Callers start at depth 0.  The chain's
 * lock is not held during a callback. */
KORVANE_API void zul_iop_walknotices(zul_iop *iop, zul_iop_notice_walker cb, void *ctx, int depth);

KORVANE_API const char *zul_iop_note_getnote(const zul_iop_note *note);

/* Notice readers (no locking). */
KORVANE_API const char *zul_notice_get_file(const zul_notice *n);
KORVANE_API const char *zul_notice_get_func(const zul_notice *n);
KORVANE_API const char *zul_notice_get_message(const zul_notice *n);
KORVANE_API int32_t zul_notice_get_line(const zul_notice *n);
KORVANE_API uint32_t zul_notice_get_notice(const zul_notice *n);
KORVANE_API uint16_t zul_notice_get_sequence(const zul_notice *n);
KORVANE_API zul_iop *zul_notice_get_iop(const zul_notice *n);
KORVANE_API zul_iop *zul_notice_get_subiop(const zul_notice *n);

/* Number of notices added so far (no locking). */
KORVANE_API uint16_t zul_iop_getnoticecount(const zul_iop *iop);
/* Code of the first notice added, 0 without notices (no locking). */
KORVANE_API uint32_t zul_iop_getlastnotice(const zul_iop *iop);

/* Owner's opcode; null chains are ignored (getopcode answers 0). setopcodens
 * sets the value only while it is still 0. */
KORVANE_API void zul_iop_setopcode(zul_iop *iop, uint32_t value);
KORVANE_API void zul_iop_setopcodens(zul_iop *iop, uint32_t value);
KORVANE_API uint32_t zul_iop_getopcode(zul_iop *iop);

/* ---- codes ---- */

/* Constant texts; unknown codes (0 included) give "ZULN_UNKNOWN" and
 * "Unknown Notice". */
KORVANE_API const char *zul_notice_name(uint32_t code);
KORVANE_API const char *zul_notice_string(uint32_t code);
/* 1 for the network-related codes, 0 otherwise. */
KORVANE_API int zul_notice_isnetworkrelated(uint32_t code);
/* The one translation of platform error numbers into notice codes. */
KORVANE_API int zul_fromerrno(int err);

/* ---- %N rendering (called by the formatter engine) ---- */

/* Renders the chain as the %N text.  A null chain: *text = NULL, *size = 0
 * and the answer is 0 (the formatter prints "(null)").  Otherwise *text is
 * a terminated buffer of *size bytes from the runtime allocator and the
 * answer is the text's length; release it with zul_iop_render_free. */
KORVANE_API int zul_iop_render(zul_iop *iop, char **text, size_t *size);
KORVANE_API void zul_iop_render_free(char *text, size_t size);

/* ---- stack ---- */

/* Stores up to capacity (at most 32) return addresses of the caller's
 * frames, innermost first; answers the number stored. */
KORVANE_API int zul_stacktrace(void **addrs, int capacity);
/* Writes a one-line description of a code address into buf. */
KORVANE_API void zul_getsymbolname(void *addr, char *buf, size_t size);

KORVANE_END_DECLS

#endif /* ZUL_NOTICE_H */

/*
 * kv: a small ordered dictionary of text keys and text values, with typed
 * getters and named sub-dictionaries (namespaces), and its text form.
 *
 * Values are always stored as text.  The type of an entity records how the
 * text reader met the value and decides how the writer spells it; the typed
 * getters parse the text on every call.  Lookups search one kv's own
 * entities only, never its namespaces, and find the first entity whose key
 * matches (byte for byte, or ignoring ASCII case when the kv is set so).
 *
 * No locking: a kv and its entities are used by one thread at a time.
 *
 * Text form: statements "key = value" or "key : value" (value: bare word,
 * quoted string, integer, true or false), "[name]" headers that open a
 * namespace, and comments from "#" to the end of the line.
 */
#ifndef ZUL_KV_H
#define ZUL_KV_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"
#include "zul/zul_notice.h"

KORVANE_BEGIN_DECLS

/* Entity types. */
#define KVENT_INT 1    /* integer read from text; value "%d" */
#define KVENT_STRING 3 /* quoted string, or set by kvadd/kvset */
#define KVENT_BOOL 4   /* true/false read from text; value "1" or "0" */
#define KVENT_TOKEN 6  /* bare word (at most 511 characters) */

#define KV_MAGIC 0x44789121u
#define KV_FLAG_CASEINSENSITIVE 0x1u

/* Limits of the text form. */
#define KV_FILE_MAX 65536u     /* a kv file must be smaller than this */
#define KV_WORD_MAX 1023       /* characters of a bare word or an integer */
#define KV_STRING_MAX 1021     /* decoded characters of a quoted string */
#define KV_NAMESPACE_MAX 63    /* characters of a namespace name */
#define KV_TOKEN_VALUE_MAX 511 /* characters kept of a bare-word value */

typedef struct kvent kvent;
typedef struct kv kv;

/* One entity. */
struct kvent {
	int8_t type;
	char *key;   /* owned, never null */
	char *value; /* owned, may be null */
	kvent *next;
	kvent **prevnext; /* the previous entity's next field (or the head) */
};

/* The container; a namespace is a complete kv of its own. */
struct kv {
	uint32_t magic;
	kvent *ents;      /* head of the entity list */
	kvent **entstail; /* next field of the last entity (or &ents) */
	int32_t count;
	uint32_t flags;
	kv *curns; /* namespace receiving entities while text is read */
	kv *nss;   /* head of the namespace list */
	kv **nsstail;
	kv *nsnext; /* links inside the parent's namespace list */
	kv **nsprevnext;
	char *name; /* null for a top-level kv */
};

/* ---- entities ---- */

KORVANE_API int mkkvent(kvent **out, const char *key);
KORVANE_API int mkkvent_str(kvent **out, const char *key, const char *value);
/* value: the word trimmed of white space, at most 511 characters. */
KORVANE_API int mkkvent_tkn(kvent **out, const char *key, const char *word);
KORVANE_API int mkkvent_int(kvent **out, const char *key, int32_t value);
KORVANE_API int mkkvent_bool(kvent **out, const char *key, int32_t value);
/* Adopts key and value (runtime-allocated texts; value may be null). */
KORVANE_API int mkkvent_kv(kvent **out, int type, char *key, char *value);
KORVANE_API void kventfree(kvent **entp);
/* Replaces the value with a copy of value (null: no value); type kept. */
KORVANE_API void kvent_setvalue(kvent *ent, const char *value);
KORVANE_API const char *kvent_getkey(const kvent *ent);
KORVANE_API const char *kvent_getstrc(const kvent *ent);
/* Copies the value, cut to size and terminated ("" without value); 0. */
KORVANE_API int kvent_getstr(const kvent *ent, char *buf, size_t size);
KORVANE_API uint64_t kvent_getui64(const kvent *ent, uint64_t def);
KORVANE_API uint32_t kvent_getui32(const kvent *ent, uint32_t def);
KORVANE_API int64_t kvent_geti64(const kvent *ent, int64_t def);
KORVANE_API int32_t kvent_geti32(const kvent *ent, int32_t def);
/* def without value; 1 for "true"/"yes" (any case); else the value as a
 * signed 32-bit integer, 0 when it does not parse. */
KORVANE_API int32_t kvent_getbool(const kvent *ent, int32_t def);
/* Renders "key=value" (quoted for strings, true/false for booleans);
 * ZULN_NOSPC when the text and its terminator do not fit. */
KORVANE_API int kvent_gettext(const kvent *ent, char *buf, uint32_t size, uint32_t *len);

/* ---- containers ---- */

KORVANE_API int newkv(kv **out);
KORVANE_API int newkv_ns(kv **out, const char *name);
/* Releases the kv with its namespaces and entities; *kvp becomes NULL. */
KORVANE_API void kvfree(kv **kvp);
KORVANE_API int32_t kvcount(const kv *k);
KORVANE_API void kvsetcaseinsensitive(kv *k, int32_t on);

KORVANE_API int kvgetentity(kv *k, zul_iop *iop, const char *key, kvent **out);
KORVANE_API int kvhasvalue(const kv *k, const char *key);
KORVANE_API int kvgetstr(kv *k, zul_iop *iop, const char *key, char *buf, size_t size);
KORVANE_API const char *kvgetstrc(const kv *k, const char *key, const char *def);
KORVANE_API uint64_t kvgetui64(const kv *k, const char *key, uint64_t def);
KORVANE_API uint32_t kvgetui32(const kv *k, const char *key, uint32_t def);
KORVANE_API int64_t kvgeti64(const kv *k, const char *key, int64_t def);
KORVANE_API int32_t kvgeti32(const kv *k, const char *key, int32_t def);
KORVANE_API int32_t kvgetbool(const kv *k, const char *key, int32_t def);

/* Appends a string entity; ZULN_EXIST when the key is present. */
KORVANE_API int kvadd(kv *k, zul_iop *iop, const char *key, const char *val);
KORVANE_API int kvvadd(kv *k, zul_iop *iop, const char *key, const char *fmt, ...);
KORVANE_API int kvvaadd(kv *k, zul_iop *iop, const char *key, const char *fmt, va_list va);
/* Replaces the value of the key (type kept) or appends a string entity. */
KORVANE_API int kvset(kv *k, zul_iop *iop, const char *key, const char *val);
KORVANE_API int kvvset(kv *k, zul_iop *iop, const char *key, const char *fmt, ...);
KORVANE_API int kvvaset(kv *k, zul_iop *iop, const char *key, const char *fmt, va_list va);
KORVANE_API int kvremove(kv *k, zul_iop *iop, const char *key);

/* The name of a namespace kv, "" for a top-level kv. */
KORVANE_API const char *kvgetnamespace(const kv *k);
/* The first namespace named name (exact bytes), or NULL; always 0. */
KORVANE_API int kvgetnamespacekv(kv *k, const char *name, kv **out);
/* Inserts ns at the head of the namespace list; kv takes ownership. */
KORVANE_API int kvaddnamespacekv(kv *k, zul_iop *iop, kv *ns);

/* ---- text form ---- */

/* Token kinds. */
#define KVTOK_TOKEN 1
#define KVTOK_STRING 2
#define KVTOK_INT 3
#define KVTOK_TRUE 4
#define KVTOK_FALSE 5
#define KVTOK_EQUAL 6
#define KVTOK_NAMESPACE 128

/* Answers of scan besides 0 and ZULN_INVAL. */
#define KVSCAN_END 1
#define KVSCAN_SYNTAX 2

/* Number of token records a parse keeps. */
#define KV_PARSE_TOKENS 4

/* One token. */
typedef struct scanresult {
	uint32_t type;
	char *text;    /* owned: word, decoded string or namespace name */
	int64_t ival;  /* KVTOK_INT */
	uint32_t size; /* size of the text allocation */
} scanresult;

/* Scanner state over a private terminated copy of the input. */
typedef struct scanstate {
	char *buf;
	uint32_t bufsize;
	const char *cursor;
	int32_t line;   /* starts at 1 */
	int32_t column; /* characters since the last newline */
	int32_t state;  /* parser state, 0 to 2 */
} scanstate;

/* Reduce action: called for every complete statement or header. */
typedef int (*kv_reducefn)(zul_iop *iop, scanstate *ss, scanresult *tokens, void *ctx);

KORVANE_API int kv_read(kv **out, zul_iop *iop, const char *path);
KORVANE_API int kv_vread(kv **out, zul_iop *iop, const char *fmt, ...);
KORVANE_API int kv_loadf(kv *k, zul_iop *iop, const char *path);
/* Parses text into a new kv; on failure *out still holds what was read. */
KORVANE_API int newkvbuf(kv **out, zul_iop *iop, const char *text);
KORVANE_API int kv_write(kv *k, zul_iop *iop, const char *path);
KORVANE_API int kv_vwrite(kv *k, zul_iop *iop, const char *fmt, ...);
KORVANE_API int kv_vawrite(kv *k, zul_iop *iop, const char *fmt, va_list va);

/* Parses length bytes of text (the whole terminated text when length is 0;
 * scanning stops at the first zero byte), calling reduce (when not null)
 * for every statement and header. */
KORVANE_API int parse(zul_iop *iop, const char *text, uint32_t length, kv_reducefn reduce, void *ctx);
/* The reduce action for kv text; ctx is the target kv. */
KORVANE_API int kv_reduce(zul_iop *iop, scanstate *ss, scanresult *tokens, void *ctx);

KORVANE_API void setscanstate(scanstate *ss, const char *text, uint32_t length);
KORVANE_API void freescanstate(scanstate *ss);
KORVANE_API void initscanresult(scanresult *tok);
KORVANE_API void finiscanresult(scanresult *tok);
/* 0 with the next token; KVSCAN_END at the end; KVSCAN_SYNTAX after a
 * syntax error; ZULN_INVAL when a word or an integer is too long. */
KORVANE_API int scan(zul_iop *iop, scanstate *ss, scanresult *tok);
KORVANE_API const char *scantoken(uint32_t kind);
KORVANE_API void printscanresult(const scanresult *tok);
/* Raises the process-wide trace level by one; answers the new level. */
KORVANE_API int32_t setparsedebug(void);

KORVANE_END_DECLS

#endif /* ZUL_KV_H */

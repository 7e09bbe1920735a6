/*
 * The configuration tree: an in-memory document of typed values.
 *
 * A document (pconf) holds a root container, a block or an array. Blocks
 * hold members named by keys, arrays members named by their decimal index
 * texts; scalars are strings, doubles, unsigned and signed 64-bit integers,
 * booleans (a stored int) and null. Members of a container are kept in the
 * byte order of their keys, so array members run 0, 1, 10, 11, ..., 2, ...
 *
 * Every entry is addressed by a printf-style dotted path such as
 * "connections.%d.peer", formatted into 512 characters. Lookups cut each
 * component to 31 characters; additions cut the new key to 63.
 *
 * Results are ZULN_ notice codes: 0, 2 (no such entry), 8 (null pointer),
 * 13 (invalid: scalar parent, container where a scalar is needed),
 * 16 (path too long for an addition or removal), 21 (path too long for a
 * lookup, bad removal, text that does not convert), 27 (key exists),
 * 28 (unknown type).
 *
 * The tree takes no locks: a document is used by one thread at a time.
 * Strings and entries handed out are borrowed; they stay valid until the
 * entry is changed or removed or the document is released.
 */
#ifndef KORVANE_UTIL_PCONF_H
#define KORVANE_UTIL_PCONF_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Entry types. */
#define PCONF_BLOCK 1
#define PCONF_ARRAY 2
#define PCONF_STRING 3
#define PCONF_NUMBER 4
#define PCONF_U64 5
#define PCONF_I64 6
#define PCONF_BOOL 7
#define PCONF_NULL 8

/* Document flag: create missing blocks while resolving in create mode. */
#define PCONF_CREATEMISSING 0x1u

/* Size of the buffer a path is formatted into. */
#define PCONF_PATH_MAX 512
/* Characters of a path component that a lookup compares. */
#define PCONF_LOOKUP_KEYMAX 31
/* Characters of a key that an addition keeps. */
#define PCONF_ADD_KEYMAX 63

struct pconfentry;

/* The member set of a block or an array: a red-black tree by key. */
typedef struct pconfentries {
	struct pconfentry *root;
} pconfentries;

/* Value of an entry, by its type. */
typedef union pconfvalue {
	char *str;            /* PCONF_STRING: owned text */
	double num;           /* PCONF_NUMBER */
	uint64_t u64;         /* PCONF_U64 */
	int64_t i64;          /* PCONF_I64 */
	int32_t b;            /* PCONF_BOOL: stored unchanged, non-zero is true */
	pconfentries entries; /* PCONF_BLOCK, PCONF_ARRAY: the members */
} pconfvalue;

/* Entry store bits: which of the entry's texts were carved from its arena. */
#define PCONF_STORE_KEY 0x1u
#define PCONF_STORE_STR 0x2u

struct pconfarena;

/* One node of the tree. */
typedef struct pconfentry {
	int32_t type;    /* PCONF_ */
	int32_t inarray; /* non-zero when created as the member of an array */
	char *key;       /* name in the parent; null only for the root */
	int32_t cnt;     /* members of a block or array; 0 for a scalar */
	int16_t color;   /* place in the parent's member set: red or black */
	uint16_t store;  /* PCONF_STORE_ bits; texts without one are blocks of their own */
	pconfvalue value;
	/* place in the parent's member set */
	struct pconfentry *left;
	struct pconfentry *right;
	struct pconfentry *parent;
	/* the arena the entry was carved from (by the JSON parser); null for
	   an entry in a block of its own */
	struct pconfarena *arena;
} pconfentry;

/* A document. */
typedef struct pconf {
	uint32_t flags;   /* PCONF_CREATEMISSING */
	pconfentry *root; /* a block or an array; owned */
	/* while the document is as the JSON parser made it: the arena that
	   holds every entry below the root; null once it may have changed */
	struct pconfarena *arena;
} pconf;

/* Lifetime and structure. */
KORVANE_API int pconf_create(pconf **out);
KORVANE_API int pconf_setcreatemissing(pconf *pc, int on);
/* Clears *pcp, then releases the document; 8 for a null pointer or document. */
KORVANE_API int pconf_release(pconf **pcp);
/*
 * Grafts the root of *pc2p into the container at the path: into a block
 * under a copy of key, into an array by appending (key ignored). On success
 * the second document's holder is released and *pc2p cleared. 8 for null
 * pointers, the resolution's errors, 13 when the path names a scalar, 27
 * when the block holds key already; on failure *pc2p stays the caller's.
 */
KORVANE_API int pconf_merge(pconf *pc, pconf **pc2p, const char *key, const char *fmt, ...);
KORVANE_API int pconf_remove(pconf *pc, const char *fmt, ...);
KORVANE_API int pconf_removev(pconf *pc, const char *fmt, va_list va);
/* Member order: byte-wise comparison of the keys. */
KORVANE_API int korvaneentrycompare(const pconfentry *a, const pconfentry *b);

/* Lookup. */
KORVANE_API int pconf_getentry(pconf *pc, int create, pconfentry **out, const char *fmt, ...);
KORVANE_API int pconf_getentryv(pconf *pc, int create, pconfentry **out, const char *fmt, va_list va);
/* The entry's cnt (0 for a scalar), or -1 when the path does not resolve. */
KORVANE_API int pconf_getcount(const pconf *pc, const char *fmt, ...);
/* Borrowed key of the index-th member (member order) of a container, or null. */
KORVANE_API const char *pconf_getentryname(const pconf *pc, int index, const char *fmt, ...);
KORVANE_API int pconf_exists(const pconf *pc, const char *fmt, ...);
KORVANE_API int pconf_existsv(const pconf *pc, const char *fmt, va_list va);
KORVANE_API int pconf_isblock(const pconf *pc, const char *fmt, ...);
KORVANE_API int pconf_isblockv(const pconf *pc, const char *fmt, va_list va);
KORVANE_API int pconf_isarray(const pconf *pc, const char *fmt, ...);
KORVANE_API int pconf_isarrayv(const pconf *pc, const char *fmt, va_list va);
/* The entry as text, cut to size - 1 characters and terminated. */
KORVANE_API int pconf_tostring(const pconf *pc, char *buf, size_t size, const char *fmt, ...);

/* Typed getters: the default when the path does not resolve or has no conversion. */
KORVANE_API uint32_t pconf_getu32(const pconf *pc, uint32_t def, const char *fmt, ...);
KORVANE_API uint32_t pconf_getu32v(const pconf *pc, uint32_t def, const char *fmt, va_list va);
KORVANE_API int32_t pconf_get32(const pconf *pc, int32_t def, const char *fmt, ...);
KORVANE_API int32_t pconf_get32v(const pconf *pc, int32_t def, const char *fmt, va_list va);
KORVANE_API uint64_t pconf_getu64(const pconf *pc, uint64_t def, const char *fmt, ...);
KORVANE_API uint64_t pconf_getu64v(const pconf *pc, uint64_t def, const char *fmt, va_list va);
KORVANE_API int64_t pconf_get64(const pconf *pc, int64_t def, const char *fmt, ...);
KORVANE_API int64_t pconf_get64v(const pconf *pc, int64_t def, const char *fmt, va_list va);
KORVANE_API double pconf_getdbl(const pconf *pc, double def, const char *fmt, ...);
KORVANE_API double pconf_getdblv(const pconf *pc, double def, const char *fmt, va_list va);
KORVANE_API int pconf_getbool(const pconf *pc, int def, const char *fmt, ...);
KORVANE_API int pconf_getboolv(const pconf *pc, int def, const char *fmt, va_list va);
KORVANE_API const char *pconf_getstr(const pconf *pc, const char *def, const char *fmt, ...);
KORVANE_API const char *pconf_getstrv(const pconf *pc, const char *def, const char *fmt, va_list va);

/* Adding and changing. */
KORVANE_API int pconf_addblock(pconf *pc, const char *fmt, ...);
KORVANE_API int pconf_addblockv(pconf *pc, const char *fmt, va_list va);
KORVANE_API int pconf_addarray(pconf *pc, const char *fmt, ...);
KORVANE_API int pconf_addarrayv(pconf *pc, const char *fmt, va_list va);
KORVANE_API int pconf_addstr(pconf *pc, const char *val, const char *fmt, ...);
KORVANE_API int pconf_addstrv(pconf *pc, const char *val, const char *fmt, va_list va);
KORVANE_API int pconf_addnum(pconf *pc, double val, const char *fmt, ...);
KORVANE_API int pconf_addnumv(pconf *pc, double val, const char *fmt, va_list va);
KORVANE_API int pconf_addbool(pconf *pc, int val, const char *fmt, ...);
KORVANE_API int pconf_addboolv(pconf *pc, int val, const char *fmt, va_list va);
KORVANE_API int pconf_addi(pconf *pc, int64_t val, const char *fmt, ...);
KORVANE_API int pconf_addiv(pconf *pc, int64_t val, const char *fmt, va_list va);
KORVANE_API int pconf_addu(pconf *pc, uint64_t val, const char *fmt, ...);
KORVANE_API int pconf_adduv(pconf *pc, uint64_t val, const char *fmt, va_list va);
/* Adds an entry typed from the text by pconf_detecttype. */
KORVANE_API int pconf_add(pconf *pc, const char *text, const char *fmt, ...);
KORVANE_API int pconf_addv(pconf *pc, const char *text, const char *fmt, va_list va);
/* As pconf_add; an existing scalar takes the detected type and value. */
KORVANE_API int pconf_set(pconf *pc, const char *text, const char *fmt, ...);
KORVANE_API int pconf_setv(pconf *pc, const char *text, const char *fmt, va_list va);
/* Changes an existing entry's value, keeping its type (pconf_cast). */
KORVANE_API int pconf_update(pconf *pc, const char *text, const char *fmt, ...);
KORVANE_API int pconf_updatev(pconf *pc, const char *text, const char *fmt, va_list va);

/* Conversions. For a string the value is the given text itself. */
KORVANE_API int pconf_detecttype(const char *text, int *type, pconfvalue *val);
KORVANE_API int pconf_cast(const char *text, int type, pconfvalue *val);

/*
 * Renderings and parsing.
 * pconf_parsejson: a new document from JSON text (len bytes; it also ends
 *   at a NUL): 0; 8 for a null out pointer or text; 28 when the tokenizer
 *   refuses the text (more than 4096 tokens included); 13 for any other
 *   error (logged). Nothing is returned on failure.
 * pconf_renderjson: compact JSON; pconf_renderpc: the indented text form.
 *   0 with the whole text in buf; 16 when size is 2 or less or the text
 *   does not fit (buf then holds a terminated prefix); 28 for an entry of
 *   unknown type.
 */
KORVANE_API int pconf_parsejson(pconf **out, const char *text, size_t len);
KORVANE_API int pconf_renderjson(const pconf *pc, char *buf, size_t size);
KORVANE_API int pconf_renderpc(const pconf *pc, char *buf, size_t size);

/*
 * Library-internal (not exported), shared by the tree and its parser.
 * _pconf_newentry: a new detached entry of the type with a copy of key
 *   (null for none) cut to 63 characters.
 * _pconf_addtoentry: appends a detached entry to a block (keeping its key)
 *   or an array (keyed by the array's count); 0, 13 or 27.
 * _pconf_freeentry: releases a detached entry and everything below it.
 * _pconf_first, _pconf_next: the members of a container in member order.
 *   Entries reached through them or through a document's root are only
 *   read; a document is changed through the functions above (an entry
 *   changed by hand must come from pconf_getentry, which marks its
 *   document changed).
 * _pconf_parsejson_quiet: pconf_parsejson without the log line on failure,
 *   for text from outside whose failures must leave no trace in the log.
 */
pconfentry *_pconf_newentry(int type, const char *key);
int _pconf_addtoentry(pconfentry *parent, pconfentry *entry);
void _pconf_freeentry(pconfentry *entry);
pconfentry *_pconf_first(const pconfentry *container);
pconfentry *_pconf_next(const pconfentry *entry);
int _pconf_parsejson_quiet(pconf **out, const char *text, size_t len);

KORVANE_END_DECLS

#endif /* KORVANE_UTIL_PCONF_H */

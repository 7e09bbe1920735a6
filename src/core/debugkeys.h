/*
 * Debug keys: a small table of named diagnostic settings and reports that
 * can be read and written as text (allocation-dump settings, log levels,
 * the log sources, and JSON documents describing the open server
 * connections and the attached channels).
 *
 * The debug dictionary device answers a get of a key with
 * getKorvaneDebugKey, a set with setKorvaneDebugKey and a scan with
 * getKorvaneDebugKeys. Results are ZULN_ notice codes.
 *
 * The keys can be reached by network clients of a device server, so the
 * allocation dump never writes where a caller says: "mallocset_destination"
 * only accepts a plain file name (no '/', no "..", not starting with '.'),
 * and "mallocset_dump" writes that file inside the dump directory that the
 * application sets with setKorvaneDebugDumpDirectory; without one the dump
 * is refused (ZULN_NOTCONFIGURED). The file is never opened through a
 * symbolic link.
 */
#ifndef KORVANE22_DEBUGKEYS_H
#define KORVANE22_DEBUGKEYS_H

#include <stddef.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* The fixed list of keys, in table order, each followed by a newline. */
#define KORVANE_DEBUGKEYS_LIST                                                                                         \
	"mallocset\nmallocset_destination\nmallocset_dump\nloglevel\nlogsources\nopenconnections\nopenchannels\n"

/* Size of the answer buffer the debug dictionary uses. */
#define KORVANE_DEBUGKEY_BUFSIZE 65536

/* Reads a key into buf (size bytes): 2 for a key that is not in the table;
 * a key without a reader gives an empty text and 0; otherwise the reader's
 * result. */
KORVANE_API int getKorvaneDebugKey(const char *key, char *buf, size_t size);

/* Sets a key: 2 for an unknown key; 0 and nothing done for a key without a
 * writer; otherwise the writer's result. */
KORVANE_API int setKorvaneDebugKey(const char *key, const char *value);

/* With a null or empty start: the key list, cut to the buffer and always
 * terminated; with any other start an empty text. Answers 0. */
KORVANE_API int getKorvaneDebugKeys(const char *start, char *buf, size_t size);

/* Sets the directory in which "mallocset_dump" writes its file (at most
 * 1023 characters; 21 when longer or empty); null removes it, after which
 * dumps are refused. Not reachable through the debug keys. */
KORVANE_API int setKorvaneDebugDumpDirectory(const char *directory);

KORVANE_END_DECLS

#endif /* KORVANE22_DEBUGKEYS_H */

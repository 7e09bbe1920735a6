/*
 * Logging: the application interface of the library's process-wide logger.
 *
 * A record carries a level, a named source and optionally its call site.
 * Records are filtered by their source's level and written as one line to a
 * log file, standard error or a local log relay.
 *
 * Sources.  A record on a name that is no source yet creates the source at
 * the default level.  Until the first enable the default level is 0, which
 * is no level: such a source filters out every record until it is given
 * one.  A level pass of the default level (KorvaneLog_setLevel, and the
 * enable, which runs one) sets every source whose name does not begin with
 * "_korvane22" to the new level; a source with that prefix keeps the level
 * it has, and one that has none yet takes its built-in level (the library's
 * own sources) or the new level.  So no source is without a level once
 * logging has been enabled, and a level given to a "_korvane22" source on
 * purpose stays across enables.
 *
 * Return codes.  Every function answers 0 on success and 56 (closed) while
 * logging is down (before the library's start-up, after its shut-down);
 * the other codes of each function are listed with it:
 *   1 not permitted, 2 not found, 4 interrupted, 5 input/output or another
 *   failure of the system, 7 access denied, 8 null pointer, 9 busy,
 *   13 invalid, 16 no space (too long), 20 unsupported, 21 invalid argument,
 *   22 try again, 28 unexpected failure, 35 connection refused,
 *   41 broken pipe.
 */
#ifndef KORVANE22_LOG_H
#define KORVANE22_LOG_H

#include <stdarg.h>
#include <stdint.h>

#include "korvane22/enums.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Log levels are Korvane_LogLevel (korvane22/enums.h).  A level word is an
 * unsigned 32-bit value whose low part is the level; these flag bits may be
 * or-ed into it. */
/* Flag: write the record to standard error instead of the log file. */
#define KORVANE_LOG_TOSTDERR_FLAG 0x8000
/* Flag accepted in a level word; it has no effect. */
#define KORVANE_LOG_NOOP_FLAG 0x10000

/* Mask that removes the flag bits from a level word. */
#define KORVANE_LOG_LEVEL_MASK (~(uint32_t)(KORVANE_LOG_TOSTDERR_FLAG | KORVANE_LOG_NOOP_FLAG))

/* Destination prefix that sends records to the local log relay
 * ("_KORVANE_LOG_NETWORK_" or "_KORVANE_LOG_NETWORK_:port"). */
#define KORVANE_LOG_NETWORK_DESTINATION "_KORVANE_LOG_NETWORK_"
/* Default UDP port of the local log relay. */
#define KORVANE_LOG_NETWORK_DEFAULT_PORT 5771

/* Sink.  A null destination logs to standard error.
 *
 * KorvaneLog_enable sets the default level (the level pass above), adds the
 * built-in sources and, with a destination, logs a "Logging enabled" record
 * at the level.  Answers 21 for an invalid level, for a file name whose
 * base name is shorter than 2 characters or whose directory part is empty
 * or 1024 bytes or longer, and for a relay destination whose port is no
 * number; 9 while a sink is enabled (a file, standard error or the relay);
 * for a log file that cannot be opened, 2 when a directory of the path is
 * missing, 7 access denied, 1 not permitted, 16 a path of 1024 bytes or
 * more, 4 interrupted, 5 for any other failure (the destination is a
 * directory, a name is too long for the file system, the file system is
 * read-only, out of descriptors); for the relay, the socket's failure
 * (5, 7, 1).
 *
 * KorvaneLog_disable closes a file or standard-error sink and the relay
 * sender; answers 0. */
KORVANE_API int KorvaneLog_enable(Korvane_LogLevel level, const char *destination);
KORVANE_API int KorvaneLog_disable(void);

/* Records.  file and function may be null (no call site); a null source is
 * the default source "korvane22".
 *
 * Answer 0 for a record written, filtered out by its source's level,
 * suppressed as a repeat, or dropped because no sink is open; 16 for a
 * record too long for its sink (header and message of 1024 bytes or more
 * for a file or standard error; a message of more than 1024 bytes, or one
 * whose datagram exceeds 2048 bytes once escaped, for the relay), with
 * nothing written or sent; a failed write: 5 (disk full, input/output),
 * 41 (standard error is a closed pipe), 22 (it would block), 4
 * (interrupted); a failed relay send: 35 while no receiver listens at the
 * relay port (the socket reports the refusal for a record after the one
 * that found nobody), else 5 or 22. */
KORVANE_API int KorvaneLog_loge(const char *file, int32_t line, const char *function, const char *source,
    Korvane_LogLevel level, const char *format, ...);
KORVANE_API int KorvaneLog_logv(const char *file, int32_t line, const char *function, const char *source,
    Korvane_LogLevel level, const char *format, va_list va);
KORVANE_API int KorvaneLog_log(Korvane_LogLevel level, const char *format, ...);
KORVANE_API int KorvaneLog_logs(Korvane_LogLevel level, const char *text);
KORVANE_API int KorvaneLog_loges(Korvane_LogLevel level, const char *source, const char *text);

/* Levels and sources.  A level is valid when, without the flag bits, it is
 * KORVANE_LOG_CRITICAL to KORVANE_LOG_VERBOSE.
 *
 * KorvaneLog_setLevel: the level pass above; 21 for an invalid level.
 * KorvaneLog_getLevel: the default source's level; 2 while that source does
 *   not exist (the first record on it creates it, such as the enable's
 *   "Logging enabled" record), 8 null pointer.
 * KorvaneLog_setSourceLevel: 21 for an invalid level, 8 null source,
 *   2 unknown source.
 * KorvaneLog_getSourceLevel: 8 null source or pointer, 2 unknown source.
 * KorvaneLog_addSource: adds the source at the level (0: the default
 *   level); an existing source keeps its level, or takes this one when it
 *   has none yet; 8 null source. */
KORVANE_API int KorvaneLog_setLevel(Korvane_LogLevel level);
KORVANE_API int KorvaneLog_getLevel(Korvane_LogLevel *level);
KORVANE_API int KorvaneLog_setSourceLevel(const char *source, Korvane_LogLevel level);
KORVANE_API int KorvaneLog_getSourceLevel(const char *source, Korvane_LogLevel *level);
KORVANE_API int KorvaneLog_addSource(const char *source, Korvane_LogLevel level);
/* With a null array *count receives the number of sources; otherwise at most
 * *count name pointers (valid until logging shuts down) are stored and
 * *count receives the number stored.  8 for a null count. */
KORVANE_API int KorvaneLog_getSources(const char *sources[], uint32_t *count);

/* Rotation of log files by size.
 *
 * KorvaneLog_enableRotating, KorvaneLog_disableRotating and
 * KorvaneLog_getRotating (either pointer may be null) answer 0;
 * KorvaneLog_isRotating 8 for a null pointer; KorvaneLog_setRotating 21
 * for a size below 32768 bytes or a keep count outside 0 to 64.
 * KorvaneLog_rotate rotates the log file when it has reached the size, then
 * logs "Log Rotated"; 16 when the log file's path is 1024 bytes or longer,
 * or the failure to open the log file again (as for KorvaneLog_enable),
 * after which no log file is open. */
KORVANE_API int KorvaneLog_enableRotating(void);
KORVANE_API int KorvaneLog_disableRotating(void);
KORVANE_API int KorvaneLog_isRotating(int *isrotating);
KORVANE_API int KorvaneLog_setRotating(uint64_t size, int32_t keepCount);
KORVANE_API int KorvaneLog_getRotating(uint64_t *size, int32_t *keepCount);
KORVANE_API int KorvaneLog_rotate(void);

/* Local log relay receiver: records that other processes send to
 * 127.0.0.1:port are written into this process's log.  address must be null
 * (only the loopback address is served).
 *
 * KorvaneLog_enableNetwork: 20 for a non-null address, 9 while a receiver
 * runs; binding the port: 5 (in use, or another failure), 7 (access denied,
 * a privileged port), 1; starting the receiver: 5 (out of descriptors),
 * 22 or 1 (no thread could be started), 13 (the thread's settings were
 * refused), 28 (another failure to start it).
 * KorvaneLog_disableNetwork stops the receiver; answers 0. */
KORVANE_API int KorvaneLog_enableNetwork(const char *address, int32_t port);
KORVANE_API int KorvaneLog_disableNetwork(void);

KORVANE_END_DECLS

#endif /* KORVANE22_LOG_H */

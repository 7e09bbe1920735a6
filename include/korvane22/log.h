/*
 * Logging: the application interface of the library's process-wide logger.
 *
 * A record carries a level, a named source and optionally its call site.
 * Records are filtered by their source's level and written as one line to a
 * log file, standard error or a local log relay.  Every function answers a
 * return code: 0 on success, 2 unknown source, 8 null pointer, 9 busy,
 * 16 no space, 20 unsupported, 21 invalid argument, 56 while logging is down.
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

/* Sink.  A null destination logs to standard error. */
KORVANE_API int KorvaneLog_enable(Korvane_LogLevel level, const char *destination);
KORVANE_API int KorvaneLog_disable(void);

/* Records.  file and function may be null (no call site); a null source is
 * the default source "korvane22". */
KORVANE_API int KorvaneLog_loge(const char *file, int32_t line, const char *function, const char *source,
    Korvane_LogLevel level, const char *format, ...);
KORVANE_API int KorvaneLog_logv(const char *file, int32_t line, const char *function, const char *source,
    Korvane_LogLevel level, const char *format, va_list va);
KORVANE_API int KorvaneLog_log(Korvane_LogLevel level, const char *format, ...);
KORVANE_API int KorvaneLog_logs(Korvane_LogLevel level, const char *text);
KORVANE_API int KorvaneLog_loges(Korvane_LogLevel level, const char *source, const char *text);

/* Levels and sources. */
KORVANE_API int KorvaneLog_setLevel(Korvane_LogLevel level);
KORVANE_API int KorvaneLog_getLevel(Korvane_LogLevel *level);
KORVANE_API int KorvaneLog_setSourceLevel(const char *source, Korvane_LogLevel level);
KORVANE_API int KorvaneLog_getSourceLevel(const char *source, Korvane_LogLevel *level);
KORVANE_API int KorvaneLog_addSource(const char *source, Korvane_LogLevel level);
/* With a null array *count receives the number of sources; otherwise at most
 * *count name pointers (valid until logging shuts down) are stored and
 * *count receives the number stored. */
KORVANE_API int KorvaneLog_getSources(const char *sources[], uint32_t *count);

/* Rotation of log files by size. */
KORVANE_API int KorvaneLog_enableRotating(void);
KORVANE_API int KorvaneLog_disableRotating(void);
KORVANE_API int KorvaneLog_isRotating(int *isrotating);
KORVANE_API int KorvaneLog_setRotating(uint64_t size, int32_t keepCount);
KORVANE_API int KorvaneLog_getRotating(uint64_t *size, int32_t *keepCount);
KORVANE_API int KorvaneLog_rotate(void);

/* Local log relay receiver: records that other processes send to
 * 127.0.0.1:port are written into this process's log.  address must be null
 * (only the loopback address is served). */
KORVANE_API int KorvaneLog_enableNetwork(const char *address, int32_t port);
KORVANE_API int KorvaneLog_disableNetwork(void);

KORVANE_END_DECLS

#endif /* KORVANE22_LOG_H */

/*
 * Logger internals: start and stop, the internal source table, the call-site
 * logging macros the library uses, and the pieces the log relay shares with
 * the logger.
 */
#ifndef KORVANE22_LOG_INTERNAL_H
#define KORVANE22_LOG_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"
#include "korvane22/log.h"

KORVANE_BEGIN_DECLS

/* One log source: its name and level word (defined in log.cpp). */
typedef struct logsrc logsrc;

/* A built-in source and its level. */
typedef struct korvane_logsource_def {
	const char *name;
	Korvane_LogLevel level;
} korvane_logsource_def;

/* The built-in sources registered by KorvaneLog_enable, ended by a null
 * name. */
KORVANE_API extern const korvane_logsource_def internal_logsources[];

/* Library start-up and shut-down of the logger (global lock key 4). */
KORVANE_API int KorvaneLogInit(void);
KORVANE_API void KorvaneLogFini(void);
/* 1 while the logger is initialised, else 0 (global lock key 4). */
KORVANE_API int KorvaneLogIsInitialized(void);

/* Adds the source with the level, or finds the existing one (keeping its
 * level, or taking this one when it has none yet); level 0 asks for the
 * default level.  Answers the record, null while logging is down or for a
 * null name.  The record lives until logging shuts down. */
KORVANE_API logsrc *KorvaneLog_addLogSource(const char *source, Korvane_LogLevel level);

/* Logs "::stacktrace [title]" followed by one line per stack frame of the
 * caller with the default source. */
KORVANE_API void logStackTrace(Korvane_LogLevel level, const char *title);

/* Logging with the caller's call site: KORVLOG on the default source,
 * KORVLOGS on a named source.  The format is read by the runtime formatter. */
#define KORVLOG(level, ...) KorvaneLog_loge(__FILE__, __LINE__, __func__, NULL, (Korvane_LogLevel)(level), __VA_ARGS__)
#define KORVLOGS(source, level, ...)                                                                                   \
	KorvaneLog_loge(__FILE__, __LINE__, __func__, (source), (Korvane_LogLevel)(level), __VA_ARGS__)

#define logcrit(...) KORVLOG(KORVANE_LOG_CRITICAL, __VA_ARGS__)
#define logerr(...) KORVLOG(KORVANE_LOG_ERROR, __VA_ARGS__)
#define logwarn(...) KORVLOG(KORVANE_LOG_WARNING, __VA_ARGS__)
#define loginfo(...) KORVLOG(KORVANE_LOG_INFO, __VA_ARGS__)
#define logdebug(...) KORVLOG(KORVANE_LOG_DEBUG, __VA_ARGS__)
#define logverbose(...) KORVLOG(KORVANE_LOG_VERBOSE, __VA_ARGS__)

#define logcrit_src(source, ...) KORVLOGS((source), KORVANE_LOG_CRITICAL, __VA_ARGS__)
#define logerr_src(source, ...) KORVLOGS((source), KORVANE_LOG_ERROR, __VA_ARGS__)
#define logwarn_src(source, ...) KORVLOGS((source), KORVANE_LOG_WARNING, __VA_ARGS__)
#define loginfo_src(source, ...) KORVLOGS((source), KORVANE_LOG_INFO, __VA_ARGS__)
#define logdebug_src(source, ...) KORVLOGS((source), KORVANE_LOG_DEBUG, __VA_ARGS__)
#define logverbose_src(source, ...) KORVLOGS((source), KORVANE_LOG_VERBOSE, __VA_ARGS__)

/*
 * Shared between the logger (log.cpp) and the log relay (log_relay.cpp).
 * Not for other callers.
 */

/* Longest record line (header and message) plus its terminator. */
#define KORVLOG_RECORD_MAX 1024
/* Header buffer size. */
#define KORVLOG_HEADER_MAX 128

/* A call of a logger entry point: korvlog_call_begin answers 1 while
 * logging is up, and it then stays up (shut-down waits) until the matching
 * korvlog_call_end; 0 when it is down (no end is due then). */
int korvlog_call_begin(void);
void korvlog_call_end(void);

/* The log mutex. */
void korvlog_lock(void);
void korvlog_unlock(void);
/* How often the log mutex was taken so far (a record filtered out by its
 * level takes it never; the benchmark checks that). */
uint64_t korvlog_lock_count(void);

/* For tests: a hold that every addition of a source calls with its name
 * before it takes the log mutex to look at the source set, so that a test
 * can hold a record that creates a source there while another thread goes
 * on.  Null: none.  Answers the one installed before. */
typedef void (*korvlog_source_hold)(const char *name);
korvlog_source_hold korvlog_set_source_hold(korvlog_source_hold hold);

/* Level text of a level word ("CRIT" ... "VERB", "UNKN"). */
const char *korvlog_leveltext(uint32_t level);

/* With the log mutex held: writes a relayed record (header and message) to
 * standard error when level has KORVANE_LOG_TOSTDERR_FLAG, else to the log
 * file (dropped with 0 when none is open), through the shared write step.
 * Answers -1 when the standard-error sink cannot be opened. */
int korvlog_write_locked(uint32_t level, const char *header, const char *message);

/* Relay client, called with the log mutex held. */
int korvlog_relay_client_open(const char *destination);
int korvlog_relay_client_isopen(void);
void korvlog_relay_client_close_locked(void);
int korvlog_relay_send(
    uint32_t level, const char *source, const char *file, int32_t line, const char *function, const char *message);
/* Closes the relay client and tells the receiver thread, if any, to stop
 * (log mutex held). */
void korvlog_relay_close_locked(void);
/* Waits (without the log mutex) until the receiver thread has ended. */
void korvlog_relay_wait_receiver(void);

KORVANE_END_DECLS

#endif /* KORVANE22_LOG_INTERNAL_H */

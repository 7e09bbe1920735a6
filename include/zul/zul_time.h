/*
 * Clocks and timestamps of the zul runtime.
 *
 * zul_gettime_usec is the monotonic microsecond clock with which every
 * time-out and interval of the library is measured; zul_usleep is the
 * library's sleep.
 *
 * zultimestamp is a packed calendar value of three words holding either an
 * absolute date and time of day to the millisecond (UTC, or local time when
 * the local flag is set) or an ISO 8601 duration. Its bit layout is part of
 * the exported interface (least significant bits first in each word):
 *
 *   word 0 (u32): bits 0-7 flags (bit 0 duration, bit 1 local),
 *                 bits 8-20 year (0..8191; a duration: years),
 *                 bits 21-24 month (1..12; a duration: 0..11 months)
 *   word 1 (u32): bits 0-11 day (1..31; a duration: 0..4095 days),
 *                 bits 12-16 hour, bits 17-22 minute, bits 23-28 second
 *   word 2 (u16): bits 0-9 millisecond
 *
 * Fallible calendar operations answer a ZULN_ notice code (0 on success)
 * and append a notice to the error-notice chain they are given (which may
 * be null).
 */
#ifndef ZUL_TIME_H
#define ZUL_TIME_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "korvane22/export.h"
#include "zul/zul_notice.h"

KORVANE_BEGIN_DECLS

typedef struct zultimestamp {
	uint32_t zt_word0; /* flags, year, month */
	uint32_t zt_word1; /* day, hour, minute, second */
	uint16_t zt_word2; /* millisecond */
} zultimestamp;

/* Flag bits (word 0, bits 0-7). */
#define ZULTS_FLAG_DURATION 0x01u
#define ZULTS_FLAG_LOCAL 0x02u

/* Field positions and widths. */
#define ZULTS_FLAGS_SHIFT 0
#define ZULTS_FLAGS_MASK 0xffu
#define ZULTS_YEAR_SHIFT 8
#define ZULTS_YEAR_MASK 0x1fffu
#define ZULTS_MONTH_SHIFT 21
#define ZULTS_MONTH_MASK 0xfu
#define ZULTS_DAY_SHIFT 0
#define ZULTS_DAY_MASK 0xfffu
#define ZULTS_HOUR_SHIFT 12
#define ZULTS_HOUR_MASK 0x1fu
#define ZULTS_MINUTE_SHIFT 17
#define ZULTS_MINUTE_MASK 0x3fu
#define ZULTS_SECOND_SHIFT 23
#define ZULTS_SECOND_MASK 0x3fu
#define ZULTS_MSEC_SHIFT 0
#define ZULTS_MSEC_MASK 0x3ffu

/* Field readers; ts is a pointer to a zultimestamp. */
#define ZULTS_FLAGS(ts) (((ts)->zt_word0 >> ZULTS_FLAGS_SHIFT) & ZULTS_FLAGS_MASK)
#define ZULTS_YEAR(ts) (((ts)->zt_word0 >> ZULTS_YEAR_SHIFT) & ZULTS_YEAR_MASK)
#define ZULTS_MONTH(ts) (((ts)->zt_word0 >> ZULTS_MONTH_SHIFT) & ZULTS_MONTH_MASK)
#define ZULTS_DAY(ts) (((ts)->zt_word1 >> ZULTS_DAY_SHIFT) & ZULTS_DAY_MASK)
#define ZULTS_HOUR(ts) (((ts)->zt_word1 >> ZULTS_HOUR_SHIFT) & ZULTS_HOUR_MASK)
#define ZULTS_MINUTE(ts) (((ts)->zt_word1 >> ZULTS_MINUTE_SHIFT) & ZULTS_MINUTE_MASK)
#define ZULTS_SECOND(ts) (((ts)->zt_word1 >> ZULTS_SECOND_SHIFT) & ZULTS_SECOND_MASK)
#define ZULTS_MSEC(ts) ((uint32_t)(((ts)->zt_word2 >> ZULTS_MSEC_SHIFT) & ZULTS_MSEC_MASK))

/* Limits. */
#define ZULTS_MAX_YEAR 8191
#define ZULTS_MAX_DAYS 4095

/* Size of a buffer that holds any timestamp text of this module. */
#define ZULTS_STRING_SIZE 80

/* 8191-12-31T23:59:59.999Z, the largest absolute value. */
extern KORVANE_API const zultimestamp zultimestamp_infinity;
/* All fields and flags 0 (absolute, UTC). */
extern KORVANE_API const zultimestamp zultimestamp_zero;
/* All fields 0 with the duration flag. */
extern KORVANE_API const zultimestamp zultimestamp_zero_duration;

/* ---- clocks ---- */

/* Nanoseconds of the platform's monotonic clock. */
KORVANE_API uint64_t gettime_nsec(void);
/* Monotonic microseconds: the clock of every time-out and interval. */
KORVANE_API uint64_t zul_gettime_usec(void);
/* Microseconds since the POSIX epoch: the calendar time of the first call
 * (to the second) advanced by the monotonic clock. */
KORVANE_API int64_t zul_getsystime_usec(void);
/* Sleeps for the given microseconds; 0 on success, -1 on failure. */
KORVANE_API int zul_usleep(uint64_t usec);
/* Stores the minutes west of UTC of the local zone; answers 0. */
KORVANE_API int zul_gettzbias(int32_t *minutes);

/* Current UTC / local time to the second (millisecond 0); 0 or -1 (the
 * record is then unchanged). */
KORVANE_API int zultimestamp_now(zultimestamp *ts);
KORVANE_API int zultimestamp_localnow(zultimestamp *ts);

/* ---- tests (the argument must not be null) ---- */

KORVANE_API int zultimestamp_isabsolute(const zultimestamp *ts);
KORVANE_API int zultimestamp_isduration(const zultimestamp *ts);
KORVANE_API int zultimestamp_islocal(const zultimestamp *ts);
/* a - b of the first differing field (year, month, day, hour, minute,
 * second, millisecond); flags take no part. */
KORVANE_API int32_t zultimestamp_cmp(const zultimestamp *a, const zultimestamp *b);

/* ---- checking and conversion ---- */

/* Note the argument order: timestamp first, chain second. */
KORVANE_API int zultimestamp_validate(const zultimestamp *ts, zul_iop *iop);
KORVANE_API int zultimestamp_fromtm(zul_iop *iop, const struct tm *tm, zultimestamp *ts);
KORVANE_API int zultimestamp_totm(zul_iop *iop, const zultimestamp *ts, struct tm *tm);
/* Reads the fields as local time (whatever the local flag says). */
KORVANE_API int zultimestamp_toepoch(zul_iop *iop, const zultimestamp *ts, time_t *seconds);

/* ---- text ---- */

/* ISO 8601 text cut to size; answers buf, or null for a null ts or buf. */
KORVANE_API char *zultimestamp_string(const zultimestamp *ts, char *buf, size_t size);
/* Reads an absolute ISO 8601 text, or a duration when it begins with "P". */
KORVANE_API int zultimestamp_fromstring(zul_iop *iop, const char *text, zultimestamp *ts);
/* Allocates the RFC 1123 text (release with the runtime's free and *length);
 * length may be null. 0, or 13 for a null ts. */
KORVANE_API int zultimestamp_torfc1123date(const zultimestamp *ts, char **text, uint32_t *length);
/* "Mon" .. "Sun", or "" when there is no weekday. */
KORVANE_API const char *zultimestamp_dayofweek(const zultimestamp *ts);
/* 0 (Monday) .. 6 (Sunday), or -1 (before 1752-09-14, durations, bad months). */
KORVANE_API int zultimestamp_ndayofweek(const zultimestamp *ts);
/* "Jan" .. "Dec", or "" for a null ts or another month. */
KORVANE_API const char *zultimestamp_monthstring(const zultimestamp *ts);

/* ---- arithmetic ---- */

KORVANE_API int zultimestamp_add(
    zul_iop *iop, const zultimestamp *absolute, const zultimestamp *duration, zultimestamp *out);
KORVANE_API int zultimestamp_addseconds(zul_iop *iop, const zultimestamp *ts, int64_t seconds, zultimestamp *out);
/* *passed = 1 when start + duration has been reached (UTC now), else 0. */
KORVANE_API int zultimestamp_timepassed(
    zul_iop *iop, const zultimestamp *start, const zultimestamp *duration, int32_t *passed);

KORVANE_END_DECLS

#endif /* ZUL_TIME_H */

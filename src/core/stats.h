/*
 * Statistics counters: a fixed set of named unsigned 32-bit counters about
 * the library's threads, dispatch entries and devices, for diagnosis.
 * Results are notice codes: 0, or 2 for a name that is not a counter.
 */
#ifndef KORVANE22_STATS_H
#define KORVANE22_STATS_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Builds the counter set and its mutex (library start-up). */
KORVANE_API int KorvaneStatsInit(void);
/* Destroys the mutex; the counters and their values stay. */
KORVANE_API int KorvaneStatsFini(void);

KORVANE_API int incKorvaneStat(const char *name);
KORVANE_API int decKorvaneStat(const char *name);
KORVANE_API int getKorvaneStat(const char *name, uint32_t *value);
KORVANE_API int setKorvaneStat(const char *name, uint32_t value);
/* Writes the counter names that follow start (all names for a null or empty
 * start) in name order, each followed by "\n", as far as they fit. */
KORVANE_API int getKorvaneStatKeys(const char *start, char *buffer, size_t size);

KORVANE_END_DECLS

#endif /* KORVANE22_STATS_H */

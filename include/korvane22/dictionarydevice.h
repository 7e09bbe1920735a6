/*
 * Types of the dictionary functions: the process-wide change callback that
 * user dictionaries call after each change.
 */
#ifndef KORVANE22_DICTIONARYDEVICE_H
#define KORVANE22_DICTIONARYDEVICE_H

#include <stddef.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Called on the dictionary's dispatcher thread after a change of a user
 * dictionary: its serial number and label, the context given with the
 * callback, the event's packet type (124 added, 126 updated, 128 removed),
 * the key and the value (null for a removal). The texts are valid during
 * the call only. */
typedef void (*KorvaneDictionary_OnChangeCallback)(
    int serialNumber, const char *label, void *ctx, int packetType, const char *key, const char *value);

KORVANE_END_DECLS

#endif /* KORVANE22_DICTIONARYDEVICE_H */

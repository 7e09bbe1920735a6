/*
 * The label descriptor codec of USB and SPI devices.
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_TRANSPORT_LABEL_H
#define KORVANE_TRANSPORT_LABEL_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* UTF-8 label to UTF-16 little-endian code units into out (capacity in
 * *length, then the bytes written): 0, 21 (more than 10 units, or a cut
 * sequence), 28 (not UTF-8). */
int encodeLabelString(const char *label, uint8_t *out, size_t *length);
/* 1 when the device's firmware would read the descriptor back running into
 * its serial-number string, else 0. */
int labelHasWrapError(int serialNumber, const uint8_t *descriptor);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_LABEL_H */

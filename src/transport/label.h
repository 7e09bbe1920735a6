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
 * its serial-number string, else 0. The descriptor holds at least its
 * length byte's count of bytes. */
int labelHasWrapError(int serialNumber, const uint8_t *descriptor);

/* Bytes of label text a device record holds, without its terminator. */
#define KORVANE_LABEL_TEXT_MAX 40

/*
 * A label descriptor read from a device (size bytes of buffer) to the
 * label text (KORVANE_LABEL_TEXT_MAX + 1 bytes, zero-filled first): the
 * UTF-16 form, or the UTF-8 form behind its 0xFF 0xFF marker. A descriptor
 * the firmware read back running into the serial-number string is cut back
 * to its first seven characters in place. 0; 21 when the descriptor's
 * length byte claims more than the buffer holds, the text does not fit the
 * label, or the UTF-16 ends inside a surrogate pair; 28 for units that are
 * not UTF-16. Only the descriptor's own bytes are read.
 */
int decodeLabelString(uint8_t *descriptor, size_t size, char *label, int serialNumber);

/* byteLength / 2 UTF-16 little-endian code units to UTF-8 in out
 * (KORVANE_LABEL_TEXT_MAX + 1 bytes, already zero-filled): 0, 21 (a cut
 * surrogate pair, or more than KORVANE_LABEL_TEXT_MAX bytes), 28 (not
 * UTF-16). */
int UTF16toUTF8(const uint8_t *units, int byteLength, char *out);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_LABEL_H */

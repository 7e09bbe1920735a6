/*
 * Byte packing for buffers exchanged with the hardware.
 *
 * Integers are big-endian (most significant byte first); single and double
 * precision values are copied in the host's byte order; fixed-point values
 * are big-endian integers scaled by 2^shift. Every routine touches only the
 * bytes it names: the caller provides a buffer that holds them.
 */
#ifndef KORVANE_SRC_UTIL_PACKING_H
#define KORVANE_SRC_UTIL_PACKING_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

void pack16(uint8_t *buf, uint16_t value);
void pack32(uint8_t *buf, uint32_t value);
void pack64(uint8_t *buf, uint64_t value);
/* size 1, 2, 4 or 8: the low bits of value, big-endian; any other size
 * writes nothing. */
void pack(int size, uint8_t *buf, uint64_t value);

uint16_t unpack16(const uint8_t *buf);
uint32_t unpack32(const uint8_t *buf);
uint64_t unpack64(const uint8_t *buf);

/* Host byte order, 4 or 8 bytes copied unchanged. */
void packfloat(uint8_t *buf, float value);
float unpackfloat(const uint8_t *buf);
void packdouble(uint8_t *buf, double value);
double unpackdouble(const uint8_t *buf);

/* Fixed point: the big-endian value (signed or unsigned) divided by
 * 2^shift; shifts 0 to 30 are meaningful. */
double unpack16xS(const uint8_t *buf, int shift);
double unpacku16xS(const uint8_t *buf, int shift);
double unpack32xS(const uint8_t *buf, int shift);
double unpacku32xS(const uint8_t *buf, int shift);

/* x * 2^shift in single precision, truncated toward zero; the low 16 bits
 * are written big-endian. shift must be below 15 (fatal assertion). A
 * product beyond the 64-bit integer range saturates, NaN gives 0. */
void packfltto16xS(uint8_t *buf, int shift, float x);
/* packfltto16xS of (float)value / (float)divisor. */
void pack16to16xS(uint8_t *buf, uint16_t value, int shift, int divisor);
/* The not-yet-known sentinel 1e300 fills `length` bytes with 0xFF; otherwise
 * x * 2^shift (shift 0..63) truncated toward zero as an unsigned 64-bit
 * integer, its low `length` bytes big-endian at buf + offset (bytes above
 * the eighth are 0). Negative values and NaN give 0, values of 2^64 and
 * above the largest unsigned 64-bit value. */
void doubleToUnsignedFixedPoint(uint8_t *buf, size_t offset, size_t length, int shift, double x);

KORVANE_END_DECLS

#endif /* KORVANE_SRC_UTIL_PACKING_H */

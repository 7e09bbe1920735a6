/*
 * Byte packing for buffers exchanged with the hardware.
 *
 * Integers are big-endian (most significant byte first); single and double
 * precision values are copied in the host's byte order; fixed-point values
 * are big-endian integers scaled by 2^shift. Every routine touches only the
 * bytes it names: the caller provides a buffer that holds them.
 *
 * Input from a device is read with a ByteReader instead, which knows the
 * length of what it reads and fails on short input.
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

/*
 * A reader over bytes from a device that never reads past their end. Each
 * read takes the next bytes in the byte order of the unpack routine it
 * names; a read that would pass the end reads nothing, answers 0 and marks
 * the reader failed, and every read after a failure fails too. A decoder
 * reads its fields and checks byteReaderOk once before it uses the values.
 */
typedef struct ByteReader {
	const uint8_t *data;
	size_t length;   /* bytes in data */
	size_t position; /* next byte to read */
	int failed;      /* 1 once a read ran short */
} ByteReader;

/* A reader over length bytes at data (null only with length 0). */
ByteReader byteReader(const uint8_t *data, size_t length);
/* 1 while no read has run short, else 0. */
int byteReaderOk(const ByteReader *reader);
/* Bytes not read yet (0 after a failure). */
size_t byteReaderRemaining(const ByteReader *reader);

uint8_t readU8(ByteReader *reader);
uint16_t readU16(ByteReader *reader); /* big-endian */
uint32_t readU32(ByteReader *reader);
uint64_t readU64(ByteReader *reader);
int16_t readI16(ByteReader *reader); /* two's complement, big-endian */
int32_t readI32(ByteReader *reader);
int64_t readI64(ByteReader *reader);
float readFloat(ByteReader *reader); /* host byte order, as unpackfloat */
/* Fixed point, as unpack16xS, unpacku16xS, unpack32xS and unpacku32xS. */
double read16xS(ByteReader *reader, int shift);
double readu16xS(ByteReader *reader, int shift);
double read32xS(ByteReader *reader, int shift);
double readu32xS(ByteReader *reader, int shift);
/* Copies the next count bytes to out (nothing on failure). */
void readBytes(ByteReader *reader, uint8_t *out, size_t count);
/* Passes over count bytes. */
void skipBytes(ByteReader *reader, size_t count);

KORVANE_END_DECLS

#endif /* KORVANE_SRC_UTIL_PACKING_H */

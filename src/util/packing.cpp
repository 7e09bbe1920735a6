// Byte packing for buffers exchanged with the hardware: big-endian
// integers, host-order floating point, and big-endian fixed point.
#include "util/packing.h"

#include <math.h>
#include <string.h>

#include "zul/zul_base.h"

namespace {

// The unknown-value sentinel of cached doubles.
constexpr double kUnknownDouble = 1e300;

// Truncates toward zero into a signed 64-bit integer without undefined
// behaviour: out-of-range values saturate, NaN gives 0.
int64_t truncToInt64(double v) {
	// NaN has to go first: it compares false with both bounds below and would reach the cast,
	// which is undefined for it.
	if (isnan(v))
		return 0;
	// The bound is 2^63, which a double holds exactly. INT64_MAX would round up to it, so the test
	// is >= and 2^63 itself saturates.
	if (v >= 9223372036854775808.0)
		return INT64_MAX;
	// Strictly less, since -2^63 is representable in both types and converts exactly.
	if (v < -9223372036854775808.0)
		return INT64_MIN;
	return static_cast<int64_t>(v);
}

// The unsigned counterpart. Zero, negative values and NaN leave at the first test, so the cast
// sees only values above 0 and below 2^64; 0.9 becomes 0.
uint64_t truncToUInt64(double v) {
	if (isnan(v) || v <= 0.0)
		return 0;
	if (v >= 18446744073709551616.0)
		return UINT64_MAX;
	return static_cast<uint64_t>(v);
}

} // namespace

extern "C" {

void pack16(uint8_t *buf, uint16_t value) {
	buf[0] = static_cast<uint8_t>(value >> 8);
	buf[1] = static_cast<uint8_t>(value);
}

void pack32(uint8_t *buf, uint32_t value) {
	// The shift runs 24, 16, 8, 0, so 0x11223344 is stored as 11 22 33 44 whatever the host's byte
	// order.
	for (int i = 0; i < 4; i++)
		buf[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void pack64(uint8_t *buf, uint64_t value) {
	for (int i = 0; i < 8; i++)
		buf[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

void pack(int size, uint8_t *buf, uint64_t value) {
	switch (size) {
	case 1:
		buf[0] = static_cast<uint8_t>(value);
		break;
	case 2:
		pack16(buf, static_cast<uint16_t>(value));
		break;
	case 4:
		pack32(buf, static_cast<uint32_t>(value));
		break;
	case 8:
		pack64(buf, value);
		break;
	default:
		break;
	}
}

uint16_t unpack16(const uint8_t *buf) { return static_cast<uint16_t>((static_cast<unsigned>(buf[0]) << 8) | buf[1]); }

uint32_t unpack32(const uint8_t *buf) {
	uint32_t v = 0;
	// Each round moves the bytes read so far up by eight bits, which makes the first byte the most
	// significant one without any alignment demand on buf.
	for (int i = 0; i < 4; i++)
		v = (v << 8) | buf[i];
	return v;
}

uint64_t unpack64(const uint8_t *buf) {
	uint64_t v = 0;
	for (int i = 0; i < 8; i++)
		v = (v << 8) | buf[i];
	return v;
}

void packfloat(uint8_t *buf, float value) { memcpy(buf, &value, sizeof value); }

float unpackfloat(const uint8_t *buf) {
	float v;
	memcpy(&v, buf, sizeof v);
	return v;
}

void packdouble(uint8_t *buf, double value) { memcpy(buf, &value, sizeof value); }

double unpackdouble(const uint8_t *buf) {
	double v;
	memcpy(&v, buf, sizeof v);
	return v;
}

double unpack16xS(const uint8_t *buf, int shift) {
	// The cast to int16_t gives the bits their sign before the widening to double. Bytes FF 80
	// with shift 8 are -128, hence -0.5; unpacku16xS reads the same bytes as 65408 / 256 = 255.5.
	return ldexp(static_cast<double>(static_cast<int16_t>(unpack16(buf))), -shift);
}

double unpacku16xS(const uint8_t *buf, int shift) { return ldexp(static_cast<double>(unpack16(buf)), -shift); }

double unpack32xS(const uint8_t *buf, int shift) {
	return ldexp(static_cast<double>(static_cast<int32_t>(unpack32(buf))), -shift);
}

double unpacku32xS(const uint8_t *buf, int shift) { return ldexp(static_cast<double>(unpack32(buf)), -shift); }

void packfltto16xS(uint8_t *buf, int shift, float x) {
	ZUL_ASSERT_TEXT(shift < 15, "shift < 15");
	// The product is formed in single precision (scaling by a power of two).
	float scaled = ldexpf(x, shift);
	// Going through a saturating 64-bit integer keeps the conversion defined for huge products.
	// For x = -1.5 and shift 8 the product is -384, whose low 16 bits are 0xFE80, written as FE
	// 80.
	int64_t v = truncToInt64(static_cast<double>(scaled));
	pack16(buf, static_cast<uint16_t>(static_cast<uint64_t>(v)));
}

void pack16to16xS(uint8_t *buf, uint16_t value, int shift, int divisor) {
	// The quotient is formed in single precision before scaling, so its fraction survives: value
	// 3, divisor 2, shift 8 gives 1.5, then 384, written as 01 80.
	packfltto16xS(buf, shift, static_cast<float>(value) / static_cast<float>(divisor));
}

void doubleToUnsignedFixedPoint(uint8_t *buf, size_t offset, size_t length, int shift, double x) {
	uint8_t *dst = buf + offset;
	// This must precede the scaling, which would saturate the sentinel to 2^64 - 1; with a length
	// above 8 the leading bytes would then be 0 instead of 0xFF.
	if (x == kUnknownDouble) {
		memset(dst, 0xff, length);
		return;
	}
	uint64_t v = truncToUInt64(ldexp(x, shift));
	for (size_t i = 0; i < length; i++) {
		size_t byteFromEnd = length - 1 - i;
		// A shift by 64 or more is undefined, so bytes above the eighth are set to 0 directly.
		// With length 10, i = 0 and 1 give 0, and i = 2 takes the top byte of v.
		dst[i] = byteFromEnd < 8 ? static_cast<uint8_t>(v >> (8 * byteFromEnd)) : 0;
	}
}

// ---------------------------------------------------------------------------
// Reading bytes from a device

ByteReader byteReader(const uint8_t *data, size_t length) {
	ZUL_ASSERT(data != nullptr || length == 0);
	ByteReader r;
	r.data = data;
	r.length = length;
	r.position = 0;
	r.failed = 0;
	return r;
}

int byteReaderOk(const ByteReader *reader) { return reader->failed == 0 ? 1 : 0; }

size_t byteReaderRemaining(const ByteReader *reader) {
	// After a failure position still marks the end of the last good read, so the failed flag has
	// to be asked first.
	return reader->failed != 0 ? 0 : reader->length - reader->position;
}

// The next count bytes, or null (and the reader failed) when fewer remain.
static const uint8_t *take(ByteReader *reader, size_t count) {
	// The count is compared with the bytes left rather than added to position, as that sum could
	// wrap for a huge count. The subtraction cannot wrap, because position grows only after this
	// test and so stays at or below length.
	if (reader->failed != 0 || count > reader->length - reader->position) {
		reader->failed = 1;
		return nullptr;
	}
	const uint8_t *p = reader->data + reader->position;
	reader->position += count;
	return p;
}

uint8_t readU8(ByteReader *reader) {
	const uint8_t *p = take(reader, 1);
	return p != nullptr ? p[0] : 0;
}

uint16_t readU16(ByteReader *reader) {
	const uint8_t *p = take(reader, 2);
	return p != nullptr ? unpack16(p) : 0;
}

uint32_t readU32(ByteReader *reader) {
	const uint8_t *p = take(reader, 4);
	return p != nullptr ? unpack32(p) : 0;
}

uint64_t readU64(ByteReader *reader) {
	const uint8_t *p = take(reader, 8);
	return p != nullptr ? unpack64(p) : 0;
}

int16_t readI16(ByteReader *reader) { return static_cast<int16_t>(readU16(reader)); }
int32_t readI32(ByteReader *reader) { return static_cast<int32_t>(readU32(reader)); }
int64_t readI64(ByteReader *reader) { return static_cast<int64_t>(readU64(reader)); }

float readFloat(ByteReader *reader) {
	const uint8_t *p = take(reader, 4);
	return p != nullptr ? unpackfloat(p) : 0.0f;
}

double read16xS(ByteReader *reader, int shift) {
	const uint8_t *p = take(reader, 2);
	return p != nullptr ? unpack16xS(p, shift) : 0.0;
}

double readu16xS(ByteReader *reader, int shift) {
	const uint8_t *p = take(reader, 2);
	return p != nullptr ? unpacku16xS(p, shift) : 0.0;
}

double read32xS(ByteReader *reader, int shift) {
	const uint8_t *p = take(reader, 4);
	return p != nullptr ? unpack32xS(p, shift) : 0.0;
}

double readu32xS(ByteReader *reader, int shift) {
	const uint8_t *p = take(reader, 4);
	return p != nullptr ? unpacku32xS(p, shift) : 0.0;
}

void readBytes(ByteReader *reader, uint8_t *out, size_t count) {
	const uint8_t *p = take(reader, count);
	// A zero count on an empty reader can yield a null pointer without a failure, and out may be
	// null then too; memcpy must not be given null pointers even for zero bytes.
	if (p != nullptr && count > 0)
		memcpy(out, p, count);
}

// The pointer is not needed, but a shortage still marks the reader failed, so a later byteReaderOk
// reports it.
void skipBytes(ByteReader *reader, size_t count) { (void)take(reader, count); }

} // extern "C"

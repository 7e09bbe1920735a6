// Byte packing: big-endian integers, host-order floating point and
// big-endian fixed point.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "util/packing.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a writer over a buffer pre-filled with a marker, so that bytes
// written beyond the expected ones show up.
template <typename F>
Bytes written(size_t n, F &&writer) {
	// The two spare bytes keep an overrun of one or two bytes inside the vector, where it shows as
	// a mismatch instead of touching foreign memory.
	Bytes buf(n + 2, 0xAA);
	writer(buf.data());
	return buf;
}

// Appends the same two marker bytes that written() leaves after the n it hands out; the two counts
// must change together or every comparison fails on length.
Bytes with_tail(Bytes b) {
	b.push_back(0xAA);
	b.push_back(0xAA);
	return b;
}

TEST(Packing, Integers) {
	EXPECT_EQ(written(2, [](uint8_t *b) { pack16(b, 0x1234); }), with_tail({0x12, 0x34}));
	EXPECT_EQ(written(4, [](uint8_t *b) { pack32(b, 258); }), with_tail({0, 0, 1, 2}));
	EXPECT_EQ(written(8, [](uint8_t *b) { pack64(b, 258); }), with_tail({0, 0, 0, 0, 0, 0, 1, 2}));
	EXPECT_EQ(written(8, [](uint8_t *b) { pack64(b, 0x0102030405060708ull); }), with_tail({1, 2, 3, 4, 5, 6, 7, 8}));

	// Sizes 1, 2, 4 and 8 keep the low bytes of the value: 0x123456 packed in 2 bytes gives 0x34,
	// 0x56. Sizes 3 and 0 leave the buffer as it was.
	const struct {
		int size;
		uint64_t value;
		Bytes expected;
	} packs[] = {
	    {1, 0x1FF, {0xFF, 0xAA}},
	    {2, 0x123456, {0x34, 0x56}},
	    {4, 0x1122334455ull, {0x22, 0x33, 0x44, 0x55}},
	    {8, 0x1122334455667788ull, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
	    {3, 0x123456, {0xAA, 0xAA, 0xAA}},
	    {0, 0x12, {0xAA}},
	};
	for (const auto &c : packs) {
		SCOPED_TRACE(c.size);
		// The buffer is as long as the expected bytes, so each row decides how many markers it
		// checks; the size 3 row would show a write to any of its three bytes.
		Bytes buf(c.expected.size(), 0xAA);
		pack(c.size, buf.data(), c.value);
		EXPECT_EQ(buf, c.expected);
	}

	// The leading 0x80 sets the top bit at every width, so a sign-extended result would differ:
	// 0x8001 must read as 32769, not -32767.
	const uint8_t be[8] = {0x80, 0x01, 0xFF, 0xFE, 0, 0, 1, 0};
	EXPECT_EQ(unpack16(be), 0x8001);
	EXPECT_EQ(unpack32(be), 0x8001FFFEu);
	EXPECT_EQ(unpack64(be), 0x8001FFFE00000100ull);
	const uint8_t b256[8] = {0, 0, 0, 0, 0, 0, 1, 0};
	EXPECT_EQ(unpack64(b256), 256u);
}

TEST(Packing, FloatsAreHostOrder) {
	float f = 1.0f;
	double d = -2.75;
	uint8_t fb[4], db[8];
	packfloat(fb, f);
	packdouble(db, d);
	// Comparing raw memory pins the byte order itself; a round trip alone would also pass if both
	// directions swapped bytes.
	EXPECT_EQ(memcmp(fb, &f, 4), 0);
	EXPECT_EQ(memcmp(db, &d, 8), 0);
	EXPECT_EQ(unpackfloat(fb), 1.0f);
	EXPECT_EQ(unpackdouble(db), -2.75);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	EXPECT_EQ(Bytes(fb, fb + 4), (Bytes{0x00, 0x00, 0x80, 0x3F}));
#endif
}

TEST(Packing, FixedPointReaders) {
	// Both results come from the same bytes divided by 2^shift. For FF FE with shift 1, the signed
	// reading is -2 / 2 = -1 and the unsigned one 65534 / 2 = 32767.
	const struct {
		Bytes bytes;
		int shift;
		double signed_, unsigned_;
	} cases[] = {
	    {{0xFF, 0xFE}, 1, -1.0, 32767.0},
	    {{0x80, 0x00}, 0, -32768.0, 32768.0},
	    {{0x01, 0x80}, 8, 1.5, 1.5},
	    {{0xFF, 0xFF, 0xFF, 0xFF}, 8, -0.00390625, 16777215.99609375},
	    {{0x80, 0x00, 0x00, 0x00}, 0, -2147483648.0, 2147483648.0},
	    {{0x00, 0x00, 0x01, 0x00}, 30, 256.0 / 1073741824.0, 256.0 / 1073741824.0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.shift);
		if (c.bytes.size() == 2) {
			// Exact comparison is sound here: a double holds any 32-bit integer, and dividing by
			// these powers of two loses no bits.
			EXPECT_EQ(unpack16xS(c.bytes.data(), c.shift), c.signed_);
			EXPECT_EQ(unpacku16xS(c.bytes.data(), c.shift), c.unsigned_);
		} else {
			EXPECT_EQ(unpack32xS(c.bytes.data(), c.shift), c.signed_);
			EXPECT_EQ(unpacku32xS(c.bytes.data(), c.shift), c.unsigned_);
		}
	}
}

TEST(Packing, FixedPointWriters) {
	// Each value is scaled by 2^shift and cut to an integer: -1.5 * 256 = -384, stored as 0xFE80,
	// while 0.00390 * 256 = 0.9984 becomes 0.
	const struct {
		int shift;
		float x;
		Bytes expected;
	} to16[] = {
	    {8, 1.5f, {0x01, 0x80}}, {8, -1.5f, {0xFE, 0x80}}, {8, 0.00390f, {0x00, 0x00}}, // below one step
	    {8, -0.00390f, {0x00, 0x00}},                                                   // truncated toward zero
	    {0, 65537.0f, {0x00, 0x01}},                                                    // low 16 bits
	    {14, 1.0f, {0x40, 0x00}}, {0, 1e30f, {0xFF, 0xFF}}, // saturated, low 16 bits of the largest value
	};
	for (const auto &c : to16) {
		SCOPED_TRACE(c.x);
		EXPECT_EQ(written(2, [&](uint8_t *b) { packfltto16xS(b, c.shift, c.x); }), with_tail(c.expected));
	}
	// The expected 0x0180 is 384, which equals 3 * 256 / 2, or 1.5 with eight fraction bits.
	EXPECT_EQ(written(2, [](uint8_t *b) { pack16to16xS(b, 3, 8, 2); }), with_tail({0x01, 0x80}));

	// Only the bytes from offset to offset + length may change. With offset 1, length 2 and shift
	// 4, 2.5 * 16 = 40 = 0x28 lands in bytes 1 and 2.
	const struct {
		size_t offset, length;
		int shift;
		double x;
		Bytes expected; // the whole buffer
	} fixed[] = {
	    {0, 3, 0, 1e300, {0xFF, 0xFF, 0xFF, 0xAA}},
	    {1, 2, 4, 2.5, {0xAA, 0x00, 0x28, 0xAA}},
	    {0, 2, 0, 0x12345, {0x23, 0x45, 0xAA, 0xAA}}, // low bytes only
	    {0, 1, 0, -3.0, {0x00, 0xAA, 0xAA, 0xAA}},    // negative gives 0
	    {0, 4, 63, 4.0, {0xFF, 0xFF, 0xFF, 0xFF}},    // beyond 64 bits saturates
	    {0, 0, 0, 7.0, {0xAA, 0xAA, 0xAA, 0xAA}},
	};
	for (const auto &c : fixed) {
		SCOPED_TRACE(c.x);
		Bytes buf(4, 0xAA);
		doubleToUnsignedFixedPoint(buf.data(), c.offset, c.length, c.shift, c.x);
		EXPECT_EQ(buf, c.expected);
	}
	// A field wider than 64 bits is filled with leading zeros, and the value stays right-aligned:
	// 258 is 0x0102 in the last two bytes.
	Bytes wide(10, 0xAA);
	doubleToUnsignedFixedPoint(wide.data(), 0, 10, 0, 258.0);
	EXPECT_EQ(wide, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 2}));
}

TEST(PackingDeathTest, ShiftOf15IsFatal) {
	uint8_t b[2];
	// Shift 14, used in the table above, is the largest accepted. The death test runs the call in
	// a child process and matches the text against its error output.
	EXPECT_DEATH(packfltto16xS(b, 15, 1.0f), "shift < 15");
}

// ---------------------------------------------------------------------------
// The reader of device bytes

// Each field read from exactly its bytes, in order, big-endian.
TEST(ByteReader, ReadsFieldsInOrder) {
	// The fields take 1 + 2 + 4 + 8 + 2 + 4 bytes, which leaves 2 of the 23 for the final copy.
	// The fixed-point field is 00 40, so 64 / 256 = 0.25.
	const Bytes b = {0x12, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00,
	    0x40, 0xFF, 0xFF, 0xFF, 0xFE, 0xAB, 0xCD};
	ByteReader r = byteReader(b.data(), b.size());
	EXPECT_EQ(readU8(&r), 0x12);
	EXPECT_EQ(readI16(&r), -2);
	EXPECT_EQ(readU32(&r), 0x80000001u);
	EXPECT_EQ(readU64(&r), 0x0102030405060708ull);
	EXPECT_DOUBLE_EQ(readu16xS(&r, 8), 0.25);
	EXPECT_EQ(readI32(&r), -2);
	EXPECT_EQ(byteReaderRemaining(&r), 2u);
	uint8_t tail[2] = {};
	readBytes(&r, tail, 2);
	EXPECT_EQ(tail[0], 0xAB);
	EXPECT_EQ(tail[1], 0xCD);
	EXPECT_EQ(byteReaderRemaining(&r), 0u);
	EXPECT_EQ(byteReaderOk(&r), 1);
}

// A read past the end reads nothing, answers 0 and fails the reader for
// good, whatever its width; reads before it keep their values.
TEST(ByteReader, ShortInputFailsAndStaysFailed) {
	// Converting every result to double lets one function pointer type cover all the readers.
	struct Case {
		const char *name;
		size_t available;
		double (*read)(ByteReader *);
	} const cases[] = {
	    {"u8 of none", 0, [](ByteReader *r) { return double(readU8(r)); }},
	    {"u16 of one", 1, [](ByteReader *r) { return double(readU16(r)); }},
	    {"i16 of one", 1, [](ByteReader *r) { return double(readI16(r)); }},
	    {"u32 of three", 3, [](ByteReader *r) { return double(readU32(r)); }},
	    {"i32 of three", 3, [](ByteReader *r) { return double(readI32(r)); }},
	    {"u64 of seven", 7, [](ByteReader *r) { return double(readU64(r)); }},
	    {"i64 of seven", 7, [](ByteReader *r) { return double(readI64(r)); }},
	    {"float of three", 3, [](ByteReader *r) { return double(readFloat(r)); }},
	    {"16xS of one", 1, [](ByteReader *r) { return read16xS(r, 4); }},
	    {"u16xS of one", 1, [](ByteReader *r) { return readu16xS(r, 4); }},
	    {"32xS of three", 3, [](ByteReader *r) { return read32xS(r, 4); }},
	    {"u32xS of three", 3, [](ByteReader *r) { return readu32xS(r, 4); }},
	};
	// All bits are set so that a partial or overlong read gives a nonzero value or NaN, never the
	// expected 0. The vector is longer than any length claimed below, so such a read stays in
	// valid memory.
	const Bytes b(16, 0xFF);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The extra byte feeds the successful read that comes first, so available is what remains
		// for the read under test.
		ByteReader r = byteReader(b.data(), c.available + 1);
		EXPECT_EQ(readU8(&r), 0xFF);
		EXPECT_EQ(c.read(&r), 0.0);
		EXPECT_EQ(byteReaderOk(&r), 0);
		// Failing also drops the unread bytes: after "u64 of seven" the count is 0, not 7.
		EXPECT_EQ(byteReaderRemaining(&r), 0u);
		// Later reads fail too, even of bytes that were there.
		EXPECT_EQ(readU8(&r), 0);
		EXPECT_EQ(byteReaderOk(&r), 0);
	}
}

TEST(ByteReader, BytesAndSkipsAreBoundedToo) {
	const Bytes b = {1, 2, 3};
	ByteReader r = byteReader(b.data(), b.size());
	// This leaves one byte, so the two-byte copy below is short by one.
	skipBytes(&r, 2);
	uint8_t out[4] = {9, 9, 9, 9};
	readBytes(&r, out, 2);
	EXPECT_EQ(byteReaderOk(&r), 0);
	EXPECT_EQ(out[0], 9) << "a short copy writes nothing";

	// Assigning a new reader clears the failure, which belongs to the reader and not to the
	// buffer.
	r = byteReader(b.data(), b.size());
	skipBytes(&r, SIZE_MAX);
	EXPECT_EQ(byteReaderOk(&r), 0) << "a huge count does not wrap";

	// An empty reader: nothing to read, zero-length reads succeed.
	r = byteReader(nullptr, 0);
	// Zero-length operations must not fail even on a null buffer; the first read of a real byte
	// does.
	readBytes(&r, out, 0);
	skipBytes(&r, 0);
	EXPECT_EQ(byteReaderOk(&r), 1);
	EXPECT_EQ(readU8(&r), 0);
	EXPECT_EQ(byteReaderOk(&r), 0);
}

} // namespace

// Typed accessors of bridge packet entries: narrowing of stored values,
// appender and setter codes, retyping by the setters, and the fatal checks
// of the getters.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "bridge/bridgepacket.h"
#include "korvane22/enums.h"

namespace {

// The constructor allocates and the destructor frees, so a failed ASSERT, which returns from the
// test body at once, still gives the packet back.
struct PacketPtr {
	BridgePacket *bp = nullptr;
	PacketPtr() { allocBridgePacket(&bp); }
	~PacketPtr() { destroyBridgePacket(&bp); }
};

// Values stored by the format language are widened; every getter narrows
// them back to its own type.
TEST(BridgePacketAccess, GettersNarrowStoredValues) {
	// Each row pairs a raw 64-bit slot value with what the typed getter must make of it. For
	// example, 0x18000 keeps its low 16 bits, 0x8000, which read as a signed 16-bit number is
	// -32768.
	const struct {
		const char *what;
		uint32_t type;
		int64_t stored;
		int64_t expected; // the getter's result, widened
	} cases[] = {
	    {"UInt8 of 0x1ff", BPE_UI8, 0x1ff, 255},
	    {"UInt8 of -1", BPE_UI8, -1, 255},
	    {"Int16 of 0x18000", BPE_I16, 0x18000, -32768},
	    {"Int16 of -2", BPE_I16, -2, -2},
	    {"UInt16 of -1", BPE_UI16, -1, 0xffff},
	    {"UInt16 of 70000", BPE_UI16, 70000, 70000 & 0xffff},
	    {"Int32 of 0xffffffff", BPE_I32, 0xffffffffll, -1},
	    {"UInt32 of -1", BPE_UI32, -1, 0xffffffffll},
	    {"Int64 of min", BPE_I64, INT64_MIN, INT64_MIN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		PacketPtr p;
		// The entry is written by hand because an appender takes an argument of its own narrow
		// type and could not store a value out of range. The type and the count must both be set,
		// since the getters assert on them.
		p.bp->entry[0].type = c.type;
		p.bp->entry[0].value.i64 = c.stored;
		p.bp->entrycnt = 1;
		// A 64-bit result keeps the signs apart: an unsigned 0xffffffff arrives as 4294967295, a
		// signed one as -1.
		int64_t got = 0;
		switch (c.type) {
		case BPE_UI8:
			got = getBridgePacketUInt8(p.bp, 0);
			break;
		case BPE_I16:
			got = getBridgePacketInt16(p.bp, 0);
			break;
		case BPE_UI16:
			got = getBridgePacketUInt16(p.bp, 0);
			break;
		case BPE_I32:
			got = getBridgePacketInt32(p.bp, 0);
			break;
		case BPE_UI32:
			got = getBridgePacketUInt32(p.bp, 0);
			break;
		case BPE_I64:
			got = getBridgePacketInt64(p.bp, 0);
			break;
		}
		EXPECT_EQ(got, c.expected);
	}
}

TEST(BridgePacketAccess, AppendAndReadBack) {
	PacketPtr p;
	BridgePacket *bp = p.bp;
	int dummy = 0;
	// The cast already cuts 0x1ff to 255 before the call, so this entry checks appending without a
	// name, not the narrowing in the getter.
	ASSERT_EQ(addBridgePacketUInt8(bp, static_cast<uint8_t>(0x1ff), nullptr), 0);
	ASSERT_EQ(addBridgePacketInt16(bp, -2, "GPSTime.tm_ms"), 0);
	ASSERT_EQ(addBridgePacketUInt16(bp, 65535, "u16"), 0);
	ASSERT_EQ(addBridgePacketInt32(bp, -7, "i32"), 0);
	ASSERT_EQ(addBridgePacketUInt32(bp, 0xfffffff0u, "u32"), 0);
	ASSERT_EQ(addBridgePacketInt64(bp, -(1ll << 40), "i64"), 0);
	ASSERT_EQ(addBridgePacketUInt64(bp, ~0ull, "u64"), 0);
	ASSERT_EQ(addBridgePacketDouble(bp, 1e300, "dbl"), 0);
	ASSERT_EQ(addBridgePacketString(bp, "hello", "str"), 0);
	ASSERT_EQ(addBridgePacketPtr(bp, &dummy, "ptr"), 0);
	// Fatal, because the checks below use fixed indexes and names that exist only if the ten
	// appends all landed.
	ASSERT_EQ(bp->entrycnt, 10);

	EXPECT_EQ(getBridgePacketUInt8(bp, 0), 255);
	EXPECT_EQ(bp->entry[0].name, nullptr);
	EXPECT_EQ(getBridgePacketInt16ByName(bp, "GPSTime.tm_ms"), -2);
	EXPECT_EQ(getBridgePacketUInt16ByName(bp, "u16"), 65535);
	EXPECT_EQ(getBridgePacketInt32ByName(bp, "i32"), -7);
	EXPECT_EQ(getBridgePacketUInt32ByName(bp, "u32"), 0xfffffff0u);
	EXPECT_EQ(getBridgePacketInt64ByName(bp, "i64"), -(1ll << 40));
	EXPECT_EQ(getBridgePacketUInt64ByName(bp, "u64"), ~0ull);
	EXPECT_EQ(getBridgePacketDoubleByName(bp, "dbl"), 1e300);
	EXPECT_STREQ(getBridgePacketStringByName(bp, "str"), "hello");
	EXPECT_EQ(getBridgePacketPtrByName(bp, "ptr"), &dummy);
	// The raw slot is read past the getters here, to pin how the appenders widen a 32-bit value to
	// 64 bits.
	EXPECT_EQ(bp->entry[4].type, (uint32_t)BPE_UI32);
	EXPECT_EQ(bp->entry[4].value.u64, 0xfffffff0u); // zero-extended
	EXPECT_EQ(bp->entry[3].value.i64, -7);          // sign-extended
}

TEST(BridgePacketAccess, ArraysAppendCopyAndEmpty) {
	PacketPtr p;
	BridgePacket *bp = p.bp;
	const uint32_t u32[3] = {1, 2, 0xffffffffu};
	const double dbl[2] = {0.5, -0.25};
	const int16_t i16[1] = {-3};
	ASSERT_EQ(addBridgePacketUInt32Array(bp, u32, 3, "u"), 0);
	ASSERT_EQ(addBridgePacketDoubleArray(bp, dbl, 2, nullptr), 0);
	// A count of 0 with a valid pointer makes an entry whose array is null. A null pointer is
	// refused even with a count of 0, as the codes test shows.
	ASSERT_EQ(addBridgePacketInt16Array(bp, i16, 0, "empty"), 0);
	EXPECT_EQ(getBridgePacketArrayCnt(bp, 0), 3);
	// The length is in bytes: 3 elements of 4 bytes make 12.
	EXPECT_EQ(getBridgePacketArrayLen(bp, 0), 12);
	const uint32_t *got = getBridgePacketUInt32ArrayByName(bp, "u");
	ASSERT_NE(got, nullptr);
	// A different address with equal bytes shows that the packet holds its own copy, so the
	// caller's array need not outlive the call.
	EXPECT_NE(got, u32);
	EXPECT_EQ(memcmp(got, u32, sizeof u32), 0);
	EXPECT_EQ(getBridgePacketDoubleArray(bp, 1)[1], -0.25);
	EXPECT_EQ(getBridgePacketArrayCntByName(bp, "empty"), 0);
	EXPECT_EQ(getBridgePacketInt16ArrayByName(bp, "empty"), nullptr);

	// The largest array whose byte length fits 16 bits.
	std::string big(65535, 'x');
	ASSERT_EQ(addBridgePacketUInt8Array(bp, reinterpret_cast<const uint8_t *>(big.data()), 65535, "big"), 0);
	EXPECT_EQ(getBridgePacketArrayCntByName(bp, "big"), 65535);
}

TEST(BridgePacketAccess, AppenderAndSetterCodes) {
	PacketPtr p;
	BridgePacket *bp = p.bp;
	const uint8_t one[1] = {1};
	EXPECT_EQ(addBridgePacketDouble(nullptr, 1.0, nullptr), EKORVANE_FAULT);
	EXPECT_EQ(addBridgePacketUInt8Array(nullptr, one, 1, nullptr), EKORVANE_FAULT);
	EXPECT_EQ(addBridgePacketUInt8Array(bp, nullptr, 0, nullptr), EKORVANE_FAULT);
	EXPECT_EQ(setBridgePacketDouble(nullptr, 1.0, 0), EKORVANE_FAULT);
	EXPECT_EQ(setBridgePacketDoubleByName(nullptr, 1.0, "x"), EKORVANE_FAULT);
	EXPECT_EQ(setBridgePacketDoubleByName(bp, 1.0, nullptr), EKORVANE_FAULT);

	ASSERT_EQ(addBridgePacketDouble(bp, 1.0, "dup"), 0);
	EXPECT_EQ(addBridgePacketUInt32(bp, 1, "dup"), EKORVANE_DUPLICATE);
	// The name is taken as well, yet the answer is the fault code, so the pointer is checked
	// before the name.
	EXPECT_EQ(addBridgePacketUInt32Array(bp, nullptr, 0, "dup"), EKORVANE_FAULT);
	EXPECT_EQ(setBridgePacketDoubleByName(bp, 2.0, "nosuch"), EKORVANE_NOENT);
	// One entry exists already, so 35 more fill the packet to 36. Each value equals its index,
	// which is why entry 35 reads 35.0 at the end.
	for (int i = 1; i < 36; i++)
		ASSERT_EQ(addBridgePacketDouble(bp, i, nullptr), 0);
	EXPECT_EQ(addBridgePacketDouble(bp, 37.0, nullptr), EKORVANE_NOSPC);
	EXPECT_EQ(addBridgePacketUInt8Array(bp, one, 1, nullptr), EKORVANE_NOSPC);
	// The room check comes before the name check.
	EXPECT_EQ(addBridgePacketDouble(bp, 37.0, "dup"), EKORVANE_NOSPC);
	// The refused appends left the count alone.
	EXPECT_EQ(bp->entrycnt, 36);
	EXPECT_EQ(getBridgePacketDouble(bp, 35), 35.0);
}

TEST(BridgePacketAccess, SettersRetypeAndKeepName) {
	PacketPtr p;
	BridgePacket *bp = p.bp;
	const double dbl[4] = {1, 2, 3, 4};
	// The three entries cover the kinds of storage a setter may have to replace: a plain number,
	// an owned array and an owned text.
	ASSERT_EQ(addBridgePacketUInt32(bp, 150, "interval"), 0);
	ASSERT_EQ(addBridgePacketDoubleArray(bp, dbl, 4, "arr"), 0);
	ASSERT_EQ(addBridgePacketString(bp, "old text", "txt"), 0);

	EXPECT_EQ(setBridgePacketUInt32(bp, 200, 0), 0);
	EXPECT_EQ(getBridgePacketUInt32(bp, 0), 200u);
	EXPECT_STREQ(bp->entry[0].name, "interval");
	EXPECT_EQ(bp->entrycnt, 3);

	// An array replaced by a text: the array is freed (checked by the leak
	// sanitizer), the entry becomes a text entry with its old name.
	EXPECT_EQ(setBridgePacketStringByName(bp, "new", "arr"), 0);
	EXPECT_EQ(bp->entry[1].type, (uint32_t)BPE_STR);
	// The array had 4 elements and 32 bytes. Both fields must be cleared, or the text entry would
	// still describe an array.
	EXPECT_EQ(bp->entry[1].cnt, 0);
	EXPECT_EQ(bp->entry[1].len, 0);
	EXPECT_STREQ(getBridgePacketString(bp, 1), "new");
	EXPECT_STREQ(bp->entry[1].name, "arr");

	// A text set from the entry's own text must be copied before the old
	// one is freed.
	EXPECT_EQ(setBridgePacketString(bp, getBridgePacketString(bp, 2), 2), 0);
	EXPECT_STREQ(getBridgePacketStringByName(bp, "txt"), "old text");

	// A text replaced by a scalar.
	EXPECT_EQ(setBridgePacketInt16ByName(bp, -5, "txt"), 0);
	EXPECT_EQ(getBridgePacketInt16(bp, 2), -5);

	// A null text makes a text entry without text.
	EXPECT_EQ(setBridgePacketString(bp, nullptr, 0), 0);
	EXPECT_EQ(getBridgePacketString(bp, 0), nullptr);
	EXPECT_EQ(addBridgePacketString(bp, nullptr, "none"), 0);
	EXPECT_EQ(getBridgePacketStringByName(bp, "none"), nullptr);
}

TEST(BridgePacketAccessDeathTest, GettersAssertWhatTheyRead) {
	// The packet is built inside the death statement, so it lives and dies in the child process.
	// It holds one unsigned entry, which makes offsets 1 and -1 the nearest ones outside the
	// range.
	auto withPacket = [](auto &&body) {
		PacketPtr p;
		addBridgePacketUInt32(p.bp, 1, "u");
		body(p.bp);
	};
	EXPECT_DEATH(getBridgePacketUInt32(nullptr, 0), "bp != \\(\\(void\\*\\)0\\)");
	EXPECT_DEATH(withPacket([](BridgePacket *bp) { getBridgePacketUInt32(bp, 1); }), "off >= 0 && off < bp->entrycnt");
	EXPECT_DEATH(withPacket([](BridgePacket *bp) { getBridgePacketUInt32(bp, -1); }), "off >= 0 && off < bp->entrycnt");
	// Getters do not convert: reading an unsigned entry as signed is fatal although the value 1
	// would fit. The pattern also wants the getter's name after the failed condition.
	EXPECT_DEATH(withPacket([](BridgePacket *bp) { getBridgePacketInt32(bp, 0); }),
	    "bp->entry\\[off\\].type == BPE_I32.*getBridgePacketInt32");
	// An unknown name ends in the same offset check as a bad index, so there is no message of its
	// own to match.
	EXPECT_DEATH(
	    withPacket([](BridgePacket *bp) { getBridgePacketUInt32ByName(bp, "x"); }), "off >= 0 && off < bp->entrycnt");
	EXPECT_DEATH(
	    withPacket([](BridgePacket *bp) { getBridgePacketUInt32ByName(bp, nullptr); }), "name != \\(\\(void\\*\\)0\\)");
	EXPECT_DEATH(withPacket([](BridgePacket *bp) { getBridgePacketUInt32Array(bp, 0); }),
	    "bp->entry\\[off\\].type == BPE_UI32ARRAY");
	// Index 1 equals the entry count: a setter replaces existing entries and cannot be used to
	// append.
	EXPECT_DEATH(
	    withPacket([](BridgePacket *bp) { setBridgePacketUInt32(bp, 1, 1); }), "off >= 0 && off < bp->entrycnt");
	// An array whose byte length does not fit the 16-bit length.
	EXPECT_DEATH(withPacket([](BridgePacket *bp) {
		// 8192 doubles take 65536 bytes, one more than 16 bits can hold, although the count 8192
		// itself fits. Being static keeps the 64 KB off the stack.
		static const double big[8192] = {};
		addBridgePacketDoubleArray(bp, big, 8192, nullptr);
	}),
	    "bp->entry\\[bp->entrycnt\\].cnt == cnt");
}

} // namespace

// Bridge packet record: the packet-type table, the format language, the
// reference-counted lifetime, the routing fields, the network connection
// link and the validation of packets from outside.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridgepacket.h"
#include "korvane22/enums.h"
#include "core/object.h"
#include "zul/zul_base.h"

namespace {

// Holds one packet reference and gives it back at scope end, so an ASSERT that leaves a test early
// leaks nothing. A variable still null after a failed build is fine, since destroying null is
// ignored. Copying one would release the same reference twice.
struct PacketPtr {
	BridgePacket *bp = nullptr;
	~PacketPtr() { destroyBridgePacket(&bp); }
};

// ---------------------------------------------------------------------------
// Packet-type table

TEST(BridgePacketTable, NamesFlagsAndDatagrams) {
	// A packet type is the index of its own table row. Checking rows 0 and 143 pins both ends of
	// the table, and the numeric checks below catch a type that is renumbered.
	EXPECT_STREQ(bridgepacketinfo[0].name, "BP_SETSTATUS");
	EXPECT_STREQ(bridgepacketinfo[143].name, "BP_ENABLE");
	EXPECT_STREQ(bridgepacketinfo[BP_WRITETEXT].name, "BP_WRITETEXT");
	EXPECT_EQ(BP_WRITETEXT, 105);
	EXPECT_EQ(BP_DICTIONARYSET, 130);
	EXPECT_EQ(BP_SETSTATE, 82);
	EXPECT_EQ(BP_SETDATAINTERVAL, 54);
	EXPECT_EQ(BP_TIME, 108);

	const struct {
		uint32_t type;
		bool noreflect;
	} reflect[] = {{BP_WRITETEXT, true}, {BP_DICTIONARYSET, true}, {BP_CLEAR, true}, {BP_REBOOT, true},
	    {BP_SETSTATE, false}, {BP_SETDATAINTERVAL, false}, {BP_SETSTATUS, false}, {BP_ENABLE, false}};
	for (const auto &c : reflect)
		EXPECT_EQ((bridgepacketinfo[c.type].flags & BPINFO_NOREFLECT) != 0, c.noreflect)
		    << bridgepacketinfo[c.type].name;

	// The totals catch a flag or datagram change on a type that the samples do not name.
	int noreflect = 0, datagram = 0;
	for (uint32_t t = 0; t < BRIDGEPACKET_TYPE_COUNT; t++) {
		ASSERT_NE(bridgepacketinfo[t].name, nullptr);
		EXPECT_EQ(strncmp(bridgepacketinfo[t].name, "BP_", 3), 0);
		// BPINFO_NOREFLECT is the one flag bit a row may carry; a stray bit leaves a nonzero
		// remainder here.
		EXPECT_EQ(bridgepacketinfo[t].flags & ~BPINFO_NOREFLECT, 0u);
		noreflect += (bridgepacketinfo[t].flags & BPINFO_NOREFLECT) != 0;
		// Summing the answers counts the types only because the function answers exactly 0 or 1.
		datagram += bridgePacketSupportsDataGram(t);
	}
	EXPECT_EQ(noreflect, 37);
	EXPECT_EQ(datagram, 21);

	// 144 is the first value past the last row, 143, and 0xffffffff would be -1 if taken as an
	// int. Both must answer 0 without reading outside the table.
	const struct {
		uint32_t type;
		int expected;
	} dg[] = {{BP_VOLTAGECHANGE, 1}, {BP_ACCELERATIONCHANGE, 1}, {BP_PHCHANGE, 1}, {BP_SETSTATUS, 0},
	    {BP_ERROREVENT, 0}, {144, 0}, {0xffffffffu, 0}};
	for (const auto &c : dg)
		EXPECT_EQ(bridgePacketSupportsDataGram(c.type), c.expected) << c.type;
}

// ---------------------------------------------------------------------------
// Format language: shapes of the packets built

struct ShapeCase {
	const char *fmt;
	std::vector<uint32_t> types;
	// May be shorter than types; an entry past its end is expected to be unnamed.
	std::vector<const char *> names; // null for an unnamed entry
};

// The same eight integers go to every format. Variadic arguments that no conversion reads are
// ignored, and small positive values read the same as signed or unsigned.
int buildShape(BridgePacket **bp, const char *fmt) {
	// Every conversion in these formats takes an int-sized or pointer-free
	// scalar; enough integer arguments are passed for the longest format.
	return createBridgePacket(bp, BP_SETSTATE, fmt, 1, 2, 3, 4, 5, 6, 7, 8);
}

TEST(BridgePacketFormat, EntryTypesAndNames) {
	// In "%uhx=%d" the h belongs to the conversion, giving a 16-bit unsigned entry, so the second
	// name is just "x". In "a=b,c=%d" the characters pile up across both separators until the
	// conversion, giving one entry named "abc".
	const ShapeCase cases[] = {
	    {"%d%d", {BPE_I32, BPE_I32}, {nullptr, nullptr}},
	    {"_class_version_=%u,maxPacketLength=%u", {BPE_UI32, BPE_UI32}, {"_class_version_", "maxPacketLength"}},
	    // '=' and ',' are separators, never part of a name; blanks are kept.
	    {"a=b,c=%d", {BPE_I32}, {"abc"}},
	    {" x y=%c", {BPE_UI8}, {" x y"}},
	    {"%c%h%uh%u%d", {BPE_UI8, BPE_I16, BPE_UI16, BPE_UI32, BPE_I32}, {}},
	    // A letter after "u" other than h or l starts the next entry's name.
	    {"%uname=%d", {BPE_UI32, BPE_I32}, {nullptr, "name"}},
	    {"%uhx=%d", {BPE_UI16, BPE_I32}, {nullptr, "x"}},
	    // Name characters without a conversion at the end are dropped.
	    {"%d,trailing", {BPE_I32}, {nullptr}},
	    {"", {}, {}},
	};
	for (const ShapeCase &c : cases) {
		SCOPED_TRACE(c.fmt);
		PacketPtr p;
		ASSERT_EQ(buildShape(&p.bp, c.fmt), EKORVANE_OK);
		// Has to stop the test on a mismatch, because the loop below indexes the entries by the
		// expected count.
		ASSERT_EQ(p.bp->entrycnt, c.types.size());
		EXPECT_EQ(p.bp->source, 1u);
		EXPECT_EQ(p.bp->packetType, (uint32_t)BP_SETSTATE);
		for (size_t i = 0; i < c.types.size(); i++) {
			EXPECT_EQ(p.bp->entry[i].type, c.types[i]) << i;
			const char *want = i < c.names.size() ? c.names[i] : nullptr;
			// An unnamed entry holds a null name, not an empty string.
			if (want == nullptr)
				EXPECT_EQ(p.bp->entry[i].name, nullptr) << i;
			else
				EXPECT_STREQ(p.bp->entry[i].name, want) << i;
		}
	}
}

TEST(BridgePacketFormat, NullFormatGivesEmptyPacket) {
	PacketPtr p;
	ASSERT_EQ(createBridgePacket(&p.bp, BP_ENABLE, nullptr), EKORVANE_OK);
	EXPECT_EQ(p.bp->entrycnt, 0);
	EXPECT_EQ(p.bp->source, 1u);
	EXPECT_EQ(p.bp->packetType, (uint32_t)BP_ENABLE);
	// The creator starts with one reference, the one that destroyBridgePacket gives back.
	EXPECT_EQ(p.bp->_refcnt, 1);
}

// Joins n copies of conv, so "%u" with 3 gives "%u%u%u", which is three unnamed entries.
std::string repeatConversions(const char *conv, int n) {
	std::string s;
	for (int i = 0; i < n; i++)
		s += conv;
	return s;
}

// Failures leave the caller's variable null and nothing allocated (the
// sanitizer build's leak check covers the second part).
TEST(BridgePacketFormat, FailuresAndLimits) {
	// 63 characters is the longest name accepted; 64 is refused.
	std::string name63(63, 'n'), name64(64, 'n');
	std::string fmt63 = name63 + "=%u", fmt64 = name64 + "=%u";
	// 36 entries is the most a packet takes, and the 37th conversion fails with EKORVANE_2BIG.
	std::string fmt36 = repeatConversions("%u", 36), fmt37 = repeatConversions("%u", 37);
	// The leading text counts as an entry too: 1 + 35 reaches the limit of 36 and 1 + 36 passes
	// it.
	std::string fmt36named = "a=%s," + repeatConversions("%u", 35);
	std::string fmt37named = "a=%s," + repeatConversions("%u", 36);
	const struct {
		std::string fmt;
		// Selects the call below. A variadic argument must have the type its conversion reads, so
		// a "%s" cannot be served from the list of unsigned values.
		bool textFirst; // the first argument is a text, the others unsigned
		int expected;
	} cases[] = {
	    {fmt63, false, EKORVANE_OK},
	    {fmt64, false, EKORVANE_INVALIDARG},
	    {fmt36, false, EKORVANE_OK},
	    {fmt37, false, EKORVANE_2BIG},
	    {fmt36named, true, EKORVANE_OK},
	    {fmt37named, true, EKORVANE_2BIG}, // the text built before the failure is freed
	    {fmt36 + ",trailing", false, EKORVANE_OK},
	    {"%%", false, EKORVANE_INVALIDARG},
	    {"%q", false, EKORVANE_INVALIDARG},
	    {"%u%", false, EKORVANE_INVALIDARG},
	    {"x=%s,%5z", true, EKORVANE_INVALIDARG},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fmt);
		// A non-null start value shows that a failing call itself writes null, rather than leaving
		// alone a variable that already was null.
		BridgePacket *bp = reinterpret_cast<BridgePacket *>(0x1); // must be cleared
		int res;
		// Both calls pass enough values for 37 conversions: 37 unsigned ones, or a text followed
		// by 37. The over-long formats therefore fail on the entry limit and not by running out of
		// arguments.
		if (c.textFirst)
			res = createBridgePacket(&bp, BP_SETSTATE, c.fmt.c_str(), "text", 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u,
			    11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 24u, 25u, 26u, 27u, 28u, 29u, 30u, 31u,
			    32u, 33u, 34u, 35u, 36u, 37u);
		else
			res = createBridgePacket(&bp, BP_SETSTATE, c.fmt.c_str(), 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u,
			    13u, 14u, 15u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 24u, 25u, 26u, 27u, 28u, 29u, 30u, 31u, 32u, 33u,
			    34u, 35u, 36u, 37u);
		EXPECT_EQ(res, c.expected);
		// No PacketPtr guards this raw pointer, so the successful case has to destroy the packet
		// itself. That also nulls the variable, which lets the check after it cover both outcomes.
		if (res == EKORVANE_OK) {
			ASSERT_NE(bp, nullptr);
			EXPECT_LE(bp->entrycnt, 36);
			destroyBridgePacket(&bp);
		}
		EXPECT_EQ(bp, nullptr);
	}
}

TEST(BridgePacketFormat, TextAndArrayLimits) {
	// "%s" accepts 8192 characters without counting the terminator. "%J" does count it, so its
	// longest text is 8191 characters plus one byte.
	std::string s8192(8192, 's'), s8193(8193, 's');
	std::string j8191(8191, '1'), j8192(8192, '1');
	// The array limit is 8192 bytes whatever the element size: 8192 bytes, 1024 doubles of 8 bytes
	// or 4096 values of 2 bytes. Each buffer is one element longer, so even the refused counts
	// describe memory that exists.
	std::vector<uint8_t> bytes(8193, 7);
	std::vector<double> dbls(1025, 1.5);
	std::vector<uint16_t> u16(4097, 3);
	const struct {
		const char *what;
		// A count may be written as digits in the format. 99999999999 does not fit in 32 bits and
		// must be refused, not wrapped to some smaller count.
		const char *fmt;
		int count; // for "*" formats
		const void *arg;
		int expected;
	} cases[] = {
	    {"s 8192", "%s", 0, s8192.c_str(), EKORVANE_OK},
	    {"s 8193", "%s", 0, s8193.c_str(), EKORVANE_INVALIDARG},
	    {"s null", "%s", 0, nullptr, EKORVANE_OK}, // an entry without text
	    {"J 8191", "%J", 0, j8191.c_str(), EKORVANE_OK},
	    {"J 8192", "%J", 0, j8192.c_str(), EKORVANE_INVALIDARG},
	    {"J empty", "%J", 0, "", EKORVANE_INVALIDARG},
	    {"J null", "%J", 0, nullptr, EKORVANE_INVALIDARG},
	    {"R 8192", "%*R", 8192, bytes.data(), EKORVANE_OK},
	    {"R 8193", "%*R", 8193, bytes.data(), EKORVANE_INVALIDARG},
	    {"R -1", "%*R", -1, bytes.data(), EKORVANE_INVALIDARG},
	    {"R null", "%*R", 4, nullptr, EKORVANE_INVALIDARG},
	    {"G 1024", "%*G", 1024, dbls.data(), EKORVANE_OK},
	    {"G 1025", "%*G", 1025, dbls.data(), EKORVANE_INVALIDARG},
	    {"UH 4096", "%*UH", 4096, u16.data(), EKORVANE_OK},
	    {"UH 4097", "%*UH", 4097, u16.data(), EKORVANE_INVALIDARG},
	    {"digits 8192", "%8192R", 0, bytes.data(), EKORVANE_OK},
	    {"digits 99999999999", "%99999999999R", 0, bytes.data(), EKORVANE_INVALIDARG},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		PacketPtr p;
		// A "*" reads an int before the pointer. Passing the count to a format without "*" would
		// make the conversion take that int for its pointer, hence two forms of the call.
		int res = strchr(c.fmt, '*') ? createBridgePacket(&p.bp, BP_DATAOUT, c.fmt, c.count, c.arg)
		                             : createBridgePacket(&p.bp, BP_DATAOUT, c.fmt, c.arg);
		EXPECT_EQ(res, c.expected);
		// A packet exists exactly when the call succeeded.
		EXPECT_EQ(p.bp != nullptr, c.expected == EKORVANE_OK);
	}

	PacketPtr p;
	ASSERT_EQ(createBridgePacket(&p.bp, BP_DATAOUT, "%J", j8191.c_str()), EKORVANE_OK);
	// The stored length includes the terminator: 8191 + 1.
	EXPECT_EQ(p.bp->entry[0].len, 8192);
	EXPECT_STREQ(p.bp->entry[0].value.str, j8191.c_str());
}

TEST(BridgePacketFormat, ValuesAndArgumentOrder) {
	const double three[3] = {1.25, -2.5, 1e300};
	const uint8_t raw[2] = {9, 8};
	PacketPtr p;
	// Each "%*R" takes two arguments, a count and a pointer, and each other conversion takes one.
	// So 0 and raw feed entry 2, 77 feeds entry 3, and 2 and raw feed entry 4. One argument
	// misread would shift all the values after it.
	ASSERT_EQ(createBridgePacket(&p.bp, BP_DATA, "%3G%g%*R%u%*R%u%c%uh%l%ul%s%p", three, 4.5, 0, raw, 77u, 2, raw,
	              0xfffffffeu, -1, -1, (int64_t)-5, (uint64_t)0xffffffffffffffffull, "txt", (void *)raw),
	    EKORVANE_OK);
	BridgePacket *bp = p.bp;
	ASSERT_EQ(bp->entrycnt, 12);
	EXPECT_EQ(bp->entry[0].type, (uint32_t)BPE_DBLARRAY);
	EXPECT_EQ(bp->entry[0].cnt, 3);
	// Length is in bytes, count in elements: 3 doubles of 8 bytes make 24.
	EXPECT_EQ(bp->entry[0].len, 24);
	EXPECT_EQ(memcmp(bp->entry[0].value.dbla, three, sizeof three), 0);
	EXPECT_EQ(bp->entry[1].value.dbl, 4.5);
	// A count of 0 still takes the pointer, so the next value is read right.
	EXPECT_EQ(bp->entry[2].type, (uint32_t)BPE_UI8ARRAY);
	EXPECT_EQ(bp->entry[2].cnt, 0);
	// An empty array has no block at all, so code that reads value.arr must look at cnt first.
	EXPECT_EQ(bp->entry[2].value.arr, nullptr);
	EXPECT_EQ(bp->entry[3].value.u64, 77u);
	EXPECT_EQ(bp->entry[4].cnt, 2);
	EXPECT_EQ(bp->entry[4].value.u8a[1], 8);
	EXPECT_NE(bp->entry[4].value.u8a, raw);         // copied
	EXPECT_EQ(bp->entry[5].value.u64, 0xfffffffeu); // zero-extended
	EXPECT_EQ(bp->entry[6].value.i64, -1);          // "c" sign-extended
	// The entry holds the widened 64-bit -1; the getter narrows it to the low 8 bits, 255. The
	// 16-bit getter below gives 0xffff in the same way.
	EXPECT_EQ(getBridgePacketUInt8(bp, 6), 255);
	EXPECT_EQ(bp->entry[7].value.i64, -1); // "uh" sign-extended
	EXPECT_EQ(getBridgePacketUInt16(bp, 7), 0xffff);
	EXPECT_EQ(bp->entry[8].value.i64, -5);
	EXPECT_EQ(bp->entry[9].value.u64, 0xffffffffffffffffull);
	EXPECT_STREQ(bp->entry[10].value.str, "txt");
	// "%p" stores the address itself, unlike "%*R", which copies the bytes. The pointed-to memory
	// must outlive the use of the entry.
	EXPECT_EQ(bp->entry[11].value.ptr, raw);
}

// ---------------------------------------------------------------------------
// Lifetime

TEST(BridgePacketLifetime, ReferencesAndVariables) {
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_SETSTATE, "name=%s", "x"), EKORVANE_OK);
	// The count goes from 1 to 2. A retain does not produce a new pointer, so the second holder
	// copies the variable itself.
	retainBridgePacket(bp);
	BridgePacket *second = bp;
	// Only the variable passed in is cleared. The copy in second stays valid because one reference
	// is left.
	destroyBridgePacket(&bp);
	EXPECT_EQ(bp, nullptr);
	EXPECT_EQ(second->_refcnt, 1); // still alive
	destroyBridgePacket(&second);
	EXPECT_EQ(second, nullptr);
	destroyBridgePacket(&second); // null packet ignored
	destroyBridgePacket(nullptr);
}

TEST(BridgePacketLifetimeDeathTest, DestroyAtZeroIsFatal) {
	// The statement runs in a child process, so the abort ends only the child. The text is matched
	// against what the child writes to its error output.
	EXPECT_DEATH(
	    {
		    BridgePacket *bp = nullptr;
		    allocBridgePacket(&bp);
		    bp->_refcnt = 0;
		    destroyBridgePacket(&bp);
	    },
	    "bp->_refcnt > 0");
}

TEST(BridgePacketLifetime, ConcurrentRetainAndDestroy) {
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_SETSTATE, "%d", 1), EKORVANE_OK);
	constexpr int kThreads = 4, kRounds = 500;
	// Takes 4 * 500 = 2000 references up front, one for each round of each thread. The count then
	// cannot reach zero while a thread is still using the packet.
	for (int i = 0; i < kThreads * kRounds; i++)
		retainBridgePacket(bp);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		// Captures the pointer by value. Destroying clears the variable it is given, so each round
		// works on its own copy, mine, and loads it again before the second destroy.
		threads.emplace_back([bp] {
			for (int i = 0; i < kRounds; i++) {
				BridgePacket *mine = bp;
				// This pair cancels out; the destroy after it uses up one of the references taken
				// up front. Each round thus lowers the count by one, and 2001 ends at 1.
				retainBridgePacket(mine);
				destroyBridgePacket(&mine);
				mine = bp;
				destroyBridgePacket(&mine);
			}
		});
	}
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(bp->_refcnt, 1);
	destroyBridgePacket(&bp);
}

// Records released on one thread are reused by another (the usual way of
// an event: built by a device's thread, released by the dispatcher): every
// record handed out is as fresh as a new one, whatever the released one
// held, and the thread that ends gives its records back.
TEST(BridgePacketLifetime, RecordsReleasedOnAnotherThreadComeBackClean) {
	constexpr int kPackets = 300; // several batches of the record cache
	const std::string longText(200, 'x');
	std::vector<BridgePacket *> built(kPackets, nullptr);
	for (int i = 0; i < kPackets; i++) {
		// Fills as many parts of the record as it can: names, a short and a long text, a number
		// and an array. "%3R" takes the three letters of "abc" without the terminator.
		ASSERT_EQ(createBridgePacket(
		              &built[i], BP_DICTIONARYUPDATED, "key=%s,value=%s,n=%d,a=%3R", "k", longText.c_str(), i, "abc"),
		    EKORVANE_OK);
		bridgePacketSetKorvId(built[i], 77);
		bridgePacketSetChannelIndex(built[i], 3);
		bridgePacketSetIsEvent(built[i]);
	}
	std::thread releaser([&] {
		for (BridgePacket *&bp : built)
			destroyBridgePacket(&bp);
	});
	// The thread must have ended before new packets are built, since its end is what hands over
	// the records it still keeps.
	releaser.join();

	std::vector<BridgePacket *> again(kPackets, nullptr);
	// All the new packets are held until the loop is over. Destroying each one at once could hand
	// the same record out again and again, and the others would go unchecked.
	for (BridgePacket *&bp : again) {
		ASSERT_EQ(createBridgePacket(&bp, BP_ENABLE, nullptr), EKORVANE_OK);
		EXPECT_EQ(bp->entrycnt, 0);
		EXPECT_EQ(bp->slotsUsed, 0);
		EXPECT_EQ(bp->flags, 0u);
		EXPECT_EQ(bp->korvId, 0u);
		EXPECT_EQ(bp->channelIndex, 0);
		EXPECT_EQ(bp->replyString, nullptr);
		EXPECT_EQ(bp->netConn, nullptr);
		EXPECT_EQ(bp->textUsed, 0);
		EXPECT_EQ(bp->_refcnt, 1);
		for (const BridgePacketEntry &e : bp->entry) {
			EXPECT_EQ(e.name, nullptr);
			EXPECT_EQ(e.type, 0u);
			EXPECT_EQ(e.value.u64, 0u);
		}
		// Every byte, the entry slots' lengths and the text area included,
		// is as in a fresh record.
		alignas(BridgePacket) unsigned char fresh[sizeof(BridgePacket)] = {};
		// The expected image is all zero bytes except for three fields. source is copied from the
		// packet under test, so this comparison cannot judge it.
		reinterpret_cast<BridgePacket *>(fresh)->_refcnt = 1;
		reinterpret_cast<BridgePacket *>(fresh)->packetType = BP_ENABLE;
		reinterpret_cast<BridgePacket *>(fresh)->source = bp->source;
		// Comparing raw bytes includes any padding between fields, so a reused record has to match
		// there too. ASSERT stops at the first difference instead of reporting each byte.
		for (size_t i = 0; i < sizeof fresh; i++)
			ASSERT_EQ(reinterpret_cast<const unsigned char *>(bp)[i], fresh[i]) << "byte " << i;
	}
	for (BridgePacket *&bp : again)
		destroyBridgePacket(&bp);
}

// Short names and texts live in the record's own text area, the rest in
// blocks of their own; both kinds read back, can be replaced and are
// released (the sanitizer build checks that nothing leaks or is freed
// twice).
TEST(BridgePacketFormat, TextsInTheRecordAndBeyondIt) {
	// With its terminator this text fills the area exactly; the next one, a single character
	// longer, no longer fits.
	const std::string fits(BRIDGEPACKET_INLINE_TEXT - 1, 'a');
	const std::string over(BRIDGEPACKET_INLINE_TEXT, 'b');
	const std::string name40(40, 'n');
	struct Case {
		std::string fmt;
		std::vector<std::string> values;
		// An empty string stands for an unnamed entry, which the check below expects as a null
		// name.
		std::vector<std::string> names;
	} cases[] = {
	    {"%s", {""}, {""}},
	    {"%s", {fits}, {""}},
	    {"%s", {over}, {""}},
	    {"%s%s", {fits, "c"}, {"", ""}},
	    {"a=%s,b=%s,c=%s", {"1", "22", "333"}, {"a", "b", "c"}},
	    // The name fills the area: the value that follows gets its own block.
	    {name40 + "=%s,x=%s", {std::string(30, 'v'), "w"}, {name40, "x"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.fmt);
		PacketPtr p;
		// A variadic call cannot be built from a vector, so each number of values, one to three,
		// needs its own call.
		if (c.values.size() == 1)
			ASSERT_EQ(createBridgePacket(&p.bp, BP_SETSTATE, c.fmt.c_str(), c.values[0].c_str()), EKORVANE_OK);
		else if (c.values.size() == 2)
			ASSERT_EQ(createBridgePacket(&p.bp, BP_SETSTATE, c.fmt.c_str(), c.values[0].c_str(), c.values[1].c_str()),
			    EKORVANE_OK);
		else
			ASSERT_EQ(createBridgePacket(&p.bp, BP_SETSTATE, c.fmt.c_str(), c.values[0].c_str(), c.values[1].c_str(),
			              c.values[2].c_str()),
			    EKORVANE_OK);
		ASSERT_EQ(p.bp->entrycnt, c.values.size());
		// A text that does not fit must not be counted as used space in the area.
		EXPECT_LE(p.bp->textUsed, BRIDGEPACKET_INLINE_TEXT);
		for (size_t i = 0; i < c.values.size(); i++) {
			EXPECT_STREQ(getBridgePacketString(p.bp, static_cast<int>(i)), c.values[i].c_str()) << i;
			if (c.names[i].empty())
				EXPECT_EQ(p.bp->entry[i].name, nullptr) << i;
			else
				EXPECT_STREQ(p.bp->entry[i].name, c.names[i].c_str()) << i;
		}
		// Replacing a text, whichever kind it was, gives the new one.
		ASSERT_EQ(setBridgePacketString(p.bp, over.c_str(), 0), EKORVANE_OK);
		EXPECT_STREQ(getBridgePacketString(p.bp, 0), over.c_str());
		// Goes back from a text with its own block to a short one, so the block of the first
		// replacement has to be released.
		ASSERT_EQ(setBridgePacketString(p.bp, "s", 0), EKORVANE_OK);
		EXPECT_STREQ(getBridgePacketString(p.bp, 0), "s");
		// Replacing entry 0 must leave its neighbour alone, even where both texts shared the
		// record's area.
		if (c.values.size() > 1) {
			EXPECT_STREQ(getBridgePacketString(p.bp, 1), c.values[1].c_str());
		}
	}
}

// ---------------------------------------------------------------------------
// Entries

TEST(BridgePacketEntries, LookupAndArrayLengths) {
	const int32_t ints[3] = {1, 2, 3};
	PacketPtr p;
	// Gives entry 0 unnamed, entry 1 the array "a", entry 2 "b" and entry 3 a second "a". The
	// valid indexes are 0 to 3.
	ASSERT_EQ(createBridgePacket(&p.bp, BP_DATA, "%d,a=%3I,b=%d,a=%d", 0, ints, 1, 2), EKORVANE_OK);
	BridgePacket *bp = p.bp;
	EXPECT_EQ(getBridgePacketEntryOffsetByName(bp, "a"), 1); // first of two
	EXPECT_EQ(getBridgePacketEntryOffsetByName(bp, "b"), 2);
	EXPECT_EQ(getBridgePacketEntryOffsetByName(bp, "A"), -1); // case-sensitive
	EXPECT_EQ(getBridgePacketEntryOffsetByName(bp, ""), -1);  // unnamed never matches
	EXPECT_TRUE(hasBridgePacket(bp, 3));
	EXPECT_FALSE(hasBridgePacket(bp, 4));
	EXPECT_FALSE(hasBridgePacket(bp, -1));
	EXPECT_TRUE(hasBridgePacketByName(bp, "b"));
	EXPECT_FALSE(hasBridgePacketByName(bp, "c"));
	EXPECT_EQ(getBridgePacketArrayCnt(bp, 1), 3);
	// Three 32-bit elements make 12 bytes.
	EXPECT_EQ(getBridgePacketArrayLen(bp, 1), 12);
	EXPECT_EQ(getBridgePacketArrayCntByName(bp, "a"), 3);
	EXPECT_EQ(getBridgePacketArrayLenByName(bp, "a"), 12);

	// Clears the array and the name but keeps the slot, so later entries do not move. The lookup
	// of "a" now passes over entry 1 and finds entry 3.
	freeBridgePacketEntry(bp, 1, 1);
	EXPECT_EQ(bp->entry[1].value.arr, nullptr);
	EXPECT_EQ(bp->entry[1].name, nullptr);
	EXPECT_EQ(getBridgePacketEntryOffsetByName(bp, "a"), 3);
}

TEST(BridgePacketEntriesDeathTest, InternalMisuseIsFatal) {
	// Each statement builds its own packet, because it runs in a child process. Here a text type
	// is passed where an array type is required.
	EXPECT_DEATH(
	    {
		    PacketPtr p;
		    allocBridgePacket(&p.bp);
		    allocArray(p.bp, 1, BPE_STR, -1);
	    },
	    "Unsupported array type");
	EXPECT_DEATH(
	    {
		    PacketPtr p;
		    createBridgePacket(&p.bp, BP_DATA, "%d", 1);
		    getBridgePacketArrayCnt(p.bp, 0);
	    },
	    "Not an array type");
	// An unknown name is looked up as -1, which fails the range check before any entry is read.
	EXPECT_DEATH(
	    {
		    PacketPtr p;
		    createBridgePacket(&p.bp, BP_DATA, "%d", 1);
		    getBridgePacketArrayLenByName(p.bp, "missing");
	    },
	    "off >= 0 && off < bp->entrycnt");
}

// ---------------------------------------------------------------------------
// Routing fields, flags and the network connection

TEST(BridgePacketHeader, RoutingAndFlags) {
	PacketPtr p;
	ASSERT_EQ(allocBridgePacket(&p.bp), EKORVANE_OK);
	BridgePacket *bp = p.bp;
	// Each byte differs, so a value cut to 32 bits or with swapped halves would show.
	bridgePacketSetKorvId(bp, 0x1122334455667788ull);
	bridgePacketSetOpenChannelId(bp, 42);
	bridgePacketSetChannelIndex(bp, 63);
	EXPECT_EQ(bridgePacketGetKorvId(bp), 0x1122334455667788ull);
	EXPECT_EQ(bridgePacketGetOpenChannelId(bp), 42u);
	EXPECT_EQ(bridgePacketGetChannelIndex(bp), 63);

	EXPECT_FALSE(bridgePacketIsEvent(bp));
	EXPECT_FALSE(bridgePacketIsReply(bp));
	EXPECT_FALSE(bridgePacketIsFromNet(bp));
	bridgePacketSetIsEvent(bp);
	bridgePacketSetIsReply(bp, 0xbeef);
	EXPECT_TRUE(bridgePacketIsEvent(bp));
	EXPECT_TRUE(bridgePacketIsReply(bp));
	EXPECT_EQ(bp->replyId, 0xbeef);
	// Equality, not a bit test: the second setter must keep the first flag and no other bit may
	// appear.
	EXPECT_EQ(bp->flags, BPFLAG_EVENT | BPFLAG_REPLY);
}

// A minimal object of the network-connection kind, enough to count its
// references.
struct FakeConn {
	// Must stay the first member. The object functions and the casts in this test treat the
	// address of the whole struct as that of its header.
	KorvaneObject hdr;
};

std::atomic<int> fakeConnsFreed{0};

// Runs when the last reference is released. It deletes through the real type, clears the caller's
// variable and counts the deletion.
void fakeConnDelete(KorvaneObject **obj) {
	delete reinterpret_cast<FakeConn *>(*obj);
	*obj = nullptr;
	fakeConnsFreed++;
}

// The caller owns the one reference. Only the header exists behind the returned pointer, so it may
// be used for reference counting but never as a working connection.
KorvaneNetConn *newFakeConn() {
	FakeConn *c = new FakeConn();
	korvane_init(c, KORVTYPE_NETCONN, fakeConnDelete);
	return reinterpret_cast<KorvaneNetConn *>(c);
}

TEST(BridgePacketHeader, NetConnReferences) {
	KorvaneNetConn *a = newFakeConn();
	KorvaneNetConn *b = newFakeConn();
	// The counter runs on for the whole process, so the test compares against this starting value.
	int freedBefore = fakeConnsFreed;
	{
		PacketPtr p;
		ASSERT_EQ(allocBridgePacket(&p.bp), EKORVANE_OK);
		bridgePacketSetNetConn(p.bp, a);
		EXPECT_EQ(KorvaneGetRefCnt(a), 2);
		bridgePacketSetNetConn(p.bp, a); // the same connection again: kept alive
		EXPECT_EQ(KorvaneGetRefCnt(a), 2);
		// Sets the flag and also replaces the connection: the packet's reference to a is given
		// back, 2 to 1, and one to b is taken, 1 to 2.
		bridgePacketSetIsFromNet(p.bp, b);
		EXPECT_TRUE(bridgePacketIsFromNet(p.bp));
		EXPECT_EQ(bridgePacketGetNetConn(p.bp), b);
		EXPECT_EQ(KorvaneGetRefCnt(a), 1);
		EXPECT_EQ(KorvaneGetRefCnt(b), 2);
	}
	// Destroying the packet gave its reference back.
	EXPECT_EQ(KorvaneGetRefCnt(b), 1);

	PacketPtr p;
	ASSERT_EQ(allocBridgePacket(&p.bp), EKORVANE_OK);
	bridgePacketSetNetConn(p.bp, a);
	KorvaneRelease(&a); // the packet now holds the last reference
	EXPECT_EQ(fakeConnsFreed, freedBefore);
	// Setting null drops the packet's reference. As it was the last one, the connection is deleted
	// at once.
	bridgePacketSetNetConn(p.bp, nullptr);
	EXPECT_EQ(bridgePacketGetNetConn(p.bp), nullptr);
	EXPECT_EQ(fakeConnsFreed, freedBefore + 1);
	KorvaneRelease(&b);
	EXPECT_EQ(fakeConnsFreed, freedBefore + 2);
}

// ---------------------------------------------------------------------------
// Validation of packets from outside

TEST(BridgePacketValidate, MatchesFormats) {
	const int16_t sats[5] = {1, 2, 3, 4, 5};
	PacketPtr p;
	// Entry 2 has no name and can be matched only by position; the other four can be matched
	// either way.
	ASSERT_EQ(createBridgePacket(&p.bp, BP_SETSTATUS, "_class_version_=%u,dataInterval=%u,%g,sat=%5H,label=%s", 3u,
	              100u, 1.5, sats, "lab"),
	    EKORVANE_OK);
	// A count in the format is a minimum: sat holds 5 values, so "%5H" passes and "%12H" fails,
	// while "%H" and "%*H" ask for no length. A mismatch gives EKORVANE_INVALIDPACKET, but a
	// broken format such as "%q" gives EKORVANE_INVALIDARG, which blames the caller and not the
	// packet.
	const struct {
		const char *fmt;
		int expected;
	} cases[] = {
	    {"", EKORVANE_OK},
	    {nullptr, EKORVANE_OK},
	    {"_class_version_=%u,dataInterval=%u", EKORVANE_OK},
	    {"dataInterval=%u,_class_version_=%u", EKORVANE_OK}, // by name, any order
	    {"%u%u%g", EKORVANE_OK},                             // by position
	    {"%u%u%g%H%s", EKORVANE_OK},
	    {"%u%u%g%5H", EKORVANE_OK},
	    {"sat=%5H", EKORVANE_OK},
	    {"sat=%*H", EKORVANE_OK},
	    {"sat=%H", EKORVANE_OK},
	    {"sat=%12H", EKORVANE_INVALIDPACKET}, // shorter than needed
	    {"sat=%I", EKORVANE_INVALIDPACKET},   // wrong array type
	    {"dataInterval=%d", EKORVANE_INVALIDPACKET},
	    {"dataInterval=%f", EKORVANE_INVALIDPACKET},
	    {"missing=%u", EKORVANE_INVALIDPACKET},
	    {"%u%u%d", EKORVANE_INVALIDPACKET},
	    {"%u%u%g%H%s%d", EKORVANE_INVALIDPACKET}, // beyond the last entry
	    {"label=%s", EKORVANE_OK},
	    {"label=%J", EKORVANE_INVALIDPACKET},
	    {"%q", EKORVANE_INVALIDARG},
	};
	for (const auto &c : cases)
		EXPECT_EQ(validateBridgePacket(p.bp, c.fmt), c.expected) << (c.fmt ? c.fmt : "(null)");
	// A null packet gets an error code of its own, even with a valid format.
	EXPECT_EQ(validateBridgePacket(nullptr, "%u"), EKORVANE_FAULT);
}

} // namespace

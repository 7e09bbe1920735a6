// Bridge packets in their JSON wire form: the exact layout, what the reader
// accepts and refuses from a peer, the round trip, and raw data carried as
// base64 chunks.
#include <gtest/gtest.h>

#include <locale.h>
#include <math.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "core/errors.h"
#include "korvane22/enums.h"
#include "korvane22/log.h"
#include "network/network.h"
#include "core/object.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"

namespace {

// Owns one packet but starts empty, so that functions returning a packet through a pointer can
// fill it. Copying is deleted because two owners would destroy the same packet. After a refused
// parse the pointer is null, so the destructor also runs on an empty holder.
struct PacketPtr {
	BridgePacket *bp = nullptr;
	PacketPtr() = default;
	// Takes over the caller's packet, which must not be destroyed elsewhere.
	explicit PacketPtr(BridgePacket *p) : bp(p) {}
	PacketPtr(const PacketPtr &) = delete;
	PacketPtr &operator=(const PacketPtr &) = delete;
	~PacketPtr() { destroyBridgePacket(&bp); }
	BridgePacket *operator->() const { return bp; }
};

// A connection object for the parser, released at the end of the scope. Its address turns up again
// in the log line that a successful parse writes.
struct Conn {
	KorvaneNetConn *c = nullptr;
	Conn() { KorvaneNetConnCreate(&c, "server", "127.0.0.1:5661"); }
	~Conn() { KorvaneRelease(&c); }
};

// Renders into a buffer of exactly `size` bytes on the heap, so that any
// write past it is caught.
int renderInto(const BridgePacket *bp, size_t size, std::string *out) {
	// A size of 0 still allocates one byte, so there is a valid pointer to pass, while the
	// renderer is told 0.
	std::unique_ptr<char[]> buf(new char[size == 0 ? 1 : size]);
	size_t n = size;
	// The size argument works both ways: it goes in as the room in the buffer and comes back as
	// the length of the text without its NUL.
	int rc = renderBridgePacketJSON(bp, buf.get(), &n);
	if (rc == EKORVANE_OK && out != nullptr) {
		// Strictly less, because the terminating NUL needs a byte of the buffer too.
		EXPECT_LT(n, size);
		EXPECT_EQ(buf[n], '\0');
		out->assign(buf.get(), n);
	}
	return rc;
}

std::string render(const BridgePacket *bp) {
	std::string s;
	// The largest size the renderer takes; one byte more is refused, whatever the length of the
	// text.
	EXPECT_EQ(renderInto(bp, BRIDGEPACKET_JSON_MAXSIZE, &s), EKORVANE_OK);
	return s;
}

// Parses from a heap copy of exactly the text's length (no terminator), so
// that reading past the given length is caught.
int parse(KorvaneNetConn *conn, const std::string &text, PacketPtr &out) {
	std::unique_ptr<char[]> copy(new char[text.size() == 0 ? 1 : text.size()]);
	memcpy(copy.get(), text.data(), text.size());
	// The holder may still own a packet from an earlier call, which would be lost when the pointer
	// is overwritten below.
	destroyBridgePacket(&out.bp);
	// Starts from a bogus non-null pointer, so that a failing parse has to store null itself. If
	// it left the pointer alone, the null checks in the tests would fail.
	BridgePacket *bp = reinterpret_cast<BridgePacket *>(uintptr_t{1});
	int rc = parseBridgePacketJSON(conn, &bp, copy.get(), text.size());
	out.bp = bp;
	return rc;
}

// The header up to the entry count, for a packet of type 54, ending in a comma so that the count
// and the entries can follow directly.
const std::string kHead = R"({"v":0,"s":1,"f":0,"p":54,"I":0,"O":0,"X":0,)";

// A wire text holding the given members of "e" and entry count.
std::string withEntries(const std::string &members, int count = 1) {
	// The count goes in front of the entries because the reader does not look at members after
	// "e". It is a separate argument so that a test can state a count that disagrees with the
	// members.
	return kHead + "\"c\":" + std::to_string(count) + ",\"e\":{" + members + "}}";
}

// Builds a JSON list of n equal elements, for instance [7,7,7] for "7" and 3. It serves the cases
// at the size limits.
std::string repeatList(const char *element, int n) {
	std::string s = "[";
	for (int i = 0; i < n; i++) {
		if (i)
			s += ",";
		s += element;
	}
	return s + "]";
}

// Each test gets a fresh connection, whose token array the parser works in.
class BridgePacketJson : public ::testing::Test {
  protected:
	Conn conn_;
};

// ---------------------------------------------------------------------------
// Rendering

TEST_F(BridgePacketJson, RendersTheExactWireForm) {
	// The arrays sit at the ends of their types' ranges, where a wrong width or sign shows in the
	// text. The builders capture them by reference, so they must outlive the loop at the end of
	// the test.
	const uint8_t u8[] = {0, 128, 255};
	const int16_t i16[] = {-32768, 32767};
	const uint16_t u16[] = {0, 65535};
	const int32_t i32[] = {-1, 70000};
	const uint32_t u32[] = {0, 4294967295u};
	const int64_t i64[] = {INT64_MIN, INT64_MAX};
	const uint64_t u64[] = {0, UINT64_MAX};
	const double dbl[] = {0.1, 1e300};

	// The builders run one at a time in the loop below, and each hands over a packet that the
	// loop's holder destroys.
	struct Case {
		const char *what;
		std::function<BridgePacket *()> build;
		std::string expected;
	} cases[] = {
	    {"empty packet",
	        [] {
		        // A null format makes a packet without entries; the line feed after the opening
		        // brace is written all the same.
		        BridgePacket *bp;
		        EXPECT_EQ(createBridgePacket(&bp, 143, nullptr), 0);
		        return bp;
	        },
	        "{\"v\":0,\"s\":1,\"f\":0,\"p\":143,\"I\":0,\"O\":0,\"X\":0,\"c\":0,\"e\":{\n}}"},
	    {"data interval request",
	        [] {
		        BridgePacket *bp;
		        EXPECT_EQ(createBridgePacket(&bp, BP_SETDATAINTERVAL, "%u", 100), 0);
		        bridgePacketSetKorvId(bp, 7);
		        return bp;
	        },
	        "{\"v\":0,\"s\":1,\"f\":0,\"p\":54,\"I\":7,\"O\":0,\"X\":0,\"c\":1,\"e\":{\n"
	        "\"0\":{\"t\":\"u\",\"v\":100}\n"
	        "}}"},
	    {"routing fields and flags",
	        [] {
		        BridgePacket *bp;
		        EXPECT_EQ(createBridgePacket(&bp, 2, "x=%d", -5), 0);
		        bridgePacketSetKorvId(bp, UINT64_MAX);
		        // The bytes of this id all differ, so a swapped order would change the decimal
		        // number 72623859790382856.
		        bridgePacketSetOpenChannelId(bp, 0x0102030405060708ull);
		        bridgePacketSetChannelIndex(bp, -1);
		        // The event and reply marks together give the 5 in the expected flags. The 9
		        // passed with the reply has no member of its own in the text.
		        bridgePacketSetIsEvent(bp);
		        bridgePacketSetIsReply(bp, 9);
		        return bp;
	        },
	        "{\"v\":0,\"s\":1,\"f\":5,\"p\":2,\"I\":18446744073709551615,\"O\":72623859790382856,"
	        "\"X\":-1,\"c\":1,\"e\":{\n"
	        "\"x\":{\"t\":\"d\",\"v\":-5}\n"
	        "}}"},
	    {"every entry type",
	        [&] {
		        BridgePacket *bp;
		        // Arguments follow the format one by one, and a number before an array letter is
		        // its element count. The -1 given for %c comes out as 18446744073709551615 because
		        // the renderer writes the widened 64-bit value, not the byte. Entries without a
		        // name are keyed by their index, so the first array, after ten named entries, is
		        // "10".
		        EXPECT_EQ(createBridgePacket(&bp, 54,
		                      "a=%c,b=%h,c=%uh,d=%d,e=%u,f=%l,g=%ul,h=%f,i=%g,j=%s,"
		                      "%3R,%2H,%2UH,%2I,%2U,%2L,%2UL,%2G,%J",
		                      -1, -2, 65535, -70000, 4000000000u, int64_t{-5}, UINT64_MAX, 1.5, -0.000123,
		                      "q\"\\\n\x01", u8, i16, u16, i32, u32, i64, u64, dbl, "{\"k\":[1,2]}"),
		            0);
		        return bp;
	        },
	        "{\"v\":0,\"s\":1,\"f\":0,\"p\":54,\"I\":0,\"O\":0,\"X\":0,\"c\":19,\"e\":{\n"
	        R"("a":{"t":"c","v":18446744073709551615},
"b":{"t":"h","v":-2},
"c":{"t":"uh","v":65535},
"d":{"t":"d","v":-70000},
"e":{"t":"u","v":4000000000},
"f":{"t":"l","v":-5},
"g":{"t":"ul","v":18446744073709551615},
"h":{"t":"f","v":1.500000e+00},
"i":{"t":"g","v":-1.230000e-04},
"j":{"t":"s","v":"q\"\\\n\u0001"},
"10":{"t":"R","v":[0,128,255]},
"11":{"t":"H","v":[-32768,32767]},
"12":{"t":"UH","v":[0,65535]},
"13":{"t":"I","v":[-1,70000]},
"14":{"t":"U","v":[0,4294967295]},
"15":{"t":"L","v":[-9223372036854775808,9223372036854775807]},
"16":{"t":"UL","v":[0,18446744073709551615]},
"17":{"t":"G","v":[1.000000e-01,1.000000e+300]},
"18":{"t":"J","v":{"k":[1,2]}}
}})"},
	    {"no-value entry, text without text, empty array, infinities",
	        [&] {
		        BridgePacket *bp;
		        // A packet that is only allocated has source 0 and type 0, as the expected header
		        // shows. The reader would refuse source 0, so this form is checked as text only.
		        EXPECT_EQ(allocBridgePacket(&bp), 0);
		        bp->entrycnt = 1; // a BPE_NONE entry at index 0
		        EXPECT_EQ(addBridgePacketString(bp, nullptr, "n"), 0);
		        EXPECT_EQ(addBridgePacketUInt32Array(bp, u32, 0, "z"), 0);
		        // JSON has no infinity. The positive one is written as 1e+999, a number too large
		        // for a double, which reads back as infinity; the negative one is written as -inf,
		        // which this reader accepts, as the round trip shows.
		        EXPECT_EQ(addBridgePacketDouble(bp, INFINITY, "pi"), 0);
		        EXPECT_EQ(addBridgePacketDouble(bp, -INFINITY, "ni"), 0);
		        return bp;
	        },
	        "{\"v\":0,\"s\":0,\"f\":0,\"p\":0,\"I\":0,\"O\":0,\"X\":0,\"c\":5,\"e\":{\n"
	        R"("0":{"t":"0"},
"n":{"t":"s","v":""},
"z":{"t":"U","v":[]},
"pi":{"t":"g","v":1e+999},
"ni":{"t":"g","v":-inf}
}})"},
	};
	for (const Case &c : cases) {
		PacketPtr bp(c.build());
		ASSERT_NE(bp.bp, nullptr) << c.what;
		EXPECT_EQ(render(bp.bp), c.expected) << c.what;
	}
}

TEST_F(BridgePacketJson, RenderingNeedsRoomForTheWholeTextAndItsEnd) {
	const double two[] = {1, 2};
	PacketPtr bp;
	// A number, a named text and an array, so that the growing buffer below runs out in the middle
	// of each kind of value.
	ASSERT_EQ(createBridgePacket(&bp.bp, BP_SETDATAINTERVAL, "%u,name=%s,%2G", 100, "text", two), 0);
	const std::string full = render(bp.bp);
	const size_t lastLf = full.rfind('\n') + 1; // the entries end here

	// Every buffer too small fails without writing past its end.
	for (size_t size = 0; size < full.size() + 1; size++)
		EXPECT_EQ(renderInto(bp.bp, size, nullptr), EKORVANE_INVALIDARG) << size;
	// This size holds the entries up to their last line feed and lacks only the two closing braces
	// and the NUL.
	EXPECT_EQ(renderInto(bp.bp, lastLf, nullptr), EKORVANE_INVALIDARG);
	std::string out;
	// One byte more than the text is the smallest size that succeeds.
	EXPECT_EQ(renderInto(bp.bp, full.size() + 1, &out), EKORVANE_OK);
	EXPECT_EQ(out, full);

	// A buffer above the largest payload is refused before anything else.
	std::vector<char> big(BRIDGEPACKET_JSON_MAXSIZE + 1);
	// The short text would fit easily here, so the refusal comes from the stated size alone.
	size_t n = big.size();
	EXPECT_EQ(renderBridgePacketJSON(bp.bp, big.data(), &n), EKORVANE_INVALIDARG);
	// The variable is both input and output, so it is set again before the next call.
	n = BRIDGEPACKET_JSON_MAXSIZE;
	EXPECT_EQ(renderBridgePacketJSON(bp.bp, big.data(), &n), EKORVANE_OK);
	EXPECT_EQ(n, full.size());
}

TEST_F(BridgePacketJson, RenderingRefusesWhatHasNoWireForm) {
	const std::string quotes8192(8192, '"'); // escapes to 16384 characters + NUL
	// Each quote becomes two characters: 8191 of them make 16382, and the "x" added below brings
	// the text to 16383, which with its NUL fills 16384 bytes exactly.
	const std::string quotes8191(8191, '"');
	struct Case {
		const char *what;
		std::function<void(BridgePacket *)> add;
		int rc;
	} cases[] = {
	    {"escaped text of 16383 characters",
	        [&](BridgePacket *bp) { addBridgePacketString(bp, (quotes8191 + "x").c_str(), "s"); }, EKORVANE_OK},
	    {"escaped text beyond the working buffer",
	        [&](BridgePacket *bp) { addBridgePacketString(bp, quotes8192.c_str(), "s"); }, EKORVANE_INVALID},
	    {"pointer entry", [](BridgePacket *bp) { addBridgePacketPtr(bp, bp, "p"); }, EKORVANE_UNSUPPORTED},
	    {"unknown entry type", [](BridgePacket *bp) { bp->entry[bp->entrycnt++].type = 21; }, EKORVANE_UNSUPPORTED},
	};
	for (const Case &c : cases) {
		PacketPtr bp;
		// The plain number takes index 0, so the entry under test is at index 1, where the cleanup
		// below looks for it.
		ASSERT_EQ(createBridgePacket(&bp.bp, 1, "%d", 1), 0);
		c.add(bp.bp);
		std::string out;
		EXPECT_EQ(renderInto(bp.bp, BRIDGEPACKET_JSON_MAXSIZE, &out), c.rc) << c.what;
		// The invented type is taken back before the holder destroys the packet, so that freeing
		// meets a type it knows.
		if (bp->entry[1].type == 21)
			bp->entry[1].type = BPE_NONE;
	}
}

// ---------------------------------------------------------------------------
// Round trip

TEST_F(BridgePacketJson, WhatIsRenderedParsesBackToTheSamePacket) {
	const int16_t i16[] = {-2, 300};
	const int32_t i32[] = {-1, 70000};
	const uint64_t u64[] = {1, UINT64_MAX};
	const double dbl[] = {0.1, -2.5e-7};
	PacketPtr bp;
	// Twenty entries, mostly unnamed. The empty array takes a null argument, and the named text
	// and the number 42 after it would come out wrong if that argument were not consumed.
	ASSERT_EQ(createBridgePacket(&bp.bp, BP_SETDATAINTERVAL,
	              "%c,%h,%d,%u,%l,%ul,%g,%g,%g,%g,%g,%s,%2H,%2I,%2UL,%2G,%J,%0R,txt=%s,%d", 200, -3, INT32_MIN,
	              4000000000u, INT64_MIN, UINT64_MAX, 0.1, 3.14159265, 1e300, -INFINITY, INFINITY,
	              "tab\there \"q\" \\ \x1f", i16, i32, u64, dbl, "{\"a\":[1,2],\"b\":\"}\"}", nullptr, "after", 42),
	    0);
	// This id is above the largest signed 64-bit number and needs more digits than a double holds,
	// so a reader going through either type would change it.
	bridgePacketSetKorvId(bp.bp, 0xFEDCBA9876543210ull);
	bridgePacketSetOpenChannelId(bp.bp, 77);
	bridgePacketSetChannelIndex(bp.bp, 63);
	bridgePacketSetIsEvent(bp.bp);

	const std::string text = render(bp.bp);
	PacketPtr back;
	ASSERT_EQ(parse(conn_.c, text, back), EKORVANE_OK);
	EXPECT_EQ(back->source, 1u);
	EXPECT_EQ(back->packetType, static_cast<uint32_t>(BP_SETDATAINTERVAL));
	EXPECT_EQ(back->flags, BPFLAG_EVENT);
	EXPECT_EQ(back->korvId, 0xFEDCBA9876543210ull);
	EXPECT_EQ(back->openChannelId, 77u);
	EXPECT_EQ(back->channelIndex, 63);
	// The parsed packet belongs to the caller alone. The connection only lent its tokens and is
	// not attached to the packet.
	EXPECT_EQ(back->_refcnt, 1);
	EXPECT_EQ(back->netConn, nullptr);
	ASSERT_EQ(back->entrycnt, bp->entrycnt);
	for (int i = 0; i < bp->entrycnt; i++) {
		EXPECT_EQ(back->entry[i].type, bp->entry[i].type) << i;
		// Unnamed entries come back named by their index.
		const std::string name = bp->entry[i].name ? bp->entry[i].name : std::to_string(i);
		ASSERT_NE(back->entry[i].name, nullptr);
		EXPECT_EQ(back->entry[i].name, name);
	}
	EXPECT_EQ(getBridgePacketUInt8(back.bp, 0), 200);
	EXPECT_EQ(getBridgePacketInt16(back.bp, 1), -3);
	EXPECT_EQ(getBridgePacketInt32(back.bp, 2), INT32_MIN);
	EXPECT_EQ(getBridgePacketUInt32(back.bp, 3), 4000000000u);
	EXPECT_EQ(getBridgePacketInt64(back.bp, 4), INT64_MIN);
	EXPECT_EQ(getBridgePacketUInt64(back.bp, 5), UINT64_MAX);
	// Seven significant digits travel; 0.1 and the unknown-value 1e300 come
	// back exactly.
	EXPECT_EQ(getBridgePacketDouble(back.bp, 6), 0.1);
	// Written as 3.141593e+00, so 3.14159265 comes back rounded to six decimals. Values needing
	// more digits do not survive the trip.
	EXPECT_EQ(getBridgePacketDouble(back.bp, 7), 3.141593);
	EXPECT_EQ(getBridgePacketDouble(back.bp, 8), 1e300);
	EXPECT_EQ(getBridgePacketDouble(back.bp, 9), -INFINITY);
	EXPECT_EQ(getBridgePacketDouble(back.bp, 10), INFINITY);
	EXPECT_STREQ(getBridgePacketString(back.bp, 11), "tab\there \"q\" \\ \x1f");
	EXPECT_EQ(getBridgePacketArrayCnt(back.bp, 12), 2);
	EXPECT_EQ(getBridgePacketInt16Array(back.bp, 12)[0], -2);
	EXPECT_EQ(getBridgePacketInt16Array(back.bp, 12)[1], 300);
	EXPECT_EQ(getBridgePacketInt32Array(back.bp, 13)[0], -1);
	EXPECT_EQ(getBridgePacketInt32Array(back.bp, 13)[1], 70000);
	EXPECT_EQ(getBridgePacketUInt64Array(back.bp, 14)[1], UINT64_MAX);
	EXPECT_EQ(getBridgePacketDoubleArray(back.bp, 15)[0], 0.1);
	EXPECT_EQ(getBridgePacketDoubleArray(back.bp, 15)[1], -2.5e-7);
	EXPECT_STREQ(back->entry[16].value.str, "{\"a\":[1,2],\"b\":\"}\"}");
	// The length of a JSON entry counts the terminating NUL, hence the 1 added to strlen.
	EXPECT_EQ(back->entry[16].len, strlen("{\"a\":[1,2],\"b\":\"}\"}") + 1);
	EXPECT_EQ(getBridgePacketArrayCnt(back.bp, 17), 0);
	// An empty array comes back as a null pointer with count 0, the same state the appender makes.
	EXPECT_EQ(getBridgePacketUInt8Array(back.bp, 17), nullptr);
	EXPECT_STREQ(getBridgePacketStringByName(back.bp, "txt"), "after");
	EXPECT_EQ(getBridgePacketInt32(back.bp, 19), 42);

	// Rendering the parsed packet gives the same text again: the index
	// names are written as the indexes were.
	EXPECT_EQ(render(back.bp), text);
}

// ---------------------------------------------------------------------------
// Parsing: what a peer may send

TEST_F(BridgePacketJson, ParsesWhatAPeerMaySend) {
	// Each case gives a text, often odd, that must be accepted, and a check of what was made of
	// it. Some cases sit exactly on a limit: 8189 letters and their two quotes make 8191
	// characters, the longest JSON text taken.
	struct Case {
		const char *what;
		std::string text;
		std::function<void(const BridgePacket *)> check;
	} cases[] = {
	    {"keys by first character, extra members, source default",
	        R"({"version":0,"pt":5,"name":"x","nothing":null,"zflag":true,"e":{}})",
	        [](const BridgePacket *bp) {
		        // No member starts with "s" here, so the source falls back to 2.
		        EXPECT_EQ(bp->source, 2u);
		        // The type comes from "pt", since only the first character of a header key counts.
		        EXPECT_EQ(bp->packetType, 5u);
		        EXPECT_EQ(bp->entrycnt, 0);
	        }},
	    {"low 32 bits of flags and index, 64-bit ids",
	        R"({"s":1,"f":4294967299,"X":4294967297,"I":18446744073709551615,"O":1,"e":{}})",
	        [](const BridgePacket *bp) {
		        EXPECT_EQ(bp->source, 1u);
		        // 4294967299 is 2^32 + 3, so its low 32 bits are 3. The index 4294967297 is cut to
		        // 1 in the same way.
		        EXPECT_EQ(bp->flags, 3u);
		        EXPECT_EQ(bp->channelIndex, 1);
		        EXPECT_EQ(bp->korvId, UINT64_MAX);
		        EXPECT_EQ(bp->openChannelId, 1u);
	        }},
	    {"largest packet type, negative index", R"({"p":4294967295,"X":-3,"e":{}})",
	        [](const BridgePacket *bp) {
		        // The packet type is not cut like flags and index: this is the largest one taken,
		        // and 4294967296 is among the refused inputs.
		        EXPECT_EQ(bp->packetType, 4294967295u);
		        EXPECT_EQ(bp->channelIndex, -3);
	        }},
	    {"members after e are not read", R"({"c":0,"e":{},"v":1,"s":9})",
	        [](const BridgePacket *bp) { EXPECT_EQ(bp->source, 2u); }},
	    {"c after e is not read", R"({"e":{"0":{"t":"u","v":1}},"c":1})",
	        [](const BridgePacket *bp) { EXPECT_EQ(bp->entrycnt, 0); }},
	    {"members beyond c are ignored", withEntries(R"("0":{"t":"u","v":1},"1":{"t":"p","v":2})"),
	        [](const BridgePacket *bp) {
		        // The count of 1 stops the reader before the second member. That member is a
		        // pointer entry, which would have the whole packet refused if it were read.
		        EXPECT_EQ(bp->entrycnt, 1);
		        EXPECT_EQ(getBridgePacketUInt32ByName(bp, "0"), 1u);
	        }},
	    {"bytes narrowed", withEntries(R"("0":{"t":"R","v":[255,256]})"),
	        [](const BridgePacket *bp) {
		        ASSERT_EQ(getBridgePacketArrayCnt(bp, 0), 2);
		        EXPECT_EQ(getBridgePacketUInt8Array(bp, 0)[0], 255);
		        // Elements of a byte array are cut to 8 bits, so 256 becomes 0 and is not an
		        // error.
		        EXPECT_EQ(getBridgePacketUInt8Array(bp, 0)[1], 0);
	        }},
	    {"value before type reads as no value", withEntries(R"("0":{"v":7,"t":"u"})"),
	        [](const BridgePacket *bp) { EXPECT_EQ(getBridgePacketUInt32(bp, 0), 0u); }},
	    {"escapes undone in texts, names kept raw", withEntries(R"("a\"b":{"t":"s","v":"a\u0041\n\/"})"),
	        [](const BridgePacket *bp) {
		        // The name stays four characters with its backslash, while the value is decoded to
		        // the four characters a, A, line feed and slash.
		        EXPECT_STREQ(bp->entry[0].name, "a\\\"b");
		        EXPECT_STREQ(getBridgePacketString(bp, 0), "aA\n/");
	        }},
	    {"text entry without value is empty", withEntries(R"("0":{"t":"s"})"),
	        [](const BridgePacket *bp) { EXPECT_STREQ(getBridgePacketString(bp, 0), ""); }},
	    {"type change drops a text read before it", withEntries(R"("0":{"t":"s","v":"abc","t":"u"})"),
	        [](const BridgePacket *bp) { EXPECT_EQ(getBridgePacketUInt32(bp, 0), 0u); }},
	    {"type change never turns a number into a text", withEntries(R"("0":{"t":"u","v":12345,"t":"s"})"),
	        [](const BridgePacket *bp) { EXPECT_STREQ(getBridgePacketString(bp, 0), ""); }},
	    {"array values without members are empty arrays",
	        withEntries(R"("0":{"t":"U","v":5},"1":{"t":"U","v":{}},"2":{"t":"U","v":[]},"3":{"t":"G","v":"x"})", 4),
	        [](const BridgePacket *bp) {
		        for (int i = 0; i < 4; i++) {
			        // A number, an object without members, an empty list and a string all end up
			        // as the same empty array.
			        EXPECT_EQ(getBridgePacketArrayCnt(bp, i), 0);
			        EXPECT_EQ(bp->entry[i].value.arr, nullptr);
		        }
	        }},
	    {"JSON entries keep their text and the next entry reads",
	        withEntries(R"("0":{"t":"J","v":{"a":[1,2]}},"1":{"t":"J","v":"s"},"2":{"t":"d","v":-3})", 3),
	        [](const BridgePacket *bp) {
		        EXPECT_STREQ(bp->entry[0].value.str, "{\"a\":[1,2]}");
		        // The text {"a":[1,2]} has 11 characters, and the NUL makes 12.
		        EXPECT_EQ(bp->entry[0].len, 12);
		        // A JSON entry keeps the raw text of its value, so a string keeps its quotes.
		        EXPECT_STREQ(bp->entry[1].value.str, "\"s\"");
		        EXPECT_EQ(getBridgePacketInt32(bp, 2), -3);
	        }},
	    {"other entry members skipped whole", withEntries(R"("0":{"t":"u","x":[1,{"y":2}],"v":9})"),
	        [](const BridgePacket *bp) { EXPECT_EQ(getBridgePacketUInt32(bp, 0), 9u); }},
	    {"unknown letters give no value", withEntries(R"("0":{"t":"z","v":5},"1":{"t":"ux","v":[1]})", 2),
	        [](const BridgePacket *bp) {
		        EXPECT_EQ(bp->entry[0].type, static_cast<uint32_t>(BPE_NONE));
		        // The first letter of "ux" is a valid type, but the whole string has to match. The
		        // value, here a list, is passed over.
		        EXPECT_EQ(bp->entry[1].type, static_cast<uint32_t>(BPE_NONE));
	        }},
	    {"largest byte array", withEntries("\"0\":{\"t\":\"R\",\"v\":" + repeatList("7", 8192) + "}"),
	        [](const BridgePacket *bp) {
		        EXPECT_EQ(getBridgePacketArrayCnt(bp, 0), 8192);
		        EXPECT_EQ(getBridgePacketUInt8Array(bp, 0)[8191], 7);
	        }},
	    {"largest 8-byte array", withEntries("\"0\":{\"t\":\"UL\",\"v\":" + repeatList("1", 8191) + "}"),
	        [](const BridgePacket *bp) {
		        EXPECT_EQ(getBridgePacketArrayCnt(bp, 0), 8191);
		        // 8191 elements of 8 bytes take 65528 bytes. One more would make 65536, which no
		        // longer fits the 16-bit length.
		        EXPECT_EQ(getBridgePacketArrayLen(bp, 0), 65528);
	        }},
	    {"longest JSON text", withEntries("\"0\":{\"t\":\"J\",\"v\":\"" + std::string(8189, 'j') + "\"}"),
	        [](const BridgePacket *bp) { EXPECT_EQ(strlen(bp->entry[0].value.str), 8191u); }},
	    {"a name cut inside an escape loses the escape",
	        withEntries("\"" + std::string(16382, 'n') + "\\\"tail\":{\"t\":\"u\",\"v\":1}"),
	        [](const BridgePacket *bp) { EXPECT_EQ(std::string(bp->entry[0].name), std::string(16382, 'n')); }},
	    {"a NUL ends the text", std::string(R"({"e":{}})") + std::string("\0garbage", 8),
	        [](const BridgePacket *bp) { EXPECT_EQ(bp->entrycnt, 0); }},
	    {"header numbers in every form the number readers take",
	        R"({"p":007,"I":1K,"O":9999999999999999999,"f":18446744073709551615,"X":-0,"e":{}})",
	        [](const BridgePacket *bp) {
		        EXPECT_EQ(bp->packetType, 7u);
		        // A K multiplies by 1024, so 1K reads as 1024.
		        EXPECT_EQ(bp->korvId, 1024u);
		        EXPECT_EQ(bp->openChannelId, 9999999999999999999ull);
		        // The 64-bit maximum is cut to its low 32 bits, which are all ones.
		        EXPECT_EQ(bp->flags, UINT32_MAX);
		        EXPECT_EQ(bp->channelIndex, 0);
	        }},
	    {"entry numbers in every form the number readers take",
	        withEntries(R"("0":{"t":"l","v":-123456789012345678},"1":{"t":"l","v":-9223372036854775808},)"
	                    R"("2":{"t":"l","v":9223372036854775807},"3":{"t":"ul","v":18446744073709551615},)"
	                    R"("4":{"t":"l","v":-2K},"5":{"t":"u","v":0012},"6":{"t":"L","v":[-1,1000000000000000000,3M]})",
	            7),
	        [](const BridgePacket *bp) {
		        EXPECT_EQ(getBridgePacketInt64(bp, 0), -123456789012345678ll);
		        EXPECT_EQ(getBridgePacketInt64(bp, 1), INT64_MIN);
		        EXPECT_EQ(getBridgePacketInt64(bp, 2), INT64_MAX);
		        EXPECT_EQ(getBridgePacketUInt64(bp, 3), UINT64_MAX);
		        EXPECT_EQ(getBridgePacketInt64(bp, 4), -2048);
		        // Leading zeros do not switch to octal: 0012 is 12, not 10.
		        EXPECT_EQ(getBridgePacketUInt32(bp, 5), 12u);
		        ASSERT_EQ(getBridgePacketArrayCnt(bp, 6), 3);
		        EXPECT_EQ(getBridgePacketInt64Array(bp, 6)[0], -1);
		        EXPECT_EQ(getBridgePacketInt64Array(bp, 6)[1], 1000000000000000000ll);
		        // An M stands for 2^20, so 3M is 3145728; the size letters work inside lists as
		        // well.
		        EXPECT_EQ(getBridgePacketInt64Array(bp, 6)[2], 3ll << 20);
	        }},
	    {"more texts than the packet keeps in its own area",
	        withEntries(R"("name-0":{"t":"s","v":"value-0"},"name-1":{"t":"s","v":"value-1"},)"
	                    R"("name-2":{"t":"s","v":"value-2"},"name-3":{"t":"s","v":"value-3"},)"
	                    R"("name-4":{"t":"s","v":"value-4"},"name-5":{"t":"s","v":"value-5"},)"
	                    R"("a-name-of-seventy-characters-that-never-fits-the-area-of-short-texts!!":{"t":"s","v":""})",
	            7),
	        [](const BridgePacket *bp) {
		        // Six short names with six short values, then a name of 70 characters. Reading
		        // each back shows that texts kept in different places do not overwrite one
		        // another.
		        ASSERT_EQ(bp->entrycnt, 7);
		        for (int i = 0; i < 6; i++) {
			        EXPECT_EQ(std::string(bp->entry[i].name), "name-" + std::to_string(i));
			        EXPECT_EQ(std::string(getBridgePacketString(bp, i)), "value-" + std::to_string(i));
		        }
		        EXPECT_EQ(strlen(bp->entry[6].name), 70u);
		        EXPECT_STREQ(getBridgePacketString(bp, 6), "");
	        }},
	};
	for (const Case &c : cases) {
		PacketPtr bp;
		ASSERT_EQ(parse(conn_.c, c.text, bp), EKORVANE_OK) << c.what;
		ASSERT_NE(bp.bp, nullptr);
		c.check(bp.bp);
		// Whatever was read renders, and reads back the same way.
		std::string again;
		// The first rendering brings odd input into the normal form, for instance 007 into 7. The
		// second parse and rendering must then reproduce that text exactly.
		ASSERT_EQ(renderInto(bp.bp, BRIDGEPACKET_JSON_MAXSIZE, &again), EKORVANE_OK) << c.what;
		PacketPtr bp2;
		ASSERT_EQ(parse(conn_.c, again, bp2), EKORVANE_OK) << c.what;
		EXPECT_EQ(render(bp2.bp), again) << c.what;
	}
}

// The texts of a packet read off the wire are the packet's to replace and
// free, wherever they are kept: replacing them and freeing the packet
// frees each block once (the sanitizer builds catch any other free).
TEST_F(BridgePacketJson, TextsReadOffTheWireCanBeReplacedAndFreed) {
	// The two short values and this one of 200 characters are meant to be kept in different
	// places, so the replacements below have to free or leave each correctly.
	const std::string longText(200, 'L');
	PacketPtr bp;
	ASSERT_EQ(parse(conn_.c,
	              withEntries(R"("k":{"t":"s","v":"short"},"v":{"t":"s","v":"also short"},"l":{"t":"s","v":")" +
	                              longText + R"("})",
	                  3),
	              bp),
	    EKORVANE_OK);
	// Longer than the old text, so it cannot simply be written over it.
	ASSERT_EQ(setBridgePacketString(bp.bp, "a replacement longer than the text it replaces", 0), EKORVANE_OK);
	// Turning a text into a number has to let go of the text without touching the name.
	ASSERT_EQ(setBridgePacketUInt32(bp.bp, 5, 1), EKORVANE_OK);
	ASSERT_EQ(setBridgePacketStringByName(bp.bp, "tiny", "l"), EKORVANE_OK);
	EXPECT_STREQ(getBridgePacketString(bp.bp, 0), "a replacement longer than the text it replaces");
	EXPECT_EQ(getBridgePacketUInt32(bp.bp, 1), 5u);
	EXPECT_STREQ(getBridgePacketStringByName(bp.bp, "l"), "tiny");
	// The expected text comes from the same helper as the input, since the header is unchanged.
	// Only the line feeds between entries, which the renderer adds, have to be spelled out.
	EXPECT_EQ(render(bp.bp), withEntries(R"(
"k":{"t":"s","v":"a replacement longer than the text it replaces"},
"v":{"t":"u","v":5},
"l":{"t":"s","v":"tiny"}
)",
	                             3));
}

// The messages are searched for inside the logged line, so whatever the logger puts around them
// does not matter.
const char *const kLogType = "invalid type value in bridge packet entry";
const char *const kLogUnsigned = "invalid unsigned integer value in bridge packet entry";
const char *const kLogSigned = "invalid integer value in bridge packet entry";
const char *const kLogDouble = "invalid double value in bridge packet entry";
const char *const kLogString = "invalid string value in bridge packet entry";

// One input the parser must refuse. Two tests use the same list, one for the result code and one
// for what is logged.
struct BadCase {
	const char *what;
	std::string text;
	const char *logged; // the error line it logs, or null for none
};

std::vector<BadCase> badInputs() {
	std::string tooManyTokens = R"({"e":{},"z":)" + repeatList("0", 10000) + "}";
	// Several cases lie one step past what the accepting test takes: 8193 bytes against 8192, 8192
	// eight-byte elements against 8191, and 8190 letters plus two quotes, 8192 characters, against
	// 8191. The last case fails on its third entry, after a text and an array were already stored,
	// so both have to be freed on the way out.
	return {
	    {"empty text", "", nullptr},
	    {"blanks", "   ", nullptr},
	    {"array root", "[]", nullptr},
	    {"number root", "5,", nullptr},
	    {"no entries member", R"({"v":0,"c":0})", nullptr},
	    {"entries not an object", R"({"e":[]})", nullptr},
	    {"version 1", R"({"v":1,"e":{}})", nullptr},
	    {"source 3", R"({"s":3,"e":{}})", nullptr},
	    {"source 0", R"({"s":0,"e":{}})", nullptr},
	    {"37 entries", R"({"c":37,"e":{}})", nullptr},
	    {"packet type above 32 bits", R"({"p":4294967296,"e":{}})", nullptr},
	    {"quoted number", R"({"p":"5","e":{}})", nullptr},
	    {"fractional index", R"({"X":1.5,"e":{}})", nullptr},
	    {"number with trailing letters", R"({"c":1x,"e":{}})", nullptr},
	    {"unknown member with an object", R"({"z":{},"e":{}})", nullptr},
	    {"unknown member with an array", R"({"z":[1],"e":{}})", nullptr},
	    {"key without value", R"({"a","e":{}})", nullptr},
	    {"missing comma", R"({"a":1 "e":{}})", nullptr},
	    {"unclosed", R"({"e":{})", nullptr},
	    {"too many tokens", tooManyTokens, nullptr},
	    {"fewer members than c", withEntries(R"("0":{"t":"u","v":1})", 2), nullptr},
	    {"entry not an object", withEntries(R"("0":5)"), nullptr},
	    {"entry key without value", withEntries(R"("0":{"t"})"), nullptr},
	    {"type not a string", withEntries(R"("0":{"t":5})"), kLogType},
	    {"text that is not a string", withEntries(R"("0":{"t":"s","v":5})"), kLogString},
	    {"pointer with value", withEntries(R"("0":{"t":"p","v":1})"), nullptr},
	    {"pointer without value", withEntries(R"("0":{"t":"p"})"), nullptr},
	    {"quoted unsigned", withEntries(R"("0":{"t":"u","v":"5"})"), kLogUnsigned},
	    {"unsigned above 64 bits", withEntries(R"("0":{"t":"ul","v":18446744073709551616})"), kLogUnsigned},
	    {"signed below 64 bits", withEntries(R"("0":{"t":"l","v":-9223372036854775809})"), kLogSigned},
	    {"digits then a letter that is no size", withEntries(R"("0":{"t":"u","v":12x})"), kLogUnsigned},
	    {"boolean unsigned", withEntries(R"("0":{"t":"ul","v":true})"), kLogUnsigned},
	    {"array as signed", withEntries(R"("0":{"t":"d","v":[1]})"), kLogSigned},
	    {"quoted double", withEntries(R"("0":{"t":"g","v":"1.0"})"), kLogDouble},
	    {"null double", withEntries(R"("0":{"t":"f","v":null})"), kLogDouble},
	    {"JSON without value", withEntries(R"("0":{"t":"J"})"), nullptr},
	    {"JSON text of 8192 characters", withEntries("\"0\":{\"t\":\"J\",\"v\":\"" + std::string(8190, 'j') + "\"}"),
	        nullptr},
	    {"nested array element", withEntries(R"("0":{"t":"U","v":[1,[2]]})"), nullptr},
	    {"quoted array element", withEntries(R"("0":{"t":"U","v":["1"]})"), nullptr},
	    {"bad double element", withEntries(R"("0":{"t":"G","v":[1.0,true]})"), nullptr},
	    {"object as array", withEntries(R"("0":{"t":"U","v":{"a":1}})"), nullptr},
	    {"8192 elements of 8 bytes", withEntries("\"0\":{\"t\":\"L\",\"v\":" + repeatList("1", 8192) + "}"), nullptr},
	    {"8193 bytes", withEntries("\"0\":{\"t\":\"R\",\"v\":" + repeatList("1", 8193) + "}"), nullptr},
	    {"bad second entry after a good one",
	        withEntries(R"("0":{"t":"s","v":"kept"},"1":{"t":"R","v":[1]},"2":{"t":"p"})", 3), nullptr},
	};
}

TEST_F(BridgePacketJson, RefusesMalformedInputWithoutAPacket) {
	for (const BadCase &c : badInputs()) {
		PacketPtr bp;
		// The caller gets one code whatever the reason; the reason can at most be found in the
		// log.
		EXPECT_EQ(parse(conn_.c, c.text, bp), EKORVANE_UNEXPECTED) << c.what;
		EXPECT_EQ(bp.bp, nullptr) << c.what;
	}

	// Every cut of a valid text is refused.
	const uint32_t u32[] = {1, 2, 3};
	PacketPtr full;
	// Holds a number, an escaped text, an array, a double and a nested JSON value, so that the
	// cuts below fall inside each of these forms.
	ASSERT_EQ(createBridgePacket(&full.bp, 7, "a=%u,b=%s,%3U,%g,%J", 5, "x\ty", u32, 0.5, "[1,{\"k\":2}]"), 0);
	const std::string text = render(full.bp);
	// Stops one short of the full length, since the whole text is valid. Even the last cut lacks
	// the final brace and must fail.
	for (size_t n = 0; n < text.size(); n++) {
		PacketPtr bp;
		EXPECT_EQ(parse(conn_.c, text.substr(0, n), bp), EKORVANE_UNEXPECTED) << n;
		EXPECT_EQ(bp.bp, nullptr);
	}

	// Lengths beyond what the tokenizer can index, and null arguments.
	BridgePacket *bp = nullptr;
	// The length is claimed, not real: 2147483648 against a text of 8 characters. The parser has
	// to refuse on the number alone, before reading any of the text.
	EXPECT_EQ(parseBridgePacketJSON(conn_.c, &bp, "{\"e\":{}}", size_t{INT32_MAX} + 1), EKORVANE_UNEXPECTED);
	EXPECT_EQ(parseBridgePacketJSON(conn_.c, &bp, nullptr, 4), EKORVANE_UNEXPECTED);
	EXPECT_EQ(bp, nullptr);
	// With no place to store the packet the answer is the fault code, unlike the null text above,
	// which counts as unexpected input.
	EXPECT_EQ(parseBridgePacketJSON(conn_.c, nullptr, "{\"e\":{}}", 8), EKORVANE_FAULT);
	// Without a connection a temporary token array serves.
	EXPECT_EQ(parseBridgePacketJSON(nullptr, &bp, "{\"e\":{}}", 8), EKORVANE_OK);
	// This packet is held by a plain pointer, so it is destroyed by hand.
	destroyBridgePacket(&bp);
}

// The logged malformations log one error line each; the others log nothing.
class BridgePacketJsonLog : public BridgePacketJson {
  protected:
	// Sends the log to a file in a new directory. If an ASSERT fails here, the test body is
	// skipped but the teardown still runs.
	void SetUp() override {
		// A writable array, because mkdtemp replaces the X characters in place.
		char tmpl[] = "/tmp/bpjsonlogXXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		path_ = dir_ + "/log.txt";
		// Another test may have started the logger already. The flag records whether this fixture
		// did, so that the teardown stops only what it started.
		if (!KorvaneLogIsInitialized()) {
			ASSERT_EQ(KorvaneLogInit(), 0);
			started_ = true;
		}
		FormatInit(); // %P; answers "already bound" when the library did it
		ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, path_.c_str()), 0);
	}
	void TearDown() override {
		// The log is turned off before its file is removed, and the file goes before the
		// directory, because rmdir works only on an empty one.
		KorvaneLog_disable();
		if (started_)
			KorvaneLogFini();
		unlink(path_.c_str());
		rmdir(dir_.c_str());
	}
	// Reads the whole file anew each time, so it sees only lines that have reached the file when
	// the log call returns.
	std::string logText() {
		std::ifstream in(path_);
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}
	std::string dir_, path_;
	bool started_ = false;
};

TEST_F(BridgePacketJsonLog, LogsTheNamedMalformationsOnly) {
	for (const BadCase &c : badInputs()) {
		// Remembering the size first and cutting there afterwards leaves just the lines of this
		// case, as the file only grows.
		const size_t before = logText().size();
		PacketPtr bp;
		EXPECT_EQ(parse(conn_.c, c.text, bp), EKORVANE_UNEXPECTED) << c.what;
		const std::string added = logText().substr(before);
		if (c.logged == nullptr) {
			// Silence is part of the contract: any line at all fails the case, not only an error.
			EXPECT_EQ(added, "") << c.what;
		} else {
			EXPECT_NE(added.find(c.logged), std::string::npos) << c.what << ": " << added;
			EXPECT_NE(added.find("ERR"), std::string::npos) << added;
			// Exactly one line feed means exactly one line, so a second message for the same input
			// is caught.
			EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
		}
	}
}

TEST_F(BridgePacketJsonLog, ASuccessfulParseNamesTheConnectionAndType) {
	// The success line comes from this log source at info level, so its level is set explicitly.
	ASSERT_EQ(KorvaneLog_setSourceLevel("_korvane22bridge", KORVANE_LOG_INFO), 0);
	PacketPtr bp;
	ASSERT_EQ(parse(conn_.c, withEntries(R"("0":{"t":"u","v":1})"), bp), EKORVANE_OK);
	const std::string log = logText();
	EXPECT_NE(log.find("_korvane22bridge"), std::string::npos) << log;
	// The line names the connection by its peer address and the packet type in hexadecimal: 0x36
	// is the 54 of the header.
	EXPECT_NE(log.find("netconn://127.0.0.1:5661: 0x36"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// Entry type letters

TEST(BridgePacketJsonLetters, EveryTypeHasOneLetterAndBack) {
	// The position in this table is the type number, so the order matters. There are 21 strings
	// for the types 0 to 20, which makes 21 the first unknown type.
	const char *letters[] = {
	    "0", "c", "h", "uh", "d", "u", "l", "ul", "f", "g", "s", "p", "R", "H", "UH", "I", "U", "L", "UL", "G", "J"};
	for (uint32_t t = 0; t <= BPE_MAXTYPE; t++) {
		EXPECT_STREQ(bridgePacketEntryType(t), letters[t]);
		EXPECT_EQ(decodeBridgePacketEntryType(letters[t]), static_cast<BridgePacketEntryType>(t)) << letters[t];
	}
	// An unknown type gives an empty string, not null, so the result can be printed or compared
	// without a check.
	EXPECT_STREQ(bridgePacketEntryType(21), "");
	EXPECT_STREQ(bridgePacketEntryType(UINT32_MAX), "");
	// Case counts in both positions: "uh" and "UH" are types, "uH" and "Uh" are not.
	for (const char *bad : {"", "x", "ux", "uH", "UX", "Uh", "z"})
		EXPECT_EQ(decodeBridgePacketEntryType(bad), BPE_NONE) << bad;
	EXPECT_EQ(decodeBridgePacketEntryType(nullptr), BPE_NONE);
}

// ---------------------------------------------------------------------------
// Base64 chunks

std::vector<uint8_t> someBytes(size_t n) {
	std::vector<uint8_t> v(n);
	uint32_t x = 12345;
	for (auto &b : v) {
		// A linear congruential generator with a fixed start gives the same bytes on each run. The
		// result is taken from bit 16 upward because the lowest bits of such a generator repeat
		// after a few steps.
		x = x * 1103515245u + 12345u;
		b = static_cast<uint8_t>(x >> 16);
	}
	return v;
}

TEST(BridgePacketBase64, HundredBytesMakeThreeEntries) {
	const auto data = someBytes(100);
	PacketPtr bp;
	// An entry in front moves the chunks to index 1, so the index argument has to be honoured and
	// not assumed to be 0.
	ASSERT_EQ(createBridgePacket(&bp.bp, 1, "%d", 9), 0);
	ASSERT_EQ(bridgePacketBase64Encode(bp.bp, data.data(), 100), 0);
	ASSERT_EQ(bp->entrycnt, 4);
	EXPECT_EQ(getBridgePacketUInt32ByName(bp.bp, "base64datalen"), 100u);
	// 100 bytes make 34 groups of 4 characters, 136 in all. One line feed after the first 72
	// characters gives 137, and there is none at the end.
	EXPECT_EQ(getBridgePacketUInt32ByName(bp.bp, "base64enclen"), 137u);
	EXPECT_EQ(strlen(getBridgePacketStringByName(bp.bp, "base64data0")), 137u);
	EXPECT_EQ(getBridgePacketString(bp.bp, 3)[72], '\n');

	int index = 1;
	uint32_t len = 0;
	// Without an output buffer the call only reports the data length. The index stays where it
	// was, so the same index can be used to fetch the data.
	ASSERT_EQ(bridgePacketBase64Decode(bp.bp, nullptr, &len, &index), 0);
	EXPECT_EQ(len, 100u);
	EXPECT_EQ(index, 1);

	std::vector<uint8_t> out(100);
	// On input this is the room in the buffer, and 99 is one byte short. The retry below uses the
	// same index, so the refusal must not have moved it.
	len = 99;
	EXPECT_EQ(bridgePacketBase64Decode(bp.bp, out.data(), &len, &index), EKORVANE_NOSPC);
	len = 100;
	ASSERT_EQ(bridgePacketBase64Decode(bp.bp, out.data(), &len, &index), 0);
	EXPECT_EQ(len, 100u);
	// The index has moved past the two lengths and the one piece, from 1 to 4, where a following
	// reader would go on.
	EXPECT_EQ(index, 4);
	EXPECT_EQ(out, data);
}

TEST(BridgePacketBase64, LargeDataTravelsThroughTheWireForm) {
	// 60000 bytes become 80000 characters and 1111 line feeds, 81111 in all. In pieces of 8191
	// that is nine full ones and a last one of 7392.
	const auto data = someBytes(60000);
	PacketPtr bp;
	ASSERT_EQ(createBridgePacket(&bp.bp, BP_SENDFIRMWARE, nullptr), 0);
	ASSERT_EQ(bridgePacketBase64Encode(bp.bp, data.data(), static_cast<uint32_t>(data.size())), 0);
	const uint32_t enclen = getBridgePacketUInt32(bp.bp, 1);
	// Adding the piece size less one before dividing rounds up, so a partly filled last piece is
	// counted.
	const int pieces = (static_cast<int>(enclen) + BRIDGEPACKET_B64_PIECE - 1) / BRIDGEPACKET_B64_PIECE;
	ASSERT_EQ(bp->entrycnt, 2 + pieces);
	for (int k = 0; k < pieces; k++) {
		const std::string name = "base64data" + std::to_string(k);
		EXPECT_STREQ(bp->entry[2 + k].name, name.c_str());
		EXPECT_EQ(strlen(getBridgePacketString(bp.bp, 2 + k)), k + 1 < pieces ? 8191u : enclen - 8191u * (pieces - 1));
	}

	Conn conn;
	PacketPtr back;
	// Going through the text checks that the pieces, line feeds included, survive escaping and
	// parsing.
	ASSERT_EQ(parse(conn.c, render(bp.bp), back), 0);
	std::vector<uint8_t> out(data.size());
	uint32_t len = static_cast<uint32_t>(out.size());
	int index = 0;
	ASSERT_EQ(bridgePacketBase64Decode(back.bp, out.data(), &len, &index), 0);
	EXPECT_EQ(index, back->entrycnt);
	EXPECT_EQ(out, data);
}

TEST(BridgePacketBase64, EncodingLimits) {
	// An encoding of 35 x 8192 characters or more adds nothing.
	const auto huge = someBytes(213000);
	PacketPtr a;
	ASSERT_EQ(createBridgePacket(&a.bp, 1, nullptr), 0);
	// 213000 bytes make 284000 characters, still below 35 x 8192 = 286720; the 3944 line feeds
	// push the total to 287944. An empty packet afterwards shows that the size is checked before
	// the first append.
	EXPECT_EQ(bridgePacketBase64Encode(a.bp, huge.data(), static_cast<uint32_t>(huge.size())), EKORVANE_NOSPC);
	EXPECT_EQ(a->entrycnt, 0);

	// More pieces than the packet has room for: the appender's 16, and the
	// entries appended before it stay.
	const auto big = someBytes(150000);
	PacketPtr b;
	// Twenty numbers leave 16 free entries. The 150000 bytes encode to 202777 characters, which
	// need 25 pieces and two lengths, so the packet fills up partway.
	ASSERT_EQ(createBridgePacket(&b.bp, 1, "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
	              11, 12, 13, 14, 15, 16, 17, 18, 19, 20),
	    0);
	EXPECT_EQ(bridgePacketBase64Encode(b.bp, big.data(), static_cast<uint32_t>(big.size())), EKORVANE_NOSPC);
	EXPECT_EQ(b->entrycnt, BRIDGEPACKET_MAXENTRIES);

	// A name already present.
	PacketPtr c;
	ASSERT_EQ(createBridgePacket(&c.bp, 1, "base64enclen=%u", 1), 0);
	EXPECT_EQ(bridgePacketBase64Encode(c.bp, huge.data(), 10), EKORVANE_DUPLICATE);
	// The data length was appended before the taken name was met, and it stays. After a failure
	// the caller has to reckon with a partly extended packet.
	EXPECT_EQ(c->entrycnt, 2);
}

TEST(BridgePacketBase64, DecodingRefusesChunksThatDoNotAddUp) {
	// The packets a peer may send: lengths and pieces that do not agree.
	struct Case {
		const char *what;
		// What the sender claims: the size after decoding and the number of base64 characters in
		// the pieces together. AQID is the base64 form of the bytes 1, 2, 3, so 3 and 4 are the
		// matching pair.
		uint32_t datalen, enclen;
		std::vector<std::string> pieces;
		int index;
		int rc;
	} cases[] = {
	    {"good", 3, 4, {"AQID"}, 0, 0},
	    {"good in two pieces", 3, 4, {"AQ", "ID"}, 0, 0},
	    {"text longer than the pieces", 3, 8, {"AQID"}, 0, EKORVANE_INVALID},
	    {"piece beyond the declared length", 3, 3, {"AQID"}, 0, EKORVANE_INVALID},
	    {"second piece beyond it", 3, 4, {"AQ", "IDAQ"}, 0, EKORVANE_INVALID},
	    {"huge declared length", 3, 0xFFFFFFFFu, {"AQID"}, 0, EKORVANE_INVALID},
	    {"not base64", 3, 3, {"AQI"}, 0, EKORVANE_INVALID},
	    {"decoded size differs", 2, 4, {"AQID"}, 0, EKORVANE_UNEXPECTED},
	    {"no room for a piece", 3, 4, {}, 0, EKORVANE_INVALIDARG},
	    {"index at the pieces", 3, 4, {"AQID"}, 1, EKORVANE_INVALIDARG},
	};
	for (const Case &c : cases) {
		PacketPtr bp;
		// The lengths take indexes 0 and 1 and the pieces start at 2. Decoding needs at least
		// three entries from the given index, so two lengths alone, or a start at index 1 of three
		// entries, are answered as an invalid argument.
		ASSERT_EQ(createBridgePacket(&bp.bp, 1, "base64datalen=%u,base64enclen=%u", c.datalen, c.enclen), 0);
		for (size_t k = 0; k < c.pieces.size(); k++)
			addBridgePacketString(bp.bp, c.pieces[k].c_str(), ("base64data" + std::to_string(k)).c_str());
		// More room than the 3 bytes need, so a refusal comes from the chunks and not from a short
		// buffer.
		uint8_t out[8] = {};
		uint32_t len = 8;
		int index = c.index;
		EXPECT_EQ(bridgePacketBase64Decode(bp.bp, out, &len, &index), c.rc) << c.what;
		if (c.rc == 0) {
			EXPECT_EQ(len, 3u);
			EXPECT_EQ(out[0], 1);
			EXPECT_EQ(out[2], 3);
			EXPECT_EQ(index, 2 + static_cast<int>(c.pieces.size()));
		}
	}

	// Entries of other types (from a peer) are refused, never read as if
	// they were chunks.
	struct Typed {
		const char *what;
		// A builder for each row, because the entry types differ and so do the arguments of the
		// format.
		std::function<int(BridgePacket **)> build;
		int rc;
	} typed[] = {
	    {"text data length", [](BridgePacket **bp) { return createBridgePacket(bp, 1, "%s,%u,%s", "3", 4, "AQID"); },
	        EKORVANE_INVALIDPACKET},
	    {"text encoded length", [](BridgePacket **bp) { return createBridgePacket(bp, 1, "%u,%s,%s", 3, "4", "AQID"); },
	        EKORVANE_INVALIDPACKET},
	    {"array piece", [](BridgePacket **bp) { return createBridgePacket(bp, 1, "%u,%u,%0R", 3, 4, nullptr); },
	        EKORVANE_INVALID},
	};
	for (const Typed &c : typed) {
		PacketPtr bp;
		ASSERT_EQ(c.build(&bp.bp), 0);
		uint8_t out[8];
		uint32_t len = 8;
		int index = 0;
		EXPECT_EQ(bridgePacketBase64Decode(bp.bp, out, &len, &index), c.rc) << c.what;
	}
}

TEST(BridgePacketBase64DeathTest, NullPacketsAndBadIndexesAreFatal) {
	uint32_t len = 4;
	// Far outside a packet of three entries. Such an index is fatal, whereas a valid index with
	// too few entries after it only returns a code.
	int index = 36;
	PacketPtr bp;
	ASSERT_EQ(createBridgePacket(&bp.bp, 1, "%u%u%s", 3, 4, "AQID"), 0);
	EXPECT_DEATH(bridgePacketBase64Encode(nullptr, "abc", 3), "bp != ");
	EXPECT_DEATH(bridgePacketBase64Decode(nullptr, nullptr, &len, &index), "bp != ");
	EXPECT_DEATH(bridgePacketBase64Decode(bp.bp, nullptr, &len, &index), "off >= 0");
	index = -1;
	EXPECT_DEATH(bridgePacketBase64Decode(bp.bp, nullptr, &len, &index), "off >= 0");
	// The index is still -1 here, yet the message is about the length pointer, so the pointer is
	// checked before the index.
	EXPECT_DEATH(bridgePacketBase64Decode(bp.bp, nullptr, nullptr, &index), "dataLen != ");
}

// ---------------------------------------------------------------------------
// Locale and threads

TEST_F(BridgePacketJson, NumbersIgnoreTheApplicationLocale) {
	// This locale writes 1.5 as 1,5, and in JSON that comma would separate two members.
	if (setlocale(LC_ALL, "de_DE.utf8") == nullptr)
		GTEST_SKIP() << "no locale with a decimal comma";
	PacketPtr bp;
	ASSERT_EQ(createBridgePacket(&bp.bp, 1, "%g", 1.5), 0);
	const std::string text = render(bp.bp);
	PacketPtr back;
	// The code is kept and checked only after the locale is back. The setting is process-wide, and
	// an ASSERT returning early would leave it on for later tests.
	const int rc = parse(conn_.c, withEntries(R"("0":{"t":"g","v":2.25e+00})"), back);
	setlocale(LC_ALL, "C");
	EXPECT_NE(text.find("1.500000e+00"), std::string::npos) << text;
	ASSERT_EQ(rc, 0);
	// A reader following the locale would stop at the point and give 2.
	EXPECT_EQ(getBridgePacketDouble(back.bp, 0), 2.25);
}

TEST(BridgePacketJsonThreads, ConnectionsParseAndRenderAtTheSameTime) {
	const int32_t pair[] = {-1, 1};
	PacketPtr bp;
	ASSERT_EQ(createBridgePacket(&bp.bp, 3, "a=%g,b=%s,%2I", 0.25, "text", pair), 0);
	const std::string text = render(bp.bp);
	std::vector<std::thread> threads;
	// One slot for each thread, so the counters need no lock.
	std::vector<int> failures(4, 0);
	for (int t = 0; t < 4; t++) {
		// The thread number is captured by value, since the loop changes its variable while the
		// threads run; the rest is shared by reference and outlives them.
		threads.emplace_back([&, t] {
			// Each thread has its own connection, because the parser uses the connection's token
			// array as working space. The text is shared but only read.
			Conn conn;
			std::vector<char> buf(BRIDGEPACKET_JSON_MAXSIZE);
			for (int i = 0; i < 50; i++) {
				PacketPtr back;
				// Set anew in each round, because the renderer overwrites it with the length of
				// the text.
				size_t n = buf.size();
				if (parse(conn.c, text, back) != 0 || renderBridgePacketJSON(back.bp, buf.data(), &n) != 0 ||
				    std::string(buf.data(), n) != text)
					failures[t]++;
			}
		});
	}
	// Joining first makes the counters final before they are read.
	for (auto &th : threads)
		th.join();
	for (int f : failures)
		EXPECT_EQ(f, 0);
}

TEST(BridgePacketJsonConn, ConnectionHoldsItsTokensAndBuffers) {
	// Counts live objects across the process, so the test compares with this starting value and
	// not with zero.
	const uint32_t before = KorvaneObjectCount();
	KorvaneNetConn *c = nullptr;
	ASSERT_EQ(KorvaneNetConnCreate(&c, nullptr, "::1"), 0);
	ASSERT_NE(KorvaneNetConnCast(c), nullptr);
	EXPECT_EQ(c->tokenCount, static_cast<uint32_t>(NETCONN_MAXTOKENS));
	EXPECT_NE(c->tokens, nullptr);
	// The payload begins right after the header in the same buffer, so a packet can be rendered in
	// place with the room for the header already in front of it.
	EXPECT_EQ(c->payload, c->writeBuffer + NETCONN_HEADER_SIZE);
	EXPECT_EQ(c->payloadSize, static_cast<uint32_t>(NETCONN_MAXPAYLOAD));
	EXPECT_EQ(c->serverName, nullptr);
	EXPECT_STREQ(c->peerName, "::1");
	EXPECT_EQ(KorvaneObjectCount(), before + 1);

	// A packet holds a reference to its connection.
	PacketPtr bp;
	ASSERT_EQ(createBridgePacket(&bp.bp, 1, nullptr), 0);
	bridgePacketSetIsFromNet(bp.bp, c);
	// One reference is the test's own, the other was taken when the packet was marked as coming
	// from this connection.
	EXPECT_EQ(KorvaneGetRefCnt(c), 2);
	// The buffer belongs to the connection and is shared by its writers, so the lock is held while
	// the text is rendered into it.
	NetConnWriteLock(c);
	// A copy is passed because the renderer replaces it with the text length, and the connection's
	// own size must stay.
	size_t n = c->payloadSize;
	EXPECT_EQ(renderBridgePacketJSON(bp.bp, reinterpret_cast<char *>(c->payload), &n), 0);
	NetConnWriteUnlock(c);
	destroyBridgePacket(&bp.bp);
	// Destroying the packet gave up its reference only; the connection lives on until the release
	// below.
	EXPECT_EQ(KorvaneGetRefCnt(c), 1);
	KorvaneRelease(&c);
	EXPECT_EQ(c, nullptr);
	// Back at the starting value, so neither the connection nor a hidden reference to it is left.
	EXPECT_EQ(KorvaneObjectCount(), before);
}

} // namespace

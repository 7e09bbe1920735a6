// The generic hub-port device's codec: a request's bytes are one packet,
// type byte first, and every packet from the device goes to the channel
// whole.
#include <gtest/gtest.h>

#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/codec.h"

// Checks a codec that passes bytes through without interpreting them. Outgoing, the request's
// array gets a bus header and nothing else changes; incoming, the packet becomes a single
// BP_PACKET event that still includes its type byte. Both directions need at least one byte and
// the matching channel uid, and an outgoing packet may hold at most 49 bytes.
extern const HubPortCodec tarnCodec_GENERICTARN;

namespace {

using korvane_test::Bytes;
using korvane_test::EncodeRow;

constexpr uint32_t kGeneric = 262;

// The first byte given here is the packet's type, so an empty list makes a request without one.
BridgePacket *sendPacket(const Bytes &bytes) {
	BridgePacket *bp = nullptr;
	// The cast matters because the format's count is read as an int, while size() is a wider type
	// on 64-bit platforms.
	EXPECT_EQ(createBridgePacket(&bp, BP_SENDPACKET, "%*R", static_cast<int>(bytes.size()), bytes.data()), 0);
	return bp;
}

TEST(GenericHubPortDevice, RequestsToBusBytes) {
	const EncodeRow rows[] = {
	    {"type 0x10 and four bytes", kGeneric, 0,
	        [] {
		        return sendPacket({0x10, 0x00, 0x00, 0x00, 0x80});
	        },
	        0, {{0x05, 0x10, 0x00, 0x00, 0x00, 0x80}}},
	    {"a type byte alone, slot 3", kGeneric, 3, [] { return sendPacket({0x33}); }, 0, {{0x42, 0x03, 0x33}}},
	    {"the largest packet", kGeneric, 0, [] { return sendPacket(Bytes(49, 0xA5)); }, 0, {[] {
		     Bytes b(50, 0xA5);
		     // The largest frame is 50 bytes: this length of 49, then 49 bytes of content. The
		     // codec must not add a type byte of its own.
		     b[0] = 49;
		     return b;
	     }()}},
	    // An empty array has no type byte; one byte more than a packet holds
	    // is refused rather than cut.
	    {"an empty array", kGeneric, 0, [] { return sendPacket({}); }, EKORVANE_INVALIDARG, {}},
	    {"one byte too many", kGeneric, 0, [] { return sendPacket(Bytes(50, 1)); }, EKORVANE_INVALIDARG, {}},
	    {"another request", kGeneric, 0, KORVANE_TEST_REQUEST(BP_SETDATAINTERVAL, "%u", 250u), EKORVANE_UNEXPECTED, {}},
	    {"another channel", 261, 0, [] { return sendPacket({0x10}); }, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectEncodes(tarnCodec_GENERICTARN, rows);
}

TEST(GenericHubPortDevice, DevicePacketsGoToTheChannelWhole) {
	struct Case {
		const char *name;
		uint32_t channelUid;
		Bytes data;
		// Any nonzero code also means that no event may be raised.
		int result;
	} const cases[] = {
	    {"three bytes", kGeneric, {0x11, 0x01, 0x02}, 0},
	    {"a type byte alone", kGeneric, {0xF0}, 0},
	    {"nothing", kGeneric, {}, EKORVANE_INVALIDPACKET},
	    {"another channel", 261, {0x11}, EKORVANE_UNEXPECTED},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const HubPortCodecChannel ch = korvane_test::codecChannel(c.channelUid);
		HubPortEvents out = {};
		EXPECT_EQ(
		    tarnCodec_GENERICTARN.decode(&ch, c.data.empty() ? nullptr : c.data.data(), c.data.size(), &out), c.result);
		if (c.result != 0) {
			EXPECT_EQ(out.count, 0u);
			continue;
		}
		// The lines below read packet[0], so the test stops here if there is none.
		ASSERT_EQ(out.count, 1u);
		EXPECT_EQ(out.packet[0]->packetType, static_cast<uint32_t>(BP_PACKET));
		// The full size is expected, type byte included: 11 01 02 arrives as three elements.
		ASSERT_EQ(getBridgePacketArrayCnt(out.packet[0], 0), c.data.size());
		const uint8_t *got = getBridgePacketUInt8Array(out.packet[0], 0);
		EXPECT_EQ(Bytes(got, got + c.data.size()), c.data);
		// Only after the comparison, since got points into the event.
		hubPortEventsClear(&out);
	}
}

} // namespace

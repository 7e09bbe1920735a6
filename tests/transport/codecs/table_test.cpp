// The hub-port codec table: every hub-port row with a codec gets its own,
// every other uid (out of range included) the DEFAULT codec, which refuses
// both ways and names the device as unsupported.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/codec.h"
#include "transport/hub.h"
#include "transport/log_capture.h"

namespace {

TEST(HubPortCodecTable, RowsByDeviceUid) {
	struct Case {
		uint32_t uid;
		const char *codec;
	} const cases[] = {
	    {76, "DIGITALINPUT_PORT"},
	    {77, "DIGITALOUTPUT_PORT"},
	    {78, "VOLTAGEINPUT_PORT"},
	    {79, "VOLTAGERATIOINPUT_PORT"},
	    {138, "FIRMWARE_UPGRADE_STM32F0"},
	    {139, "FIRMWARE_UPGRADE_STM8S"},
	    {143, "GENERICTARN"},
	    {0, "DEFAULT"},
	    {1, "DEFAULT"},   // a USB board
	    {75, "DEFAULT"},  // the last row before the hub-port rows
	    {140, "DEFAULT"}, // between the loaders and the generic device
	    {151, "DEFAULT"}, // the last row
	    {KORVUID_MAXUID, "DEFAULT"},
	    {0xFFFFFFFFu, "DEFAULT"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.uid);
		const HubPortCodec *codec = getTARNIO(c.uid);
		ASSERT_NE(codec, nullptr);
		EXPECT_STREQ(codec->name, c.codec);
		EXPECT_NE(codec->encode, nullptr);
		EXPECT_NE(codec->decode, nullptr);
	}
}

TEST(HubPortCodecTable, DefaultRefusesBothWays) {
	korvane_test::LogCapture log;
	const HubPortCodec *codec = getTARNIO(1);
	const HubPortCodecChannel ch = korvane_test::codecChannel(1);
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_SETDATAINTERVAL, "%u", 250u), 0);
	HubPortPackets packets = {};
	EXPECT_EQ(codec->encode(&ch, bp, &packets), EKORVANE_UNEXPECTED);
	EXPECT_EQ(packets.count, 0u);
	destroyBridgePacket(&bp);
	const uint8_t data[] = {0x11, 0x00, 0x01};
	HubPortEvents events = {};
	EXPECT_EQ(codec->decode(&ch, data, sizeof data, &events), EKORVANE_UNEXPECTED);
	EXPECT_EQ(events.count, 0u);
	EXPECT_EQ(log.count("Unsupported Device (not tarn?)"), 2);
}

} // namespace

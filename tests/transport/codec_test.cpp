// The codec of the tests' own fixtures through the byte-table harness:
// device bytes to bridge packets and requests to bus bytes. A new codec's
// test is a file like this one: its rows.
#include <gtest/gtest.h>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/fixture_codec.h"

namespace {

using korvane_test::DecodeRow;
using korvane_test::EncodeRow;
using korvane_test::fixtureCodec;
using korvane_test::kFixtureChannelUid;

const DecodeRow kDecodes[] = {
    {"a voltage", kFixtureChannelUid, {0x10, 0x00, 0x01, 0x80, 0x00}, 0, {{BP_VOLTAGECHANGE, "g:1.5"}}},
    {"zero volts", kFixtureChannelUid, {0x10, 0x00, 0x00, 0x00, 0x00}, 0, {{BP_VOLTAGECHANGE, "g:0"}}},
    {"saturation", kFixtureChannelUid, {0x11}, 0,
        {{BP_ERROREVENT, "d:" + std::to_string(EEKORVANE_SATURATION) + " s:Saturation Detected."}}},
    {"a voltage one byte short", kFixtureChannelUid, {0x10, 0x00, 0x01, 0x80}, EKORVANE_INVALIDPACKET, {}},
    {"an unknown packet type", kFixtureChannelUid, {0x7E, 0x01}, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 17, {0x10, 0x00, 0x01, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
};

const EncodeRow kEncodes[] = {
    // The data interval of 250 ms in slot 0 and in slot 2.
    {"data interval, slot 0", kFixtureChannelUid, 0,
        [] {
	        BridgePacket *bp = nullptr;
	        createBridgePacket(&bp, BP_SETDATAINTERVAL, "%u", 250u);
	        return bp;
        },
        0, {{0x03, 0xFC, 0x00, 0xFA}}},
    {"data interval, slot 2", kFixtureChannelUid, 2,
        [] {
	        BridgePacket *bp = nullptr;
	        createBridgePacket(&bp, BP_SETDATAINTERVAL, "%u", 250u);
	        return bp;
        },
        0, {{0x44, 0x02, 0xFC, 0x00, 0xFA}}},
    // 70000 ms does not fit the 16-bit field: refused, not cut to 0x1170.
    {"data interval of 70000 ms", kFixtureChannelUid, 0,
        [] {
	        BridgePacket *bp = nullptr;
	        createBridgePacket(&bp, BP_SETDATAINTERVAL, "%u", 70000u);
	        return bp;
        },
        EKORVANE_INVALIDARG, {}},
    {"a voltage", kFixtureChannelUid, 1,
        [] {
	        BridgePacket *bp = nullptr;
	        createBridgePacket(&bp, BP_SETVOLTAGE, "%g", 1.5);
	        return bp;
        },
        0, {{0x46, 0x01, 0x20, 0x00, 0x01, 0x80, 0x00}}},
    {"a state takes two packets", kFixtureChannelUid, 0,
        [] {
	        BridgePacket *bp = nullptr;
	        createBridgePacket(&bp, BP_SETSTATE, "%d", 1);
	        return bp;
        },
        0, {{0x02, 0x21, 0x01}, {0x01, 0x22}}},
    {"a request the model does not take", kFixtureChannelUid, 0,
        [] {
	        BridgePacket *bp = nullptr;
	        createBridgePacket(&bp, BP_SETENABLED, "%d", 1);
	        return bp;
        },
        EKORVANE_UNEXPECTED, {}},
};

TEST(FixtureCodec, DeviceBytesToBridgePackets) { korvane_test::expectDecodes(fixtureCodec, kDecodes); }

TEST(FixtureCodec, RequestsToBusBytes) { korvane_test::expectEncodes(fixtureCodec, kEncodes); }

} // namespace

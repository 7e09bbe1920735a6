// A hub-port codec of the tests' own, for a made-up voltage-output model
// with one channel (channel-definition uid 9901). It is the whole of what
// a new codec writes: this file, and its rows in codec_test.cpp.
//
// To the device: a data interval (0xFC, u16 milliseconds), a voltage (0x20,
// u32 big-endian, volts times 2^16 truncated toward zero) and a state,
// which takes two packets (0x21 with the state byte, then 0x22 to latch
// it). From the device: a voltage (0x10, the same fixed point) and a
// saturation report (0x11, no payload).
#ifndef KORVANE_TEST_TRANSPORT_CODECS_FIXTURE_CODEC_H
#define KORVANE_TEST_TRANSPORT_CODECS_FIXTURE_CODEC_H

#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"
#include "util/packing.h"

namespace korvane_test {

constexpr uint32_t kFixtureChannelUid = 9901;

inline KorvaneReturnCode fixtureEncode(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (ch->channelUid != kFixtureChannelUid)
		return EKORVANE_UNEXPECTED;
	uint8_t payload[4];
	switch (bp->packetType) {
	case BP_SETDATAINTERVAL:
		return hubPortAddDataInterval(out, bp);
	case BP_SETVOLTAGE:
		pack32(payload, static_cast<uint32_t>(static_cast<int32_t>(getBridgePacketDouble(bp, 0) * 65536.0)));
		return hubPortAddPacket(out, 0x20, payload, 4);
	case BP_SETSTATE: {
		payload[0] = getBridgePacketInt32(bp, 0) != 0 ? 1 : 0;
		const KorvaneReturnCode res = hubPortAddPacket(out, 0x21, payload, 1);
		return res != EKORVANE_OK ? res : hubPortAddPacket(out, 0x22, nullptr, 0);
	}
	default:
		return EKORVANE_UNEXPECTED;
	}
}

inline KorvaneReturnCode fixtureDecode(
    const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (ch->channelUid != kFixtureChannelUid)
		return EKORVANE_UNEXPECTED;
	ByteReader r = byteReader(data, length);
	switch (readU8(&r)) {
	case 0x10: {
		const double volts = readu32xS(&r, 16);
		if (!byteReaderOk(&r))
			return EKORVANE_INVALIDPACKET;
		return hubPortEmit(out, BP_VOLTAGECHANGE, "%g", volts);
	}
	case 0x11:
		return hubPortEmit(out, BP_ERROREVENT, "%d%s", EEKORVANE_SATURATION, "Saturation Detected.");
	default:
		// Also an empty packet: the type byte itself was missing.
		return byteReaderOk(&r) ? EKORVANE_UNEXPECTED : EKORVANE_INVALIDPACKET;
	}
}

inline const HubPortCodec fixtureCodec = {"fixture", fixtureEncode, fixtureDecode};

} // namespace korvane_test

#endif // KORVANE_TEST_TRANSPORT_CODECS_FIXTURE_CODEC_H

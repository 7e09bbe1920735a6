// The codec of the generic hub-port device, through which an application
// exchanges raw packets with a device: a request's byte array is one packet
// (its first byte the packet type), and every packet from the device goes
// to the channel whole, its type byte included.

#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codecs/codec.h"

namespace {

constexpr uint32_t kGenericChannel = 262;

KorvaneReturnCode encodeGeneric(const HubPortCodecChannel *ch, const BridgePacket *bp, HubPortPackets *out) {
	if (ch->channelUid != kGenericChannel)
		return hubPortInvalidChannel();
	if (bp->packetType != BP_SENDPACKET)
		return hubPortUnexpectedType();
	if (!hubPortEntryIs(bp, 0, BPE_UI8ARRAY))
		return EKORVANE_INVALIDARG;
	// The type byte and at most one packet's payload.
	const size_t count = getBridgePacketArrayCnt(bp, 0);
	if (count < 1 || count > 1 + HUBPORT_MAX_PAYLOAD)
		return EKORVANE_INVALIDARG;
	const uint8_t *bytes = getBridgePacketUInt8Array(bp, 0);
	return hubPortAddPacket(out, bytes[0], bytes + 1, count - 1);
}

KorvaneReturnCode decodeGeneric(const HubPortCodecChannel *ch, const uint8_t *data, size_t length, HubPortEvents *out) {
	if (ch->channelUid != kGenericChannel)
		return hubPortInvalidChannel();
	if (data == nullptr || length < 1)
		return EKORVANE_INVALIDPACKET;
	return hubPortEmit(out, BP_PACKET, "%*R", static_cast<int>(length), data);
}

} // namespace

extern const HubPortCodec tarnCodec_GENERICTARN = {"GENERICTARN", encodeGeneric, decodeGeneric};

// The multi-packet requests are not built yet: each is refused with
// EKORVANE_UNSUPPORTED and nothing is sent.
//
// Their implementation replaces this file and removes it from the
// CMakeLists.
#include "transport/codecs/multipacket.h"

extern "C" {

KorvaneReturnCode hubPortEncodeWriteText(const HubPortCodecChannel *, const BridgePacket *, HubPortPackets *) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode hubPortEncodeWriteBitmap(const HubPortCodecChannel *, const BridgePacket *, HubPortPackets *) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode hubPortEncodeSetCharacterBitmap(const HubPortCodecChannel *, const BridgePacket *, HubPortPackets *) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode hubPortEncodeSetCorrectionParameters(
    const HubPortCodecChannel *, const BridgePacket *, HubPortPackets *) {
	return EKORVANE_UNSUPPORTED;
}

} // extern "C"

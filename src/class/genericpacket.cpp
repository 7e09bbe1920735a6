// The generic packet class: its seven hooks around the generated statics,
// and the device's packets handed to the application's packet handler.

#include "class/genericpacket.gen.cpp"

namespace {

KorvaneReturnCode KorvaneGeneric_initAfterOpen(KorvaneChannel *ch) { return _initAfterOpen(ch); }

KorvaneReturnCode KorvaneGeneric_setDefaults(KorvaneChannel *ch) { return _setDefaults(ch); }

// A packet from the device goes to the packet handler as it is, its bytes
// valid only during the call; nothing is cached.  A packet without its byte
// array is refused before it is read.  Sends and every other packet are the
// generated hook's.
KorvaneReturnCode KorvaneGeneric_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	if (bp->packetType != BP_PACKET)
		return _bridgeInput(ch, bp);
	if (validateBridgePacket(bp, "%*R") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	firePacket(ch, getBridgePacketUInt8Array(bp, 0), getBridgePacketArrayCnt(bp, 0));
	return EKORVANE_OK;
}

// A generic channel keeps nothing an error event could change.
void KorvaneGeneric_errorHandler(KorvaneChannel *, Korvane_ErrorEventCode) {}

KorvaneReturnCode KorvaneGeneric_getStatus(KorvaneChannel *ch, BridgePacket **bp) { return _getStatus(ch, bp); }

KorvaneReturnCode KorvaneGeneric_setStatus(KorvaneChannel *ch, BridgePacket *bp) { return _setStatus(ch, bp); }

void KorvaneGeneric_fireInitialEvents(KorvaneChannel *ch) { _fireInitialEvents(ch); }

} // namespace

// The generic packet class: its seven hooks around the generated statics,
// and the device's packets handed to the application's packet handler.

#include "class/genericpacket.gen.cpp"

namespace {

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

} // namespace

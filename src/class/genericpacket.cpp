// The generic packet class: its seven hooks around the generated statics,
// the device's packet lengths taken from its driver on attach, and the
// device's packets handed to the application's packet handler.

#include "class/genericpacket.gen.inc"

namespace {

// The lengths a directly attached device's driver found when it opened the
// device; a device that has none (not opened here) leaves them unknown.
void copyLength(KorvaneChannel *ch, uint16_t field, KorvaneDeviceReading reading) {
	const double length = kcDeviceReading(ch, reading);
	if (length > 0 && length <= UINT32_MAX)
		kcSetUInt32(ch, &KorvaneGeneric_def, field, static_cast<uint32_t>(length));
}

KorvaneReturnCode KorvaneGeneric_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res != EKORVANE_OK || kcUid(ch) != 253)
		return res;
	copyLength(ch, kF_INPacketLength, KORVANE_READING_INPACKETLENGTH);
	copyLength(ch, kF_OUTPacketLength, KORVANE_READING_OUTPACKETLENGTH);
	return EKORVANE_OK;
}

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

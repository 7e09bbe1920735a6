// The data adapter class: its seven hooks around the generated statics, the
// send step shared by both send functions, and the device's packets handed
// to the application's packet handler.

#include "class/dataadapter.gen.inc"

#include "core/devices.h"

namespace {

// A packet from the device goes to the packet handler with its overrun flag,
// its bytes valid only during the call; a packet without both entries is
// refused before it is read.  A send goes to the device unchanged: its length
// was checked by the send step.  Every other packet is the generated hook's.
KorvaneReturnCode KorvaneDataAdapter_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	switch (bp->packetType) {
	case BP_DATAIN: {
		// The hub-port codec writes the overrun flag unsigned; the handler
		// takes it as a signed 32-bit value, so both forms are read.
		int32_t overrun;
		if (validateBridgePacket(bp, "%*R,%u") == EKORVANE_OK)
			overrun = static_cast<int32_t>(getBridgePacketUInt32(bp, 1));
		else if (validateBridgePacket(bp, "%*R,%d") == EKORVANE_OK)
			overrun = getBridgePacketInt32(bp, 1);
		else
			return EKORVANE_INVALIDPACKET;
		firePacket(ch, getBridgePacketUInt8Array(bp, 0), getBridgePacketArrayCnt(bp, 0), overrun);
		return EKORVANE_OK;
	}
	case BP_DATAOUT:
		return deviceBridgeInput(ch, bp, 0);
	default:
		return _bridgeInput(ch, bp);
	}
}

// The check-and-send step of both send functions, unlogged: a null handle
// or null bytes 8, another class 50, not attached 52, more bytes than the
// channel's maximum packet length 21; then the packet, whose result (or the
// callback's) is the step's.
KorvaneReturnCode sendData(KorvaneChannel *ch, const uint8_t *data, size_t len, Korvane_AsyncCallback cb, void *ctx) {
	const KorvaneReturnCode res = kcCheckQuiet(&KorvaneDataAdapter_def, ch);
	if (res != EKORVANE_OK)
		return res;
	if (data == nullptr)
		return EKORVANE_FAULT;
	if (len > kcGetUInt32(ch, &KorvaneDataAdapter_def, kF_maxPacketLength))
		return EKORVANE_INVALIDARG;
	return static_cast<KorvaneReturnCode>(bridgeSendToDevice(ch, BP_DATAOUT, cb, ctx, "%*R", kcByteCount(len), data));
}

} // namespace

extern "C" {

KorvaneReturnCode KorvaneDataAdapter_sendPacket(KorvaneDataAdapterHandle ch, const uint8_t *data, size_t dataLen) {
	return sendData(ch, data, dataLen, nullptr, nullptr);
}

void KorvaneDataAdapter_sendPacket_async(
    KorvaneDataAdapterHandle ch, const uint8_t *data, size_t dataLen, Korvane_AsyncCallback fptr, void *ctx) {
	const KorvaneReturnCode res = sendData(ch, data, dataLen, fptr, ctx);
	if (res != EKORVANE_OK && fptr != nullptr)
		fptr(ch != nullptr ? &ch->header : nullptr, ctx, res);
}

} // extern "C"

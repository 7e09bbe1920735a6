// The spatial class: its seven hooks around the generated statics.  A
// spatial sample goes from the packet straight to the application's
// handler; the class keeps none of it.

#include "class/spatial.gen.inc"

namespace {

KorvaneReturnCode KorvaneSpatial_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	if (bp->packetType != BP_SPATIALDATA)
		return _bridgeInput(ch, bp);
	// Acceleration, angular rate and magnetic field, three values each,
	// then the time stamp; checked before the handler sees them.
	if (validateBridgePacket(bp, "%3G,%3G,%3G,%g") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	fireSpatialData(ch, getBridgePacketDoubleArray(bp, 0), getBridgePacketDoubleArray(bp, 1),
	    getBridgePacketDoubleArray(bp, 2), getBridgePacketDouble(bp, 3));
	return EKORVANE_OK;
}

} // namespace

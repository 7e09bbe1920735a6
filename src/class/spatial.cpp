// The spatial class: its seven hooks around the generated statics.  A
// spatial sample goes from the packet straight to the application's
// handler; the class keeps none of it.

#include "class/spatial.gen.cpp"

namespace {

KorvaneReturnCode KorvaneSpatial_initAfterOpen(KorvaneChannel *ch) { return _initAfterOpen(ch); }

KorvaneReturnCode KorvaneSpatial_setDefaults(KorvaneChannel *ch) { return _setDefaults(ch); }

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

// The class keeps no measured value for an error to make unknown.
void KorvaneSpatial_errorHandler(KorvaneChannel *, Korvane_ErrorEventCode) {}

KorvaneReturnCode KorvaneSpatial_getStatus(KorvaneChannel *ch, BridgePacket **bp) { return _getStatus(ch, bp); }

KorvaneReturnCode KorvaneSpatial_setStatus(KorvaneChannel *ch, BridgePacket *bp) { return _setStatus(ch, bp); }

// No sample is kept, so there is no initial spatial-data event.
void KorvaneSpatial_fireInitialEvents(KorvaneChannel *ch) { _fireInitialEvents(ch); }

} // namespace

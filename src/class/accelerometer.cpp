// The accelerometer class: its seven hooks around the generated statics.

#include "class/accelerometer.gen.cpp"

namespace {

KorvaneReturnCode KorvaneAccelerometer_initAfterOpen(KorvaneChannel *ch) { return _initAfterOpen(ch); }

KorvaneReturnCode KorvaneAccelerometer_setDefaults(KorvaneChannel *ch) { return _setDefaults(ch); }

KorvaneReturnCode KorvaneAccelerometer_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	return _bridgeInput(ch, bp);
}

// A saturated sensor's acceleration and time stamp are unknown until its
// next sample.
void KorvaneAccelerometer_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code != EEKORVANE_SATURATION)
		return;
	kcSetUnknown(ch, &KorvaneAccelerometer_def, kF_acceleration);
	kcSetUnknown(ch, &KorvaneAccelerometer_def, kF_timestamp);
}

KorvaneReturnCode KorvaneAccelerometer_getStatus(KorvaneChannel *ch, BridgePacket **bp) { return _getStatus(ch, bp); }

KorvaneReturnCode KorvaneAccelerometer_setStatus(KorvaneChannel *ch, BridgePacket *bp) { return _setStatus(ch, bp); }

void KorvaneAccelerometer_fireInitialEvents(KorvaneChannel *ch) { _fireInitialEvents(ch); }

} // namespace

// The magnetometer class: its seven hooks around the generated statics.

#include "class/magnetometer.gen.cpp"

namespace {

KorvaneReturnCode KorvaneMagnetometer_initAfterOpen(KorvaneChannel *ch) { return _initAfterOpen(ch); }

KorvaneReturnCode KorvaneMagnetometer_setDefaults(KorvaneChannel *ch) { return _setDefaults(ch); }

KorvaneReturnCode KorvaneMagnetometer_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) { return _bridgeInput(ch, bp); }

// A saturated sensor's field and time stamp are unknown until its next
// sample.
void KorvaneMagnetometer_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code != EEKORVANE_SATURATION)
		return;
	kcSetUnknown(ch, &KorvaneMagnetometer_def, kF_magneticField);
	kcSetUnknown(ch, &KorvaneMagnetometer_def, kF_timestamp);
}

KorvaneReturnCode KorvaneMagnetometer_getStatus(KorvaneChannel *ch, BridgePacket **bp) { return _getStatus(ch, bp); }

KorvaneReturnCode KorvaneMagnetometer_setStatus(KorvaneChannel *ch, BridgePacket *bp) { return _setStatus(ch, bp); }

void KorvaneMagnetometer_fireInitialEvents(KorvaneChannel *ch) { _fireInitialEvents(ch); }

} // namespace

// The gyroscope class: its seven hooks around the generated statics.

#include "class/gyroscope.gen.cpp"

namespace {

KorvaneReturnCode KorvaneGyroscope_initAfterOpen(KorvaneChannel *ch) { return _initAfterOpen(ch); }

KorvaneReturnCode KorvaneGyroscope_setDefaults(KorvaneChannel *ch) { return _setDefaults(ch); }

KorvaneReturnCode KorvaneGyroscope_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) { return _bridgeInput(ch, bp); }

// A saturated sensor's angular rate and time stamp are unknown until its
// next sample.
void KorvaneGyroscope_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code != EEKORVANE_SATURATION)
		return;
	kcSetUnknown(ch, &KorvaneGyroscope_def, kF_angularRate);
	kcSetUnknown(ch, &KorvaneGyroscope_def, kF_timestamp);
}

KorvaneReturnCode KorvaneGyroscope_getStatus(KorvaneChannel *ch, BridgePacket **bp) { return _getStatus(ch, bp); }

KorvaneReturnCode KorvaneGyroscope_setStatus(KorvaneChannel *ch, BridgePacket *bp) { return _setStatus(ch, bp); }

void KorvaneGyroscope_fireInitialEvents(KorvaneChannel *ch) { _fireInitialEvents(ch); }

} // namespace

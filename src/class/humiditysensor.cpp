// The humidity sensor class: its seven hooks around the generated statics.

#include "class/humiditysensor.gen.cpp"

namespace {

KorvaneReturnCode KorvaneHumiditySensor_initAfterOpen(KorvaneChannel *ch) { return _initAfterOpen(ch); }

KorvaneReturnCode KorvaneHumiditySensor_setDefaults(KorvaneChannel *ch) { return _setDefaults(ch); }

KorvaneReturnCode KorvaneHumiditySensor_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	return _bridgeInput(ch, bp);
}

// A saturated sensor's humidity is unknown until its next reading.
void KorvaneHumiditySensor_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code == EEKORVANE_SATURATION)
		kcSetUnknown(ch, &KorvaneHumiditySensor_def, kF_humidity);
}

KorvaneReturnCode KorvaneHumiditySensor_getStatus(KorvaneChannel *ch, BridgePacket **bp) { return _getStatus(ch, bp); }

KorvaneReturnCode KorvaneHumiditySensor_setStatus(KorvaneChannel *ch, BridgePacket *bp) { return _setStatus(ch, bp); }

void KorvaneHumiditySensor_fireInitialEvents(KorvaneChannel *ch) { _fireInitialEvents(ch); }

} // namespace

// The light sensor class: its seven hooks around the generated statics.

#include "class/lightsensor.gen.cpp"

namespace {

KorvaneReturnCode KorvaneLightSensor_initAfterOpen(KorvaneChannel *ch) { return _initAfterOpen(ch); }

KorvaneReturnCode KorvaneLightSensor_setDefaults(KorvaneChannel *ch) { return _setDefaults(ch); }

KorvaneReturnCode KorvaneLightSensor_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) { return _bridgeInput(ch, bp); }

// A saturated sensor's illuminance is unknown until its next reading.
void KorvaneLightSensor_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code == EEKORVANE_SATURATION)
		kcSetUnknown(ch, &KorvaneLightSensor_def, kF_illuminance);
}

KorvaneReturnCode KorvaneLightSensor_getStatus(KorvaneChannel *ch, BridgePacket **bp) { return _getStatus(ch, bp); }

KorvaneReturnCode KorvaneLightSensor_setStatus(KorvaneChannel *ch, BridgePacket *bp) { return _setStatus(ch, bp); }

void KorvaneLightSensor_fireInitialEvents(KorvaneChannel *ch) { _fireInitialEvents(ch); }

} // namespace

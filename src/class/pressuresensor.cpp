// The pressure sensor class: its seven hooks around the generated statics.

#include "class/pressuresensor.gen.cpp"

namespace {

KorvaneReturnCode KorvanePressureSensor_initAfterOpen(KorvaneChannel *ch) { return _initAfterOpen(ch); }

KorvaneReturnCode KorvanePressureSensor_setDefaults(KorvaneChannel *ch) { return _setDefaults(ch); }

KorvaneReturnCode KorvanePressureSensor_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	return _bridgeInput(ch, bp);
}

// A saturated sensor's pressure is unknown until its next reading.
void KorvanePressureSensor_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code == EEKORVANE_SATURATION)
		kcSetUnknown(ch, &KorvanePressureSensor_def, kF_pressure);
}

KorvaneReturnCode KorvanePressureSensor_getStatus(KorvaneChannel *ch, BridgePacket **bp) { return _getStatus(ch, bp); }

KorvaneReturnCode KorvanePressureSensor_setStatus(KorvaneChannel *ch, BridgePacket *bp) { return _setStatus(ch, bp); }

void KorvanePressureSensor_fireInitialEvents(KorvaneChannel *ch) { _fireInitialEvents(ch); }

} // namespace

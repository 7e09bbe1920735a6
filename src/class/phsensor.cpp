// The pH sensor class: its seven hooks around the generated statics.

#include "class/phsensor.gen.cpp"

namespace {

KorvaneReturnCode KorvanePHSensor_initAfterOpen(KorvaneChannel *ch) { return _initAfterOpen(ch); }

KorvaneReturnCode KorvanePHSensor_setDefaults(KorvaneChannel *ch) { return _setDefaults(ch); }

KorvaneReturnCode KorvanePHSensor_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) { return _bridgeInput(ch, bp); }

// Out-of-range and saturation errors keep the last pH: the application
// still hears of them through its error handler.
void KorvanePHSensor_errorHandler(KorvaneChannel *, Korvane_ErrorEventCode) {}

KorvaneReturnCode KorvanePHSensor_getStatus(KorvaneChannel *ch, BridgePacket **bp) { return _getStatus(ch, bp); }

KorvaneReturnCode KorvanePHSensor_setStatus(KorvaneChannel *ch, BridgePacket *bp) { return _setStatus(ch, bp); }

void KorvanePHSensor_fireInitialEvents(KorvaneChannel *ch) { _fireInitialEvents(ch); }

} // namespace

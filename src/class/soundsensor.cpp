// The sound sensor class: its seven hooks around the generated statics,
// and the last level the device's codec sent, which the codec keeps here to
// apply the change trigger.

#include "class/soundsensor.gen.cpp"

#include "core/object.h"

namespace {

KorvaneReturnCode KorvaneSoundSensor_initAfterOpen(KorvaneChannel *ch) { return _initAfterOpen(ch); }

KorvaneReturnCode KorvaneSoundSensor_setDefaults(KorvaneChannel *ch) { return _setDefaults(ch); }

KorvaneReturnCode KorvaneSoundSensor_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) { return _bridgeInput(ch, bp); }

// A saturation leaves every level as it was: only the application's error
// handler hears of it.
void KorvaneSoundSensor_errorHandler(KorvaneChannel *, Korvane_ErrorEventCode) {}

KorvaneReturnCode KorvaneSoundSensor_getStatus(KorvaneChannel *ch, BridgePacket **bp) { return _getStatus(ch, bp); }

KorvaneReturnCode KorvaneSoundSensor_setStatus(KorvaneChannel *ch, BridgePacket *bp) { return _setStatus(ch, bp); }

void KorvaneSoundSensor_fireInitialEvents(KorvaneChannel *ch) { _fireInitialEvents(ch); }

} // namespace

extern "C" {

// The codec's accessors: called with its own attached sound channel, so no
// argument is logged or refused; a null or foreign handle is ignored.
void KorvaneSoundSensor_getLastDB(KorvaneSoundSensorHandle ch, double *lastdB) {
	KorvaneChannel *c = KorvaneChannelCast(ch);
	if (c == nullptr || lastdB == nullptr || c->class_ != KORVCHCLASS_SOUNDSENSOR)
		return;
	*lastdB = kcGetDouble(c, &KorvaneSoundSensor_def, kF_lastdB);
}

void KorvaneSoundSensor_setLastDB(KorvaneSoundSensorHandle ch, double lastdB) {
	KorvaneChannel *c = KorvaneChannelCast(ch);
	if (c == nullptr || c->class_ != KORVCHCLASS_SOUNDSENSOR)
		return;
	kcSetDouble(c, &KorvaneSoundSensor_def, kF_lastdB, lastdB);
}

} // extern "C"

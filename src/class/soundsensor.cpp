// The sound sensor class: its seven hooks around the generated statics,
// and the last level the device's codec sent, which the codec keeps here to
// apply the change trigger.

#include "class/soundsensor.gen.inc"

#include "core/object.h"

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

// The light sensor class: its seven hooks around the generated statics.

#include "class/lightsensor.gen.inc"

namespace {

// A saturated sensor's illuminance is unknown until its next reading.
void KorvaneLightSensor_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code == EEKORVANE_SATURATION)
		kcSetUnknown(ch, &KorvaneLightSensor_def, kF_illuminance);
}

} // namespace

// The humidity sensor class: its seven hooks around the generated statics.

#include "class/humiditysensor.gen.inc"

namespace {

// A saturated sensor's humidity is unknown until its next reading.
void KorvaneHumiditySensor_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code == EEKORVANE_SATURATION)
		kcSetUnknown(ch, &KorvaneHumiditySensor_def, kF_humidity);
}

} // namespace

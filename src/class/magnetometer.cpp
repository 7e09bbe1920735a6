// The magnetometer class: its seven hooks around the generated statics.

#include "class/magnetometer.gen.inc"

namespace {

// A saturated sensor's field and time stamp are unknown until its next
// sample.
void KorvaneMagnetometer_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code != EEKORVANE_SATURATION)
		return;
	kcSetUnknown(ch, &KorvaneMagnetometer_def, kF_magneticField);
	kcSetUnknown(ch, &KorvaneMagnetometer_def, kF_timestamp);
}

} // namespace

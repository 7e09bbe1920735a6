// The accelerometer class: its seven hooks around the generated statics.

#include "class/accelerometer.gen.inc"

namespace {

// A saturated sensor's acceleration and time stamp are unknown until its
// next sample.
void KorvaneAccelerometer_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code != EEKORVANE_SATURATION)
		return;
	kcSetUnknown(ch, &KorvaneAccelerometer_def, kF_acceleration);
	kcSetUnknown(ch, &KorvaneAccelerometer_def, kF_timestamp);
}

} // namespace

// The gyroscope class: its seven hooks around the generated statics.

#include "class/gyroscope.gen.inc"

namespace {

// A saturated sensor's angular rate and time stamp are unknown until its
// next sample.
void KorvaneGyroscope_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code != EEKORVANE_SATURATION)
		return;
	kcSetUnknown(ch, &KorvaneGyroscope_def, kF_angularRate);
	kcSetUnknown(ch, &KorvaneGyroscope_def, kF_timestamp);
}

} // namespace

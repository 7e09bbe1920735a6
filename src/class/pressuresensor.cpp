// The pressure sensor class: its seven hooks around the generated statics.

#include "class/pressuresensor.gen.inc"

namespace {

// A saturated sensor's pressure is unknown until its next reading.
void KorvanePressureSensor_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code == EEKORVANE_SATURATION)
		kcSetUnknown(ch, &KorvanePressureSensor_def, kF_pressure);
}

} // namespace

// The resistance input class: its seven hooks around the generated statics.

#include "class/resistanceinput.gen.inc"

namespace {

// A saturated input's resistance is unknown until its next reading.
void KorvaneResistanceInput_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code == EEKORVANE_SATURATION)
		kcSetUnknown(ch, &KorvaneResistanceInput_def, kF_resistance);
}

} // namespace

// The resistance input class: its seven hooks around the generated statics.

#include "class/resistanceinput.gen.cpp"

namespace {

KorvaneReturnCode KorvaneResistanceInput_initAfterOpen(KorvaneChannel *ch) { return _initAfterOpen(ch); }

KorvaneReturnCode KorvaneResistanceInput_setDefaults(KorvaneChannel *ch) { return _setDefaults(ch); }

KorvaneReturnCode KorvaneResistanceInput_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	return _bridgeInput(ch, bp);
}

// A saturated input's resistance is unknown until its next reading.
void KorvaneResistanceInput_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code == EEKORVANE_SATURATION)
		kcSetUnknown(ch, &KorvaneResistanceInput_def, kF_resistance);
}

KorvaneReturnCode KorvaneResistanceInput_getStatus(KorvaneChannel *ch, BridgePacket **bp) { return _getStatus(ch, bp); }

KorvaneReturnCode KorvaneResistanceInput_setStatus(KorvaneChannel *ch, BridgePacket *bp) { return _setStatus(ch, bp); }

void KorvaneResistanceInput_fireInitialEvents(KorvaneChannel *ch) { _fireInitialEvents(ch); }

} // namespace

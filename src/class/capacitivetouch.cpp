// The capacitive touch class: its seven hooks around the generated
// statics, and the touched state, set before the generated handling raises
// the Touch or TouchEnd event so that their handlers read the new state.

#include "class/capacitivetouch.gen.cpp"

namespace {

const KorvaneClassDef *def() { return &KorvaneCapacitiveTouch_def; }

KorvaneReturnCode KorvaneCapacitiveTouch_initAfterOpen(KorvaneChannel *ch) { return _initAfterOpen(ch); }

KorvaneReturnCode KorvaneCapacitiveTouch_setDefaults(KorvaneChannel *ch) { return _setDefaults(ch); }

// A touch value means touched, a touch end not.  The touch value is checked
// first, so a malformed one leaves the state as it was.
KorvaneReturnCode KorvaneCapacitiveTouch_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	switch (bp->packetType) {
	case BP_TOUCHINPUTVALUECHANGE:
		if (validateBridgePacket(bp, "%g") != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		kcSetInt32(ch, def(), kF_isTouched, 1);
		break;
	case BP_TOUCHINPUTEND:
		kcSetInt32(ch, def(), kF_isTouched, 0);
		break;
	default:
		break;
	}
	return _bridgeInput(ch, bp);
}

// No error event changes a touch input's values.
void KorvaneCapacitiveTouch_errorHandler(KorvaneChannel *, Korvane_ErrorEventCode) {}

KorvaneReturnCode KorvaneCapacitiveTouch_getStatus(KorvaneChannel *ch, BridgePacket **bp) { return _getStatus(ch, bp); }

KorvaneReturnCode KorvaneCapacitiveTouch_setStatus(KorvaneChannel *ch, BridgePacket *bp) { return _setStatus(ch, bp); }

// A known touch value is reported once, whatever the touched state.
void KorvaneCapacitiveTouch_fireInitialEvents(KorvaneChannel *ch) { _fireInitialEvents(ch); }

} // namespace

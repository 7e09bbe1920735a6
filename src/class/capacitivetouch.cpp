// The capacitive touch class: its seven hooks around the generated
// statics, and the touched state, set before the generated handling raises
// the Touch or TouchEnd event so that their handlers read the new state.

#include "class/capacitivetouch.gen.inc"

namespace {

const KorvaneClassDef *def() { return &KorvaneCapacitiveTouch_def; }

// The USB boards' touch input starts from its driver's last report.
KorvaneReturnCode KorvaneCapacitiveTouch_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	const uint32_t uid = kcUid(ch);
	if (res != EKORVANE_OK || (uid != 34 && uid != 35))
		return res;
	kcSetDouble(ch, def(), kF_touchValue, kcDeviceReading(ch, KORVANE_READING_TOUCHVALUE));
	kcSetInt32(ch, def(), kF_isTouched, kcDeviceFlag(ch, KORVANE_READING_ISTOUCHED));
	return EKORVANE_OK;
}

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

} // namespace

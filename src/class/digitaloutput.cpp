// The digital output class: its seven hooks around the generated statics,
// and the rule that keeps state and duty cycle consistent.

#include "class/digitaloutput.gen.inc"

namespace {

// An accepted duty cycle sets the state (on unless 0), an accepted state
// the duty cycle (1 or 0), on every channel definition, without a packet to
// the device and without a property change.
KorvaneReturnCode KorvaneDigitalOutput_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	const KorvaneReturnCode res = _bridgeInput(ch, bp);
	if (res != EKORVANE_OK)
		return res;
	const KorvaneClassDef *def = &KorvaneDigitalOutput_def;
	switch (bp->packetType) {
	case BP_SETDUTYCYCLE:
		kcSetInt32(ch, def, kF_state, kcGetDouble(ch, def, kF_dutyCycle) != 0 ? 1 : 0);
		break;
	case BP_SETSTATE:
		kcSetDouble(ch, def, kF_dutyCycle, kcGetInt32(ch, def, kF_state) != 0 ? 1.0 : 0.0);
		break;
	default:
		break;
	}
	return EKORVANE_OK;
}

} // namespace

// The voltage output class: its seven hooks around the generated statics,
// and the rule that an accepted output range sets the voltage limits.

#include "class/voltageoutput.gen.inc"

namespace {

// An accepted range sets the limits; the cached voltage stays as it is,
// even outside them, and the limits raise no property change.
KorvaneReturnCode KorvaneVoltageOutput_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	const KorvaneReturnCode res = _bridgeInput(ch, bp);
	if (res != EKORVANE_OK || bp->packetType != BP_SETVOLTAGERANGE)
		return res;
	const KorvaneClassDef *def = &KorvaneVoltageOutput_def;
	switch (kcGetInt32(ch, def, kF_voltageOutputRange)) {
	case VOLTAGE_OUTPUT_RANGE_10V:
		kcSetDouble(ch, def, kF_minVoltage, -10.0);
		kcSetDouble(ch, def, kF_maxVoltage, 10.0);
		break;
	case VOLTAGE_OUTPUT_RANGE_5V:
		kcSetDouble(ch, def, kF_minVoltage, 0.0);
		kcSetDouble(ch, def, kF_maxVoltage, 5.0);
		break;
	default:
		break;
	}
	return EKORVANE_OK;
}

} // namespace

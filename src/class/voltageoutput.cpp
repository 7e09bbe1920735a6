// The voltage output class: its seven hooks around the generated statics,
// and the rule that an accepted output range sets the voltage limits.

#include "class/voltageoutput.gen.cpp"

namespace {

KorvaneReturnCode KorvaneVoltageOutput_initAfterOpen(KorvaneChannel *ch) { return _initAfterOpen(ch); }

// On uids 164 and 165 the range default passes the bridge input below, so
// the limits are known only once it succeeded.
KorvaneReturnCode KorvaneVoltageOutput_setDefaults(KorvaneChannel *ch) { return _setDefaults(ch); }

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

// No error event changes a voltage output's values.
void KorvaneVoltageOutput_errorHandler(KorvaneChannel *, Korvane_ErrorEventCode) {}

KorvaneReturnCode KorvaneVoltageOutput_getStatus(KorvaneChannel *ch, BridgePacket **bp) { return _getStatus(ch, bp); }

KorvaneReturnCode KorvaneVoltageOutput_setStatus(KorvaneChannel *ch, BridgePacket *bp) { return _setStatus(ch, bp); }

// A voltage output has no events.
void KorvaneVoltageOutput_fireInitialEvents(KorvaneChannel *ch) { _fireInitialEvents(ch); }

} // namespace

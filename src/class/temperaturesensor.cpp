// The temperature sensor class: its seven hooks around the generated
// statics, the rule that an accepted RTD or thermocouple type makes the
// temperature unknown (and a thermocouple type sets the limits of its
// usable range), and the readings the USB boards' driver holds at attach.

#include "class/temperaturesensor.gen.inc"

#include "core/object.h"
#include "device/thermocouple.h"

namespace {

bool isUsbThermocouple(uint32_t uid) {
	switch (uid) {
	case 75:
	case 79:
	case 81:
	case 84:
	case 87:
		return true;
	default:
		return false;
	}
}

bool isUsbTemperature(uint32_t uid) {
	switch (uid) {
	case 69:
	case 70:
	case 76:
	case 80:
	case 82:
	case 85:
	case 88:
		return true;
	default:
		return isUsbThermocouple(uid);
	}
}

KorvaneReturnCode KorvaneTemperatureSensor_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res != EKORVANE_OK)
		return res;
	const uint32_t uid = kcUid(ch);
	const KorvaneClassDef *def = &KorvaneTemperatureSensor_def;
	if (isUsbTemperature(uid))
		kcSetDouble(ch, def, kF_temperature, kcDeviceReading(ch, KORVANE_READING_TEMPERATURE));
	if (isUsbThermocouple(uid)) {
		kcSetDouble(ch, def, kF_minTemperature, kcDeviceReading(ch, KORVANE_READING_MINTEMPERATURE));
		kcSetDouble(ch, def, kF_maxTemperature, kcDeviceReading(ch, KORVANE_READING_MAXTEMPERATURE));
	}
	return EKORVANE_OK;
}

// After an accepted type (also one equal to the cached type) the reading
// no longer applies; a thermocouple type also brings its usable range.  The
// three values change together under the run lock.  This runs after the
// property change of a packet from the network, which so still sees the
// old values.
KorvaneReturnCode KorvaneTemperatureSensor_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	const KorvaneReturnCode res = _bridgeInput(ch, bp);
	if (res != EKORVANE_OK)
		return res;
	const KorvaneClassDef *def = &KorvaneTemperatureSensor_def;
	switch (bp->packetType) {
	case BP_SETRTDTYPE:
		KorvaneRunLock(ch);
		kcSetUnknown(ch, def, kF_temperature);
		KorvaneRunUnlock(ch);
		break;
	case BP_SETTHERMOCOUPLETYPE: {
		// The supported-value check let only a type of the table through;
		// a value outside it is not trusted to index the table.
		const int32_t type = kcGetInt32(ch, def, kF_thermocoupleType);
		KorvaneRunLock(ch);
		kcSetUnknown(ch, def, kF_temperature);
		if (type >= 0 && type < KORVANE_THERMOCOUPLE_RANGES) {
			kcSetDouble(ch, def, kF_minTemperature, thermocouple_useful_range[type][0]);
			kcSetDouble(ch, def, kF_maxTemperature, thermocouple_useful_range[type][1]);
		}
		KorvaneRunUnlock(ch);
		break;
	}
	default:
		break;
	}
	return EKORVANE_OK;
}

// Out of range or saturated: the temperature is unknown until the next
// reading.
void KorvaneTemperatureSensor_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code == EEKORVANE_OUTOFRANGE || code == EEKORVANE_SATURATION)
		kcSetUnknown(ch, &KorvaneTemperatureSensor_def, kF_temperature);
}

} // namespace

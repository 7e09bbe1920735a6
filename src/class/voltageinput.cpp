// The voltage input class: its seven hooks around the generated statics,
// the sensor types (src/class/sensortype.cpp) and the voltage ranges that
// set the limits.

#include "class/voltageinput.gen.inc"

#include <type_traits>

#include "class/sensortype.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "korvane22/analogsensor.h"

namespace {

static_assert(std::is_same_v<KorvaneVoltageInput_OnSensorChangeCallback, SensorChangeFn>,
    "the SensorChange handler has the sensor module's type");

double convert(double reading, int32_t type) {
	return KorvaneAnalogSensor_getVoltageSensorValue(reading, static_cast<Korvane_VoltageSensorType>(type));
}

int inRange(double value, int32_t type) {
	return KorvaneAnalogSensor_getVoltageSensorValueInRange(value, static_cast<Korvane_VoltageSensorType>(type));
}

Korvane_UnitInfo unitOf(int32_t type) {
	return KorvaneAnalogSensor_getVoltageSensorUnit(static_cast<Korvane_VoltageSensorType>(type));
}

const SensorClass kSensor = {
    &KorvaneVoltageInput_def,
    BP_VOLTAGECHANGE,
    kF_voltage,
    kF_sensorType,
    kF_sensorValue,
    kF_sensorValueChangeTrigger,
    kF_dataInterval,
    kF_minDataInterval,
    offsetof(KorvaneVoltageInput, sensorUnitCode),
    offsetof(KorvaneVoltageInput, sensorUnitValid),
    offsetof(KorvaneVoltageInput, SensorChange),
    offsetof(KorvaneVoltageInput, SensorChangeCtx),
    convert,
    inRange,
    unitOf,
    fireVoltageChange,
    _bridgeInput,
};

// The getters of the sensor fields answer on the sensor ports only.
const uint16_t kRefuseSensorUnit[] = {77, 83, 86, 89, 108, 129, 170, 224, 232, 235, 240, 241, 242, 243, 0};

// The limits of an accepted voltage range.  The automatic range has the
// limits of the device that chooses it; on any other device they stay.
void setRangeLimits(KorvaneChannel *ch) {
	const KorvaneClassDef *def = &KorvaneVoltageInput_def;
	static const double kLimits[] = {0, 0.01, 0.04, 0.2, 0.3125, 0.4, 1, 2, 5, 15, 40};
	const int32_t range = kcGetInt32(ch, def, kF_voltageRange);
	double limit;
	if (range >= VOLTAGE_RANGE_10mV && range <= VOLTAGE_RANGE_40V) {
		limit = kLimits[range];
	} else if (range == VOLTAGE_RANGE_AUTO) {
		KorvaneDevice *dev = getParent(ch);
		const uint32_t id = dev != nullptr && dev->deviceInfo.UDD != nullptr ? dev->deviceInfo.UDD->id : 0;
		KorvaneRelease(&dev);
		if (id == KORVID_QZ682)
			limit = 40;
		else if (id == KORVID_QZ683)
			limit = 1;
		else
			return;
	} else {
		return;
	}
	kcSetDouble(ch, def, kF_minVoltage, -limit);
	kcSetDouble(ch, def, kF_maxVoltage, limit);
}

// The interface kits, the QZ545 motor controller, the thermocouple boards
// and the pH board.
const uint16_t kDriverUids[] = {14, 24, 28, 37, 77, 83, 86, 89, 108, 128, 129, 135, 139, 144, 0};

KorvaneReturnCode KorvaneVoltageInput_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res != EKORVANE_OK)
		return res;
	// The USB boards' inputs start with their driver's latest reading, which
	// the sensor value is then converted from.
	if (kcUidIn(ch, kDriverUids))
		kcSetDouble(ch, &KorvaneVoltageInput_def, kF_voltage, kcDeviceReading(ch, KORVANE_READING_VOLTAGE));
	sensorInitAfterOpen(kSensor, ch);
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneVoltageInput_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	bool handled = false;
	KorvaneReturnCode res = sensorBridgeInput(kSensor, ch, bp, &handled);
	if (handled)
		return res;
	res = _bridgeInput(ch, bp);
	if (res == EKORVANE_OK && bp->packetType == BP_SETVOLTAGERANGE)
		setRangeLimits(ch);
	return res;
}

void KorvaneVoltageInput_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	sensorErrorHandler(kSensor, ch, code);
}

KorvaneReturnCode KorvaneVoltageInput_setStatus(KorvaneChannel *ch, BridgePacket *bp) {
	const KorvaneReturnCode res = _setStatus(ch, bp);
	if (res == EKORVANE_OK)
		sensorStatusTaken(kSensor, ch);
	return res;
}

void KorvaneVoltageInput_fireInitialEvents(KorvaneChannel *ch) {
	_fireInitialEvents(ch);
	sensorFireInitialEvents(kSensor, ch);
}

} // namespace

extern "C" {

KorvaneReturnCode KorvaneVoltageInput_getSensorUnit(KorvaneVoltageInputHandle ch, Korvane_UnitInfo *sensorUnit) {
	return sensorGetUnit(kSensor, KC_SITE, ch, sensorUnit, kRefuseSensorUnit);
}

} // extern "C"

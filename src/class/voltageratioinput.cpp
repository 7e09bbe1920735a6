// The voltage-ratio input class: its seven hooks around the generated
// statics and the sensor types (src/class/sensortype.cpp).

#include "class/voltageratioinput.gen.inc"

#include <type_traits>

#include "class/sensortype.h"
#include "korvane22/analogsensor.h"

namespace {

static_assert(std::is_same_v<KorvaneVoltageRatioInput_OnSensorChangeCallback, SensorChangeFn>,
    "the SensorChange handler has the sensor module's type");

double convert(double reading, int32_t type) {
	return KorvaneAnalogSensor_getVoltageRatioSensorValue(reading, static_cast<Korvane_VoltageRatioSensorType>(type));
}

int inRange(double value, int32_t type) {
	return KorvaneAnalogSensor_getVoltageRatioSensorValueInRange(
	    value, static_cast<Korvane_VoltageRatioSensorType>(type));
}

Korvane_UnitInfo unitOf(int32_t type) {
	return KorvaneAnalogSensor_getVoltageRatioSensorUnit(static_cast<Korvane_VoltageRatioSensorType>(type));
}

const SensorClass kSensor = {
    &KorvaneVoltageRatioInput_def,
    BP_VOLTAGERATIOCHANGE,
    kF_voltageRatio,
    kF_sensorType,
    kF_sensorValue,
    kF_sensorValueChangeTrigger,
    kF_dataInterval,
    kF_minDataInterval,
    offsetof(KorvaneVoltageRatioInput, sensorUnitCode),
    offsetof(KorvaneVoltageRatioInput, sensorUnitValid),
    offsetof(KorvaneVoltageRatioInput, SensorChange),
    offsetof(KorvaneVoltageRatioInput, SensorChangeCtx),
    convert,
    inRange,
    unitOf,
    fireVoltageRatioChange,
    _bridgeInput,
};

// The unit getter answers on the sensor ports only.
const uint16_t kRefuseSensorUnit[] = {71, 72, 174, 201, 0};

// The interface kits, the QZ545 motor controller and the bridge boards.
const uint16_t kDriverUids[] = {1, 15, 25, 29, 38, 71, 72, 130, 136, 140, 145, 0};

KorvaneReturnCode KorvaneVoltageRatioInput_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res != EKORVANE_OK)
		return res;
	// The USB boards' inputs start with their driver's latest reading, which
	// the sensor value is then converted from.
	if (kcUidIn(ch, kDriverUids))
		kcSetDouble(
		    ch, &KorvaneVoltageRatioInput_def, kF_voltageRatio, kcDeviceReading(ch, KORVANE_READING_VOLTAGERATIO));
	sensorInitAfterOpen(kSensor, ch);
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneVoltageRatioInput_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	bool handled = false;
	const KorvaneReturnCode res = sensorBridgeInput(kSensor, ch, bp, &handled);
	if (handled)
		return res;
	return _bridgeInput(ch, bp);
}

void KorvaneVoltageRatioInput_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	sensorErrorHandler(kSensor, ch, code);
}

KorvaneReturnCode KorvaneVoltageRatioInput_setStatus(KorvaneChannel *ch, BridgePacket *bp) {
	const KorvaneReturnCode res = _setStatus(ch, bp);
	if (res == EKORVANE_OK)
		sensorStatusTaken(kSensor, ch);
	return res;
}

void KorvaneVoltageRatioInput_fireInitialEvents(KorvaneChannel *ch) {
	_fireInitialEvents(ch);
	sensorFireInitialEvents(kSensor, ch);
}

} // namespace

extern "C" {

KorvaneReturnCode KorvaneVoltageRatioInput_getSensorUnit(
    KorvaneVoltageRatioInputHandle ch, Korvane_UnitInfo *sensorUnit) {
	return sensorGetUnit(kSensor, KC_SITE, ch, sensorUnit, kRefuseSensorUnit);
}

} // extern "C"

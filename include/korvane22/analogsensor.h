/*
 * Analog sensor conversions: the physical value, its valid range and its
 * unit for a reading of a voltage input or a voltage-ratio input, chosen
 * by the sensor type; and the units table.
 *
 * The functions keep no state and take no lock.  A reading of 1e300 (not
 * yet known) converts to 1e300, which is never in range.
 */
#ifndef KORVANE22_ANALOGSENSOR_H
#define KORVANE22_ANALOGSENSOR_H

#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "korvane22/records.h"

KORVANE_BEGIN_DECLS

/* One row per Korvane_Unit, indexed by the unit code. */
#define KORVANE_UNIT_COUNT 18
KORVANE_API extern const Korvane_UnitInfo Korvane_Units[KORVANE_UNIT_COUNT];

/* The sensor value of a voltage (volts); an unlisted type gives the
 * voltage unchanged. */
KORVANE_API double KorvaneAnalogSensor_getVoltageSensorValue(double voltage, Korvane_VoltageSensorType sensorType);
/* 1 when a sensor value (the result above) lies strictly inside the type's
 * valid range, else 0. */
KORVANE_API int KorvaneAnalogSensor_getVoltageSensorValueInRange(double value, Korvane_VoltageSensorType sensorType);
/* The unit of the type's values (KORVUNIT_VOLT for an unlisted type). */
KORVANE_API Korvane_UnitInfo KorvaneAnalogSensor_getVoltageSensorUnit(Korvane_VoltageSensorType sensorType);

/* The same for a voltage ratio (an unlisted type: KORVUNIT_NONE). */
KORVANE_API double KorvaneAnalogSensor_getVoltageRatioSensorValue(
    double voltageRatio, Korvane_VoltageRatioSensorType sensorType);
KORVANE_API int KorvaneAnalogSensor_getVoltageRatioSensorValueInRange(
    double value, Korvane_VoltageRatioSensorType sensorType);
KORVANE_API Korvane_UnitInfo KorvaneAnalogSensor_getVoltageRatioSensorUnit(Korvane_VoltageRatioSensorType sensorType);

KORVANE_END_DECLS

#endif /* KORVANE22_ANALOGSENSOR_H */

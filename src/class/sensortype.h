/*
 * Sensor types of the voltage and voltage-ratio input classes: the one
 * implementation of what both classes do alike with a sensor type.
 *
 * A class with a sensor type names, in one constant SensorClass, its class
 * definition, the field numbers of its reading, sensor type, sensor value
 * and sensor value change trigger, the record offsets of its unit members
 * and SensorChange handler pair, its conversions, its raw event and its
 * generated bridge input.  The class's hooks call the functions below.
 *
 * The unit of the sensor value is kept as its unit code (a row of
 * Korvane_Units) and a valid flag: the stored unit always is a row of the
 * units table, so the code alone gives the whole record.
 *
 * The hooks run on dispatcher threads: reading events and sensor changes
 * on the channel's event queue, sensor type and trigger requests on its
 * request queue, which may run at the same time.  Every field is read and
 * written with relaxed atomics; a sensor type request and a reading that
 * meet see each other's values or not, as they would on the device.
 */
#ifndef KORVANE_CLASS_SENSORTYPE_H
#define KORVANE_CLASS_SENSORTYPE_H

#include <stddef.h>
#include <stdint.h>

#include "class/classengine.h"
#include "korvane22/records.h"

/* The SensorChange handler of either class (the same type for both). */
typedef void (*SensorChangeFn)(
    KorvaneChannelHandle ch, void *ctx, double sensorValue, const Korvane_UnitInfo *sensorUnit);

struct SensorClass {
	const KorvaneClassDef *def;
	uint32_t readingPacket; /* BP_VOLTAGECHANGE, BP_VOLTAGERATIOCHANGE */
	uint16_t readingField;
	uint16_t sensorTypeField;
	uint16_t sensorValueField;
	uint16_t triggerField; /* sensorValueChangeTrigger */
	uint16_t dataIntervalField;
	uint16_t minDataIntervalField;
	size_t unitCodeOffset;   /* int32_t: a row of Korvane_Units */
	size_t unitValidOffset;  /* uint8_t: 0 until the unit is set */
	size_t handlerOffset;    /* SensorChangeFn */
	size_t handlerCtxOffset; /* void * */
	double (*convert)(double reading, int32_t type);
	int (*inRange)(double value, int32_t type);
	Korvane_UnitInfo (*unit)(int32_t type);
	void (*fireRaw)(KorvaneChannel *ch);
	KorvaneReturnCode (*generatedInput)(KorvaneChannel *ch, BridgePacket *bp);
};

/* The packets of the class's bridgeInput hook that this module handles:
 * the reading event, BP_SENSORCHANGE, BP_SETSENSORTYPE,
 * BP_SETSENSORVALUECHANGETRIGGER, BP_DATAINTERVALCHANGE and
 * BP_MINDATAINTERVALCHANGE.  *handled is set when the packet was one of
 * them, and the answer is the hook's; otherwise nothing is done and the
 * class goes on with the packet. */
KorvaneReturnCode sensorBridgeInput(const SensorClass &sc, KorvaneChannel *ch, BridgePacket *bp, bool *handled);

/* After the generated attach constants: the unit of the sensor type, and
 * the sensor value converted from the reading (unknown with it). */
void sensorInitAfterOpen(const SensorClass &sc, KorvaneChannel *ch);

/* The initial events: the SensorChange event when the channel converts and
 * its value and unit are known, else the raw event when the reading is
 * known. */
void sensorFireInitialEvents(const SensorClass &sc, KorvaneChannel *ch);

/* A saturation makes the reading and the sensor value unknown. */
void sensorErrorHandler(const SensorClass &sc, KorvaneChannel *ch, Korvane_ErrorEventCode code);

/* A status taken from a peer carries no unit: it is unknown until the next
 * sensor change or raw reading. */
void sensorStatusTaken(const SensorClass &sc, KorvaneChannel *ch);

/* The unit getter: the checks, 20 on a refused uid (0-terminated list),
 * then the unit record and 51 while it is not known. */
KorvaneReturnCode sensorGetUnit(
    const SensorClass &sc, const KcSite &site, KorvaneChannel *ch, Korvane_UnitInfo *out, const uint16_t *refuse);

#endif /* KORVANE_CLASS_SENSORTYPE_H */

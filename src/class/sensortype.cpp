// Sensor types of the voltage and voltage-ratio input classes: converting
// readings, the SensorChange event and its packet, the out-of-range error
// event, the unit and the initial events.

#include "class/sensortype.h"

#include <math.h>
#include <stdio.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "class/analogsensor.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "core/object.h"
#include "korvane22/analogsensor.h"

namespace {

const char kOutOfRangeText[] = "Sensor value is ouside the valid range for this sensor.";

template <class T>
T *memberOf(KorvaneChannel *ch, size_t offset) {
	return reinterpret_cast<T *>(reinterpret_cast<uint8_t *>(ch) + offset);
}

void setUnit(const SensorClass &sc, KorvaneChannel *ch, int32_t code) {
	__atomic_store_n(memberOf<int32_t>(ch, sc.unitCodeOffset), code, __ATOMIC_RELAXED);
	__atomic_store_n(memberOf<uint8_t>(ch, sc.unitValidOffset), static_cast<uint8_t>(1), __ATOMIC_RELEASE);
}

// The unit record and whether it is known.
bool unitOf(const SensorClass &sc, KorvaneChannel *ch, Korvane_UnitInfo *out) {
	const bool valid = __atomic_load_n(memberOf<uint8_t>(ch, sc.unitValidOffset), __ATOMIC_ACQUIRE) != 0;
	const int32_t code = __atomic_load_n(memberOf<int32_t>(ch, sc.unitCodeOffset), __ATOMIC_RELAXED);
	*out = Korvane_Units[code >= 0 && code < KORVANE_UNIT_COUNT ? code : 0];
	return valid;
}

SensorChangeFn handlerOf(const SensorClass &sc, KorvaneChannel *ch, void **ctx) {
	const SensorChangeFn fn = __atomic_load_n(memberOf<SensorChangeFn>(ch, sc.handlerOffset), __ATOMIC_ACQUIRE);
	*ctx = __atomic_load_n(memberOf<void *>(ch, sc.handlerCtxOffset), __ATOMIC_RELAXED);
	return fn;
}

// Attached, and the attach entry has finished: values are cached without
// events while the attach's own packets pass.
bool eventsAllowed(KorvaneChannel *ch) {
	return KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG | KORVANE_ATTACHING_FLAG) == KORVANE_ATTACHED_FLAG;
}

// A local channel whose definition reports sensor changes converts its
// readings once a sensor type is set.
bool convertsReadings(KorvaneChannel *ch, int32_t type) {
	return type != 0 && supportedBridgePacket(ch, BP_SENSORCHANGE) && !isNetworkKorvane(ch);
}

// The sensor update after a new reading (fromReading) or a new sensor
// type.  *handled: the reading went the converting way.
KorvaneReturnCode update(const SensorClass &sc, KorvaneChannel *ch, bool *handled, bool fromReading) {
	const KorvaneClassDef *def = sc.def;
	const int32_t type = kcGetInt32(ch, def, sc.sensorTypeField);
	const double reading = kcGetDouble(ch, def, sc.readingField);
	const bool events = eventsAllowed(ch);
	if (convertsReadings(ch, type)) {
		const double value = sc.convert(reading, type);
		if (!sc.inRange(value, type)) {
			kcSetUnknown(ch, def, sc.sensorValueField);
			if (events) {
				char text[128];
				snprintf(text, sizeof text, "%s", kOutOfRangeText);
				(void)bridgeSendToChannel(ch, BP_ERROREVENT, "%d%s", static_cast<int>(EEKORVANE_OUTOFRANGE), text);
			}
		} else if (kcIsUnknown(ch, def, sc.sensorValueField, 0) ||
		           fabs(value - kcGetDouble(ch, def, sc.sensorValueField)) >= kcGetDouble(ch, def, sc.triggerField)) {
			kcSetDouble(ch, def, sc.sensorValueField, value);
			if (events) {
				// The unit is taken when this packet comes back through
				// the class's hook.
				BridgePacket *bp = nullptr;
				int res = createBridgePacket(&bp, BP_SENSORCHANGE, "%g", value);
				if (res == EKORVANE_OK) {
					const Korvane_UnitInfo unit = sc.unit(type);
					res = writeUnitInfo(&unit, bp);
					if (res != EKORVANE_OK)
						destroyBridgePacket(&bp);
				}
				if (res == EKORVANE_OK)
					res = dispatchChannelBridgePacket(ch, bp);
				if (res != EKORVANE_OK)
					return static_cast<KorvaneReturnCode>(res);
			}
		}
		*handled = true;
		return EKORVANE_OK;
	}
	if (fromReading) {
		setUnit(sc, ch, sc.unit(type).unit);
		kcSetDouble(ch, def, sc.sensorValueField, sc.convert(reading, type));
		if (events)
			sc.fireRaw(ch);
	}
	return EKORVANE_OK;
}

KorvaneReturnCode readingEvent(const SensorClass &sc, KorvaneChannel *ch, BridgePacket *bp) {
	if (validateBridgePacket(bp, "%g") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	kcSetDouble(ch, sc.def, sc.readingField, getBridgePacketDouble(bp, 0));
	bool handled = false;
	const KorvaneReturnCode res = update(sc, ch, &handled, true);
	// A served channel that converts keeps its raw readings from its
	// network clients: they get the sensor changes instead.
	if (handled && res == EKORVANE_OK && KorvaneCKFlags(ch, KORVANE_SERVERCHANNEL_FLAG))
		return EKORVANE_UNSUPPORTED;
	return res;
}

KorvaneReturnCode sensorChange(const SensorClass &sc, KorvaneChannel *ch, BridgePacket *bp) {
	// The packet may come from a peer: its value and a unit code of the
	// units table, or it is refused with nothing changed.
	Korvane_UnitInfo tableUnit;
	if (validateBridgePacket(bp, "%g") != EKORVANE_OK || readCheckedUnitInfo(bp, &tableUnit) != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	Korvane_UnitInfo packetUnit;
	if (tryReadUnitInfo(bp, &packetUnit) != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	const double value = getBridgePacketDouble(bp, 0);
	kcSetDouble(ch, sc.def, sc.sensorValueField, value);
	setUnit(sc, ch, tableUnit.unit);
	void *ctx = nullptr;
	const SensorChangeFn fn = handlerOf(sc, ch, &ctx);
	if (fn != nullptr)
		fn(ch, ctx, value, &packetUnit);
	return EKORVANE_OK;
}

KorvaneReturnCode setSensorType(const SensorClass &sc, KorvaneChannel *ch, BridgePacket *bp) {
	const KorvaneReturnCode res = sc.generatedInput(ch, bp);
	if (res != EKORVANE_OK)
		return res;
	bool handled = false;
	return update(sc, ch, &handled, false);
}

KorvaneReturnCode setSensorTrigger(const SensorClass &sc, KorvaneChannel *ch, BridgePacket *bp) {
	if (validateBridgePacket(bp, "%g") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	if (!(getBridgePacketDouble(bp, 0) >= 0))
		return EKORVANE_INVALIDARG;
	return sc.generatedInput(ch, bp);
}

// A driver changed an interval on its own: stored, and the application
// hears of it whatever the packet's origin.
KorvaneReturnCode intervalChange(
    const SensorClass &sc, KorvaneChannel *ch, BridgePacket *bp, uint16_t field, const char *property) {
	if (validateBridgePacket(bp, "%u") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	kcSetUInt32(ch, sc.def, field, getBridgePacketUInt32(bp, 0));
	KorvaneChannel_PropertyChangeHandler_t h = ch->PropertyChange;
	if (h != nullptr)
		h(&ch->header, ch->PropertyChangeCtx, property);
	return EKORVANE_OK;
}

} // namespace

KorvaneReturnCode sensorBridgeInput(const SensorClass &sc, KorvaneChannel *ch, BridgePacket *bp, bool *handled) {
	*handled = true;
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	const uint32_t type = bp->packetType;
	if (type == sc.readingPacket)
		return readingEvent(sc, ch, bp);
	switch (type) {
	case BP_SENSORCHANGE:
		return sensorChange(sc, ch, bp);
	case BP_SETSENSORTYPE:
		return setSensorType(sc, ch, bp);
	case BP_SETSENSORVALUECHANGETRIGGER:
		return setSensorTrigger(sc, ch, bp);
	case BP_DATAINTERVALCHANGE:
		return intervalChange(sc, ch, bp, sc.dataIntervalField, "DataInterval");
	case BP_MINDATAINTERVALCHANGE:
		return intervalChange(sc, ch, bp, sc.minDataIntervalField, "MinDataInterval");
	default:
		*handled = false;
		return EKORVANE_OK;
	}
}

void sensorInitAfterOpen(const SensorClass &sc, KorvaneChannel *ch) {
	const int32_t type = kcGetInt32(ch, sc.def, sc.sensorTypeField);
	setUnit(sc, ch, sc.unit(type).unit);
	kcSetDouble(ch, sc.def, sc.sensorValueField, sc.convert(kcGetDouble(ch, sc.def, sc.readingField), type));
}

void sensorFireInitialEvents(const SensorClass &sc, KorvaneChannel *ch) {
	if (ch == nullptr)
		return;
	const int32_t type = kcGetInt32(ch, sc.def, sc.sensorTypeField);
	if (convertsReadings(ch, type)) {
		Korvane_UnitInfo unit;
		if (!unitOf(sc, ch, &unit) || kcIsUnknown(ch, sc.def, sc.sensorValueField, 0))
			return;
		void *ctx = nullptr;
		const SensorChangeFn fn = handlerOf(sc, ch, &ctx);
		if (fn != nullptr)
			fn(ch, ctx, kcGetDouble(ch, sc.def, sc.sensorValueField), &unit);
		return;
	}
	if (!kcIsUnknown(ch, sc.def, sc.readingField, 0))
		sc.fireRaw(ch);
}

void sensorErrorHandler(const SensorClass &sc, KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (ch == nullptr || code != EEKORVANE_SATURATION)
		return;
	kcSetUnknown(ch, sc.def, sc.readingField);
	kcSetUnknown(ch, sc.def, sc.sensorValueField);
}

void sensorStatusTaken(const SensorClass &sc, KorvaneChannel *ch) {
	if (ch == nullptr)
		return;
	__atomic_store_n(memberOf<uint8_t>(ch, sc.unitValidOffset), static_cast<uint8_t>(0), __ATOMIC_RELEASE);
}

KorvaneReturnCode sensorGetUnit(
    const SensorClass &sc, const KcSite &site, KorvaneChannel *ch, Korvane_UnitInfo *out, const uint16_t *refuse) {
	const KorvaneReturnCode res = kcCheck(sc.def, site, ch, true, out, true);
	if (res != EKORVANE_OK)
		return res;
	const uint32_t uid = kcUid(ch);
	for (const uint16_t *u = refuse; u != nullptr && *u != 0; u++)
		if (*u == uid)
			return EKORVANE_UNSUPPORTED;
	return unitOf(sc, ch, out) ? EKORVANE_OK : EKORVANE_UNKNOWNVAL;
}

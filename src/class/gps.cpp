// The GPS class: its seven hooks around the generated statics, and the
// time, date and NMEA records with their validity flags.  The records are
// read from the packets with the checked struct readers and copied whole
// under the record's own small lock, so a getter never sees half of one.

#include "class/gps.gen.inc"

#include <sched.h>

#include "device/gps.h"

namespace {

KorvaneGPS *gpsOf(KorvaneChannel *ch) { return reinterpret_cast<KorvaneGPS *>(ch); }

void lockRecords(KorvaneGPS *r) {
	while (__atomic_exchange_n(&r->recordsLock, 1u, __ATOMIC_ACQUIRE) != 0)
		sched_yield();
}

void unlockRecords(KorvaneGPS *r) { __atomic_store_n(&r->recordsLock, 0u, __ATOMIC_RELEASE); }

// A local channel starts from what the receiver has reported so far, as
// the driver keeps it.  The device's open waited for the first fix state,
// time and date and turned those still unknown into 0, so the channel gets
// 0 or 1 for each; a device whose driver keeps no such state is taken as
// one that has reported nothing.
KorvaneReturnCode KorvaneGPS_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res != EKORVANE_OK)
		return res;
	NmeaState state;
	if (!gpsDeviceState(ch->header.parent, ch->index, &state))
		nmeaStateReset(&state);
	const KorvaneClassDef *def = &KorvaneGPS_def;
	KorvaneGPS *r = gpsOf(ch);
	kcSetDouble(ch, def, kF_altitude, state.altitude);
	kcSetDouble(ch, def, kF_heading, state.heading);
	kcSetDouble(ch, def, kF_latitude, state.latitude);
	kcSetDouble(ch, def, kF_longitude, state.longitude);
	kcSetInt32(ch, def, kF_positionFixState, state.positionFixState == 1 ? 1 : 0);
	kcSetDouble(ch, def, kF_velocity, state.velocity);
	lockRecords(r);
	r->dateValid = state.dateValid == 1 ? 1 : 0;
	r->date = state.date;
	r->NMEADataValid = state.NMEADataValid == 1 ? 1 : 0;
	r->NMEAData = state.NMEAData;
	r->timeValid = state.timeValid == 1 ? 1 : 0;
	r->time = state.time;
	unlockRecords(r);
	return EKORVANE_OK;
}

// A time or date packet: entry 0 is its validity flag.  A set flag comes
// with the record, which must read whole; a clear one keeps the last record
// but marks it invalid.  A packet that does not match changes nothing.
template <class Record>
KorvaneReturnCode readFlagged(KorvaneGPS *r, const BridgePacket *bp, int (*tryRead)(const BridgePacket *, Record *),
    Record KorvaneGPS::*record, uint8_t KorvaneGPS::*valid) {
	if (validateBridgePacket(bp, "%d") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	const int32_t flag = getBridgePacketInt32(bp, 0);
	Record got{};
	if (flag != 0) {
		const int res = tryRead(bp, &got);
		if (res != EKORVANE_OK)
			return static_cast<KorvaneReturnCode>(res);
	}
	lockRecords(r);
	if (flag != 0)
		r->*record = got;
	r->*valid = static_cast<uint8_t>(flag);
	unlockRecords(r);
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneGPS_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	KorvaneGPS *r = gpsOf(ch);
	switch (bp->packetType) {
	case BP_DATA: {
		KorvaneGPS_NMEAData got{};
		const int res = tryReadNMEAData(bp, &got);
		if (res != EKORVANE_OK)
			return static_cast<KorvaneReturnCode>(res);
		lockRecords(r);
		r->NMEAData = got;
		r->NMEADataValid = 1;
		unlockRecords(r);
		return EKORVANE_OK;
	}
	case BP_TIME:
		return readFlagged(r, bp, tryReadGPSTime, &KorvaneGPS::time, &KorvaneGPS::timeValid);
	case BP_DATE:
		return readFlagged(r, bp, tryReadGPSDate, &KorvaneGPS::date, &KorvaneGPS::dateValid);
	default:
		return _bridgeInput(ch, bp);
	}
}

// A record getter: the checks, then the record copied whole even while it
// is invalid, with 51 then.
template <class Record>
KorvaneReturnCode getRecord(
    const KcSite &site, KorvaneGPSHandle ch, Record *out, Record KorvaneGPS::*record, uint8_t KorvaneGPS::*valid) {
	const KorvaneReturnCode res = kcCheck(&KorvaneGPS_def, site, ch, true, out, true);
	if (res != EKORVANE_OK)
		return res;
	KorvaneGPS *r = gpsOf(ch);
	lockRecords(r);
	*out = r->*record;
	const bool isValid = r->*valid != 0;
	unlockRecords(r);
	return isValid ? EKORVANE_OK : EKORVANE_UNKNOWNVAL;
}

} // namespace

extern "C" {

KorvaneReturnCode KorvaneGPS_getTime(KorvaneGPSHandle ch, KorvaneGPS_Time *time) {
	return getRecord(KC_SITE, ch, time, &KorvaneGPS::time, &KorvaneGPS::timeValid);
}

KorvaneReturnCode KorvaneGPS_getDate(KorvaneGPSHandle ch, KorvaneGPS_Date *date) {
	return getRecord(KC_SITE, ch, date, &KorvaneGPS::date, &KorvaneGPS::dateValid);
}

KorvaneReturnCode KorvaneGPS_getNMEAData(KorvaneGPSHandle ch, KorvaneGPS_NMEAData *NMEAData) {
	return getRecord(KC_SITE, ch, NMEAData, &KorvaneGPS::NMEAData, &KorvaneGPS::NMEADataValid);
}

} // extern "C"

// The GPS class: the three events and their initial order, the time, date
// and NMEA records with their validity flags, malformed records from a
// peer, and the status that carries none of the records.
#include "sensor_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

// Every handler call as {kind, values...}: 1 heading, 2 position, 3 fix.
void onHeading(KorvaneGPSHandle, void *ctx, double heading, double velocity) {
	static_cast<Calls *>(ctx)->add({1, heading, velocity});
}
void onPosition(KorvaneGPSHandle, void *ctx, double lat, double lon, double alt) {
	static_cast<Calls *>(ctx)->add({2, lat, lon, alt});
}
void onFix(KorvaneGPSHandle, void *ctx, int fix) { static_cast<Calls *>(ctx)->add({3, double(fix)}); }

// Handed to Attached as the installer, so that the handlers are in place for the event the attach
// itself raises. All three write to one list, which makes the order across kinds visible.
void installGPS(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneGPS_setOnHeadingChangeHandler(ch, onHeading, ctx), EKORVANE_OK);
	EXPECT_EQ(KorvaneGPS_setOnPositionChangeHandler(ch, onPosition, ctx), EKORVANE_OK);
	EXPECT_EQ(KorvaneGPS_setOnPositionFixStateChangeHandler(ch, onFix, ctx), EKORVANE_OK);
}

// A time or date packet: the flag, then (when with is set) the record.
int deliverTime(KorvaneChannel *ch, int32_t flag, const KorvaneGPS_Time *t) {
	// Builds the packet in two steps: the flag, then the fields of the record. Passing a null t
	// stops after the flag, which is right for an invalid time (flag 0) and malformed when the
	// flag is 1. The results -1 and -2 mean the packet could not be created or filled.
	BridgePacket *bp = nullptr;
	if (createBridgePacket(&bp, BP_TIME, "%d", flag) != 0)
		return -1;
	if (t != nullptr && writeGPSTime(t, bp) != 0)
		return -2;
	// Goes straight to the channel instead of through the fake device, so the caller gets the
	// channel's answer and can check its state at once.
	const int res = ch->bridgeInput(ch, bp);
	destroyBridgePacket(&bp);
	return res;
}

// The same two steps for a date: a null d sends the flag alone.
int deliverDate(KorvaneChannel *ch, int32_t flag, const KorvaneGPS_Date *d) {
	BridgePacket *bp = nullptr;
	if (createBridgePacket(&bp, BP_DATE, "%d", flag) != 0)
		return -1;
	if (d != nullptr && writeGPSDate(d, bp) != 0)
		return -2;
	const int res = ch->bridgeInput(ch, bp);
	destroyBridgePacket(&bp);
	return res;
}

TEST_F(ClassTest, GPSEventsAndInitialEvents) {
	Calls calls;
	Attached a(58, 5801, nullptr, installGPS, &calls);
	ASSERT_NE(a.ch, nullptr);
	// No fix yet: the attach reports the fix state 0 and no position.
	ASSERT_TRUE(calls.waitFor(1));
	// The fix state has a known value from the start, unlike the position and heading, so it is
	// the one event an attach can raise.
	EXPECT_EQ(calls.row(0), (std::vector<double>{3, 0}));
	struct Get {
		KorvaneReturnCode (*get)(KorvaneGPSHandle, double *);
	} gets[] = {{KorvaneGPS_getAltitude}, {KorvaneGPS_getHeading}, {KorvaneGPS_getLatitude}, {KorvaneGPS_getLongitude},
	    {KorvaneGPS_getVelocity}};
	for (const Get &g : gets) {
		// Starts at 0 so that the 1e300 read below must have been written by the getter, which
		// stores this unknown marker even though it returns EKORVANE_UNKNOWNVAL.
		double d = 0;
		EXPECT_EQ(g.get(a.ch, &d), EKORVANE_UNKNOWNVAL);
		EXPECT_EQ(d, 1e300);
	}
	// Starts at 5, so the 0 read below comes from the channel.
	int fix = 5;
	EXPECT_EQ(KorvaneGPS_getPositionFixState(a.ch, &fix), EKORVANE_OK);
	EXPECT_EQ(fix, 0);
	// Nothing is sent to the receiver.
	for (uint32_t t : class_test::sentTypes())
		EXPECT_TRUE(t != BP_SETDATAINTERVAL && t != BP_SETCHANGETRIGGER) << t;

	// These go through the fake device and have to be waited for: one initial row plus three
	// events makes 4.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_POSITIONCHANGE, "%g,%g,%g", 45.5, -73.25, 120.0), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_HEADINGCHANGE, "%g,%g", 270.0, 18.52), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_POSITIONFIXSTATUSCHANGE, "%d", 1), EKORVANE_OK);
	ASSERT_TRUE(calls.waitFor(4));
	EXPECT_EQ(calls.row(1), (std::vector<double>{2, 45.5, -73.25, 120.0}));
	EXPECT_EQ(calls.row(2), (std::vector<double>{1, 270.0, 18.52}));
	EXPECT_EQ(calls.row(3), (std::vector<double>{3, 1}));
	double d = 0;
	EXPECT_EQ(KorvaneGPS_getVelocity(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 18.52);

	// With everything known: heading, position, fix state, in that order.
	a.ch->fireInitialEvents(a.ch);
	// Three rows more than the 4 before, checked without waiting because the events are raised
	// within the call. The order is the class's own: the device had sent the position before the
	// heading.
	ASSERT_EQ(calls.size(), 7u);
	EXPECT_EQ(calls.row(4)[0], 1);
	EXPECT_EQ(calls.row(5)[0], 2);
	EXPECT_EQ(calls.row(6)[0], 3);

	// Malformed events change nothing.
	EXPECT_EQ(deliver(a.ch, BP_POSITIONCHANGE, "%g,%g", 1.0, 2.0), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(deliver(a.ch, BP_POSITIONFIXSTATUSCHANGE, "%g", 1.0), EKORVANE_INVALIDPACKET);
	// The refused position began with a readable 1.0. The latitude is still 45.5, so no part of a
	// short packet is stored.
	EXPECT_EQ(KorvaneGPS_getLatitude(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 45.5);
	EXPECT_EQ(calls.size(), 7u);
}

TEST_F(ClassTest, GPSRecordsKeepTheirLastValueWhileInvalid) {
	Attached a(58, 5811);
	ASSERT_NE(a.ch, nullptr);
	KorvaneGPS_Time t{};
	// A value the channel can't hold yet, so that the 0 read back shows the getter overwrote it.
	t.tm_hour = 99;
	EXPECT_EQ(KorvaneGPS_getTime(a.ch, &t), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(t.tm_hour, 0) << "the record is copied even while invalid";

	// The fields run from milliseconds up to the hour, so this is 12:15:30.250 and the next one
	// 03:02:01.000.
	const KorvaneGPS_Time first{250, 30, 15, 12};
	const KorvaneGPS_Time second{0, 1, 2, 3};
	// The steps share one channel and build on each other, so their order matters. A flag of 0
	// clears the validity but not the values. A flag of 1 without its record is refused before
	// anything changes: it leaves an invalid time invalid in the third step and a valid one valid
	// in the last.
	struct Step {
		const char *what;
		int32_t flag;
		const KorvaneGPS_Time *sent;
		int answer;
		KorvaneReturnCode get;
		int16_t hour;
	} steps[] = {
	    {"valid time", 1, &first, EKORVANE_OK, EKORVANE_OK, 12},
	    {"invalid: the last time kept", 0, nullptr, EKORVANE_OK, EKORVANE_UNKNOWNVAL, 12},
	    {"flag set without the record", 1, nullptr, EKORVANE_INVALIDPACKET, EKORVANE_UNKNOWNVAL, 12},
	    {"valid again with new values", 1, &second, EKORVANE_OK, EKORVANE_OK, 3},
	    {"flag set without the record, after a valid one", 1, nullptr, EKORVANE_INVALIDPACKET, EKORVANE_OK, 3},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		EXPECT_EQ(deliverTime(a.ch, s.flag, s.sent), s.answer);
		KorvaneGPS_Time got{};
		EXPECT_EQ(KorvaneGPS_getTime(a.ch, &got), s.get);
		EXPECT_EQ(got.tm_hour, s.hour);
	}
	// Still the second time from the table. Reading other fields than the hour shows that the
	// record was replaced as a whole.
	KorvaneGPS_Time got{};
	EXPECT_EQ(KorvaneGPS_getTime(a.ch, &got), EKORVANE_OK);
	EXPECT_EQ(got.tm_ms, 0);
	EXPECT_EQ(got.tm_min, 2);
	EXPECT_EQ(deliver(a.ch, BP_TIME, "%g", 1.0), EKORVANE_INVALIDPACKET) << "a flag of another type";

	// Day, month, year. Unlike the C library's struct tm, the month counts from 1 and the year is
	// written in full, as the checks below show.
	const KorvaneGPS_Date date{26, 12, 2026};
	EXPECT_EQ(deliverDate(a.ch, 1, &date), EKORVANE_OK);
	EXPECT_EQ(deliverDate(a.ch, 0, nullptr), EKORVANE_OK);
	KorvaneGPS_Date gotDate{};
	EXPECT_EQ(KorvaneGPS_getDate(a.ch, &gotDate), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(gotDate.tm_year, 2026);
	EXPECT_EQ(gotDate.tm_mon, 12);

	// An NMEA record: valid once read whole; a malformed one changes nothing.
	KorvaneGPS_NMEAData nmea{};
	EXPECT_EQ(KorvaneGPS_getNMEAData(a.ch, &nmea), EKORVANE_UNKNOWNVAL);
	// Sets one field in each of the four parts, so that a part skipped or read out of order shows
	// up after the round trip.
	nmea.GGA.latitude = -33.5;
	nmea.GSA.satUsed[11] = 31;
	nmea.RMC.status = 'A';
	nmea.VTG.speed = 12.5;
	BridgePacket *bp = nullptr;
	// Created without entries, since this packet has no leading flag: a record that reads
	// completely is what makes the data valid.
	ASSERT_EQ(createBridgePacket(&bp, BP_DATA, nullptr), 0);
	ASSERT_EQ(writeNMEAData(&nmea, bp), 0);
	EXPECT_EQ(a.ch->bridgeInput(a.ch, bp), EKORVANE_OK);
	destroyBridgePacket(&bp);
	KorvaneGPS_NMEAData back{};
	EXPECT_EQ(KorvaneGPS_getNMEAData(a.ch, &back), EKORVANE_OK);
	EXPECT_EQ(back.GGA.latitude, -33.5);
	EXPECT_EQ(back.GSA.satUsed[11], 31);
	EXPECT_EQ(back.RMC.status, 'A');
	EXPECT_EQ(back.VTG.speed, 12.5);
	EXPECT_EQ(deliver(a.ch, BP_DATA, "%g", 1.0), EKORVANE_INVALIDPACKET);
	// Cleared first, so that the 12.5 below must come from the channel and not from the earlier
	// read.
	back = KorvaneGPS_NMEAData{};
	EXPECT_EQ(KorvaneGPS_getNMEAData(a.ch, &back), EKORVANE_OK);
	EXPECT_EQ(back.VTG.speed, 12.5);

	EXPECT_EQ(KorvaneGPS_getTime(a.ch, nullptr), EKORVANE_FAULT);
	KorvaneGPSHandle detached = nullptr;
	ASSERT_EQ(KorvaneGPS_create(&detached), EKORVANE_OK);
	EXPECT_EQ(KorvaneGPS_getNMEAData(detached, &back), EKORVANE_NOTATTACHED);
	EXPECT_EQ(KorvaneGPS_delete(&detached), EKORVANE_OK);
}

// Gives the sender a position, a fix and a valid time, but no heading, then copies its status to a
// second channel to see what arrives.
TEST_F(ClassTest, GPSStatusCarriesNoRecords) {
	Attached a(58, 5821);
	Attached b(58, 5822);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(deliver(a.ch, BP_POSITIONCHANGE, "%g,%g,%g", 1.5, 2.5, 3.5), EKORVANE_OK);
	ASSERT_EQ(deliver(a.ch, BP_POSITIONFIXSTATUSCHANGE, "%d", 1), EKORVANE_OK);
	const KorvaneGPS_Time t{1, 2, 3, 4};
	ASSERT_EQ(deliverTime(a.ch, 1, &t), EKORVANE_OK);
	BridgePacket *bp = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &bp), EKORVANE_OK);
	// The exact number of entries would change if a record were ever added to the status.
	EXPECT_EQ(bp->entrycnt, 7);
	EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_OK);
	destroyBridgePacket(&bp);
	double d = 0;
	EXPECT_EQ(KorvaneGPS_getAltitude(b.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 3.5);
	int fix = 0;
	EXPECT_EQ(KorvaneGPS_getPositionFixState(b.ch, &fix), EKORVANE_OK);
	EXPECT_EQ(fix, 1);
	KorvaneGPS_Time got{};
	// The time was valid on the sender, yet the receiver doesn't know it. The heading was unknown
	// on the sender and stays unknown here.
	EXPECT_EQ(KorvaneGPS_getTime(b.ch, &got), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(KorvaneGPS_getHeading(b.ch, &d), EKORVANE_UNKNOWNVAL);
	bp = sensor_test::statusWithVersion(a.ch, 1);
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
	destroyBridgePacket(&bp);
}

} // namespace

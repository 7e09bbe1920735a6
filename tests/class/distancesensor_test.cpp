// The distance sensor class: the two channel definitions' limits and
// refusals, the sonar echoes with their count cut to the 8 slots, and the
// status.
#include "sensor_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

// A double holds each uint32_t exactly, so the comparisons in the tests lose nothing by the
// conversion.
void onDistance(KorvaneDistanceSensorHandle, void *ctx, uint32_t distance) {
	static_cast<Calls *>(ctx)->add({double(distance)});
}

// Flattens one event into a row of 17 numbers: the count at 0, the distances at 1 to 8, the
// amplitudes at 9 to 16. All eight slots are recorded, whatever the count says.
void onEchoes(
    KorvaneDistanceSensorHandle, void *ctx, const uint32_t distances[8], const uint32_t amplitudes[8], uint32_t count) {
	std::vector<double> row{double(count)};
	for (int i = 0; i < 8; i++)
		row.push_back(distances[i]);
	for (int i = 0; i < 8; i++)
		row.push_back(amplitudes[i]);
	static_cast<Calls *>(ctx)->add(row);
}

// Separate records, so that waiting for the n-th echo event is not upset by distance events.
struct Handlers {
	Calls distance;
	Calls echoes;
};

void installHandlers(KorvaneChannel *ch, void *ctx) {
	// Each handler is given the address of its own record inside ctx, so the Handlers object has
	// to outlive the channel.
	auto *h = static_cast<Handlers *>(ctx);
	EXPECT_EQ(KorvaneDistanceSensor_setOnDistanceChangeHandler(ch, onDistance, &h->distance), EKORVANE_OK);
	EXPECT_EQ(KorvaneDistanceSensor_setOnSonarReflectionsUpdateHandler(ch, onEchoes, &h->echoes), EKORVANE_OK);
}

TEST_F(ClassTest, DistanceSensorLimitsAndRefusalsPerChannelDefinition) {
	// What differs between the two definitions. The defaults are listed in the order in which they
	// must be sent; only 194 has a quiet mode, and so a third default.
	struct Uid {
		uint32_t uid;
		uint32_t minDistance, maxDistance;
		KorvaneReturnCode quietGet;
		std::vector<uint32_t> defaults;
	} uids[] = {
	    {193, 0, 200, EKORVANE_UNSUPPORTED, {BP_SETDATAINTERVAL, BP_SETCHANGETRIGGER}},
	    {194, 40, 10000, EKORVANE_OK, {BP_SETDATAINTERVAL, BP_SETCHANGETRIGGER, BP_SETSONARQUIETMODE}},
	};
	int serial = 1930;
	for (const Uid &c : uids) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		class_test::clearSent();
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		// Keeps the three kinds of default packets in the order sent and drops others, so the
		// comparison checks order, number and absence at once.
		std::vector<uint32_t> sets;
		for (uint32_t t : class_test::sentTypes())
			if (t == BP_SETDATAINTERVAL || t == BP_SETCHANGETRIGGER || t == BP_SETSONARQUIETMODE)
				sets.push_back(t);
		EXPECT_EQ(sets, c.defaults);
		// The getters share one signature, which lets a table of function pointers run them all.
		// The largest change trigger equals the largest distance: 200 for 193 and 10000 for 194.
		struct Get {
			KorvaneReturnCode (*get)(KorvaneDistanceSensorHandle, uint32_t *);
			KorvaneReturnCode code;
			uint32_t value;
		} gets[] = {
		    {KorvaneDistanceSensor_getDataInterval, EKORVANE_OK, 250},
		    {KorvaneDistanceSensor_getMinDataInterval, EKORVANE_OK, 100},
		    {KorvaneDistanceSensor_getMaxDataInterval, EKORVANE_OK, 60000},
		    {KorvaneDistanceSensor_getDistance, EKORVANE_UNKNOWNVAL, 0xFFFFFFFFu},
		    {KorvaneDistanceSensor_getMinDistance, EKORVANE_OK, c.minDistance},
		    {KorvaneDistanceSensor_getMaxDistance, EKORVANE_OK, c.maxDistance},
		    {KorvaneDistanceSensor_getDistanceChangeTrigger, EKORVANE_OK, 0},
		    {KorvaneDistanceSensor_getMinDistanceChangeTrigger, EKORVANE_OK, 0},
		    {KorvaneDistanceSensor_getMaxDistanceChangeTrigger, EKORVANE_OK, c.maxDistance},
		};
		for (const Get &g : gets) {
			// The marker 7 must be overwritten in each row, also for the unknown distance, where
			// the getter returns an error code and still writes 0xFFFFFFFF.
			uint32_t u = 7;
			EXPECT_EQ(g.get(a.ch, &u), g.code);
			EXPECT_EQ(u, g.value);
		}
		int quiet = 5;
		EXPECT_EQ(KorvaneDistanceSensor_getSonarQuietMode(a.ch, &quiet), c.quietGet);
		// 194 has the quiet mode on after its attach; the refused getter of 193 leaves the 5
		// alone.
		EXPECT_EQ(quiet, c.quietGet == EKORVANE_OK ? 1 : 5);

		// The rows run in order on one channel. For quiet mode the accepted 0 comes before the
		// refused 2, so 0 is what must be read back afterwards.
		struct Set {
			int which; // 0 interval, 1 trigger, 2 quiet mode
			int64_t value;
			KorvaneReturnCode code;
		} cases[] = {
		    {0, 99, EKORVANE_INVALIDARG},
		    {0, 100, EKORVANE_OK},
		    {0, 60001, EKORVANE_INVALIDARG},
		    {1, c.maxDistance, EKORVANE_OK},
		    {1, c.maxDistance + 1, EKORVANE_INVALIDARG},
		    {2, 0, c.uid == 193 ? EKORVANE_UNSUPPORTED : EKORVANE_OK},
		    {2, 2, c.uid == 193 ? EKORVANE_UNSUPPORTED : EKORVANE_INVALIDARG},
		};
		for (const Set &s : cases) {
			SCOPED_TRACE(testing::Message() << "setter " << s.which << " value " << s.value);
			const auto v = static_cast<uint32_t>(s.value);
			if (s.which == 0)
				EXPECT_EQ(KorvaneDistanceSensor_setDataInterval(a.ch, v), s.code);
			else if (s.which == 1)
				EXPECT_EQ(KorvaneDistanceSensor_setDistanceChangeTrigger(a.ch, v), s.code);
			else
				EXPECT_EQ(KorvaneDistanceSensor_setSonarQuietMode(a.ch, static_cast<int>(s.value)), s.code);
		}
		if (c.uid == 194) {
			EXPECT_EQ(KorvaneDistanceSensor_getSonarQuietMode(a.ch, &quiet), EKORVANE_OK);
			// The attach had set 1, so 0 shows that the accepted call took effect and that the
			// refused 2 did not.
			EXPECT_EQ(quiet, 0);
		}
		// No echoes yet: every slot unknown, count 0.
		uint32_t d[8], amp[8], count = 99;
		// Having no echoes is not an error here, unlike the unknown distance above: the code is
		// EKORVANE_OK and the count of 0 tells it.
		EXPECT_EQ(KorvaneDistanceSensor_getSonarReflections(a.ch, d, amp, &count), EKORVANE_OK);
		EXPECT_EQ(count, 0u);
		for (int i = 0; i < 8; i++) {
			EXPECT_EQ(d[i], 0xFFFFFFFFu);
			EXPECT_EQ(amp[i], 0xFFFFFFFFu);
		}
	}
}

TEST_F(ClassTest, DistanceSensorEchoesAreCutToEightSlots) {
	Handlers h;
	// Takes h, which is declared first and so destroyed after the channel whose handlers point
	// into it.
	Attached a(194, 1941, nullptr, installHandlers, &h);
	ASSERT_NE(a.ch, nullptr);
	const uint32_t dist[8] = {100, 200, 300, 400, 500, 600, 700, 800};
	const uint32_t amp[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	struct Case {
		uint32_t reported;
		uint32_t kept;
	} cases[] = {{3, 3}, {8, 8}, {12, 8}, {0xFFFFFFFFu, 8}, {0, 0}};
	// Number of echo events so far. It is raised before each wait, so the newest row is the one at
	// events - 1.
	size_t events = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "count " << c.reported);
		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_SONARUPDATE, "%8U,%8U,%u", dist, amp, c.reported), EKORVANE_OK);
		ASSERT_TRUE(h.echoes.waitFor(++events));
		const std::vector<double> row = h.echoes.row(events - 1);
		ASSERT_EQ(row.size(), 17u);
		EXPECT_EQ(row[0], c.kept) << "the handler gets the count cut to the slots";
		// The handler gets the reported slots as they came: the last distance is 800 even with a
		// count of 3, where the getter below gives that slot as unknown.
		EXPECT_EQ(row[8], 800);
		uint32_t d[8], am[8], count = 99;
		EXPECT_EQ(KorvaneDistanceSensor_getSonarReflections(a.ch, d, am, &count), EKORVANE_OK);
		EXPECT_EQ(count, c.kept);
		for (uint32_t i = 0; i < 8; i++) {
			// With a count of 3 the getter gives 100, 200 and 300 and then five times 0xFFFFFFFF;
			// with 12, cut to 8, it gives all eight.
			EXPECT_EQ(d[i], i < c.kept ? dist[i] : 0xFFFFFFFFu) << i;
			EXPECT_EQ(am[i], i < c.kept ? amp[i] : 0xFFFFFFFFu) << i;
		}
	}

	// Malformed updates are refused and the echoes stay.
	const uint32_t seven[7] = {1, 1, 1, 1, 1, 1, 1};
	// The three faults in turn: an array of seven, no count at all, and a signed count. Here
	// deliver gives back the refusal itself.
	EXPECT_EQ(deliver(a.ch, BP_SONARUPDATE, "%7U,%8U,%u", seven, amp, 2u), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(deliver(a.ch, BP_SONARUPDATE, "%8U,%8U", dist, amp), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(deliver(a.ch, BP_SONARUPDATE, "%8U,%8U,%d", dist, amp, 2), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(h.echoes.size(), events);

	// The getter's checks: any null address, another class, not attached.
	uint32_t d[8], am[8], count = 0;
	EXPECT_EQ(KorvaneDistanceSensor_getSonarReflections(nullptr, d, am, &count), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneDistanceSensor_getSonarReflections(a.ch, nullptr, am, &count), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneDistanceSensor_getSonarReflections(a.ch, d, nullptr, &count), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneDistanceSensor_getSonarReflections(a.ch, d, am, nullptr), EKORVANE_FAULT);
	KorvaneHumiditySensorHandle other = nullptr;
	KorvaneDistanceSensorHandle detached = nullptr;
	ASSERT_EQ(KorvaneHumiditySensor_create(&other), EKORVANE_OK);
	ASSERT_EQ(KorvaneDistanceSensor_create(&detached), EKORVANE_OK);
	// This channel was not opened either, so getting EKORVANE_WRONGDEVICE shows that the class is
	// checked before the attachment.
	EXPECT_EQ(KorvaneDistanceSensor_getSonarReflections(other, d, am, &count), EKORVANE_WRONGDEVICE);
	EXPECT_EQ(KorvaneDistanceSensor_getSonarReflections(detached, d, am, &count), EKORVANE_NOTATTACHED);
	EXPECT_EQ(KorvaneHumiditySensor_delete(&other), EKORVANE_OK);
	EXPECT_EQ(KorvaneDistanceSensor_delete(&detached), EKORVANE_OK);
}

TEST_F(ClassTest, DistanceSensorDistanceSaturationAndStatus) {
	Handlers h;
	Attached a(194, 1951, nullptr, installHandlers, &h);
	// The other definition on purpose: its own largest distance is 200, so reading 10000 later
	// proves that the status carries the limits too.
	Attached b(193, 1952);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	EXPECT_EQ(h.distance.size(), 0u) << "no initial event for an unknown distance";
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_DISTANCECHANGE, "%u", 1234u), EKORVANE_OK);
	ASSERT_TRUE(h.distance.waitFor(1));
	EXPECT_EQ(h.distance.row(0)[0], 1234);
	const uint32_t dist[8] = {10, 20, 30, 40, 50, 60, 70, 80};
	// The same array serves as distances and amplitudes. Only two of its eight slots are covered
	// by the count.
	ASSERT_EQ(deliver(a.ch, BP_SONARUPDATE, "%8U,%8U,%u", dist, dist, 2u), EKORVANE_OK);

	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	uint32_t u = 0;
	EXPECT_EQ(KorvaneDistanceSensor_getDistance(b.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 1234u);
	EXPECT_EQ(KorvaneDistanceSensor_getMaxDistance(b.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 10000u);
	uint32_t d[8], am[8], count = 0;
	EXPECT_EQ(KorvaneDistanceSensor_getSonarReflections(b.ch, d, am, &count), EKORVANE_OK);
	EXPECT_EQ(count, 2u);
	EXPECT_EQ(d[1], 20u);
	// The third slot was reported as 30, but it lies beyond the count of 2.
	EXPECT_EQ(d[2], 0xFFFFFFFFu);

	// A peer's status with a count beyond the slots is cut to 8.
	BridgePacket *bp = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &bp), EKORVANE_OK);
	const int off = getBridgePacketEntryOffsetByName(bp, "count");
	// The offset is used as an index next, so a missing entry has to end the test here.
	ASSERT_GE(off, 0);
	// Changes the count inside the packet before b reads it. That d[7] then reads 80 shows that
	// the status holds all eight slots as reported, and that the count merely decides how many the
	// getter shows.
	bp->entry[off].value.u64 = 1000;
	EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_OK);
	destroyBridgePacket(&bp);
	EXPECT_EQ(KorvaneDistanceSensor_getSonarReflections(b.ch, d, am, &count), EKORVANE_OK);
	EXPECT_EQ(count, 8u);
	EXPECT_EQ(d[7], 80u);

	// Saturation makes the distance unknown; the echoes stay.
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_SATURATION, "Saturation Detected."), EKORVANE_OK);
	ASSERT_TRUE(
	    class_test::eventually([&] { return KorvaneDistanceSensor_getDistance(a.ch, &u) == EKORVANE_UNKNOWNVAL; }));
	// Written by the last poll above, since the lambda captures u by reference.
	EXPECT_EQ(u, 0xFFFFFFFFu);
	EXPECT_EQ(KorvaneDistanceSensor_getSonarReflections(a.ch, d, am, &count), EKORVANE_OK);
	EXPECT_EQ(count, 2u);
	// Called by hand now that the distance is unknown and echoes are held: neither may cause an
	// event, so both records stay at the one entry they had.
	a.ch->fireInitialEvents(a.ch);
	EXPECT_EQ(h.distance.size(), 1u);
	EXPECT_EQ(h.echoes.size(), 1u) << "no initial echo event";

	bp = sensor_test::statusWithVersion(a.ch, 0);
	ASSERT_NE(bp, nullptr);
	// A status with class version 0 is refused. The packet still belongs to the test after that
	// and is freed below.
	EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
	destroyBridgePacket(&bp);
}

} // namespace

// The sound sensor class: values after attach, the range and trigger
// checks, the level event with its ten octaves, the codec's last-level
// accessors and the status.
#include "sensor_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

// Puts a level event into one row of 13: dB, dBA and dBC at 0 to 2 and octaves[i] at 3 + i, so
// row[12] is the last octave. The values are copied, so the row does not depend on the array after
// the handler returns.
void onSPL(KorvaneSoundSensorHandle, void *ctx, double dB, double dBA, double dBC, const double octaves[10]) {
	std::vector<double> row{dB, dBA, dBC};
	row.insert(row.end(), octaves, octaves + 10);
	static_cast<Calls *>(ctx)->add(row);
}

void installSPL(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneSoundSensor_setOnSPLChangeHandler(ch, onSPL, ctx), EKORVANE_OK);
}

// All different, so a value tells its place: 31 + i at index i, hence 35 at 4 and 40 at 9.
const double kOctaves[10] = {31, 32, 33, 34, 35, 36, 37, 38, 39, 40};

TEST_F(ClassTest, SoundSensorValuesAndChecks) {
	Attached a(226, 2261);
	ASSERT_NE(a.ch, nullptr);
	struct Get {
		KorvaneReturnCode (*get)(KorvaneSoundSensorHandle, double *);
		KorvaneReturnCode code;
		double value;
	} gets[] = {
	    {KorvaneSoundSensor_getdB, EKORVANE_UNKNOWNVAL, 1e300},
	    {KorvaneSoundSensor_getdBA, EKORVANE_UNKNOWNVAL, 1e300},
	    {KorvaneSoundSensor_getdBC, EKORVANE_UNKNOWNVAL, 1e300},
	    {KorvaneSoundSensor_getMaxdB, EKORVANE_OK, 102},
	    {KorvaneSoundSensor_getNoiseFloor, EKORVANE_OK, 34},
	    {KorvaneSoundSensor_getSPLChangeTrigger, EKORVANE_OK, 0},
	    {KorvaneSoundSensor_getMinSPLChangeTrigger, EKORVANE_OK, 0},
	    {KorvaneSoundSensor_getMaxSPLChangeTrigger, EKORVANE_OK, 102},
	};
	for (const Get &g : gets) {
		double d = -1;
		EXPECT_EQ(g.get(a.ch, &d), g.code);
		EXPECT_EQ(d, g.value);
	}
	uint32_t u = 0;
	EXPECT_EQ(KorvaneSoundSensor_getDataInterval(a.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 250u);
	EXPECT_EQ(KorvaneSoundSensor_getMinDataInterval(a.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 100u);
	// Starts at a range other than the expected one, so the check fails if the getter writes
	// nothing.
	Korvane_SPLRange range = SPL_RANGE_82dB;
	EXPECT_EQ(KorvaneSoundSensor_getSPLRange(a.ch, &range), EKORVANE_OK);
	EXPECT_EQ(range, SPL_RANGE_102dB);
	double oct[10];
	// -1 marks untouched elements. For unknown octaves the getter writes 1e300 into oct[0] and
	// leaves oct[1] as it was, so a caller has to look at the return code before using the array.
	for (double &o : oct)
		o = -1;
	EXPECT_EQ(KorvaneSoundSensor_getOctaves(a.ch, oct), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(oct[0], 1e300);
	EXPECT_EQ(oct[1], -1);
	double last = -1;
	// The last level is kept apart from dB: it reads 0 here while dB is still unknown.
	KorvaneSoundSensor_getLastDB(a.ch, &last);
	EXPECT_EQ(last, 0);
	// Defaults: the interval, then the range; the trigger is not sent.
	std::vector<uint32_t> sets;
	// Other packets of the attach are ignored, but a trigger packet is kept on purpose, so that
	// sending one would fail the comparison.
	for (uint32_t t : class_test::sentTypes())
		if (t == BP_SETDATAINTERVAL || t == BP_SETSPLRANGE || t == BP_SETCHANGETRIGGER)
			sets.push_back(t);
	EXPECT_EQ(sets, (std::vector<uint32_t>{BP_SETDATAINTERVAL, BP_SETSPLRANGE}));

	// One table for three setters with different argument types: a double holds all these values
	// exactly and is cast back at the call.
	struct Set {
		int which; // 0 range, 1 trigger, 2 interval
		double value;
		KorvaneReturnCode code;
	} cases[] = {
	    {0, 0, EKORVANE_INVALIDARG},
	    {0, 3, EKORVANE_INVALIDARG},
	    {0, 2, EKORVANE_OK},
	    {1, 102, EKORVANE_OK},
	    {1, 102.5, EKORVANE_INVALIDARG},
	    {1, -1, EKORVANE_INVALIDARG},
	    {2, 99, EKORVANE_INVALIDARG},
	    {2, 60000, EKORVANE_OK},
	    {2, 60001, EKORVANE_INVALIDARG},
	};
	for (const Set &s : cases) {
		SCOPED_TRACE(testing::Message() << "setter " << s.which << " value " << s.value);
		if (s.which == 0)
			EXPECT_EQ(KorvaneSoundSensor_setSPLRange(a.ch, static_cast<Korvane_SPLRange>(s.value)), s.code);
		else if (s.which == 1)
			EXPECT_EQ(KorvaneSoundSensor_setSPLChangeTrigger(a.ch, s.value), s.code);
		else
			EXPECT_EQ(KorvaneSoundSensor_setDataInterval(a.ch, static_cast<uint32_t>(s.value)), s.code);
	}
	EXPECT_EQ(KorvaneSoundSensor_getSPLRange(a.ch, &range), EKORVANE_OK);
	// SPL_RANGE_82dB is the value 2 accepted in the table; the refused 0 and 3 left no trace.
	EXPECT_EQ(range, SPL_RANGE_82dB);
	double d = 0;
	EXPECT_EQ(KorvaneSoundSensor_getMaxdB(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 102) << "the range changes no bound";
	// The trigger of 102 was accepted after the range had gone to 82 dB, so the trigger's limit
	// does not follow the range either.
	EXPECT_EQ(KorvaneSoundSensor_getSPLChangeTrigger(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 102);
}

TEST_F(ClassTest, SoundSensorLevelsLastLevelAndStatus) {
	// Shared by both channels, so the final size of 2 also shows that copying the status to b
	// called no handler.
	Calls calls;
	Attached a(226, 2271, nullptr, installSPL, &calls);
	Attached b(226, 2272, nullptr, installSPL, &calls);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_DBCHANGE, "%g,%g,%g,%10G", 60.5, 58.0, 61.0, kOctaves), EKORVANE_OK);
	ASSERT_TRUE(calls.waitFor(1));
	const std::vector<double> row = calls.row(0);
	ASSERT_EQ(row.size(), 13u);
	EXPECT_EQ(row[0], 60.5);
	EXPECT_EQ(row[2], 61.0);
	EXPECT_EQ(row[12], 40);
	double oct[10] = {};
	EXPECT_EQ(KorvaneSoundSensor_getOctaves(a.ch, oct), EKORVANE_OK);
	EXPECT_EQ(oct[9], 40);
	double last = -1;
	KorvaneSoundSensor_getLastDB(a.ch, &last);
	EXPECT_EQ(last, 0) << "the level event does not touch the codec's last level";

	// Fewer than ten octaves is refused without harm.
	const double nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
	// The array and %9G agree, so the packet is well formed and is refused for its count alone.
	// The earlier 60.5 must survive, which shows that the levels before the array were not stored
	// either.
	EXPECT_EQ(deliver(a.ch, BP_DBCHANGE, "%g,%g,%g,%9G", 1.0, 1.0, 1.0, nine), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(calls.size(), 1u);
	double d = 0;
	EXPECT_EQ(KorvaneSoundSensor_getdB(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 60.5);

	// No initial event even with known levels; saturation keeps the levels.
	a.ch->fireInitialEvents(a.ch);
	// Called directly, so its effect can be checked at once. The light and pressure readings
	// become unknown on this error; these levels do not.
	a.ch->errorHandler(a.ch, EEKORVANE_SATURATION);
	EXPECT_EQ(KorvaneSoundSensor_getdB(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 60.5);
	EXPECT_EQ(KorvaneSoundSensor_getOctaves(a.ch, oct), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_SATURATION, "Saturation Detected."), EKORVANE_OK);
	// This event serves as a marker. Had the initial events or either saturation reached the
	// handler, row 1 would not be the one that starts with 70.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_DBCHANGE, "%g,%g,%g,%10G", 70.0, 58.0, 61.0, kOctaves), EKORVANE_OK);
	ASSERT_TRUE(calls.waitFor(2));
	EXPECT_EQ(calls.row(1)[0], 70.0) << "nothing fired between the two events";

	// The codec's accessors: no checks, a foreign or null handle ignored.
	KorvaneSoundSensor_setLastDB(a.ch, 65.1);
	KorvaneSoundSensor_getLastDB(a.ch, &last);
	EXPECT_EQ(last, 65.1);
	// These three calls have no result to compare: they pass by returning without a crash.
	KorvaneSoundSensor_setLastDB(nullptr, 1);
	KorvaneSoundSensor_getLastDB(nullptr, &last);
	KorvaneSoundSensor_getLastDB(a.ch, nullptr);
	// A channel of another class, created but not attached, to show that the accessors look at the
	// class of the handle.
	KorvaneHumiditySensorHandle other = nullptr;
	ASSERT_EQ(KorvaneHumiditySensor_create(&other), EKORVANE_OK);
	KorvaneSoundSensor_setLastDB(other, 1);
	last = -1;
	KorvaneSoundSensor_getLastDB(other, &last);
	EXPECT_EQ(last, -1);
	EXPECT_EQ(KorvaneHumiditySensor_delete(&other), EKORVANE_OK);

	// The status carries the last level and the octaves.
	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	// 65.1 has no exact binary form, so this equality also shows that the level travels with the
	// full precision of a double.
	KorvaneSoundSensor_getLastDB(b.ch, &last);
	EXPECT_EQ(last, 65.1);
	EXPECT_EQ(KorvaneSoundSensor_getOctaves(b.ch, oct), EKORVANE_OK);
	EXPECT_EQ(oct[4], 35);
	EXPECT_EQ(KorvaneSoundSensor_getdB(b.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 70.0);
	BridgePacket *bp = sensor_test::statusWithVersion(a.ch, 0);
	ASSERT_NE(bp, nullptr);
	// Made different from the 65.1 in a's status, so a status applied before its version was
	// checked would be noticed.
	KorvaneSoundSensor_setLastDB(b.ch, 1);
	EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
	// The packet belongs to the test even after setStatus has refused it, so it is destroyed here.
	destroyBridgePacket(&bp);
	KorvaneSoundSensor_getLastDB(b.ch, &last);
	EXPECT_EQ(last, 1) << "the refused status changed nothing";
	EXPECT_EQ(calls.size(), 2u);
}

} // namespace

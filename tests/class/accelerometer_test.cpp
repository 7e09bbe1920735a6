// The accelerometer class: limits of all thirteen channel definitions, the
// time stamp the first hub-port models refuse, samples, saturation and the
// status.
#include "sensor_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

// Tests the accelerometer class from attach to status transfer. Attached opens a simulated channel
// for a definition uid, and samples reach it either through the device's injectEvent, which the
// tests wait for, or through deliver, whose return code shows whether the packet was accepted.
// This handler appends each event to a shared Calls record as one row of x, y, z and time stamp,
// which the sample test then reads back. Throughout, 1e300 marks an unknown value.
void onAcceleration(KorvaneAccelerometerHandle, void *ctx, const double a[3], double timestamp) {
	static_cast<Calls *>(ctx)->add({a[0], a[1], a[2], timestamp});
}

// Has the signature Attached takes for its install argument; ctx must point to a Calls that
// outlives the channel's events.
void installAcceleration(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneAccelerometer_setOnAccelerationChangeHandler(ch, onAcceleration, ctx), EKORVANE_OK);
}

// Runs one attach per definition and checks the getters, the packets sent while attaching, and
// then the setters on both sides of each limit.
TEST_F(ClassTest, AccelerometerLimitsPerChannelDefinition) {
	struct Uid {
		uint32_t uid;
		int32_t axes;
		uint32_t interval, minInterval, maxInterval;
		double maxAcceleration, maxTrigger;
	} uids[] = {
	    {13, 2, 273, 39, 1000, 2, 4},
	    {59, 3, 256, 1, 1000, 8, 16},
	    {60, 3, 256, 4, 1000, 8, 16},
	    {64, 3, 256, 1, 1000, 8, 16},
	    {65, 3, 256, 4, 1000, 8, 16},
	    {78, 3, 256, 1, 1000, 5, 10},
	    {96, 2, 256, 16, 1000, 5, 10},
	    {99, 3, 256, 4, 1000, 5, 10},
	    {103, 3, 256, 4, 1000, 5, 10},
	    {110, 3, 256, 16, 1000, 3, 6},
	    {208, 3, 250, 20, 60000, 8, 16},
	    {209, 3, 250, 10, 60000, 8, 16},
	    {210, 3, 250, 20, 60000, 8, 16},
	};
	int serial = 1300;
	for (const Uid &c : uids) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		// Cleared before the attach, so the packets examined below come from this channel only.
		class_test::clearSent();
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		int32_t axes = 0;
		uint32_t u = 0;
		double d = 0;
		EXPECT_EQ(KorvaneAccelerometer_getAxisCount(a.ch, &axes), EKORVANE_OK);
		EXPECT_EQ(axes, c.axes);
		EXPECT_EQ(KorvaneAccelerometer_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.interval);
		EXPECT_EQ(KorvaneAccelerometer_getMinDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.minInterval);
		EXPECT_EQ(KorvaneAccelerometer_getMaxDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.maxInterval);
		// A two-axis channel keeps three axes too.
		double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
		EXPECT_EQ(KorvaneAccelerometer_getMinAcceleration(a.ch, lo), EKORVANE_OK);
		EXPECT_EQ(KorvaneAccelerometer_getMaxAcceleration(a.ch, hi), EKORVANE_OK);
		// Index 2 is the one compared because it is the axis a two-axis channel would not measure;
		// it must still carry the limits. The minimum is the negated maximum.
		EXPECT_EQ(lo[2], -c.maxAcceleration);
		EXPECT_EQ(hi[2], c.maxAcceleration);
		EXPECT_EQ(KorvaneAccelerometer_getMaxAccelerationChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.maxTrigger);
		EXPECT_EQ(KorvaneAccelerometer_getMinAccelerationChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 0);
		const bool noTimestamp = c.uid == 208 || c.uid == 209;
		// A marker that tells the two failures apart: EKORVANE_UNSUPPORTED leaves the caller's
		// variable at -3, while EKORVANE_UNKNOWNVAL overwrites it with 1e300.
		d = -3;
		EXPECT_EQ(
		    KorvaneAccelerometer_getTimestamp(a.ch, &d), noTimestamp ? EKORVANE_UNSUPPORTED : EKORVANE_UNKNOWNVAL);
		EXPECT_EQ(d, noTimestamp ? -3 : 1e300);
		// The defaults: interval, then trigger.
		const auto types = class_test::sentTypes();
		// Both searches find the first packet of their type, so comparing the iterators compares
		// the order of sending.
		const auto di = std::find(types.begin(), types.end(), static_cast<uint32_t>(BP_SETDATAINTERVAL));
		const auto ct = std::find(types.begin(), types.end(), static_cast<uint32_t>(BP_SETCHANGETRIGGER));
		ASSERT_NE(di, types.end());
		ASSERT_NE(ct, types.end());
		EXPECT_LT(di, ct);

		// Values are doubles so one table serves both setters. For uid 13 the intervals tried are
		// 38, 39, 1000 and 1001, and the triggers 0, -0.1, 4 and 4.5.
		struct Set {
			bool interval;
			double value;
			KorvaneReturnCode code;
		} sets[] = {
		    {true, c.minInterval - 1.0, EKORVANE_INVALIDARG},
		    {true, double(c.minInterval), EKORVANE_OK},
		    {true, double(c.maxInterval), EKORVANE_OK},
		    {true, c.maxInterval + 1.0, EKORVANE_INVALIDARG},
		    {false, 0, EKORVANE_OK},
		    {false, -0.1, EKORVANE_INVALIDARG},
		    {false, c.maxTrigger, EKORVANE_OK},
		    {false, c.maxTrigger + 0.5, EKORVANE_INVALIDARG},
		};
		for (const Set &s : sets) {
			SCOPED_TRACE(testing::Message() << (s.interval ? "interval " : "trigger ") << s.value);
			if (s.interval)
				EXPECT_EQ(KorvaneAccelerometer_setDataInterval(a.ch, static_cast<uint32_t>(s.value)), s.code);
			else
				EXPECT_EQ(KorvaneAccelerometer_setAccelerationChangeTrigger(a.ch, s.value), s.code);
		}
		// The last accepted trigger was the maximum; reading it back shows that the refused value
		// after it was not stored.
		EXPECT_EQ(KorvaneAccelerometer_getAccelerationChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.maxTrigger);
	}
}

TEST_F(ClassTest, AccelerometerSamplesAndSaturation) {
	Calls calls;
	Attached a(60, 1401, nullptr, installAcceleration, &calls);
	ASSERT_NE(a.ch, nullptr);
	// x known, y unknown: x and y copied, z left as the caller had it.
	const double partial[3] = {0.5, 1e300, 2};
	// The event still reaches the handler with y unknown; only the getter and the initial event
	// hold back.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_ACCELERATIONCHANGE, "%3G,%g", partial, 5.0), EKORVANE_OK);
	ASSERT_TRUE(calls.waitFor(1));
	// The -9 markers show where copying stops: the first unknown axis is written as 1e300 and
	// nothing after it is touched.
	double got[3] = {-9, -9, -9};
	EXPECT_EQ(KorvaneAccelerometer_getAcceleration(a.ch, got), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(got[0], 0.5);
	EXPECT_EQ(got[1], 1e300);
	EXPECT_EQ(got[2], -9);
	a.ch->fireInitialEvents(a.ch);
	EXPECT_EQ(calls.size(), 1u) << "no initial event while an axis is unknown";

	const double full[3] = {0.5, -1, 2};
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_ACCELERATIONCHANGE, "%3G,%g", full, 6.0), EKORVANE_OK);
	ASSERT_TRUE(calls.waitFor(2));
	EXPECT_EQ(calls.row(1), (std::vector<double>{0.5, -1, 2, 6.0}));
	// The time stamp is sent as an integer where a double is expected, so the packet is refused.
	EXPECT_EQ(deliver(a.ch, BP_ACCELERATIONCHANGE, "%3G,%d", full, 7), EKORVANE_INVALIDPACKET);

	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_SATURATION, "Saturation Detected."), EKORVANE_OK);
	double ts = 0;
	// The injected error is handled asynchronously, so the test polls until the time stamp turns
	// unknown before it looks at the axes.
	ASSERT_TRUE(
	    class_test::eventually([&] { return KorvaneAccelerometer_getTimestamp(a.ch, &ts) == EKORVANE_UNKNOWNVAL; }));
	// Reset because the partial sample left 1e300 here. With x now unknown, copying ends at x and
	// y must keep the marker.
	got[1] = -9;
	EXPECT_EQ(KorvaneAccelerometer_getAcceleration(a.ch, got), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(got[0], 1e300);
	EXPECT_EQ(got[1], -9);
}

TEST_F(ClassTest, AccelerometerTimestampRefusedOnFirstHubPortModels) {
	Attached a(208, 1411);
	ASSERT_NE(a.ch, nullptr);
	const double full[3] = {1, 2, 3};
	ASSERT_EQ(deliver(a.ch, BP_ACCELERATIONCHANGE, "%3G,%g", full, 8.0), EKORVANE_OK);
	double ts = -1;
	EXPECT_EQ(KorvaneAccelerometer_getTimestamp(a.ch, &ts), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(ts, -1);
	// It still travels in the status.
	Attached b(210, 1412);
	ASSERT_NE(b.ch, nullptr);
	// Uid 210 does offer the time stamp, so copying the status of a onto b makes the value
	// readable that a itself refuses to return.
	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	EXPECT_EQ(KorvaneAccelerometer_getTimestamp(b.ch, &ts), EKORVANE_OK);
	EXPECT_EQ(ts, 8.0);
	double got[3] = {0, 0, 0};
	EXPECT_EQ(KorvaneAccelerometer_getAcceleration(b.ch, got), EKORVANE_OK);
	EXPECT_EQ(got[2], 3);
	// Created but never opened, so the attachment check answers before anything about the model
	// could.
	KorvaneAccelerometerHandle detached = nullptr;
	ASSERT_EQ(KorvaneAccelerometer_create(&detached), EKORVANE_OK);
	EXPECT_EQ(KorvaneAccelerometer_getTimestamp(detached, &ts), EKORVANE_NOTATTACHED);
	EXPECT_EQ(KorvaneAccelerometer_delete(&detached), EKORVANE_OK);
	// The caller owns the packet and destroys it, even though setStatus refused it.
	BridgePacket *bp = sensor_test::statusWithVersion(a.ch, 0);
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
	destroyBridgePacket(&bp);
}

} // namespace

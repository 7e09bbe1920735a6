// The spatial class: the sample event that goes from the packet straight to
// the handler, its interval limits per uid, and the requests it passes on.
#include "sensor_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

// Lays a sample out as ten numbers: acceleration at 0 to 2, angular rate at 3 to 5, magnetic field
// at 6 to 8 and the stamp at 9. One comparison with a literal row then covers both the values and
// their order.
void onSpatial(KorvaneSpatialHandle, void *ctx, const double acceleration[3], const double angularRate[3],
    const double magneticField[3], double timestamp) {
	std::vector<double> row;
	for (const double *a : {acceleration, angularRate, magneticField})
		row.insert(row.end(), a, a + 3);
	row.push_back(timestamp);
	static_cast<Calls *>(ctx)->add(row);
}

void installSpatial(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneSpatial_setOnSpatialDataHandler(ch, onSpatial, ctx), EKORVANE_OK);
}

TEST_F(ClassTest, SpatialIntervalLimitsPerChannelDefinition) {
	// The limits belong to the uid and not to the class: four uids share 4 to 1000 with a default
	// of 256, while 213 has 20 to 60000 with 250.
	struct Uid {
		uint32_t uid;
		uint32_t interval, minInterval, maxInterval;
	} uids[] = {
	    {63, 256, 4, 1000}, {68, 256, 4, 1000}, {102, 256, 4, 1000}, {106, 256, 4, 1000}, {213, 250, 20, 60000}};
	int serial = 6300;
	for (const Uid &c : uids) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		// Done before the attach, so the count of one below covers the default interval packet and
		// shows that it is sent once.
		class_test::clearSent();
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		uint32_t u = 0;
		EXPECT_EQ(KorvaneSpatial_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.interval);
		EXPECT_EQ(KorvaneSpatial_getMinDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.minInterval);
		EXPECT_EQ(KorvaneSpatial_getMaxDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.maxInterval);
		ASSERT_EQ(class_test::sent(BP_SETDATAINTERVAL).size(), 1u);
		EXPECT_EQ(class_test::sent(BP_SETDATAINTERVAL)[0].number, c.interval);
		const bool usb = c.uid != 213;
		// 20 is valid for all the uids. 19 lies between the two minimums and 1500 between the two
		// maximums, so these tell the limit sets apart. minInterval - 1 is 3, or 19 for uid 213.
		struct Set {
			uint32_t value;
			KorvaneReturnCode code;
		} sets[] = {
		    {20, EKORVANE_OK},
		    {19, usb ? EKORVANE_OK : EKORVANE_INVALIDARG},
		    {1500, usb ? EKORVANE_INVALIDARG : EKORVANE_OK},
		    {c.minInterval - 1, EKORVANE_INVALIDARG},
		};
		for (const Set &s : sets)
			EXPECT_EQ(KorvaneSpatial_setDataInterval(a.ch, s.value), s.code) << s.value;
	}
}

TEST_F(ClassTest, SpatialSamplesGoStraightToTheHandler) {
	Calls calls;
	Attached a(63, 6311, nullptr, installSpatial, &calls);
	ASSERT_NE(a.ch, nullptr);
	a.ch->fireInitialEvents(a.ch);
	EXPECT_EQ(calls.size(), 0u) << "no sample, no initial event";

	const double acc[3] = {0.1, 0.2, 0.3}, gyro[3] = {10, 20, 30}, mag[3] = {-1, -2, -3};
	// The stamp is written 77.0 because a variadic %g needs a double; a plain 77 would be passed
	// as an int.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_SPATIALDATA, "%3G,%3G,%3G,%g", acc, gyro, mag, 77.0), EKORVANE_OK);
	ASSERT_TRUE(calls.waitFor(1));
	EXPECT_EQ(calls.row(0), (std::vector<double>{0.1, 0.2, 0.3, 10, 20, 30, -1, -2, -3, 77.0}));

	// Samples that do not match are refused and reach no handler.
	const double two[2] = {1, 2};
	// The three deliveries run while the array is initialised, in the order written, and the loop
	// merely compares the stored results. The last packet is well formed, with an int under %d,
	// and is refused because the stamp must be a %g.
	struct Bad {
		const char *what;
		int res;
	} bad[] = {
	    {"short array", deliver(a.ch, BP_SPATIALDATA, "%3G,%2G,%3G,%g", acc, two, mag, 1.0)},
	    {"no time stamp", deliver(a.ch, BP_SPATIALDATA, "%3G,%3G,%3G", acc, gyro, mag)},
	    {"time stamp of another type", deliver(a.ch, BP_SPATIALDATA, "%3G,%3G,%3G,%d", acc, gyro, mag, 5)},
	};
	for (const Bad &b : bad)
		EXPECT_EQ(b.res, EKORVANE_INVALIDPACKET) << b.what;
	EXPECT_EQ(calls.size(), 1u);

	// Without a handler a sample is accepted and changes nothing.
	ASSERT_EQ(KorvaneSpatial_setOnSpatialDataHandler(a.ch, nullptr, nullptr), EKORVANE_OK);
	// The same format as the accepted sample, delivered directly so that its result can be seen.
	EXPECT_EQ(deliver(a.ch, BP_SPATIALDATA, "%3G,%3G,%3G,%g", acc, gyro, mag, 78.0), EKORVANE_OK);
	EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ClassTest, SpatialRequestsPassToTheDevice) {
	Attached a(213, 6321);
	ASSERT_NE(a.ch, nullptr);
	class_test::clearSent();
	EXPECT_EQ(KorvaneSpatial_zeroGyro(a.ch), EKORVANE_OK);
	// The thirteen numbers after the handle become the thirteen packet entries expected below. The
	// first is 2, which is the number checked after the loop.
	EXPECT_EQ(
	    KorvaneSpatial_setMagnetometerCorrectionParameters(a.ch, 2, 0.5, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 9), EKORVANE_OK);
	EXPECT_EQ(KorvaneSpatial_resetMagnetometerCorrectionParameters(a.ch), EKORVANE_OK);
	// Has to be set before the call. The device's result comes back from the API function, and the
	// packet is recorded even though it is answered with an error, so one is expected below as for
	// the others.
	a.dev->setResult(BP_SAVECORRECTIONPARAMETERS, EKORVANE_UNSUPPORTED);
	EXPECT_EQ(KorvaneSpatial_saveMagnetometerCorrectionParameters(a.ch), EKORVANE_UNSUPPORTED);
	struct Sent {
		uint32_t type;
		uint16_t entries;
	} want[] = {{BP_ZERO, 0}, {BP_SETCORRECTIONPARAMETERS, 13}, {BP_RESETCORRECTIONPARAMETERS, 0},
	    {BP_SAVECORRECTIONPARAMETERS, 0}};
	for (const Sent &w : want) {
		const auto got = class_test::sent(w.type);
		ASSERT_EQ(got.size(), 1u) << w.type;
		EXPECT_EQ(got[0].entries, w.entries) << w.type;
	}
	EXPECT_EQ(class_test::sent(BP_SETCORRECTIONPARAMETERS)[0].number, 2);

	// One handle of another class and one of the right class that is not attached, for the two
	// refusals that come before anything is sent.
	KorvaneMagnetometerHandle mag = nullptr;
	KorvaneSpatialHandle detached = nullptr;
	ASSERT_EQ(KorvaneMagnetometer_create(&mag), EKORVANE_OK);
	ASSERT_EQ(KorvaneSpatial_create(&detached), EKORVANE_OK);
	{
		LogFile log;
		EXPECT_EQ(KorvaneSpatial_zeroGyro(mag), EKORVANE_WRONGDEVICE);
		// 18 is the class of the magnetometer handle passed in and 26 the one the spatial function
		// wants.
		EXPECT_NE(log.find("channel class 18 != 26"), "");
		EXPECT_EQ(KorvaneSpatial_zeroGyro(detached), EKORVANE_NOTATTACHED);
		EXPECT_NE(log.find("is not attached"), "");
	}
	// Still the packet of the first zeroGyro: neither refused call reached the device.
	EXPECT_EQ(class_test::sent(BP_ZERO).size(), 1u);
	EXPECT_EQ(KorvaneMagnetometer_delete(&mag), EKORVANE_OK);
	EXPECT_EQ(KorvaneSpatial_delete(&detached), EKORVANE_OK);
}

TEST_F(ClassTest, SpatialStatusCopiesTheInterval) {
	// The uids are chosen for their different limits: 30000 is allowed for 213 but far above the
	// maximum of 1000 that 63 starts with. The status brings the maximum along, so b ends with
	// 60000 and the copied interval lies within its limits.
	Attached a(213, 6331);
	Attached b(63, 6332);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(KorvaneSpatial_setDataInterval(a.ch, 30000), EKORVANE_OK);
	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	uint32_t u = 0;
	EXPECT_EQ(KorvaneSpatial_getDataInterval(b.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 30000u);
	EXPECT_EQ(KorvaneSpatial_getMaxDataInterval(b.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 60000u);
	// Made from a's own status with another version number, so the version is the reason for the
	// refusal and not the contents.
	BridgePacket *bp = sensor_test::statusWithVersion(a.ch, 2);
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(bp->entrycnt, 4);
	EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
	destroyBridgePacket(&bp);
}

} // namespace

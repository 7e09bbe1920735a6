// The gyroscope class: its per-uid limits, samples, saturation, the
// zeroing request and its status.
#include "sensor_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

// Packs the three axis rates and the timestamp into one four-element row, so a test can compare a
// whole delivery with a single vector. The ctx pointer must be the Calls object given at
// registration.
void onRate(KorvaneGyroscopeHandle, void *ctx, const double rate[3], double timestamp) {
	static_cast<Calls *>(ctx)->add({rate[0], rate[1], rate[2], timestamp});
}

void installRate(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneGyroscope_setOnAngularRateUpdateHandler(ch, onRate, ctx), EKORVANE_OK);
}

TEST_F(ClassTest, GyroscopeLimitsPerChannelDefinition) {
	struct Uid {
		uint32_t uid;
		uint32_t interval, minInterval, maxInterval;
		double maxRate;
	} uids[] = {{61, 256, 4, 1000, 2000}, {66, 256, 4, 1000, 2000}, {100, 256, 4, 1000, 400}, {104, 256, 4, 1000, 400},
	    {211, 250, 20, 60000, 2000}};
	int serial = 6100;
	for (const Uid &c : uids) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		// Emptied before the attach, because the counts below are about what this attach sends;
		// packets from the previous uid's setter calls could otherwise be counted too.
		class_test::clearSent();
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		int32_t axes = 0;
		uint32_t u = 0;
		EXPECT_EQ(KorvaneGyroscope_getAxisCount(a.ch, &axes), EKORVANE_OK);
		EXPECT_EQ(axes, 3);
		EXPECT_EQ(KorvaneGyroscope_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.interval);
		// The rate array starts at 5 so that an element the getter leaves alone can be told from
		// one it writes.
		double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0}, rate[3] = {5, 5, 5};
		EXPECT_EQ(KorvaneGyroscope_getMinAngularRate(a.ch, lo), EKORVANE_OK);
		EXPECT_EQ(KorvaneGyroscope_getMaxAngularRate(a.ch, hi), EKORVANE_OK);
		EXPECT_EQ(lo[2], -c.maxRate);
		EXPECT_EQ(hi[2], c.maxRate);
		EXPECT_EQ(KorvaneGyroscope_getAngularRate(a.ch, rate), EKORVANE_UNKNOWNVAL);
		EXPECT_EQ(rate[0], 1e300);
		EXPECT_EQ(rate[1], 5) << "only the first unknown element is written";
		// The interval is the only default.
		EXPECT_EQ(class_test::sent(BP_SETDATAINTERVAL).size(), 1u);
		EXPECT_EQ(class_test::sent(BP_SETCHANGETRIGGER).size(), 0u);
		// Both limits are tried from either side: for uid 211, 19 and 60001 are refused while 20
		// and 60000 are accepted.
		struct Set {
			uint32_t value;
			KorvaneReturnCode code;
		} sets[] = {{c.minInterval - 1, EKORVANE_INVALIDARG}, {c.minInterval, EKORVANE_OK},
		    {c.maxInterval, EKORVANE_OK}, {c.maxInterval + 1, EKORVANE_INVALIDARG}};
		for (const Set &s : sets)
			EXPECT_EQ(KorvaneGyroscope_setDataInterval(a.ch, s.value), s.code) << s.value;
	}
}

TEST_F(ClassTest, GyroscopeSamplesSaturationAndZero) {
	// Declared before the channel, so it is destroyed after it and the handler's ctx stays valid
	// for as long as the channel object exists.
	Calls calls;
	Attached a(211, 6111, nullptr, installRate, &calls);
	ASSERT_NE(a.ch, nullptr);
	const double rate[3] = {1, -2, 3};
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_ANGULARRATEUPDATE, "%3G,%g", rate, 10.0), EKORVANE_OK);
	ASSERT_TRUE(calls.waitFor(1));
	EXPECT_EQ(calls.row(0), (std::vector<double>{1, -2, 3, 10.0}));
	const double two[2] = {1, 2};
	// Two rates where three are needed. The values and the timestamp differ from the first sample,
	// so even a partial store would show in the row compared below.
	EXPECT_EQ(deliver(a.ch, BP_ANGULARRATEUPDATE, "%2G,%g", two, 11.0), EKORVANE_INVALIDPACKET);
	// The handler has run by the time this returns, which is why the size is checked without a
	// wait.
	a.ch->fireInitialEvents(a.ch);
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls.row(1), calls.row(0)) << "the refused sample changed nothing";

	// The error takes effect asynchronously, so the timestamp getter is polled until it turns
	// unknown; only then are the other values checked.
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_SATURATION, "Saturation Detected."), EKORVANE_OK);
	double ts = 0;
	ASSERT_TRUE(
	    class_test::eventually([&] { return KorvaneGyroscope_getTimestamp(a.ch, &ts) == EKORVANE_UNKNOWNVAL; }));
	EXPECT_EQ(ts, 1e300);
	double got[3] = {0, 0, 0};
	EXPECT_EQ(KorvaneGyroscope_getAngularRate(a.ch, got), EKORVANE_UNKNOWNVAL);

	// Zeroing: a request without entries; the device's answer comes back.
	class_test::clearSent();
	EXPECT_EQ(KorvaneGyroscope_zero(a.ch), EKORVANE_OK);
	// From here the fake device refuses the request. Both calls still count as sent, the accepted
	// one and the refused one, hence the two packets below.
	a.dev->setResult(BP_ZERO, EKORVANE_UNSUPPORTED);
	EXPECT_EQ(KorvaneGyroscope_zero(a.ch), EKORVANE_UNSUPPORTED);
	ASSERT_EQ(class_test::sent(BP_ZERO).size(), 2u);
	EXPECT_EQ(class_test::sent(BP_ZERO)[0].entries, 0);
	KorvaneGyroscopeHandle detached = nullptr;
	ASSERT_EQ(KorvaneGyroscope_create(&detached), EKORVANE_OK);
	{
		LogFile log;
		EXPECT_EQ(KorvaneGyroscope_zero(detached), EKORVANE_NOTATTACHED);
	}
	EXPECT_EQ(class_test::sent(BP_ZERO).size(), 2u) << "nothing sent for a detached channel";
	EXPECT_EQ(KorvaneGyroscope_delete(&detached), EKORVANE_OK);
}

TEST_F(ClassTest, GyroscopeStatusCopiesTheArrays) {
	// The two channels need different limits: uid 100 has a maximum of 400 and uid 211 one of
	// 2000, so reading 400 from b proves that the limit was copied.
	Attached a(100, 6121);
	Attached b(211, 6122);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	// These fractions are exact in binary, so they can be compared for equality.
	const double rate[3] = {0.5, 0.25, -0.125};
	ASSERT_EQ(deliver(a.ch, BP_ANGULARRATEUPDATE, "%3G,%g", rate, 99.0), EKORVANE_OK);
	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	double got[3] = {0, 0, 0};
	EXPECT_EQ(KorvaneGyroscope_getAngularRate(b.ch, got), EKORVANE_OK);
	EXPECT_EQ(got[2], -0.125);
	EXPECT_EQ(KorvaneGyroscope_getMaxAngularRate(b.ch, got), EKORVANE_OK);
	EXPECT_EQ(got[0], 400);
	BridgePacket *bp = sensor_test::statusWithVersion(a.ch, 0);
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
	destroyBridgePacket(&bp);
}

} // namespace

// The magnetometer class: its per-uid limits, the field array before and
// after samples, saturation, the correction requests that pass to the
// device untouched, and its status.
#include "sensor_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

// Puts the three axes and the time stamp into one row of four, so a test can compare a whole
// sample at once. The values are copied out of field during the call, and the pointer is not kept.
void onField(KorvaneMagnetometerHandle, void *ctx, const double field[3], double timestamp) {
	static_cast<Calls *>(ctx)->add({field[0], field[1], field[2], timestamp});
}

void installField(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneMagnetometer_setOnMagneticFieldChangeHandler(ch, onField, ctx), EKORVANE_OK);
}

TEST_F(ClassTest, MagnetometerLimitsPerChannelDefinition) {
	// The trigger limit does not follow from the field limit: uid 62 allows a trigger of 10.0 with
	// a field of 5.6, while uid 212 has 8.0 for both. That is why each row states them separately.
	struct Uid {
		uint32_t uid;
		uint32_t interval, minInterval, maxInterval;
		double maxField, maxTrigger;
	} uids[] = {
	    {62, 256, 4, 1000, 5.6, 10.0},
	    {67, 256, 4, 1000, 5.6, 10.0},
	    {101, 256, 4, 1000, 4.0, 10.0},
	    {105, 256, 4, 1000, 4.0, 10.0},
	    {212, 250, 20, 60000, 8.0, 8.0},
	};
	int serial = 6200;
	for (const Uid &c : uids) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		// Cleared before each attach, because the checks below want exactly one interval packet
		// and one trigger packet from this channel alone. Each channel also gets its own serial
		// number.
		class_test::clearSent();
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		int32_t axes = 0;
		uint32_t u = 0;
		double d = 0;
		EXPECT_EQ(KorvaneMagnetometer_getAxisCount(a.ch, &axes), EKORVANE_OK);
		EXPECT_EQ(axes, 3);
		EXPECT_EQ(KorvaneMagnetometer_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.interval);
		EXPECT_EQ(KorvaneMagnetometer_getMinDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.minInterval);
		EXPECT_EQ(KorvaneMagnetometer_getMaxDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.maxInterval);
		double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
		EXPECT_EQ(KorvaneMagnetometer_getMinMagneticField(a.ch, lo), EKORVANE_OK);
		EXPECT_EQ(KorvaneMagnetometer_getMaxMagneticField(a.ch, hi), EKORVANE_OK);
		// The range is symmetric on every axis, so the single maxField of the row gives both ends:
		// for uid 101, -4.0 and 4.0.
		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(lo[i], -c.maxField);
			EXPECT_EQ(hi[i], c.maxField);
		}
		EXPECT_EQ(KorvaneMagnetometer_getMaxMagneticFieldChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.maxTrigger);
		EXPECT_EQ(KorvaneMagnetometer_getMagneticFieldChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 0);
		// Both defaults went out, the interval first.
		ASSERT_EQ(class_test::sent(BP_SETDATAINTERVAL).size(), 1u);
		EXPECT_EQ(class_test::sent(BP_SETDATAINTERVAL)[0].number, c.interval);
		ASSERT_EQ(class_test::sent(BP_SETCHANGETRIGGER).size(), 1u);

		// The limits come from the row, so uid 212 tries 19, 20, 60000 and 60001 as intervals. The
		// fixed trigger of 10.0 is there to tell the definitions apart: it is refused where the
		// limit is 8.0 and accepted where it is 10.0.
		struct Set {
			bool interval;
			double value;
			KorvaneReturnCode code;
		} sets[] = {
		    {true, c.minInterval - 1.0, EKORVANE_INVALIDARG},
		    {true, double(c.minInterval), EKORVANE_OK},
		    {true, double(c.maxInterval), EKORVANE_OK},
		    {true, c.maxInterval + 1.0, EKORVANE_INVALIDARG},
		    {false, -0.5, EKORVANE_INVALIDARG},
		    {false, c.maxTrigger, EKORVANE_OK},
		    {false, 10.0, c.maxTrigger >= 10.0 ? EKORVANE_OK : EKORVANE_INVALIDARG},
		    {false, c.maxTrigger + 0.5, EKORVANE_INVALIDARG},
		};
		for (const Set &s : sets) {
			SCOPED_TRACE(testing::Message() << (s.interval ? "interval " : "trigger ") << s.value);
			if (s.interval)
				EXPECT_EQ(KorvaneMagnetometer_setDataInterval(a.ch, static_cast<uint32_t>(s.value)), s.code);
			else
				EXPECT_EQ(KorvaneMagnetometer_setMagneticFieldChangeTrigger(a.ch, s.value), s.code);
		}
		EXPECT_EQ(KorvaneMagnetometer_getDataInterval(a.ch, &u), EKORVANE_OK);
		// The largest interval was the last one accepted; the refused value one above it must not
		// have replaced it.
		EXPECT_EQ(u, c.maxInterval);
	}
}

TEST_F(ClassTest, MagnetometerFieldSaturationAndInitialEvent) {
	// Declared before the channel so that it is destroyed after it; installField hands its address
	// to the handler as the context.
	Calls calls;
	Attached a(62, 6301, nullptr, installField, &calls);
	ASSERT_NE(a.ch, nullptr);

	// No sample yet: x is written unknown, y and z left as they were, and
	// the attach raised no event.
	double f[3] = {-7, -7, -7};
	// The -7 in each element shows which ones the getter writes.
	EXPECT_EQ(KorvaneMagnetometer_getMagneticField(a.ch, f), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(f[0], 1e300);
	EXPECT_EQ(f[1], -7);
	EXPECT_EQ(f[2], -7);
	double ts = 0;
	EXPECT_EQ(KorvaneMagnetometer_getTimestamp(a.ch, &ts), EKORVANE_UNKNOWNVAL);

	const double sample[3] = {0.25, -0.5, 1.5};
	// "%3G" takes an array of three doubles and "%g" one double, the time stamp. The class accepts
	// only this pair, as the malformed packets further down show.
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_FIELDSTRENGTHCHANGE, "%3G,%g", sample, 1234.0), EKORVANE_OK);
	ASSERT_TRUE(calls.waitFor(1));
	EXPECT_EQ(calls.row(0), (std::vector<double>{0.25, -0.5, 1.5, 1234.0})) << "no initial event came first";
	EXPECT_EQ(KorvaneMagnetometer_getMagneticField(a.ch, f), EKORVANE_OK);
	EXPECT_EQ(f[2], 1.5);
	EXPECT_EQ(KorvaneMagnetometer_getTimestamp(a.ch, &ts), EKORVANE_OK);
	EXPECT_EQ(ts, 1234.0);

	// With every value known the initial events report them once.
	a.ch->fireInitialEvents(a.ch);
	// One row from the sample and one from the initial event. The count is read without waiting,
	// so fireInitialEvents has to run the handler before it returns.
	EXPECT_EQ(calls.size(), 2u);

	// A malformed sample is refused without harm.
	const double two[2] = {9, 9};
	// The first packet has a field of two axes, the second a good field but no time stamp. The
	// unchanged count and the time stamp of 1234.0 show that neither raised an event nor replaced
	// the stored time.
	EXPECT_EQ(deliver(a.ch, BP_FIELDSTRENGTHCHANGE, "%2G,%g", two, 1.0), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(deliver(a.ch, BP_FIELDSTRENGTHCHANGE, "%3G", sample), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(calls.size(), 2u);
	EXPECT_EQ(KorvaneMagnetometer_getTimestamp(a.ch, &ts), EKORVANE_OK);
	EXPECT_EQ(ts, 1234.0);

	// Saturation: the field and time stamp are unknown until the next sample.
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_SATURATION, "Saturation Detected."), EKORVANE_OK);
	// No error handler is installed on this channel, so there is no event to wait for; the getter
	// is polled until the saturation has taken effect.
	ASSERT_TRUE(
	    class_test::eventually([&] { return KorvaneMagnetometer_getTimestamp(a.ch, &ts) == EKORVANE_UNKNOWNVAL; }));
	EXPECT_EQ(KorvaneMagnetometer_getMagneticField(a.ch, f), EKORVANE_UNKNOWNVAL);
	a.ch->fireInitialEvents(a.ch);
	EXPECT_EQ(calls.size(), 2u) << "nothing fires for unknown values";
	const double next[3] = {1, 2, 3};
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_FIELDSTRENGTHCHANGE, "%3G,%g", next, 1300.0), EKORVANE_OK);
	// The third row: the first sample, the one initial event that fired, and this sample. The
	// second call of fireInitialEvents added nothing, because the values were unknown then.
	ASSERT_TRUE(calls.waitFor(3));
	EXPECT_EQ(KorvaneMagnetometer_getMagneticField(a.ch, f), EKORVANE_OK);
	EXPECT_EQ(KorvaneMagnetometer_getTimestamp(a.ch, &ts), EKORVANE_OK);
	EXPECT_EQ(ts, 1300.0);
}

TEST_F(ClassTest, MagnetometerCorrectionRequestsPassToTheDevice) {
	Attached a(62, 6401);
	ASSERT_NE(a.ch, nullptr);
	class_test::clearSent();
	// Values no board accepts still reach the device: the class checks none.
	EXPECT_EQ(
	    KorvaneMagnetometer_setCorrectionParameters(a.ch, 5000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -12), EKORVANE_OK);
	const auto set = class_test::sent(BP_SETCORRECTIONPARAMETERS);
	ASSERT_EQ(set.size(), 1u);
	// One field value and twelve more parameters, sent as a single packet. The arguments are
	// written as whole numbers but must travel as doubles. Only the first of them, 5000, is
	// compared by value.
	EXPECT_EQ(set[0].entries, 13);
	EXPECT_EQ(set[0].entryType, static_cast<uint32_t>(BPE_DBL));
	EXPECT_EQ(set[0].number, 5000);
	EXPECT_EQ(KorvaneMagnetometer_resetCorrectionParameters(a.ch), EKORVANE_OK);
	EXPECT_EQ(KorvaneMagnetometer_saveCorrectionParameters(a.ch), EKORVANE_OK);
	ASSERT_EQ(class_test::sent(BP_RESETCORRECTIONPARAMETERS).size(), 1u);
	// Reset and save are bare requests: the packet type says everything, and no values go with it.
	EXPECT_EQ(class_test::sent(BP_RESETCORRECTIONPARAMETERS)[0].entries, 0);
	ASSERT_EQ(class_test::sent(BP_SAVECORRECTIONPARAMETERS).size(), 1u);
	EXPECT_EQ(class_test::sent(BP_SAVECORRECTIONPARAMETERS)[0].entries, 0);

	// The device's answer is the caller's.
	a.dev->setResult(BP_SAVECORRECTIONPARAMETERS, EKORVANE_UNSUPPORTED);
	// The class checks no parameter values, so the EKORVANE_INVALIDARG expected below can only be
	// the device's answer handed back to the caller.
	a.dev->setResult(BP_SETCORRECTIONPARAMETERS, EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneMagnetometer_saveCorrectionParameters(a.ch), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(KorvaneMagnetometer_setCorrectionParameters(a.ch, 0.01, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0),
	    EKORVANE_INVALIDARG);

	// A packet from a peer with fewer values is refused before the device.
	const size_t before = class_test::sent(BP_SETCORRECTIONPARAMETERS).size();
	// Both values are proper doubles; the packet is refused because it holds 2 of the 13 the class
	// needs. The count is compared with the one taken just before, so the earlier calls do not
	// matter.
	EXPECT_EQ(deliver(a.ch, BP_SETCORRECTIONPARAMETERS, "%g,%g", 1.0, 2.0), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(class_test::sent(BP_SETCORRECTIONPARAMETERS).size(), before);

	// The handle checks: another class, then a channel not attached.
	KorvaneHumiditySensorHandle other = nullptr;
	// This channel is created but never opened, so it is of the wrong class and also not attached.
	// The answer EKORVANE_WRONGDEVICE shows that the class is checked first.
	ASSERT_EQ(KorvaneHumiditySensor_create(&other), EKORVANE_OK);
	KorvaneMagnetometerHandle detached = nullptr;
	ASSERT_EQ(KorvaneMagnetometer_create(&detached), EKORVANE_OK);
	{
		LogFile log;
		EXPECT_EQ(KorvaneMagnetometer_setCorrectionParameters(other, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0),
		    EKORVANE_WRONGDEVICE);
		// The message gives the class of the handle first, 15, and the class the function needs
		// second, 18. find returns an empty string when no line matches.
		EXPECT_NE(log.find("channel class 15 != 18"), "");
		EXPECT_EQ(KorvaneMagnetometer_setCorrectionParameters(detached, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0),
		    EKORVANE_NOTATTACHED);
		EXPECT_EQ(KorvaneMagnetometer_resetCorrectionParameters(detached), EKORVANE_NOTATTACHED);
	}
	// Attached looks after its own channel only; these two were created by hand and have to be
	// deleted by hand.
	EXPECT_EQ(KorvaneHumiditySensor_delete(&other), EKORVANE_OK);
	EXPECT_EQ(KorvaneMagnetometer_delete(&detached), EKORVANE_OK);
}

TEST_F(ClassTest, MagnetometerStatusCopiesTheArraysAndRefusesAnotherVersion) {
	// The two channels have different definitions on purpose. With limits of 8.0 and 20 against
	// 5.6 and 4, a value read from b shows whether it came with the status or was b's own.
	Attached a(212, 6501);
	Attached b(62, 6502);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	const double sample[3] = {-1, 0.5, 7.75};
	ASSERT_EQ(deliver(a.ch, BP_FIELDSTRENGTHCHANGE, "%3G,%g", sample, 42.0), EKORVANE_OK);
	// Copies from a to b. deliver has already returned the class's answer for the sample, so
	// nothing needs to be waited for before the status is taken.
	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	double f[3] = {0, 0, 0};
	uint32_t u = 0;
	double d = 0;
	EXPECT_EQ(KorvaneMagnetometer_getMagneticField(b.ch, f), EKORVANE_OK);
	EXPECT_EQ(f[0], -1);
	EXPECT_EQ(f[2], 7.75);
	EXPECT_EQ(KorvaneMagnetometer_getMaxMagneticField(b.ch, f), EKORVANE_OK);
	// b's own definition has 5.6 here, so the limits travel in the status together with the
	// sample.
	EXPECT_EQ(f[1], 8.0);
	EXPECT_EQ(KorvaneMagnetometer_getMinDataInterval(b.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 20u);
	EXPECT_EQ(KorvaneMagnetometer_getTimestamp(b.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 42.0);

	// Built before the next sample is delivered. The order matters: the field becomes 3 on all
	// axes only afterwards, so a status that was applied in part before its version was refused
	// could show up as another value.
	BridgePacket *bp = sensor_test::statusWithVersion(b.ch, 0);
	ASSERT_NE(bp, nullptr);
	const double other[3] = {3, 3, 3};
	ASSERT_EQ(deliver(b.ch, BP_FIELDSTRENGTHCHANGE, "%3G,%g", other, 1.0), EKORVANE_OK);
	{
		LogFile log;
		EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
		EXPECT_NE(log.find("bad version 0 != 1"), "");
	}
	// The packet still belongs to the test after setStatus, whether the status was taken or
	// refused.
	destroyBridgePacket(&bp);
	EXPECT_EQ(KorvaneMagnetometer_getMagneticField(b.ch, f), EKORVANE_OK);
	EXPECT_EQ(f[0], 3) << "the refused status changed nothing";
}

} // namespace

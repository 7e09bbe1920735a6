// The pH sensor class: the constants of both channel definitions, the three
// defaults in order, the per-uid limits of the setters, a correction
// temperature that leaves the pH alone and returns to 25 degrees at every
// attach, and error events that keep the last pH.
#include "class_fixture.h"
#include "peer_packets.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::Waiter;

namespace {

// Shared between a test and the handlers below: they append or count under w.mu and then notify,
// so a test can block in w.until on a predicate over values or errors instead of sleeping.
struct Seen {
	Waiter w;
	std::vector<double> values;
	int errors = 0;
};

// The ctx given at registration must be a Seen that outlives the channel, because the cast here is
// unchecked.
void onPH(KorvanePHSensorHandle, void *ctx, double v) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->values.push_back(v);
	s->w.notify();
}

// Only the number of errors is kept, not their code or text, so a test that waits for errors == 2
// knows that both have arrived but not which came first.
void onError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode, const char *) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->errors++;
	s->w.notify();
}

// Handed to Attached together with the Seen to fill, so one ctx pointer serves both handlers.
void installHandlers(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvanePHSensor_setOnPHChangeHandler(ch, onPH, ctx), EKORVANE_OK);
	EXPECT_EQ(Korvane_setOnErrorHandler(&ch->header, onError, ctx), EKORVANE_OK);
}

// The defaults that reached the device, in order, without the attach's own
// packets.
std::vector<uint32_t> defaultTypes() {
	// Order and repeats are kept, so comparing the result with a literal list fails on a wrong
	// order, a packet sent twice or an unexpected extra one.
	std::vector<uint32_t> out;
	for (uint32_t t : class_test::sentTypes())
		if (t != BP_OPENRESET && t != BP_ENABLE)
			out.push_back(t);
	return out;
}

TEST_F(ClassTest, PHSensorConstantsAndDefaultsPerChannelDefinition) {
	// Only the default and minimum data interval differ between the two definitions; everything
	// else below is expected to be the same for both.
	struct Uid {
		uint32_t uid;
		uint32_t interval, minInterval;
	} uids[] = {{109, 256, 80}, {158, 250, 50}};
	int serial = 8401;
	for (const Uid &c : uids) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		// The attach itself sends the defaults, so the record is cleared before it. Clearing later
		// would lose them, and not clearing would leave the packets of uid 109 in the list for
		// 158.
		class_test::clearSent();
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		// An unknown pH still writes its output: the getter returns EKORVANE_UNKNOWNVAL and stores
		// 1e300.
		struct DCase {
			KorvaneReturnCode (*get)(KorvanePHSensorHandle, double *);
			double value;
			KorvaneReturnCode code;
		} doubles[] = {
		    {KorvanePHSensor_getPH, 1e300, EKORVANE_UNKNOWNVAL},
		    {KorvanePHSensor_getMinPH, 0, EKORVANE_OK},
		    {KorvanePHSensor_getMaxPH, 14, EKORVANE_OK},
		    {KorvanePHSensor_getPHChangeTrigger, 0, EKORVANE_OK},
		    {KorvanePHSensor_getMinPHChangeTrigger, 0, EKORVANE_OK},
		    {KorvanePHSensor_getMaxPHChangeTrigger, 14, EKORVANE_OK},
		    {KorvanePHSensor_getCorrectionTemperature, 25, EKORVANE_OK},
		    {KorvanePHSensor_getMinCorrectionTemperature, 0, EKORVANE_OK},
		    {KorvanePHSensor_getMaxCorrectionTemperature, 100, EKORVANE_OK},
		};
		for (const DCase &d : doubles) {
			// No row expects -1, so a getter that leaves its output untouched fails the
			// comparison.
			double v = -1;
			EXPECT_EQ(d.get(a.ch, &v), d.code);
			EXPECT_EQ(v, d.value);
		}
		uint32_t u = 0;
		EXPECT_EQ(KorvanePHSensor_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.interval);
		EXPECT_EQ(KorvanePHSensor_getMinDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.minInterval);
		EXPECT_EQ(KorvanePHSensor_getMaxDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, 60000u);

		EXPECT_EQ(defaultTypes(),
		    (std::vector<uint32_t>{BP_SETDATAINTERVAL, BP_SETCHANGETRIGGER, BP_SETCORRECTIONTEMPERATURE}));
		EXPECT_EQ(class_test::sent(BP_SETDATAINTERVAL)[0].number, c.interval);
		EXPECT_EQ(class_test::sent(BP_SETCHANGETRIGGER)[0].number, 0);
		EXPECT_EQ(class_test::sent(BP_SETCORRECTIONTEMPERATURE)[0].number, 25);
		// The entry type matters as well as the number: the same packet carrying an integer is
		// refused when it comes from a peer, as the last test here shows.
		EXPECT_EQ(class_test::sent(BP_SETCORRECTIONTEMPERATURE)[0].entryType, static_cast<uint32_t>(BPE_DBL));
	}
}

TEST_F(ClassTest, PHSensorSettersKeepToTheirLimitsPerChannelDefinition) {
	enum What { TEMPERATURE, TRIGGER, INTERVAL };
	// The rows for one uid run in order on one channel, so state carries over. For uid 109 the
	// temperature goes to 0, then 100; -0.5 is refused and the getter must still not give -0.5.
	// Every refused value differs from the one cached before it, which the inequality check below
	// depends on.
	struct Case {
		uint32_t uid;
		What what;
		double value;
		KorvaneReturnCode code;
	} cases[] = {
	    {109, TEMPERATURE, 0, EKORVANE_OK},
	    {109, TEMPERATURE, 100, EKORVANE_OK},
	    {109, TEMPERATURE, -0.5, EKORVANE_INVALIDARG},
	    {109, TEMPERATURE, 100.5, EKORVANE_INVALIDARG},
	    {158, TEMPERATURE, 37.5, EKORVANE_OK},
	    {158, TEMPERATURE, 100.5, EKORVANE_INVALIDARG},
	    {109, TRIGGER, 14, EKORVANE_OK},
	    {109, TRIGGER, 14.5, EKORVANE_INVALIDARG},
	    {158, TRIGGER, -0.1, EKORVANE_INVALIDARG},
	    {158, TRIGGER, 0.5, EKORVANE_OK},
	    {109, INTERVAL, 80, EKORVANE_OK},
	    {109, INTERVAL, 79, EKORVANE_INVALIDARG},
	    {109, INTERVAL, 60000, EKORVANE_OK},
	    {109, INTERVAL, 60001, EKORVANE_INVALIDARG},
	    {158, INTERVAL, 50, EKORVANE_OK},
	    {158, INTERVAL, 49, EKORVANE_INVALIDARG},
	    {158, INTERVAL, 60000, EKORVANE_OK},
	    {158, INTERVAL, 60001, EKORVANE_INVALIDARG},
	};
	int serial = 8501;
	for (uint32_t uid : {109u, 158u}) {
		SCOPED_TRACE(testing::Message() << "uid " << uid);
		Attached a(uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		// The three defaults use the same packet types as the setters, so they have to be dropped
		// before accepted sets are counted.
		class_test::clearSent();
		size_t accepted = 0;
		for (const Case &c : cases) {
			if (c.uid != uid)
				continue;
			SCOPED_TRACE(testing::Message() << c.what << " " << c.value);
			// No row expects this code, so a case that never reached a setter would fail.
			KorvaneReturnCode res = EKORVANE_UNEXPECTED;
			double d = -1;
			uint32_t u = 0;
			switch (c.what) {
			case TEMPERATURE:
				res = KorvanePHSensor_setCorrectionTemperature(a.ch, c.value);
				EXPECT_EQ(KorvanePHSensor_getCorrectionTemperature(a.ch, &d), EKORVANE_OK);
				break;
			case TRIGGER:
				res = KorvanePHSensor_setPHChangeTrigger(a.ch, c.value);
				EXPECT_EQ(KorvanePHSensor_getPHChangeTrigger(a.ch, &d), EKORVANE_OK);
				break;
			case INTERVAL:
				res = KorvanePHSensor_setDataInterval(a.ch, static_cast<uint32_t>(c.value));
				EXPECT_EQ(KorvanePHSensor_getDataInterval(a.ch, &u), EKORVANE_OK);
				// Every uint32_t fits a double exactly, so the interval can share the comparison
				// with the other two properties.
				d = u;
				break;
			}
			EXPECT_EQ(res, c.code);
			// The branch follows what the setter answered, not what the row expects, so the cache
			// check stays meaningful even when the code check has just failed.
			if (res == EKORVANE_OK) {
				accepted++;
				EXPECT_EQ(d, c.value) << "the accepted value is cached";
			} else {
				EXPECT_NE(d, c.value) << "a refused value is not cached";
			}
		}
		// Uid 109 has five accepted rows (0 and 100, 14, 80 and 60000) and uid 158 has four (37.5,
		// 0.5, 50 and 60000), so the three types together must add up to 5 and then 4.
		EXPECT_EQ(class_test::sent(BP_SETCORRECTIONTEMPERATURE).size() + class_test::sent(BP_SETCHANGETRIGGER).size() +
		              class_test::sent(BP_SETDATAINTERVAL).size(),
		    accepted)
		    << "a refused value never reaches the device";
	}
}

TEST_F(ClassTest, PHSensorKeepsThePHAndResetsTheCorrectionTemperatureAtEveryAttach) {
	// Declared before the channel so that it is destroyed after it; the handlers hold its address.
	Seen seen;
	Attached a(158, 8601, nullptr, installHandlers, &seen);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_PHCHANGE, "%g", 6.75), EKORVANE_OK);
	ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 1; }));
	EXPECT_EQ(seen.values[0], 6.75);

	// A new correction temperature leaves the cached pH as it was.
	ASSERT_EQ(KorvanePHSensor_setCorrectionTemperature(a.ch, 40), EKORVANE_OK);
	double d = 0;
	EXPECT_EQ(KorvanePHSensor_getPH(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 6.75);

	// Saturation and out-of-range errors keep the last pH too.
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_SATURATION, "Saturation Detected."), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectError(a.uniqueIndex, EEKORVANE_OUTOFRANGE, "Out of range."), EKORVANE_OK);
	// Both errors must have been handled before the pH is read, or the check could pass simply
	// because they were still on their way.
	ASSERT_TRUE(seen.w.until([&] { return seen.errors == 2; }));
	EXPECT_EQ(KorvanePHSensor_getPH(a.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 6.75);

	// The device goes and comes back: the channel attaches again with a
	// correction temperature of 25, sent to the device once more.
	const KorvaneUniqueDeviceDef *row = a.dev->row();
	// The row pointer was taken first because the fake is destroyed before its replacement is
	// built from the row's uid.
	a.dev->detach();
	// The channel notices the detach with a delay. Waiting here keeps the record cleared below
	// free of anything from the first attachment.
	ASSERT_TRUE(class_test::eventually([&] { return KorvaneCKFlags(a.ch, KORVANE_ATTACHED_FLAG) == 0; }));
	a.dev.reset();
	class_test::clearSent();
	// The channel is still open for serial number 8601, so the new fake has to carry the same
	// number to be matched.
	auto again = std::make_unique<korvane_test::FakeDevice>(row->uid, 8601);
	// Installed before the attach, since the defaults could otherwise go out unrecorded.
	again->device()->bridgeInput = class_test::recordingSlot;
	ASSERT_EQ(again->attach(), 0);
	a.dev = std::move(again);
	ASSERT_TRUE(class_test::eventually([&] { return class_test::sent(BP_ENABLE).size() == 1; }));
	EXPECT_EQ(KorvanePHSensor_getCorrectionTemperature(a.ch, &d), EKORVANE_OK);
	// 40 was set before the detach, so reading 25 shows a reset and not a value carried over.
	EXPECT_EQ(d, 25);
	ASSERT_EQ(class_test::sent(BP_SETCORRECTIONTEMPERATURE).size(), 1u);
	EXPECT_EQ(class_test::sent(BP_SETCORRECTIONTEMPERATURE)[0].number, 25);
}

// The two channels have different definitions on purpose: b starts with a minimum interval of 50,
// so reading 80 from it can only come from the status of a.
TEST_F(ClassTest, PHSensorStatusCopiesEveryValue) {
	Attached a(109, 8701);
	Attached b(158, 8702);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_PHCHANGE, "%g", 8.5), EKORVANE_OK);
	// No handler is installed on this channel, so the arrival of the event is found by polling the
	// getter.
	ASSERT_TRUE(class_test::eventually([&] {
		double p = 0;
		return KorvanePHSensor_getPH(a.ch, &p) == EKORVANE_OK && p == 8.5;
	}));
	ASSERT_EQ(KorvanePHSensor_setCorrectionTemperature(a.ch, 12.5), EKORVANE_OK);
	ASSERT_EQ(KorvanePHSensor_setDataInterval(a.ch, 90), EKORVANE_OK);
	BridgePacket *status = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	EXPECT_EQ(validateBridgePacket(status,
	              "_class_version_=%u,correctionTemperature=%g,minCorrectionTemperature=%g,"
	              "maxCorrectionTemperature=%g,dataInterval=%u,minDataInterval=%u,maxDataInterval=%u,PH=%g,"
	              "minPH=%g,maxPH=%g,PHChangeTrigger=%g,minPHChangeTrigger=%g,maxPHChangeTrigger=%g"),
	    EKORVANE_OK);
	// The count of 13 matches the keys listed above, so an added status key fails here until the
	// list is extended.
	EXPECT_EQ(status->entrycnt, 13);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	// Freed before b is read, so b must hold its own copies of the values.
	destroyBridgePacket(&status);
	double d = 0;
	uint32_t u = 0;
	EXPECT_EQ(KorvanePHSensor_getPH(b.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 8.5);
	EXPECT_EQ(KorvanePHSensor_getCorrectionTemperature(b.ch, &d), EKORVANE_OK);
	EXPECT_EQ(d, 12.5);
	EXPECT_EQ(KorvanePHSensor_getMinDataInterval(b.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 80u) << "the limits come with the status";
	EXPECT_EQ(KorvanePHSensor_getDataInterval(b.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 90u);
}

// Set packets from a peer: the accepted ones raise the property change with
// their names, refused and malformed ones raise nothing.
TEST_F(ClassTest, PHSensorPacketsFromAPeerRaiseTheirPropertyNames) {
	Attached a(158, 8751);
	ASSERT_NE(a.ch, nullptr);
	// The fourth row has the right format but a value above 100; the fifth has a valid value but
	// an integer entry, hence the different codes. A pH reading is accepted from a peer too, yet
	// is not a property change.
	const class_test::PeerCase cases[] = {
	    {BP_SETCORRECTIONTEMPERATURE, "%g", 30, EKORVANE_OK, "CorrectionTemperature"},
	    {BP_SETCHANGETRIGGER, "%g", 1, EKORVANE_OK, "PHChangeTrigger"},
	    {BP_SETDATAINTERVAL, "%u", 500, EKORVANE_OK, "DataInterval"},
	    {BP_SETCORRECTIONTEMPERATURE, "%g", 100.5, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETCORRECTIONTEMPERATURE, "%d", 30, EKORVANE_INVALIDPACKET, nullptr},
	    {BP_PHCHANGE, "%g", 7, EKORVANE_OK, nullptr},
	};
	class_test::expectPeerCases(a.ch, cases, sizeof cases / sizeof cases[0]);
}

} // namespace

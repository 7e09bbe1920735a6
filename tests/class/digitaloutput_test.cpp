// The digital output class: what its description gives every channel
// definition (constants, refused getters and setters, defaults), the rule
// that keeps state and duty cycle together, and the limits per LED driver.
#include "class_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;

namespace {

// The order counts: the first test takes each kind from LED55 on as an LED driver, and each kind
// but PLAIN as having a duty cycle. A new kind without LED properties belongs before LED55.
enum Kind { PLAIN, DUTY, LED55, LED56, LED206 };

struct Uid {
	uint32_t uid;
	Kind kind;
};

// Each uid is tied to the set of constants and refusals expected of it. 56 and 57 share a kind
// because the same values are expected of both.
const Uid kUids[] = {
    {3, PLAIN},
    {17, PLAIN},
    {19, PLAIN},
    {21, PLAIN},
    {23, PLAIN},
    {27, PLAIN},
    {31, PLAIN},
    {32, PLAIN},
    {33, PLAIN},
    {36, PLAIN},
    {40, PLAIN},
    {44, PLAIN},
    {45, PLAIN},
    {46, PLAIN},
    {48, PLAIN},
    {49, PLAIN},
    {50, PLAIN},
    {52, PLAIN},
    {53, PLAIN},
    {54, PLAIN},
    {138, PLAIN},
    {142, PLAIN},
    {147, PLAIN},
    {153, PLAIN},
    {254, PLAIN},
    {255, PLAIN},
    {256, PLAIN},
    {257, PLAIN},
    {258, PLAIN},
    {259, PLAIN},
    {260, PLAIN},
    {261, PLAIN},
    {155, DUTY},
    {167, DUTY},
    {220, DUTY},
    {221, DUTY},
    {222, DUTY},
    {55, LED55},
    {56, LED56},
    {57, LED56},
    {206, LED206},
};

TEST_F(ClassTest, EveryChannelDefinitionGetsItsConstantsAndRefusals) {
	int serial = 1000;
	for (const Uid &c : kUids) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		// The checks on packets below count from zero for each uid, so what the previous round
		// sent has to go first.
		class_test::clearSent();
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		int state = -1;
		// An output knows its state from the attach on: it reads 0 with EKORVANE_OK, with no
		// report from the device.
		EXPECT_EQ(KorvaneDigitalOutput_getState(a.ch, &state), EKORVANE_OK);
		EXPECT_EQ(state, 0);

		const bool duty = c.kind != PLAIN;
		// Relies on the LED kinds standing last in the enumeration.
		const bool led = c.kind >= LED55;
		double d = -7;
		EXPECT_EQ(KorvaneDigitalOutput_getDutyCycle(a.ch, &d), duty ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(d, duty ? 0.0 : -7) << "a refused getter leaves the variable alone";
		// Put back before the next getter, or a value left by the previous one could hide that
		// this one wrote nothing.
		d = -7;
		EXPECT_EQ(KorvaneDigitalOutput_getMaxDutyCycle(a.ch, &d), duty ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(d, duty ? 1.0 : -7);
		d = -7;
		EXPECT_EQ(KorvaneDigitalOutput_getMinDutyCycle(a.ch, &d), duty ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		double limit = -7, minLimit = -7, maxLimit = -7;
		int32_t fv = -7; // an int: the marker is no value of the enumeration
		// The four LED getters stand or fall together, so one code serves them all.
		const KorvaneReturnCode ledCode = led ? EKORVANE_OK : EKORVANE_UNSUPPORTED;
		EXPECT_EQ(KorvaneDigitalOutput_getLEDCurrentLimit(a.ch, &limit), ledCode);
		EXPECT_EQ(KorvaneDigitalOutput_getMinLEDCurrentLimit(a.ch, &minLimit), ledCode);
		EXPECT_EQ(KorvaneDigitalOutput_getMaxLEDCurrentLimit(a.ch, &maxLimit), ledCode);
		EXPECT_EQ(KorvaneDigitalOutput_getLEDForwardVoltage(a.ch, reinterpret_cast<Korvane_LEDForwardVoltage *>(&fv)),
		    ledCode);
		// Starts as all markers, which is what refused getters leave behind: uid 3 keeps four
		// times -7. For LED55 the minimum, the maximum and the limit are one value, 0.03, so the
		// limit is fixed.
		struct Led {
			double limit, min, max;
			int fv;
		} want{-7, -7, -7, -7};
		if (c.kind == LED55)
			want = {0.03, 0.03, 0.03, LED_FORWARD_VOLTAGE_3_2V};
		else if (c.kind == LED56)
			want = {0.02, 0, 0.08, LED_FORWARD_VOLTAGE_2_75V};
		else if (c.kind == LED206)
			want = {0.02, 0, 0.04, LED_FORWARD_VOLTAGE_3_2V};
		EXPECT_EQ(limit, want.limit);
		EXPECT_EQ(minLimit, want.min);
		EXPECT_EQ(maxLimit, want.max);
		EXPECT_EQ(fv, want.fv);

		// Defaults: only the two LED drivers with settable limits.
		const auto sentLimits = class_test::sent(BP_SETLEDCURRENTLIMIT);
		const auto sentVoltages = class_test::sent(BP_SETLEDFORWARDVOLTAGE);
		// Holds for uids 56 and 57. Uid 206 accepts a limit and a voltage further down, yet gets
		// no default packet for either at attach.
		if (c.kind == LED56) {
			ASSERT_EQ(sentLimits.size(), 1u);
			EXPECT_EQ(sentLimits[0].number, 0.02);
			EXPECT_EQ(sentLimits[0].entryType, static_cast<uint32_t>(BPE_DBL));
			ASSERT_EQ(sentVoltages.size(), 1u);
			EXPECT_EQ(sentVoltages[0].number, LED_FORWARD_VOLTAGE_2_75V);
			EXPECT_EQ(sentVoltages[0].entryType, static_cast<uint32_t>(BPE_I32));
			const auto types = class_test::sentTypes();
			// Both types are known to be in the list from the size checks above, so neither search
			// ends at end() and the comparison tells the real order.
			auto first = std::find(types.begin(), types.end(), static_cast<uint32_t>(BP_SETLEDCURRENTLIMIT));
			auto second = std::find(types.begin(), types.end(), static_cast<uint32_t>(BP_SETLEDFORWARDVOLTAGE));
			EXPECT_LT(first, second) << "the current limit goes first";
		} else {
			EXPECT_TRUE(sentLimits.empty());
			EXPECT_TRUE(sentVoltages.empty());
		}

		// Setters of properties the definition lacks stop at the front door.
		const bool settableLed = c.kind == LED56 || c.kind == LED206;
		EXPECT_EQ(KorvaneDigitalOutput_setState(a.ch, 1), EKORVANE_OK);
		EXPECT_EQ(KorvaneDigitalOutput_setDutyCycle(a.ch, 0.5), duty ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(
		    KorvaneDigitalOutput_setLEDCurrentLimit(a.ch, 0.01), settableLed ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		// One value, three outcomes: 3.2V is accepted by 206, is no supported value for 56 and 57,
		// and is refused for the rest because they lack the property.
		EXPECT_EQ(KorvaneDigitalOutput_setLEDForwardVoltage(a.ch, LED_FORWARD_VOLTAGE_3_2V),
		    c.kind == LED206 ? EKORVANE_OK : (c.kind == LED56 ? EKORVANE_INVALIDARG : EKORVANE_UNSUPPORTED));
		// Setting the state to 1 changes the duty cycle as well but sends no duty cycle packet, so
		// the one packet is from the 0.5.
		EXPECT_EQ(class_test::sent(BP_SETDUTYCYCLE).size(), duty ? 1u : 0u);
	}
}

TEST_F(ClassTest, StateAndDutyCycleFollowEachOther) {
	Attached a(221, 2001);
	ASSERT_NE(a.ch, nullptr);
	double duty = -1;
	int state = -1;
	// One call and what both getters must read after it. The value is a double for either setter
	// and is cast to int for the state. The rows build on each other: a refused step expects the
	// values of the step before it.
	struct Step {
		const char *what;
		bool setState;
		double value;
		KorvaneReturnCode code;
		double duty;
		int state;
	} steps[] = {
	    {"state on", true, 1, EKORVANE_OK, 1.0, 1},
	    {"duty cycle 0.5", false, 0.5, EKORVANE_OK, 0.5, 1},
	    {"duty cycle 0", false, 0, EKORVANE_OK, 0, 0},
	    {"duty cycle 1.5", false, 1.5, EKORVANE_INVALIDARG, 0, 0},
	    {"duty cycle just below 0", false, -1e-9, EKORVANE_INVALIDARG, 0, 0},
	    {"duty cycle 1", false, 1, EKORVANE_OK, 1, 1},
	    {"state 2", true, 2, EKORVANE_INVALIDARG, 1, 1},
	    {"state off", true, 0, EKORVANE_OK, 0, 0},
	};
	// Five of the eight steps are accepted: state on, duty cycles 0.5, 0 and 1, and state off.
	size_t accepted = 0;
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		const KorvaneReturnCode res = s.setState ? KorvaneDigitalOutput_setState(a.ch, static_cast<int>(s.value))
		                                         : KorvaneDigitalOutput_setDutyCycle(a.ch, s.value);
		EXPECT_EQ(res, s.code);
		if (res == EKORVANE_OK)
			accepted++;
		// Both are read after refused steps too. A duty cycle of 1.5 leaves 0 and 0, and state 2
		// leaves 1 and 1, so a refused value changes neither side.
		EXPECT_EQ(KorvaneDigitalOutput_getDutyCycle(a.ch, &duty), EKORVANE_OK);
		EXPECT_EQ(duty, s.duty);
		EXPECT_EQ(KorvaneDigitalOutput_getState(a.ch, &state), EKORVANE_OK);
		EXPECT_EQ(state, s.state);
	}
	// Only accepted values reached the device, each as its own packet only.
	const auto states = class_test::sent(BP_SETSTATE);
	const auto duties = class_test::sent(BP_SETDUTYCYCLE);
	// Two state packets and three duty cycle packets make the five accepted steps. A setter that
	// also sent the other property would push the sum above that.
	EXPECT_EQ(states.size() + duties.size(), accepted);
	for (const auto &p : states) {
		EXPECT_EQ(p.entryType, static_cast<uint32_t>(BPE_I32));
		EXPECT_EQ(p.entries, 1);
	}
	for (const auto &p : duties)
		EXPECT_EQ(p.entryType, static_cast<uint32_t>(BPE_DBL));
	// In the order of the steps: 0.5, 0, 1. The duty cycles 1 and 0 that came from switching the
	// state are not among them.
	ASSERT_EQ(duties.size(), 3u);
	EXPECT_EQ(duties[0].number, 0.5);
	EXPECT_EQ(duties[1].number, 0.0);
	EXPECT_EQ(duties[2].number, 1.0);
}

TEST_F(ClassTest, LedLimitsAreThoseOfTheDriver) {
	struct Case {
		uint32_t uid;
		double limit;
		KorvaneReturnCode code;
	} cases[] = {
	    {56, 0.08, EKORVANE_OK},
	    {56, 0.081, EKORVANE_INVALIDARG},
	    {56, 0, EKORVANE_OK},
	    {57, -0.001, EKORVANE_INVALIDARG},
	    {206, 0.04, EKORVANE_OK},
	    {206, 0.041, EKORVANE_INVALIDARG},
	};
	int serial = 3000;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid << " limit " << c.limit);
		// A new channel for each case, so that after a refusal the getter must give the 0.02 of
		// the attach and not a limit accepted in an earlier round.
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		EXPECT_EQ(KorvaneDigitalOutput_setLEDCurrentLimit(a.ch, c.limit), c.code);
		double v = -1;
		EXPECT_EQ(KorvaneDigitalOutput_getLEDCurrentLimit(a.ch, &v), EKORVANE_OK);
		// Compared exactly: an accepted limit comes back as the very double that was set.
		EXPECT_EQ(v, c.code == EKORVANE_OK ? c.limit : 0.02);
	}
}

TEST_F(ClassTest, RefusedDefaultEndsTheAttach) {
	// Created before the open so that the messages of the failing attach end up in it.
	LogFile log;
	Attached a; // built by hand: the open does not attach
	const KorvaneUniqueChannelDef *ucd = nullptr;
	const KorvaneUniqueDeviceDef *row = class_test::rowOfChannelUid(56, &ucd);
	ASSERT_NE(row, nullptr);
	a.dev = std::make_unique<korvane_test::FakeDevice>(row->uid, 4001);
	a.dev->device()->bridgeInput = class_test::recordingSlot;
	// The current limit is the first of the two defaults, so refusing it shows whether the second
	// is still tried.
	a.dev->setResult(BP_SETLEDCURRENTLIMIT, EKORVANE_UNEXPECTED);
	ASSERT_EQ(a.dev->attach(), 0);
	ASSERT_EQ(KorvaneDigitalOutput_create(&a.ch), EKORVANE_OK);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(&a.ch->header, 4001), EKORVANE_OK);
	ASSERT_EQ(Korvane_open(&a.ch->header), EKORVANE_OK);
	ASSERT_TRUE(a.dev->waitForPackets(BP_SETLEDCURRENTLIMIT, 1, 5000));
	// Waiting for the log line and not just for the packet makes the count of 0 below mean
	// something: by then the defaults have been given up.
	ASSERT_TRUE(class_test::eventually([&] { return log.find("failed to set defaults for") != ""; }));
	EXPECT_NE(log.find(": failed to set [LEDCurrentLimit] default: 28"), "");
	EXPECT_EQ(a.dev->packetCount(BP_SETLEDFORWARDVOLTAGE), 0) << "the second default is not sent";
	// The attach was undone: the channel answers as not attached (until the
	// next matching step tries it again, with the same outcome).
	EXPECT_TRUE(class_test::eventually([&] {
		// Flag and getter are asked in the same pass. If a new attempt to attach falls between
		// them, the pass fails and is simply repeated.
		int state = -1;
		return KorvaneCKFlags(a.ch, KORVANE_ATTACHED_FLAG) == 0 &&
		       KorvaneDigitalOutput_getState(a.ch, &state) == EKORVANE_NOTATTACHED;
	})) << "the attach was undone";
}

} // namespace

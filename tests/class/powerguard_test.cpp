// The power guard class: the values after attach, the two defaults in order
// (the output is switched off at every attach), the checks of its three
// setters, a refused default ending the attach, and the status.
#include "class_fixture.h"
#include "peer_packets.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;

namespace {

// Reads the state through the getters first and then compares it with the packets the attach sent,
// so the cache and the device are both shown to start with the output off.
TEST_F(ClassTest, PowerGuardAttachSwitchesTheOutputOffAndSetsTheFanToAuto) {
	Attached a(223, 7601);
	ASSERT_NE(a.ch, nullptr);
	// The output variables start at values other than the expected ones, -1 here and FAN_MODE_OFF
	// below, so a getter that writes nothing is caught.
	int enabled = -1;
	EXPECT_EQ(KorvanePowerGuard_getPowerEnabled(a.ch, &enabled), EKORVANE_OK);
	EXPECT_EQ(enabled, 0);
	Korvane_FanMode mode = FAN_MODE_OFF;
	EXPECT_EQ(KorvanePowerGuard_getFanMode(a.ch, &mode), EKORVANE_OK);
	EXPECT_EQ(mode, FAN_MODE_AUTO);
	double v = 0;
	// There is no default for the threshold: it reads as unknown with 1e300 while its two limits
	// are already known.
	EXPECT_EQ(KorvanePowerGuard_getOverVoltage(a.ch, &v), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(v, 1e300);
	EXPECT_EQ(KorvanePowerGuard_getMinOverVoltage(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 8.0);
	EXPECT_EQ(KorvanePowerGuard_getMaxOverVoltage(a.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 33.0);

	// The defaults: power off, then the fan mode; the threshold is not sent.
	std::vector<uint32_t> defaults;
	for (uint32_t t : class_test::sentTypes())
		if (t != BP_OPENRESET && t != BP_ENABLE)
			defaults.push_back(t);
	EXPECT_EQ(defaults, (std::vector<uint32_t>{BP_SETENABLED, BP_SETFANMODE}));
	// The size is asserted before the entry is indexed, so a missing packet ends the test instead
	// of reading past the end.
	ASSERT_EQ(class_test::sent(BP_SETENABLED).size(), 1u);
	EXPECT_EQ(class_test::sent(BP_SETENABLED)[0].number, 0);
	// The flag travels as an integer; the same packet with a double is refused in the peer test
	// below.
	EXPECT_EQ(class_test::sent(BP_SETENABLED)[0].entryType, static_cast<uint32_t>(BPE_I32));
	ASSERT_EQ(class_test::sent(BP_SETFANMODE).size(), 1u);
	EXPECT_EQ(class_test::sent(BP_SETFANMODE)[0].number, FAN_MODE_AUTO);
}

TEST_F(ClassTest, PowerGuardSettersKeepToTheirChecks) {
	Attached a(223, 7701);
	ASSERT_NE(a.ch, nullptr);
	// The attach has already sent one power and one fan packet, which would make the final count
	// two too high.
	class_test::clearSent();
	enum What { VOLTAGE, FAN, POWER };
	// One double column serves all three setters; fan and power values are whole numbers and
	// convert to int without loss.
	struct Case {
		What what;
		double value;
		KorvaneReturnCode code;
	} cases[] = {
	    {VOLTAGE, 7.9, EKORVANE_INVALIDARG},
	    {VOLTAGE, 8.0, EKORVANE_OK},
	    {VOLTAGE, 33.0, EKORVANE_OK},
	    {VOLTAGE, 33.1, EKORVANE_INVALIDARG},
	    {VOLTAGE, -20, EKORVANE_INVALIDARG},
	    {VOLTAGE, 12.5, EKORVANE_OK},
	    {FAN, 0, EKORVANE_INVALIDARG},
	    {FAN, 4, EKORVANE_INVALIDARG},
	    {FAN, -1, EKORVANE_INVALIDARG},
	    {FAN, FAN_MODE_OFF, EKORVANE_OK},
	    {FAN, FAN_MODE_ON, EKORVANE_OK},
	    {POWER, 2, EKORVANE_INVALIDARG},
	    {POWER, -1, EKORVANE_INVALIDARG},
	    {POWER, 1, EKORVANE_OK},
	};
	// These three variables model the expected state and start as the attach leaves it: threshold
	// unknown, fan on auto, power off.
	double voltage = 1e300;
	int fan = FAN_MODE_AUTO;
	int power = 0;
	size_t accepted = 0;
	// After each row all three properties are compared with the model, so a set that disturbs
	// another property is noticed too. For example, 7.9 is refused and the threshold stays
	// unknown, 8.0 makes it known, and 33.1 later leaves it at 33.
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.what << " " << c.value);
		KorvaneReturnCode res = EKORVANE_UNEXPECTED;
		switch (c.what) {
		case VOLTAGE:
			res = KorvanePowerGuard_setOverVoltage(a.ch, c.value);
			break;
		case FAN:
			// The value goes through int so that 4 and -1 reach the setter as they are and its own
			// check has to refuse them.
			res = KorvanePowerGuard_setFanMode(a.ch, static_cast<Korvane_FanMode>(static_cast<int>(c.value)));
			break;
		case POWER:
			res = KorvanePowerGuard_setPowerEnabled(a.ch, static_cast<int>(c.value));
			break;
		}
		EXPECT_EQ(res, c.code);
		if (res == EKORVANE_OK) {
			accepted++;
			if (c.what == VOLTAGE)
				voltage = c.value;
			else if (c.what == FAN)
				fan = static_cast<int>(c.value);
			else
				power = static_cast<int>(c.value);
		}
		double v = 0;
		// 1e300 in the model stands for unknown and selects the expected code as well as the
		// value.
		EXPECT_EQ(KorvanePowerGuard_getOverVoltage(a.ch, &v), voltage == 1e300 ? EKORVANE_UNKNOWNVAL : EKORVANE_OK);
		EXPECT_EQ(v, voltage);
		Korvane_FanMode m = FAN_MODE_OFF;
		EXPECT_EQ(KorvanePowerGuard_getFanMode(a.ch, &m), EKORVANE_OK);
		EXPECT_EQ(m, fan);
		int p = -1;
		EXPECT_EQ(KorvanePowerGuard_getPowerEnabled(a.ch, &p), EKORVANE_OK);
		EXPECT_EQ(p, power);
	}
	// Six rows are accepted: 8, 33 and 12.5 for the threshold, two fan modes and one power value.
	EXPECT_EQ(class_test::sent(BP_SETOVERVOLTAGE).size() + class_test::sent(BP_SETFANMODE).size() +
	              class_test::sent(BP_SETENABLED).size(),
	    accepted)
	    << "a refused value never reaches the device";

	// The status carries every value to another channel.
	Attached b(223, 7702);
	// This channel is attached only after the count above, because its own defaults would be
	// recorded as well.
	ASSERT_NE(b.ch, nullptr);
	BridgePacket *status = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	EXPECT_EQ(validateBridgePacket(status,
	              "_class_version_=%u,fanMode=%d,overVoltage=%g,minOverVoltage=%g,maxOverVoltage=%g,powerEnabled=%d"),
	    EKORVANE_OK);
	EXPECT_EQ(status->entrycnt, 6);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);
	// The last accepted values of a are expected on b. Each differs from what b had after its
	// attach, so a status that was ignored would show.
	double v = 0;
	EXPECT_EQ(KorvanePowerGuard_getOverVoltage(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 12.5);
	Korvane_FanMode m = FAN_MODE_AUTO;
	EXPECT_EQ(KorvanePowerGuard_getFanMode(b.ch, &m), EKORVANE_OK);
	EXPECT_EQ(m, FAN_MODE_ON);
	int p = 0;
	EXPECT_EQ(KorvanePowerGuard_getPowerEnabled(b.ch, &p), EKORVANE_OK);
	EXPECT_EQ(p, 1);
}

// The fake refuses the first default, and the test follows the consequences in order: the log
// lines, the second default that is never sent, and the undone attach.
TEST_F(ClassTest, PowerGuardRefusedPowerDefaultEndsTheAttach) {
	LogFile log;
	Attached a; // built by hand: the open does not attach
	const KorvaneUniqueChannelDef *ucd = nullptr;
	const KorvaneUniqueDeviceDef *row = class_test::rowOfChannelUid(223, &ucd);
	ASSERT_NE(row, nullptr);
	a.dev = std::make_unique<korvane_test::FakeDevice>(row->uid, 7801);
	a.dev->device()->bridgeInput = class_test::recordingSlot;
	// The refusal has to be in place before the open, because the defaults are sent while the
	// channel attaches.
	a.dev->setResult(BP_SETENABLED, EKORVANE_UNEXPECTED);
	ASSERT_EQ(a.dev->attach(), 0);
	ASSERT_EQ(KorvanePowerGuard_create(&a.ch), EKORVANE_OK);
	// The serial number has to equal that of the fake built above for the channel to match it.
	ASSERT_EQ(Korvane_setDeviceSerialNumber(&a.ch->header, 7801), EKORVANE_OK);
	ASSERT_EQ(Korvane_setIsHubPortDevice(&a.ch->header, 0), EKORVANE_OK);
	ASSERT_EQ(Korvane_open(&a.ch->header), EKORVANE_OK);
	ASSERT_TRUE(a.dev->waitForPackets(BP_SETENABLED, 1, 5000));
	// The log line follows the refused packet, so having seen the packet is not enough and the log
	// is polled.
	ASSERT_TRUE(class_test::eventually([&] { return log.find("failed to set defaults for") != ""; }));
	EXPECT_NE(log.find(": failed to set [powerEnabled] default: 28"), "");
	EXPECT_EQ(a.dev->packetCount(BP_SETFANMODE), 0) << "the fan mode default is not sent";
	// The attach was undone: the channel answers as not attached (until the
	// next matching step tries it again, with the same outcome).
	EXPECT_TRUE(class_test::eventually([&] {
		// The flag and the getter are checked in one pass, since a retry may set the flag again
		// for a moment between two separate checks.
		int p = -1;
		return KorvaneCKFlags(a.ch, KORVANE_ATTACHED_FLAG) == 0 &&
		       KorvanePowerGuard_getPowerEnabled(a.ch, &p) == EKORVANE_NOTATTACHED;
	})) << "the attach was undone";
}

// Set packets from a peer: the accepted ones raise the property change with
// their names, refused and malformed ones raise nothing.
TEST_F(ClassTest, PowerGuardPacketsFromAPeerRaiseTheirPropertyNames) {
	Attached a(223, 7851);
	ASSERT_NE(a.ch, nullptr);
	// Fan mode 4 has the right format and fails the value check. The power packet has a valid
	// value and fails on its format, because it carries a double where an integer is required.
	const class_test::PeerCase cases[] = {
	    {BP_SETOVERVOLTAGE, "%g", 20, EKORVANE_OK, "OverVoltage"},
	    {BP_SETFANMODE, "%d", FAN_MODE_ON, EKORVANE_OK, "FanMode"},
	    {BP_SETENABLED, "%d", 1, EKORVANE_OK, "PowerEnabled"},
	    {BP_SETFANMODE, "%d", 4, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETENABLED, "%g", 1, EKORVANE_INVALIDPACKET, nullptr},
	};
	class_test::expectPeerCases(a.ch, cases, sizeof cases / sizeof cases[0]);
}

} // namespace

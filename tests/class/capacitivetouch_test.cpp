// The capacitive touch class: per-uid limits, refusals and defaults, the
// touched state set before the Touch and TouchEnd handlers run, the
// initial event and the status.
#include <algorithm>

#include "peer_packets.h"
#include "sensor_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

// Drives capacitive touch channels on fake devices from both ends: exported getters and setters on
// one side, packets on the other. Packets come in through injectEvent or deliver, the handlers
// append rows to a Calls object, and the tests compare those rows with what the getters return
// afterwards. Requests going out to a device are caught by the fixture's recording slot and read
// back through sentTypes. That record is shared by the channels of a test, so a test that compares
// it needs it empty before the open sends the defaults.
int touched(KorvaneChannel *ch) {
	int t = -1;
	// The return code is dropped, so callers go by the number: 1 touched, 0 not touched, 2
	// unknown, and -1 if the getter wrote nothing.
	KorvaneCapacitiveTouch_getIsTouched(ch, &t);
	return t;
}

// Each call as {0, value, touched} for Touch and {1, touched} for TouchEnd,
// with the touched state the handler read.
void onTouch(KorvaneCapacitiveTouchHandle ch, void *ctx, double value) {
	// Reading the state inside the handler is the point: a read after the wait could not tell
	// whether the state was set before or after the call.
	static_cast<Calls *>(ctx)->add({0, value, double(touched(ch))});
}

void onTouchEnd(KorvaneCapacitiveTouchHandle ch, void *ctx) {
	static_cast<Calls *>(ctx)->add({1, double(touched(ch))});
}

// Has the shape of the beforeOpen argument of Attached, so the handlers are already in place when
// the attach could fire an initial event.
void installBoth(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneCapacitiveTouch_setOnTouchHandler(ch, onTouch, ctx), EKORVANE_OK);
	EXPECT_EQ(KorvaneCapacitiveTouch_setOnTouchEndHandler(ch, onTouchEnd, ctx), EKORVANE_OK);
}

// Keeps the order in which the requests reached the device and drops other types, so a caller can
// compare a whole sequence of settings.
std::vector<uint32_t> settingsSent() {
	std::vector<uint32_t> out;
	for (uint32_t t : class_test::sentTypes())
		if (t == BP_SETDATAINTERVAL || t == BP_SETCHANGETRIGGER || t == BP_SETSENSITIVITY)
			out.push_back(t);
	return out;
}

// For places where the value must be known: an unknown one fails the test here, though the number
// is still returned.
double touchValue(KorvaneChannel *ch) {
	double v = -1;
	EXPECT_EQ(KorvaneCapacitiveTouch_getTouchValue(ch, &v), EKORVANE_OK);
	return v;
}

TEST_F(ClassTest, CapacitiveTouchLimitsRefusalsAndDefaultsPerChannelDefinition) {
	struct Uid {
		uint32_t uid;
		// The interval is both the minimum and the default, so this one field serves two getters
		// and the refusal of interval - 1.
		uint32_t interval, maxInterval;
		double sensitivity; // 0: none
		double trigger, maxTrigger;
	} uids[] = {
	    {34, 60, 1000, 0, 0.005, 1},
	    {35, 60, 1000, 0, 0.005, 1},
	    {198, 25, 1000, 0.2, 0, 1},
	    {199, 20, 250, 0.5, 0, 0.5},
	    {200, 20, 250, 0.7, 0, 0.5},
	};
	// Each row gets a serial of its own, 3400 to 3404, which ties the open to the device made for
	// that row.
	int serial = 3400;
	for (const Uid &c : uids) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		// A row without a sensitivity stands for this case; the flag then chooses between
		// EKORVANE_UNSUPPORTED and a real answer.
		const bool usb = c.sensitivity == 0;
		// Has to come before the attach, which sends the defaults; otherwise the second row would
		// still see the two requests of the first.
		class_test::clearSent();
		Attached a(c.uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		std::vector<uint32_t> defaults = {BP_SETCHANGETRIGGER, BP_SETDATAINTERVAL};
		if (!usb)
			defaults.push_back(BP_SETSENSITIVITY);
		// Compared before the setters further down add requests of the same types. Equality also
		// rules out a default sent twice.
		EXPECT_EQ(settingsSent(), defaults);

		uint32_t u = 0;
		double d = -1;
		EXPECT_EQ(KorvaneCapacitiveTouch_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.interval);
		EXPECT_EQ(KorvaneCapacitiveTouch_getMinDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.interval);
		EXPECT_EQ(KorvaneCapacitiveTouch_getMaxDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.maxInterval);
		EXPECT_EQ(KorvaneCapacitiveTouch_getTouchValueChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.trigger);
		EXPECT_EQ(KorvaneCapacitiveTouch_getMinTouchValueChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 0);
		EXPECT_EQ(KorvaneCapacitiveTouch_getMaxTouchValueChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.maxTrigger);
		EXPECT_EQ(KorvaneCapacitiveTouch_getMinTouchValue(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 0);
		EXPECT_EQ(KorvaneCapacitiveTouch_getMaxTouchValue(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, 1);

		// Nothing reported yet: both read unknown, with the unknown stored.
		int t = -1;
		// The seeds matter: t is -1 and d still holds the maximum 1 from above, so 2 and 1e300 can
		// only have come from the getters.
		EXPECT_EQ(KorvaneCapacitiveTouch_getIsTouched(a.ch, &t), EKORVANE_UNKNOWNVAL);
		EXPECT_EQ(t, 2);
		EXPECT_EQ(KorvaneCapacitiveTouch_getTouchValue(a.ch, &d), EKORVANE_UNKNOWNVAL);
		EXPECT_EQ(d, 1e300);

		struct Get {
			KorvaneReturnCode (*get)(KorvaneCapacitiveTouchHandle, double *);
			double value;
		} gets[] = {
		    {KorvaneCapacitiveTouch_getSensitivity, c.sensitivity},
		    {KorvaneCapacitiveTouch_getMinSensitivity, 0},
		    {KorvaneCapacitiveTouch_getMaxSensitivity, 1},
		};
		for (const Get &g : gets) {
			// An unsupported getter must leave its output alone, so d starts at -1 each time and
			// has to be -1 still.
			d = -1;
			EXPECT_EQ(g.get(a.ch, &d), usb ? EKORVANE_UNSUPPORTED : EKORVANE_OK);
			EXPECT_EQ(d, usb ? -1 : g.value);
		}

		// The setters run while the array is initialised, in the order written; the loop
		// afterwards only compares. With uid 199 the trigger 0.6 is above the maximum 0.5 and
		// refused, with uid 198 it is below 1 and accepted.
		struct Set {
			const char *what;
			KorvaneReturnCode got, want;
		} sets[] = {
		    {"trigger 0.6", KorvaneCapacitiveTouch_setTouchValueChangeTrigger(a.ch, 0.6),
		        c.maxTrigger >= 0.6 ? EKORVANE_OK : EKORVANE_INVALIDARG},
		    {"trigger max", KorvaneCapacitiveTouch_setTouchValueChangeTrigger(a.ch, c.maxTrigger), EKORVANE_OK},
		    {"trigger -0.1", KorvaneCapacitiveTouch_setTouchValueChangeTrigger(a.ch, -0.1), EKORVANE_INVALIDARG},
		    {"interval min-1", KorvaneCapacitiveTouch_setDataInterval(a.ch, c.interval - 1), EKORVANE_INVALIDARG},
		    {"interval max+1", KorvaneCapacitiveTouch_setDataInterval(a.ch, c.maxInterval + 1), EKORVANE_INVALIDARG},
		    {"interval max", KorvaneCapacitiveTouch_setDataInterval(a.ch, c.maxInterval), EKORVANE_OK},
		    {"sensitivity 1.5", KorvaneCapacitiveTouch_setSensitivity(a.ch, 1.5),
		        usb ? EKORVANE_UNSUPPORTED : EKORVANE_INVALIDARG},
		    {"sensitivity 0.9", KorvaneCapacitiveTouch_setSensitivity(a.ch, 0.9),
		        usb ? EKORVANE_UNSUPPORTED : EKORVANE_OK},
		};
		for (const Set &s : sets)
			EXPECT_EQ(s.got, s.want) << s.what;
		// Refused calls leave no trace: the trigger was last offered -0.1 and still reads the
		// maximum accepted before it.
		EXPECT_EQ(KorvaneCapacitiveTouch_getTouchValueChangeTrigger(a.ch, &d), EKORVANE_OK);
		EXPECT_EQ(d, c.maxTrigger);
		EXPECT_EQ(KorvaneCapacitiveTouch_getDataInterval(a.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, c.maxInterval);
		if (!usb) {
			EXPECT_EQ(KorvaneCapacitiveTouch_getSensitivity(a.ch, &d), EKORVANE_OK);
			EXPECT_EQ(d, 0.9);
		}
	}
}

TEST_F(ClassTest, CapacitiveTouchStateIsSetBeforeTheHandlersRun) {
	Calls calls;
	Attached a(198, 19801, nullptr, installBoth, &calls);
	ASSERT_NE(a.ch, nullptr);
	// The constructor waits for the dispatch queues to run dry, so a stray initial event would
	// already be counted here.
	EXPECT_EQ(calls.size(), 0u) << "no initial event while the value is unknown";

	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_TOUCHINPUTVALUECHANGE, "%g", 0.4), EKORVANE_OK);
	ASSERT_TRUE(calls.waitFor(1));
	// A Touch row with value 0.4 and touched 1: the state was up before the handler ran.
	EXPECT_EQ(calls.row(0), (std::vector<double>{0, 0.4, 1}));
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_TOUCHINPUTEND, nullptr), EKORVANE_OK);
	ASSERT_TRUE(calls.waitFor(2));
	EXPECT_EQ(calls.row(1), (std::vector<double>{1, 0}));
	EXPECT_EQ(touchValue(a.ch), 0.4) << "the end keeps the last value";
	EXPECT_EQ(touched(a.ch), 0);

	// A malformed touch value changes neither value nor state.
	EXPECT_EQ(deliver(a.ch, BP_TOUCHINPUTVALUECHANGE, "%d", 1), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(deliver(a.ch, BP_TOUCHINPUTVALUECHANGE, nullptr), EKORVANE_INVALIDPACKET);
	// Two shapes were refused, an integer where a double is due and a packet without entries. Had
	// the state been set ahead of the check, it would read 1 now.
	EXPECT_EQ(touched(a.ch), 0);
	EXPECT_EQ(touchValue(a.ch), 0.4);
	EXPECT_EQ(calls.size(), 2u);

	// The initial event reports a known value whatever the state.
	a.ch->fireInitialEvents(a.ch);
	// Called directly, the initial event has run by the time the call returns, so there is nothing
	// to wait for.
	ASSERT_EQ(calls.size(), 3u);
	EXPECT_EQ(calls.row(2), (std::vector<double>{0, 0.4, 0}));

	// Without handlers the state and value still follow the packets.
	ASSERT_EQ(KorvaneCapacitiveTouch_setOnTouchHandler(a.ch, nullptr, nullptr), EKORVANE_OK);
	ASSERT_EQ(KorvaneCapacitiveTouch_setOnTouchEndHandler(a.ch, nullptr, nullptr), EKORVANE_OK);
	ASSERT_EQ(deliver(a.ch, BP_TOUCHINPUTVALUECHANGE, "%g", 0.75), EKORVANE_OK);
	EXPECT_EQ(touched(a.ch), 1);
	EXPECT_EQ(touchValue(a.ch), 0.75);
	ASSERT_EQ(deliver(a.ch, BP_TOUCHINPUTEND, nullptr), EKORVANE_OK);
	EXPECT_EQ(touched(a.ch), 0);
	EXPECT_EQ(calls.size(), 3u);
}

TEST_F(ClassTest, CapacitiveTouchRefusedDefaultEndsTheAttach) {
	LogFile log;
	// The other constructor expects the open to attach and would report a failure here, so its
	// steps are repeated below without that wait.
	Attached a; // built by hand: the open does not attach
	const KorvaneUniqueChannelDef *ucd = nullptr;
	const KorvaneUniqueDeviceDef *row = class_test::rowOfChannelUid(199, &ucd);
	ASSERT_NE(row, nullptr);
	a.dev = std::make_unique<korvane_test::FakeDevice>(row->uid, 19901);
	a.dev->device()->bridgeInput = class_test::recordingSlot;
	// Must be set before the open, because the attach sends the interval default by itself.
	a.dev->setResult(BP_SETDATAINTERVAL, EKORVANE_IO);
	ASSERT_EQ(a.dev->attach(), 0);
	ASSERT_EQ(KorvaneCapacitiveTouch_create(&a.ch), EKORVANE_OK);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(&a.ch->header, 19901), EKORVANE_OK);
	if (row->type == KORVCONN_TARN && row->tarnID < 0x010) {
		ASSERT_EQ(Korvane_setIsHubPortDevice(&a.ch->header, 1), EKORVANE_OK);
	}
	// EKORVANE_OK only says that the open was accepted; the refused default shows up later, hence
	// the polling of the log.
	ASSERT_EQ(Korvane_open(&a.ch->header), EKORVANE_OK);
	ASSERT_TRUE(class_test::eventually([&] { return log.find("failed to set defaults for") != ""; }));
	EXPECT_NE(log.find(": failed to set [dataInterval] default: 5"), "");
	// The open may try the attach again: each try sends the trigger first,
	// then the refused interval, and never the sensitivity.
	const std::vector<uint32_t> got = settingsSent();
	// A lower bound, since further tries add more pairs; only the first pair is compared by
	// position.
	ASSERT_GE(got.size(), 2u);
	EXPECT_EQ(got[0], static_cast<uint32_t>(BP_SETCHANGETRIGGER));
	EXPECT_EQ(got[1], static_cast<uint32_t>(BP_SETDATAINTERVAL));
	// Uid 199 does have a sensitivity default, so its absence shows that the defaults stop at the
	// first refusal.
	EXPECT_EQ(std::count(got.begin(), got.end(), static_cast<uint32_t>(BP_SETSENSITIVITY)), 0);
	EXPECT_TRUE(class_test::eventually([&] { return KorvaneCKFlags(a.ch, KORVANE_ATTACHED_FLAG) == 0; }));
}

TEST_F(ClassTest, CapacitiveTouchStatusCopiesTheTouchedState) {
	// The definitions differ on purpose: 199 has a sensitivity and a maximum interval of 250, 34
	// has no sensitivity and 1000. A copied field can thus be told from a kept one.
	Attached a(199, 19902);
	Attached b(34, 19903);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(deliver(a.ch, BP_TOUCHINPUTVALUECHANGE, "%g", 0.25), EKORVANE_OK);
	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	EXPECT_EQ(touched(b.ch), 1);
	EXPECT_EQ(touchValue(b.ch), 0.25);
	uint32_t u = 0;
	EXPECT_EQ(KorvaneCapacitiveTouch_getMaxDataInterval(b.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 250u);
	// The sensitivity travels on every channel; the getter still follows the
	// receiver's channel definition.
	BridgePacket *bp = nullptr;
	ASSERT_EQ(b.ch->getStatus(b.ch, &bp), EKORVANE_OK);
	EXPECT_EQ(getBridgePacketDoubleByName(bp, "sensitivity"), 0.5);
	destroyBridgePacket(&bp);
	double d = -1;
	EXPECT_EQ(KorvaneCapacitiveTouch_getSensitivity(b.ch, &d), EKORVANE_UNSUPPORTED);

	bp = sensor_test::statusWithVersion(a.ch, 1);
	ASSERT_NE(bp, nullptr);
	// Puts b at 0 while the status, taken from the touched a, carries 1; applying it in spite of
	// the version would show.
	ASSERT_EQ(deliver(b.ch, BP_TOUCHINPUTEND, nullptr), EKORVANE_OK);
	{
		LogFile log;
		EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
		EXPECT_NE(log.find("bad version 1 != 2"), "");
	}
	destroyBridgePacket(&bp);
	EXPECT_EQ(touched(b.ch), 0) << "the refused status changed nothing";
}

TEST_F(ClassTest, CapacitiveTouchSettingsFromAPeerRaiseTheirPropertyNames) {
	Attached hub(200, 20001);
	Attached usb(35, 20002);
	ASSERT_NE(hub.ch, nullptr);
	ASSERT_NE(usb.ch, nullptr);
	// Values sit at the edges of uid 200: trigger 0.5 is the maximum, interval 19 is one below the
	// minimum 20. The last row is a packet error rather than an argument error, because its entry
	// is an integer.
	const class_test::PeerCase hubCases[] = {
	    {BP_SETCHANGETRIGGER, "%g", 0.5, EKORVANE_OK, "TouchValueChangeTrigger"},
	    {BP_SETCHANGETRIGGER, "%g", 0.6, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETDATAINTERVAL, "%u", 250, EKORVANE_OK, "DataInterval"},
	    {BP_SETDATAINTERVAL, "%u", 19, EKORVANE_INVALIDARG, nullptr},
	    {BP_SETSENSITIVITY, "%g", 0.1, EKORVANE_OK, "Sensitivity"},
	    {BP_SETSENSITIVITY, "%u", 1, EKORVANE_INVALIDPACKET, nullptr},
	};
	class_test::expectPeerCases(hub.ch, hubCases, sizeof hubCases / sizeof hubCases[0]);
	// Uid 35 refuses the sensitivity the hub channel accepted, and takes a trigger of 1, which is
	// its maximum.
	const class_test::PeerCase usbCases[] = {
	    {BP_SETSENSITIVITY, "%g", 0.1, EKORVANE_UNSUPPORTED, nullptr},
	    {BP_SETCHANGETRIGGER, "%g", 1, EKORVANE_OK, "TouchValueChangeTrigger"},
	};
	class_test::expectPeerCases(usb.ch, usbCases, sizeof usbCases / sizeof usbCases[0]);
}

} // namespace

// The digital input class: what its description gives every channel
// definition (the state at attach, refused getters and setters, the input
// mode and supply of uid 172 and their defaults in order), the state a USB
// board's driver holds at attach, and events.
#include "class_fixture.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;
using class_test::Waiter;

namespace {

// Together with kHubPort this must add up to the 26 uids asserted in the first test: 19 here and 7
// there. A uid added to either list needs that number raised too.
const uint32_t kUsb[] = {2, 16, 18, 20, 22, 26, 30, 39, 74, 91, 93, 95, 112, 121, 126, 137, 141, 146, 152};
const uint32_t kHubPort[] = {154, 166, 168, 169, 172, 197, 202};

// One record per channel, handed to both handlers as their ctx. The mutex in w guards calls, so a
// handler appends under it and the tests take it before comparing the whole list.
struct Seen {
	Waiter w;
	std::vector<std::string> calls; // "attach" and "state <n>", in order
};

// The entry is pushed before the notify, both under the mutex, so a test woken by it finds the new
// entry in place.
void onState(KorvaneDigitalInputHandle, void *ctx, int state) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->calls.push_back("state " + std::to_string(state));
	s->w.notify();
}

// Writes into the same list as onState, which is what lets a test check that the attach handler
// ran before the first state event.
void onAttach(KorvaneHandle, void *ctx) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->calls.push_back("attach");
	s->w.notify();
}

// Stores ctx in the channel for both handlers, so the object behind it has to outlive the
// channel's events. Attached takes this function as a callback; the USB test calls it by hand
// before its open.
void installHandlers(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(KorvaneDigitalInput_setOnStateChangeHandler(ch, onState, ctx), EKORVANE_OK);
	EXPECT_EQ(Korvane_setOnAttachHandler(&ch->header, onAttach, ctx), EKORVANE_OK);
}

TEST_F(ClassTest, DigitalInputDefinitionsGetTheirStateSettingsAndRefusals) {
	// Each uid gets a device with a serial number of its own, 7000 to 7025, so a channel cannot
	// match the device of an earlier round.
	int serial = 7000;
	std::vector<uint32_t> uids(std::begin(kUsb), std::end(kUsb));
	uids.insert(uids.end(), std::begin(kHubPort), std::end(kHubPort));
	ASSERT_EQ(uids.size(), 26u);
	for (uint32_t uid : uids) {
		SCOPED_TRACE(testing::Message() << "uid " << uid);
		// The record of sent packets is shared between rounds. Without the clearing, the defaults
		// sent for uid 172 would be found again for 197 and 202, which expect none.
		class_test::clearSent();
		// Declared before the channel so that it is destroyed after it: the handlers hold its
		// address.
		Seen seen;
		Attached a(uid, serial++, nullptr, installHandlers, &seen);
		ASSERT_NE(a.ch, nullptr);
		// No driver here holds a state: unknown, and no initial event.
		int state = -1;
		// The unknown state is reported twice over: by the return code, and by the value 2 written
		// over the -1.
		EXPECT_EQ(KorvaneDigitalInput_getState(a.ch, &state), EKORVANE_UNKNOWNVAL);
		EXPECT_EQ(state, 2);

		const bool settable = uid == 172;
		// Ints: the marker is no value of the enumerations.
		int32_t mode = -7, supply = -7;
		// The getters want enumeration pointers. The cast hands them the int's own address, which
		// relies on the enumerations being as wide as int32_t.
		auto *modeOut = reinterpret_cast<Korvane_InputMode *>(&mode);
		auto *supplyOut = reinterpret_cast<Korvane_PowerSupply *>(&supply);
		EXPECT_EQ(KorvaneDigitalInput_getInputMode(a.ch, modeOut), settable ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(mode, settable ? INPUT_MODE_NPN : -7);
		EXPECT_EQ(KorvaneDigitalInput_getPowerSupply(a.ch, supplyOut), settable ? EKORVANE_OK : EKORVANE_UNSUPPORTED);
		EXPECT_EQ(supply, settable ? POWER_SUPPLY_12V : -7);

		// The defaults: supply first, then the input mode, on 172 only.
		const auto types = class_test::sentTypes();
		// Both searches run over the same copy of the list, so the two iterators can be compared
		// with each other; find gives the first packet of each type, or end() if there is none.
		const auto ps = std::find(types.begin(), types.end(), static_cast<uint32_t>(BP_SETPOWERSUPPLY));
		const auto im = std::find(types.begin(), types.end(), static_cast<uint32_t>(BP_SETINPUTMODE));
		if (settable) {
			// Both must be found before the order is compared: with the input mode missing, im
			// would be end() and the less-than check below would still pass.
			ASSERT_NE(ps, types.end());
			ASSERT_NE(im, types.end());
			EXPECT_LT(ps, im);
			EXPECT_EQ(class_test::sent(BP_SETPOWERSUPPLY)[0].number, POWER_SUPPLY_12V);
			EXPECT_EQ(class_test::sent(BP_SETPOWERSUPPLY)[0].entryType, static_cast<uint32_t>(BPE_I32));
			EXPECT_EQ(class_test::sent(BP_SETINPUTMODE)[0].number, INPUT_MODE_NPN);
		} else {
			EXPECT_EQ(ps, types.end());
			EXPECT_EQ(im, types.end());
		}

		// The setters: refused at the front door but on 172, where the
		// supported values are checked.
		struct Set {
			// Chooses the setter for the row: true for the input mode, false for the power supply.
			// The order of rows matters, as the last accepted value of each kind is read back
			// afterwards.
			bool mode;
			int value;
			KorvaneReturnCode code;
		} sets[] = {
		    {true, INPUT_MODE_PNP, EKORVANE_OK},
		    {true, 3, EKORVANE_INVALIDARG},
		    {true, 0, EKORVANE_INVALIDARG},
		    {false, POWER_SUPPLY_24V, EKORVANE_OK},
		    {false, POWER_SUPPLY_OFF, EKORVANE_OK},
		    {false, 0, EKORVANE_INVALIDARG},
		    {false, 4, EKORVANE_INVALIDARG},
		};
		for (const Set &s : sets) {
			SCOPED_TRACE(testing::Message() << (s.mode ? "mode " : "supply ") << s.value);
			const KorvaneReturnCode res =
			    s.mode ? KorvaneDigitalInput_setInputMode(a.ch, static_cast<Korvane_InputMode>(s.value))
			           : KorvaneDigitalInput_setPowerSupply(a.ch, static_cast<Korvane_PowerSupply>(s.value));
			// Off 172 even the invalid values give EKORVANE_UNSUPPORTED and not
			// EKORVANE_INVALIDARG, so support is checked before the value.
			EXPECT_EQ(res, settable ? s.code : EKORVANE_UNSUPPORTED);
		}
		if (settable) {
			EXPECT_EQ(KorvaneDigitalInput_getInputMode(a.ch, modeOut), EKORVANE_OK);
			EXPECT_EQ(mode, INPUT_MODE_PNP);
			EXPECT_EQ(KorvaneDigitalInput_getPowerSupply(a.ch, supplyOut), EKORVANE_OK);
			// The supply went from 12V to 24V to OFF; the refused 0 and 4 that came later left OFF
			// in place.
			EXPECT_EQ(supply, POWER_SUPPLY_OFF);
			EXPECT_EQ(class_test::sent(BP_SETINPUTMODE).size(), 2u) << "the default and one accepted mode";
			// Three packets: the 12V default, then 24V and OFF. The refused values sent nothing.
			EXPECT_EQ(class_test::sent(BP_SETPOWERSUPPLY).size(), 3u);
		}

		// The first report makes the state known; a report of the same
		// state is an event of its own; a malformed one is refused and
		// changes nothing.
		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_STATECHANGE, "%d", 1), EKORVANE_OK);
		// A double where the class takes an int. The injection itself still returns EKORVANE_OK,
		// so the refusal shows only in the missing event.
		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_STATECHANGE, "%g", 0.0), EKORVANE_OK);
		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_STATECHANGE, "%d", 1), EKORVANE_OK);
		// Three entries are the attach and the two well-formed reports. Waiting for the last
		// report also gives the malformed one its turn: had it been accepted, a "state 0" would
		// stand in the list.
		ASSERT_TRUE(seen.w.until([&] { return seen.calls.size() == 3; }));
		{
			std::lock_guard<std::mutex> g(seen.w.mu);
			EXPECT_EQ(seen.calls, (std::vector<std::string>{"attach", "state 1", "state 1"}));
		}
		EXPECT_EQ(KorvaneDigitalInput_getState(a.ch, &state), EKORVANE_OK);
		EXPECT_EQ(state, 1);
	}
}

// The driver of the QZ685 interface kit holds the state of each input: on
// for input 5, off for the others.
double kitStates(KorvaneDevice *, KorvaneDeviceReading reading, int32_t index) {
	// Input 5 gives 1 and input 2 gives 0. Another kind of reading gives 1e300, which cannot pass
	// for either state.
	return reading == KORVANE_READING_INPUTSTATE ? (index == 5 ? 1 : 0) : 1e300;
}

TEST_F(ClassTest, UsbInputStartsWithTheStateItsDriverHolds) {
	const KorvaneUniqueChannelDef *ucd = nullptr;
	const KorvaneUniqueDeviceDef *row = class_test::rowOfChannelUid(2, &ucd);
	ASSERT_NE(row, nullptr);
	korvane_test::FakeDevice dev(row->uid, 7101);
	// Set before the device attaches and before a channel opens, so the driver can already answer
	// when a channel picks up its starting state.
	dev.device()->reading = kitStates;
	ASSERT_EQ(dev.attach(), 0);

	struct Case {
		int index;
		int state;
	} cases[] = {{5, 1}, {2, 0}};
	// Both channels open on the same device, told apart by their index alone. The two expected
	// states differ, so a fixed starting value could not satisfy both rounds.
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "input " << c.index);
		Seen seen;
		KorvaneDigitalInputHandle ch = nullptr;
		ASSERT_EQ(KorvaneDigitalInput_create(&ch), EKORVANE_OK);
		ASSERT_EQ(Korvane_setDeviceSerialNumber(&ch->header, 7101), EKORVANE_OK);
		ASSERT_EQ(Korvane_setChannel(&ch->header, c.index), EKORVANE_OK);
		installHandlers(ch, &seen);
		ASSERT_EQ(Korvane_openWaitForAttachment(&ch->header, 5000), EKORVANE_OK);
		int state = -1;
		// No event was injected here: the state is known straight after the open, unlike in the
		// test above where no driver holds one.
		EXPECT_EQ(KorvaneDigitalInput_getState(ch, &state), EKORVANE_OK);
		EXPECT_EQ(state, c.state);
		// Reported once, after the attach handler.
		ASSERT_TRUE(seen.w.until([&] { return seen.calls.size() == 2; }));
		{
			std::lock_guard<std::mutex> g(seen.w.mu);
			EXPECT_EQ(seen.calls, (std::vector<std::string>{"attach", "state " + std::to_string(c.state)}));
		}
		// Closed within the round, because seen goes out of scope at its end and the handlers
		// still point to it.
		korvane_test::closeChannel(&ch);
	}
	dev.detach();
}

TEST_F(ClassTest, DigitalInputRefusedSupplyDefaultStopsTheInputMode) {
	LogFile log;
	Attached a; // built by hand: the open does not attach
	const KorvaneUniqueChannelDef *ucd = nullptr;
	const KorvaneUniqueDeviceDef *row = class_test::rowOfChannelUid(172, &ucd);
	ASSERT_NE(row, nullptr);
	a.dev = std::make_unique<korvane_test::FakeDevice>(row->uid, 7201);
	// Has to be in place before the open, since the defaults are sent while the channel attaches.
	a.dev->setResult(BP_SETPOWERSUPPLY, EKORVANE_UNEXPECTED);
	ASSERT_EQ(a.dev->attach(), 0);
	ASSERT_EQ(KorvaneDigitalInput_create(&a.ch), EKORVANE_OK);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(&a.ch->header, 7201), EKORVANE_OK);
	ASSERT_EQ(Korvane_setChannel(&a.ch->header, static_cast<int>(ucd->index)), EKORVANE_OK);
	// The hub port flag follows from the device row: a tarnID below 0x010 gives 1, others 0. With
	// serial number and channel index it steers the open to this device.
	ASSERT_EQ(Korvane_setIsHubPortDevice(&a.ch->header, row->tarnID < 0x010 ? 1 : 0), EKORVANE_OK);
	// Returns EKORVANE_OK although the attach will fail; the failure is seen through the device's
	// packets and the log.
	ASSERT_EQ(Korvane_open(&a.ch->header), EKORVANE_OK);
	ASSERT_TRUE(a.dev->waitForPackets(BP_SETPOWERSUPPLY, 1, 5000));
	ASSERT_TRUE(class_test::eventually([&] { return log.find("failed to set defaults for") != ""; }));
	EXPECT_NE(log.find(": failed to set [powerSupply] default: 28"), "");
	// Checked after the log line has appeared. Earlier, a count of 0 could just mean that the
	// input mode had not been sent yet.
	EXPECT_EQ(a.dev->packetCount(BP_SETINPUTMODE), 0) << "the input mode is not sent";
}

TEST_F(ClassTest, DigitalInputStatusCarriesItsThreeValues) {
	Attached a(172, 7301);
	// A second channel of the same definition on another device. It gets no event and no setter
	// call, so values that differ from its defaults must come from the status.
	Attached b(172, 7302);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	// 24V and not the default 12V, which b already holds after its attach.
	ASSERT_EQ(KorvaneDigitalInput_setPowerSupply(a.ch, POWER_SUPPLY_24V), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_STATECHANGE, "%d", 0), EKORVANE_OK);
	// The injected report is handled in its own time, so the state is polled until it reads 0.
	ASSERT_TRUE(class_test::eventually([&] {
		int s = -1;
		return KorvaneDigitalInput_getState(a.ch, &s) == EKORVANE_OK && s == 0;
	}));
	BridgePacket *status = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	EXPECT_EQ(validateBridgePacket(status, "_class_version_=%u,inputMode=%d,powerSupply=%d,state=%d"), EKORVANE_OK);
	// The three values and the class version.
	EXPECT_EQ(status->entrycnt, 4);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	// The packet belongs to the caller of getStatus and is still its own after setStatus, so it is
	// freed here.
	destroyBridgePacket(&status);
	int state = -1;
	EXPECT_EQ(KorvaneDigitalInput_getState(b.ch, &state), EKORVANE_OK);
	EXPECT_EQ(state, 0);
	// Starts at a value other than the expected one, so a getter that wrote nothing would be
	// noticed.
	Korvane_PowerSupply supply = POWER_SUPPLY_OFF;
	EXPECT_EQ(KorvaneDigitalInput_getPowerSupply(b.ch, &supply), EKORVANE_OK);
	EXPECT_EQ(supply, POWER_SUPPLY_24V);
}

} // namespace

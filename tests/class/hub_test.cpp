// The hub channel class: the port checks against each hub's own port count,
// the commands reaching the hub with their entries, the hub's refusals
// coming back, and a status that carries only its version.
#include "class_fixture.h"

#include <string.h>

#include "bridge/channel_bridge.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;

namespace {

// A packet that reached the hub, with its entries.
struct HubPacket {
	uint32_t type;
	// One type per entry, while numbers holds one value per array element, so the two can differ
	// in length: two six-element arrays give 2 types and 12 numbers. An entry of another kind,
	// such as a string, adds a type but no number.
	std::vector<uint32_t> entryTypes;
	std::vector<double> numbers; // 32-bit entries, or the elements of double arrays
};

// Guards gPackets, which the device slot fills and the test bodies read and clear.
std::mutex gMu;
std::vector<HubPacket> gPackets;

// Records the packet first and then hands it to the fake device's own slot, whose answer goes back
// to the caller. A command the fake refuses is therefore recorded as well.
KorvaneReturnCode hubSlot(KorvaneChannel *ch, BridgePacket *bp) {
	{
		// The inner block releases the lock before the packet is forwarded, so the fake device's
		// code never runs with gMu held.
		std::lock_guard<std::mutex> g(gMu);
		HubPacket p{bp->packetType, {}, {}};
		for (int i = 0; i < bp->entrycnt; i++) {
			p.entryTypes.push_back(bp->entry[i].type);
			if (bp->entry[i].type == BPE_I32 || bp->entry[i].type == BPE_UI32)
				p.numbers.push_back(static_cast<double>(bp->entry[i].value.i64));
			else if (bp->entry[i].type == BPE_DBLARRAY)
				for (uint16_t j = 0; j < getBridgePacketArrayCnt(bp, i); j++)
					p.numbers.push_back(getBridgePacketDoubleArray(bp, i)[j]);
		}
		gPackets.push_back(p);
	}
	return korvane_test::FakeDevice::slotBridgeInput(ch, bp);
}

// Picks out the four hub commands, so that other packets do not disturb the counts. The result is
// a copy made under the lock, which callers can inspect without holding it.
std::vector<HubPacket> commands() {
	std::lock_guard<std::mutex> g(gMu);
	std::vector<HubPacket> out;
	for (const HubPacket &p : gPackets)
		if (p.type == BP_SETPORTMODE || p.type == BP_SETPORTPOWER || p.type == BP_SETFIRMWAREUPGRADEFLAG ||
		    p.type == BP_SETCALIBRATIONVALUES)
			out.push_back(p);
	return out;
}

void useHubSlot(korvane_test::FakeDevice &dev) { dev.device()->bridgeInput = hubSlot; }

class HubTest : public ClassTest {
  protected:
	// The packet list is a global that outlives each test, so it is emptied here; otherwise the
	// counts would depend on which tests ran before.
	void SetUp() override {
		ClassTest::SetUp();
		std::lock_guard<std::mutex> g(gMu);
		gPackets.clear();
	}
};

enum Cmd { MODE, POWER, FLAG };

// Lets one table drive three setters with different parameter types. The value is narrowed only
// here, so the table can hold both -1 and 0xFFFFFFFF.
KorvaneReturnCode run(KorvaneChannel *ch, Cmd cmd, int32_t port, int64_t value) {
	switch (cmd) {
	case MODE:
		return KorvaneHub_setPortMode(ch, port, static_cast<Korvane_PortMode>(value));
	case POWER:
		return KorvaneHub_setPortPower(ch, port, static_cast<int32_t>(value));
	case FLAG:
		return KorvaneHub_setFirmwareUpgradeFlag(ch, port, static_cast<uint32_t>(value));
	}
	return EKORVANE_UNEXPECTED;
}

// Per hub (its own port count) and command: what is sent and what is refused
// before the hub sees it.
TEST_F(HubTest, PortCommandsKeepToTheHubsPortCount) {
	struct Case {
		uint32_t uid;
		Cmd cmd;
		int32_t port;
		int64_t value;
		KorvaneReturnCode code;
	} cases[] = {
	    // QZ653, 4 ports
	    {245, POWER, 3, 1, EKORVANE_OK},
	    {245, POWER, 4, 1, EKORVANE_INVALIDARG},
	    {245, POWER, -1, 1, EKORVANE_INVALIDARG},
	    {245, MODE, 4, PORT_MODE_DIGITAL_INPUT, EKORVANE_INVALIDARG},
	    {245, FLAG, 3, 65535, EKORVANE_OK},
	    {245, FLAG, 4, 0, EKORVANE_INVALIDARG},
	    // QZ652, 6 ports
	    {244, MODE, 5, PORT_MODE_DIGITAL_OUTPUT, EKORVANE_OK},
	    {244, MODE, 5, 5, EKORVANE_INVALIDARG},
	    {244, MODE, 0, -1, EKORVANE_INVALIDARG},
	    {244, MODE, 0, PORT_MODE_TARN_PORT, EKORVANE_OK},
	    {244, MODE, 6, PORT_MODE_TARN_PORT, EKORVANE_INVALIDARG},
	    {244, POWER, 0, 2, EKORVANE_INVALIDARG},
	    {244, POWER, 0, -1, EKORVANE_INVALIDARG},
	    {244, POWER, 5, 0, EKORVANE_OK},
	    {244, FLAG, 0, 65535, EKORVANE_OK},
	    {244, FLAG, 0, 65536, EKORVANE_INVALIDARG},
	    {244, FLAG, 0, 0xFFFFFFFFu, EKORVANE_INVALIDARG},
	    {244, FLAG, -2147483647 - 1, 0, EKORVANE_INVALIDARG},
	    // QZ655 and QZ656, 6 ports
	    {247, POWER, 5, 1, EKORVANE_OK},
	    {247, POWER, 6, 1, EKORVANE_INVALIDARG},
	    {248, MODE, 5, PORT_MODE_VOLTAGE_RATIO_INPUT, EKORVANE_OK},
	    {248, MODE, 6, PORT_MODE_VOLTAGE_RATIO_INPUT, EKORVANE_INVALIDARG},
	};
	int serial = 7100;
	// Each hub is attached once and all its rows run on that one channel, so its packets pile up
	// from row to row.
	for (uint32_t uid : {244u, 245u, 247u, 248u}) {
		SCOPED_TRACE(testing::Message() << "uid " << uid);
		{
			std::lock_guard<std::mutex> g(gMu);
			gPackets.clear();
		}
		Attached a(uid, serial++, useHubSlot);
		ASSERT_NE(a.ch, nullptr);
		EXPECT_TRUE(commands().empty()) << "the attach sends no command";
		// Counts the commands accepted so far on this hub. Of the six rows for uid 245 two are
		// accepted, port 3 with POWER and with FLAG, so it ends at 2.
		size_t sent = 0;
		for (const Case &c : cases) {
			if (c.uid != uid)
				continue;
			SCOPED_TRACE(testing::Message() << "command " << c.cmd << " port " << c.port << " value " << c.value);
			EXPECT_EQ(run(a.ch, c.cmd, c.port, c.value), c.code);
			const auto got = commands();
			if (c.code == EKORVANE_OK) {
				// The count grows only for accepted rows, and the macro evaluates its argument
				// once, so the increment happens once per row.
				ASSERT_EQ(got.size(), ++sent);
				const HubPacket &p = got.back();
				// The flag travels as an unsigned entry, the mode and the power state as signed
				// ones.
				const uint32_t second = c.cmd == FLAG ? BPE_UI32 : BPE_I32;
				EXPECT_EQ(p.entryTypes, (std::vector<uint32_t>{BPE_I32, second}));
				EXPECT_EQ(p.numbers, (std::vector<double>{static_cast<double>(c.port), static_cast<double>(c.value)}));
			} else {
				EXPECT_EQ(got.size(), sent) << "nothing reached the hub";
			}
		}
	}
}

TEST_F(HubTest, CalibrationValuesAreForwardedWhateverTheyAre) {
	Attached a(244, 7201, useHubSlot);
	ASSERT_NE(a.ch, nullptr);
	const double av[6] = {-1e9, 0, 0.5, 1, 2.25, 1e300};
	const double bv[6] = {3, -4, 5.5, -0.0, 7, 8};
	ASSERT_EQ(KorvaneHub_setADCCalibrationValues(a.ch, av, bv), EKORVANE_OK);
	const auto got = commands();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].type, static_cast<uint32_t>(BP_SETCALIBRATIONVALUES));
	EXPECT_EQ(got[0].entryTypes, (std::vector<uint32_t>{BPE_DBLARRAY, BPE_DBLARRAY}));
	// hubSlot flattens the arrays in entry order, so the six values of av come first and those of
	// bv follow: index 5 is 1e300 and index 6 is 3.
	std::vector<double> expect(av, av + 6);
	expect.insert(expect.end(), bv, bv + 6);
	EXPECT_EQ(got[0].numbers, expect);
	EXPECT_EQ(KorvaneHub_setADCCalibrationValues(nullptr, av, bv), EKORVANE_FAULT);
}

TEST_F(HubTest, RefusalsOfTheHubComeBackUnloggedAndMalformedCommandsAreRefused) {
	Attached a(245, 7301, useHubSlot);
	ASSERT_NE(a.ch, nullptr);
	LogFile log;
	// The port and state below are valid, so the command passes the channel's own checks and the
	// error can only be the hub's answer.
	a.dev->setResult(BP_SETPORTPOWER, EKORVANE_UNEXPECTED);
	EXPECT_EQ(KorvaneHub_setPortPower(a.ch, 1, 1), EKORVANE_UNEXPECTED);
	EXPECT_EQ(log.find("DEVBRIDGEINPUT"), "") << "a refused command is not logged";

	// Packets of the wrong shape reach the class hook and are refused there
	// without reading an entry that is not there.
	struct Bad {
		uint32_t type;
		const char *fmt;
	} bad[] = {
	    {BP_SETPORTPOWER, "%d"},
	    {BP_SETPORTPOWER, "%g,%d"},
	    {BP_SETPORTMODE, "%d,%s"},
	    {BP_SETFIRMWAREUPGRADEFLAG, "%d,%d"},
	    {BP_SETCALIBRATIONVALUES, "%5G,%6G"},
	    {BP_SETPORTMODE, nullptr},
	};
	// One element short of the six that each calibration array needs, so the first array alone
	// makes that packet malformed.
	const double five[5] = {1, 2, 3, 4, 5};
	const double six[6] = {1, 2, 3, 4, 5, 6};
	for (const Bad &c : bad) {
		SCOPED_TRACE(testing::Message() << c.type << " " << (c.fmt ? c.fmt : "(none)"));
		BridgePacket *bp = nullptr;
		int made;
		// createBridgePacket takes variadic arguments, so each format needs a call whose arguments
		// match it in type and number. A new format in the table may need its own branch here.
		if (c.fmt == nullptr)
			made = createBridgePacket(&bp, c.type, nullptr);
		else if (c.type == BP_SETCALIBRATIONVALUES)
			made = createBridgePacket(&bp, c.type, c.fmt, five, six);
		else if (strcmp(c.fmt, "%g,%d") == 0)
			made = createBridgePacket(&bp, c.type, c.fmt, 1.0, 1);
		else if (strcmp(c.fmt, "%d,%s") == 0)
			made = createBridgePacket(&bp, c.type, c.fmt, 1, "x");
		else
			made = createBridgePacket(&bp, c.type, c.fmt, 1, 1);
		// Makes sure the packet exists, so that the refusal below concerns its shape and not a
		// failed creation.
		ASSERT_EQ(made, 0);
		// Goes past the public setters, which take typed arguments and so offer no way to send
		// these shapes.
		EXPECT_EQ(KorvaneChannel_bridgeInput(a.ch, bp), EKORVANE_INVALIDPACKET);
		destroyBridgePacket(&bp);
	}
	// hubSlot would have recorded any malformed command that got through, so a count of 1 shows
	// that none did.
	EXPECT_EQ(commands().size(), 1u) << "only the first power command reached the hub";
	a.dev->setResult(BP_SETPORTPOWER, 0);
	EXPECT_EQ(KorvaneHub_setPortPower(a.ch, 3, 0), EKORVANE_OK) << "the channel keeps working";
}

TEST_F(HubTest, StatusCarriesOnlyTheVersion) {
	// Two different hub uids, so the test also shows that one hub's status is accepted by another.
	Attached a(244, 7401, useHubSlot);
	Attached b(248, 7402, useHubSlot);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	BridgePacket *status = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	EXPECT_EQ(status->entrycnt, 1);
	EXPECT_EQ(validateBridgePacket(status, "_class_version_=%u"), EKORVANE_OK);
	EXPECT_EQ(getBridgePacketUInt32ByName(status, "_class_version_"), 0u);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	// Freed before the pointer is reused for the second packet; setStatus leaves the packet with
	// the caller, whether accepted or refused.
	destroyBridgePacket(&status);

	LogFile log;
	ASSERT_EQ(createBridgePacket(&status, BP_SETSTATUS, "_class_version_=%u", 1u), 0);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_BADVERSION);
	destroyBridgePacket(&status);
	EXPECT_NE(log.find(": bad version 1 != 0"), "");
}

} // namespace

// Which bridge packet types each channel definition accepts.
#include <gtest/gtest.h>

#include <stdint.h>

#include "core/channel.h"
#include "core/devices.h"
#include "core/object.h"

namespace {

// Checks the lookup that tells whether a channel definition takes a bridge packet type, answered
// as 1 or 0. The first tests ask by definition uid, over chosen pairs and then over whole ranges
// of uids and types; the last goes through a channel handle, whose UCD field selects the
// definition. kPacketTypes counts the types from 0 to BP_ENABLE, so it doubles as the first type
// value out of range.
constexpr uint32_t kPacketTypes = BP_ENABLE + 1;

// Many types appear with both an accepting and a refusing uid, so an answer that ignored either
// argument would fail. Uids 55 and 56, for example, differ on BP_SETLEDFORWARDVOLTAGE.
TEST(SupportedPackets, PerDefinitionSets) {
	struct Case {
		uint32_t uid;
		BridgePacketType type;
		int accepted;
	} const cases[] = {
	    {3, BP_SETSTATE, 1}, // plain digital output
	    {3, BP_SETDUTYCYCLE, 0},
	    {55, BP_SETDUTYCYCLE, 1}, // LED driver
	    {56, BP_SETLEDFORWARDVOLTAGE, 1},
	    {55, BP_SETLEDFORWARDVOLTAGE, 0},
	    {14, BP_SETSENSORTYPE, 1}, // voltage input on a sensor port
	    {77, BP_SETSENSORTYPE, 0},
	    {77, BP_VOLTAGECHANGE, 1},
	    {240, BP_SENSORCHANGE, 1},
	    {240, BP_SETSENSORTYPE, 0},
	    {240, BP_SETSENSORVALUECHANGETRIGGER, 0},
	    {159, BP_SETVOLTAGERANGE, 1},
	    {159, BP_SETSENSORTYPE, 1},
	    {219, BP_SETBRAKINGDUTYCYCLE, 1},
	    {219, BP_SETDATAINTERVAL, 0},
	    {111, BP_SETDATAINTERVAL, 1},
	    {111, BP_SETBRAKINGDUTYCYCLE, 0},
	    {205, BP_DRAWPIXEL, 1}, // graphic display
	    {205, BP_SETCURSORON, 0},
	    {149, BP_SETSCREENSIZE, 1},
	    {143, BP_SETSCREENSIZE, 0},
	    {215, BP_SETVOLTAGE, 1},
	    {215, BP_POSITIONCHANGE, 0},
	    {41, BP_SETANTENNAON, 0},
	    {43, BP_SETANTENNAON, 1},
	    {173, BP_SETENABLED, 0},
	    {97, BP_SETENABLED, 1},
	    {263, BP_DICTIONARYSCAN, 1},
	    {1, BP_VOLTAGERATIOCHANGE, 1},
	    {1, BP_VOLTAGECHANGE, 0},
	    {263, BP_SETSTATE, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(supportedBridgePacketByUID(c.uid, c.type), c.accepted) << "uid " << c.uid << " type " << c.type;
}

TEST(SupportedPackets, NoDefinitionTakesWhatTheFrontDoorHandles) {
	const BridgePacketType never[] = {BP_SETSTATUS, BP_ERROREVENT, BP_REBOOTFIRMWAREUPGRADE, BP_REBOOT, BP_WRITELABEL};
	for (uint32_t uid = 1; uid <= KORVUCD_MAXUID; uid++) {
		int accepted = 0;
		// The 1 and 0 answers are summed, so the total is the number of types this uid accepts.
		for (uint32_t t = 0; t < kPacketTypes; t++)
			accepted += supportedBridgePacketByUID(uid, static_cast<BridgePacketType>(t));
		// Only the mesh dongle's channel accepts nothing at all.
		if (uid == 246)
			EXPECT_EQ(accepted, 0);
		else
			EXPECT_GT(accepted, 0) << "uid " << uid;
		for (BridgePacketType t : never)
			EXPECT_EQ(supportedBridgePacketByUID(uid, t), 0) << "uid " << uid << " type " << t;
	}
}

TEST(SupportedPackets, OutOfRangeAcceptsNothing) {
	// Uid 0 belongs to no definition, and KORVUCD_MAXUID + 1 is the first value past the last one.
	// ASSERT stops at the first wrong answer instead of reporting one per type.
	for (uint32_t uid : {0u, KORVUCD_MAXUID + 1, 0x8000u, 0xffffffffu})
		for (uint32_t t = 0; t < kPacketTypes; t++)
			ASSERT_EQ(supportedBridgePacketByUID(uid, static_cast<BridgePacketType>(t)), 0) << uid;
	for (uint32_t t : {kPacketTypes, 191u, 192u, 1000u, 0xffffffffu})
		EXPECT_EQ(supportedBridgePacketByUID(3, static_cast<BridgePacketType>(t)), 0) << t;
}

TEST(SupportedPackets, ByChannelDefinitionOfAChannel) {
	const uint32_t before = KorvaneObjectCount();
	KorvaneChannelHandle ch = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_DIGITALOUTPUT), EKORVANE_OK);
	// Not attached: no channel definition, nothing accepted.
	EXPECT_EQ(supportedBridgePacket(ch, BP_SETSTATE), 0);
	int index = 0;
	// Filling ch->UCD by hand stands in for an attach, so the lookup can be tested without a
	// device.
	ASSERT_EQ(getUniqueChannelDef(&Korvane_Unique_Device_Def[28], KORVCHCLASS_DIGITALOUTPUT, 10, &index, &ch->UCD),
	    EKORVANE_OK);
	EXPECT_EQ(ch->UCD->uid, 55u);
	EXPECT_EQ(supportedBridgePacket(ch, BP_SETSTATE), 1);
	EXPECT_EQ(supportedBridgePacket(ch, BP_SETDUTYCYCLE), 1);
	EXPECT_EQ(supportedBridgePacket(ch, BP_SETLEDCURRENTLIMIT), 0);
	EXPECT_EQ(supportedBridgePacket(nullptr, BP_SETSTATE), 0);
	KorvaneRelease(&ch);
	EXPECT_EQ(KorvaneObjectCount(), before);
}

} // namespace

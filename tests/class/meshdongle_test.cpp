// The mesh dongle class: a channel with no values that attaches, refuses
// every packet that reaches it and carries only its version in the status.
#include "class_fixture.h"

#include "bridge/channel_bridge.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;

namespace {

TEST_F(ClassTest, MeshDongleAttachesSendsNothingAndRefusesEveryPacket) {
	Attached a(246, 7501);
	ASSERT_NE(a.ch, nullptr);
	EXPECT_EQ(a.ch->class_, static_cast<uint32_t>(KORVCHCLASS_MESHDONGLE));
	// Where the other classes send their defaults after opening, nothing may follow here, so any
	// type apart from these two fails.
	for (uint32_t t : class_test::sentTypes())
		EXPECT_TRUE(t == BP_OPENRESET || t == BP_ENABLE) << t << ": the attach sends no defaults";

	LogFile log;
	// These types set a state, an interval and a port mode. Each packet is tried through the
	// common entry point and then through the class's own function, so neither relies on the other
	// to refuse it.
	for (uint32_t type : {BP_SETSTATE, BP_SETDATAINTERVAL, BP_SETPORTMODE}) {
		SCOPED_TRACE(type);
		BridgePacket *bp = nullptr;
		ASSERT_EQ(createBridgePacket(&bp, type, "%d", 1), 0);
		EXPECT_EQ(KorvaneChannel_bridgeInput(a.ch, bp), EKORVANE_UNSUPPORTED) << "the front door refuses it";
		EXPECT_EQ(a.ch->bridgeInput(a.ch, bp), EKORVANE_UNSUPPORTED) << "and so does the class";
		destroyBridgePacket(&bp);
		char text[64];
		snprintf(text, sizeof text, ": unsupported bridge packet:0x%x", type);
		EXPECT_NE(log.find(text), "");
	}
	// The channel is attached, so the refusal is about its class: the setter of another class must
	// not send anything through this handle.
	EXPECT_EQ(KorvaneDigitalOutput_setState(a.ch, 1), EKORVANE_WRONGDEVICE);

	Attached b(246, 7502);
	ASSERT_NE(b.ch, nullptr);
	BridgePacket *status = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	EXPECT_EQ(status->entrycnt, 1);
	// With an entry count of 1, the version is all the status holds. It is 0 here, which is why
	// the status made by hand below with version 2 is refused.
	EXPECT_EQ(getBridgePacketUInt32ByName(status, "_class_version_"), 0u);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);
	ASSERT_EQ(createBridgePacket(&status, BP_SETSTATUS, "_class_version_=%u", 2u), 0);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_BADVERSION);
	destroyBridgePacket(&status);
	EXPECT_NE(log.find(": bad version 2 != 0"), "");

	KorvaneMeshDongleHandle h = nullptr;
	ASSERT_EQ(KorvaneMeshDongle_create(&h), EKORVANE_OK);
	EXPECT_EQ(KorvaneMeshDongle_delete(&h), EKORVANE_OK);
	// Delete sets the caller's handle to null.
	EXPECT_EQ(h, nullptr);
	EXPECT_EQ(KorvaneMeshDongle_create(nullptr), EKORVANE_FAULT);
}

} // namespace

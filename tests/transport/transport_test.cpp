// The operations records of the connection types and parent kinds: one
// record per connection type, parents only for hubs and mesh dongles, the
// test seam that replaces a record and puts it back, a mirrored parent's
// scans, and the connection types' names.
#include <gtest/gtest.h>

#include <stdint.h>

#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "support/fake_device.h"
#include "transport/conntypes.h"
#include "transport/gpp.h"
#include "transport/hub.h"
#include "transport/mesh.h"
#include "transport/tracker.h"
#include "transport/transport.h"

namespace {

TEST(TransportOps, EveryConnectionTypeHasItsRecord) {
	const KorvaneConnectionType types[] = {KORVCONN_USB, KORVCONN_TARN, KORVCONN_MESH, KORVCONN_SPI, KORVCONN_LIGHTNING,
	    KORVCONN_VIRTUAL, KORVCONN_NETWORK};
	for (KorvaneConnectionType t : types) {
		SCOPED_TRACE(static_cast<int>(t));
		const TransportOps *ops = transportOps(t);
		ASSERT_NE(ops, nullptr);
		EXPECT_EQ(ops->type, t);
		// Opening does something for every type: a handle, the driver's
		// start, or both.
		EXPECT_TRUE(ops->openHandle != nullptr || ops->initOnOpen);
		// A read thread is started and ended as a whole.
		EXPECT_EQ(ops->startReading != nullptr, ops->stopReading != nullptr);
		EXPECT_EQ(ops->startReading != nullptr, ops->joinReading != nullptr);
		EXPECT_EQ(ops->startReading != nullptr, t == KORVCONN_USB || t == KORVCONN_SPI);
		EXPECT_NE(ops->timeout, nullptr);
		// Only hub-port and mesh devices travel through a parent.
		EXPECT_EQ(ops->parentClass != KORVCLASS_NOTHING, t == KORVCONN_TARN || t == KORVCONN_MESH);
	}
	EXPECT_EQ(transportOps(KORVCONN_TARN)->parentClass, KORVCLASS_HUB);
	EXPECT_EQ(transportOps(KORVCONN_MESH)->parentClass, KORVCLASS_MESHDONGLE);
	for (uint32_t bad : {0u, 8u, 0x8000u})
		EXPECT_EQ(transportOps(static_cast<KorvaneConnectionType>(bad)), nullptr) << bad;
}

TEST(TransportOps, OnlyHubsAndMeshDonglesParent) {
	EXPECT_EQ(parentOps(KORVCLASS_HUB)->parentClass, KORVCLASS_HUB);
	EXPECT_EQ(parentOps(KORVCLASS_MESHDONGLE)->parentClass, KORVCLASS_MESHDONGLE);
	EXPECT_EQ(parentOps(KORVCLASS_TARN), nullptr);
	EXPECT_EQ(parentOps(KORVCLASS_NOTHING), nullptr);
}

TEST(TransportOps, TestSeamInstallsAndRestores) {
	const TransportOps *own = transportOps(KORVCONN_SPI);
	TransportOps fake = *own;
	EXPECT_EQ(setTransportOpsForTest(KORVCONN_SPI, &fake), own);
	EXPECT_EQ(transportOps(KORVCONN_SPI), &fake);
	EXPECT_EQ(setTransportOpsForTest(KORVCONN_SPI, nullptr), &fake);
	EXPECT_EQ(transportOps(KORVCONN_SPI), own);

	const ParentOps *hub = parentOps(KORVCLASS_HUB);
	ParentOps fakeHub = *hub;
	EXPECT_EQ(setParentOpsForTest(KORVCLASS_HUB, &fakeHub), hub);
	EXPECT_EQ(parentOps(KORVCLASS_HUB), &fakeHub);
	EXPECT_EQ(parentOps(KORVCLASS_MESHDONGLE)->parentClass, KORVCLASS_MESHDONGLE);
	EXPECT_EQ(setParentOpsForTest(KORVCLASS_HUB, nullptr), &fakeHub);
	EXPECT_EQ(parentOps(KORVCLASS_HUB), hub);
}

// ---------------------------------------------------------------------------
// Mirrored parents

// A hub or dongle mirrored from a device server is scanned by its server,
// so there is nothing to do here.
class MirroredParent : public ::testing::Test {
  protected:
	void SetUp() override {
		const uint32_t uid = korvane_test::findRowOfClass(KORVCLASS_HUB, KORVCONN_USB);
		ASSERT_NE(uid, 0u);
		ASSERT_EQ(createKorvaneDevice(KORVCONN_USB, korvane_test::findRowByUid(uid), 100, nullptr, 1, &hub_), 0);
	}
	void TearDown() override { KorvaneRelease(&hub_); }
	KorvaneDevice *hub_ = nullptr;
};

TEST_F(MirroredParent, ScansSucceedWithoutLookingAtTheDevice) {
	KorvaneSetFlags(hub_, KORVANE_NETWORK_FLAG);
	EXPECT_EQ(scanTarnDevices(hub_), EKORVANE_OK);
	EXPECT_EQ(addMeshHubs(hub_), EKORVANE_OK);
}

// ---------------------------------------------------------------------------
// Connection-type names

// One name per type; a device server announces only the types a client
// can mirror, and a client reads the names back in any case.
TEST(ConnectionTypeNames, NamesAndWireNames) {
	struct Case {
		KorvaneConnectionType type;
		const char *name;
		const char *wire;
	} const cases[] = {
	    {KORVCONN_USB, "USB", "USB"},
	    {KORVCONN_TARN, "TARN", "TARN"},
	    {KORVCONN_MESH, "MESH", "MESH"},
	    {KORVCONN_SPI, "SPI", "SPI"},
	    {KORVCONN_LIGHTNING, "LIGHTNING", nullptr},
	    {KORVCONN_VIRTUAL, "VIRTUAL", "VIRTUAL"},
	    {KORVCONN_NETWORK, "NET", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_STREQ(connectionTypeName(c.type), c.name);
		EXPECT_STREQ(connectionTypeWireName(c.type), c.wire);
		KorvaneConnectionType back = static_cast<KorvaneConnectionType>(0);
		EXPECT_EQ(connectionTypeFromWireName(c.name, &back), c.wire != nullptr ? EKORVANE_OK : EKORVANE_NOENT);
		if (c.wire != nullptr) {
			EXPECT_EQ(back, c.type);
		}
	}
	EXPECT_EQ(connectionTypeName(static_cast<KorvaneConnectionType>(0)), nullptr);
	EXPECT_EQ(connectionTypeWireName(static_cast<KorvaneConnectionType>(99)), nullptr);
	KorvaneConnectionType t = KORVCONN_USB;
	EXPECT_EQ(connectionTypeFromWireName("virtual", &t), EKORVANE_OK);
	EXPECT_EQ(t, KORVCONN_VIRTUAL);
	EXPECT_EQ(connectionTypeFromWireName("Tarn", &t), EKORVANE_OK);
	EXPECT_EQ(t, KORVCONN_TARN);
	EXPECT_EQ(connectionTypeFromWireName("USB2", &t), EKORVANE_NOENT);
	EXPECT_EQ(connectionTypeFromWireName("", &t), EKORVANE_NOENT);
	EXPECT_EQ(connectionTypeFromWireName(nullptr, &t), EKORVANE_NOENT);
}

} // namespace

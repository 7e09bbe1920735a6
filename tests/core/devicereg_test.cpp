// Device records and the registry: the channel id layout, the reference-
// counted opening and closing of a device's connection (shared uses, a
// forced close through a hub, a failed mesh open), the slots, the registry
// and its lookups, network devices, and the descriptive texts.
#include <gtest/gtest.h>

#include <string>

#include "core/channelreg.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/errors.h"
#include "korvane22/library.h"
#include "core/manager.h"
#include "network/network.h"
#include "support/fake_device.h"

using korvane_test::FakeDevice;

namespace {

// Checks how device and channel records are owned and linked, mostly through reference counts.
// Tests either build bare records with newDevice or attach a FakeDevice that counts opens and
// closes, call the open, slot or registry functions, and then read the counts. The device list is
// global, so the fixture resets the library around each of its tests. A test that puts a device on
// the list removes it again and also releases its own reference, because the two are counted
// apart.
class DeviceReg : public ::testing::Test {
  protected:
	// Every test starts and ends with a freshly started library.
	void SetUp() override { Korvane_resetLibrary(); }
	void TearDown() override { Korvane_resetLibrary(); }
};

// The device record itself holds one reference to its connection, so a closed device reads 1 and
// every open use adds one. A device with two open channels reads 3.
int32_t connUses(KorvaneDevice *d) { return KorvaneGetRefCnt(d->conn); }

// The caller owns the one reference on the returned channel and has to release it.
KorvaneChannel *newChannel(Korvane_ChannelClass cls) {
	KorvaneChannel *ch = nullptr;
	EXPECT_EQ(createTypedKorvaneChannelHandle(&ch, cls), EKORVANE_OK);
	return ch;
}

// Builds a device from a table row through the creation function that belongs to the connection
// type. rowUid must name an existing row, as the definition is read straight after the lookup. The
// caller owns the returned reference.
KorvaneDevice *newDevice(KorvaneConnectionType conn, uint32_t rowUid, int serial, const char *label = nullptr) {
	KorvaneDevice *d = nullptr;
	const KorvaneUniqueDeviceDef *def = korvane_test::findRowByUid(rowUid);
	EXPECT_NE(def, nullptr);
	// The low end of the version range is included in it, so this version fits any row whose range
	// is not empty.
	const int v = static_cast<int>(def->versionLow);
	KorvaneReturnCode res;
	switch (conn) {
	case KORVCONN_VIRTUAL:
		res = createKorvaneVirtualDevice(def, v, label, serial, &d);
		break;
	case KORVCONN_TARN:
		res = createKorvaneTARNDevice(def, v, label, serial, &d);
		break;
	case KORVCONN_MESH:
		res = createKorvaneMeshDevice(def, v, label, serial, &d);
		break;
	case KORVCONN_USB:
		res = createKorvaneUSBDevice(def, v, label, serial, nullptr, "fw", &d);
		break;
	default:
		res = createKorvaneDevice(conn, def, v, label, serial, &d);
		break;
	}
	EXPECT_EQ(res, EKORVANE_OK);
	EXPECT_NE(d->conn, nullptr);
	return d;
}

// An after-open hook with an error code of its own, so a test can see that the caller passes on
// exactly what the hook answered.
KorvaneReturnCode failingOpen(KorvaneDevice *) { return EKORVANE_BADVERSION; }

// The expected values spell out the layout: serial number in bits 0 to 31, the hub port flag in
// bit 32, the tarn flag in bit 33, then class from bit 40, port from bit 48 and unique index from
// bit 56, eight bits each. A serial of -1 must become 0xffffffff without its sign spilling into
// the flags, and 0x1ff is cut to 0xff.
TEST(ChannelId, Layout) {
	struct Case {
		int uniqueIndex, chclass, serial, tarn, port, isHubPort;
		uint64_t want;
	} cases[] = {
	    // A channel on hub port 3 of hub 100000, class 29, unique index 1.
	    {1, 29, 100000, 1, 3, 0, 100000ull | 1ull << 33 | 29ull << 40 | 3ull << 48 | 1ull << 56},
	    {0, 6, 42, 0, 0, 0, 42ull | 6ull << 40},
	    {63, 37, 7, 1, 6, 1, 7ull | 1ull << 32 | 1ull << 33 | 37ull << 40 | 6ull << 48 | 63ull << 56},
	    // A negative serial number keeps its 32 bits; wide fields keep 8.
	    {0x1ff, 0x1ff, -1, 0, 0x1ff, 0, 0xffffffffull | 0xffull << 40 | 0xffull << 48 | 0xffull << 56},
	};
	for (const Case &c : cases)
		EXPECT_EQ(mkChannelId(c.uniqueIndex, static_cast<Korvane_ChannelClass>(c.chclass), c.serial, c.tarn, c.port,
		              c.isHubPort),
		    c.want)
		    << c.uniqueIndex << "/" << c.chclass << "/" << c.serial;
}

TEST_F(DeviceReg, ChannelIdOfAttachedChannels) {
	const uint32_t tarnRow = korvane_test::findRowOfClass(KORVCLASS_TARN, KORVCONN_TARN);
	const uint32_t usbRow = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 1, KORVCONN_USB);
	ASSERT_NE(tarnRow, 0u);
	ASSERT_NE(usbRow, 0u);
	struct Case {
		uint32_t row;
		KorvaneConnectionType conn;
		uint64_t want;
	} cases[] = {
	    {tarnRow, KORVCONN_TARN, 100000ull | 1ull << 33 | 29ull << 40 | 3ull << 48 | 1ull << 56},
	    // Not on a hub-port bus: the hub port is not part of the id.
	    {usbRow, KORVCONN_USB, 100000ull | 29ull << 40 | 1ull << 56},
	};
	for (const Case &c : cases) {
		KorvaneDevice *dev = newDevice(c.conn, c.row, 100000);
		// Both devices get a hub port, so the missing port bits in the USB id come from the
		// connection type and not from an unset field.
		dev->deviceInfo.hubPort = 3;
		KorvaneChannel *ch = newChannel(KORVCHCLASS_VOLTAGEINPUT);
		ch->uniqueIndex = 1;
		setParent(ch, dev);
		// The parent is set but the attached flag is not, and the id stays 0 until it is.
		EXPECT_EQ(getChannelId(ch), 0u) << "not attached";
		KorvaneSetFlags(ch, KORVANE_ATTACHED_FLAG);
		EXPECT_EQ(getChannelId(ch), c.want) << c.row;
		EXPECT_EQ(isTarnChannel(ch), c.conn == KORVCONN_TARN);
		KorvaneRelease(&ch);
		KorvaneRelease(&dev);
	}
}

// Two channels of one device: the transport opens once and each channel
// holds one use; the last close runs the driver's close hook.
TEST_F(DeviceReg, ChannelsShareOneOpenOfTheirDevice) {
	// Asks for a row with two digital outputs, as both channels have to attach to the same device.
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALOUTPUT, 2);
	ASSERT_NE(row, 0u);
	FakeDevice fake(row, 5150);
	ASSERT_EQ(fake.attach(), 0);
	// Channel -1 names no particular channel, so the same call made twice lands on two different
	// ones, which the unique indexes confirm below.
	KorvaneChannel *a = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 5150, -1);
	KorvaneChannel *b = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 5150, -1);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	KorvaneDevice *dev = fake.device();
	EXPECT_EQ(fake.opens(), 1);
	// One reference is the device's own and two belong to the open channels, although the
	// transport was opened once.
	EXPECT_EQ(connUses(dev), 3);
	EXPECT_NE(a->uniqueIndex, b->uniqueIndex);

	korvane_test::closeChannel(&a);
	EXPECT_EQ(connUses(dev), 2);
	EXPECT_EQ(fake.closes(), 0);
	EXPECT_NE(KorvaneCKFlags(dev, KORVANE_OPEN_FLAG), 0u);

	korvane_test::closeChannel(&b);
	EXPECT_EQ(connUses(dev), 1);
	EXPECT_EQ(fake.closes(), 1);
	EXPECT_EQ(KorvaneCKFlags(dev, KORVANE_OPEN_FLAG), 0u);
	// The close reset is sent per channel, so two arrive even though the transport closed once.
	EXPECT_EQ(fake.packetCount(BP_CLOSERESET), 2);
}

// A hub-port device opened twice and closed with force: both uses go, and
// with them both uses of the hub.
TEST_F(DeviceReg, ForcedCloseThroughAHubDropsEveryUse) {
	FakeDevice hub(korvane_test::findRowOfClass(KORVCLASS_HUB), 300);
	KorvaneDevice *port = newDevice(KORVCONN_TARN, korvane_test::findRowOfClass(KORVCLASS_TARN, KORVCONN_TARN), 300);
	// The parent link is how opening the port device finds the hub, so it has to be set before the
	// first open.
	setParent(port, hub.device());

	closeDevice(port, 0); // not open: nothing happens
	EXPECT_EQ(connUses(port), 1);
	EXPECT_EQ(hub.closes(), 0);

	ASSERT_EQ(openDevice(port), EKORVANE_OK);
	ASSERT_EQ(openDevice(port), EKORVANE_OK);
	// Each open of the port device also takes a use of the hub. Two opens therefore give 1 + 2 = 3
	// on both connections, while the hub's transport is opened just once.
	EXPECT_EQ(connUses(port), 3);
	EXPECT_EQ(connUses(hub.device()), 3);
	EXPECT_EQ(hub.opens(), 1);

	// A nonzero second argument drops all uses at once, taking both counts from 3 to 1. Giving
	// back a single use would leave them at 2 and the hub open.
	closeDevice(port, 1);
	EXPECT_EQ(connUses(port), 1);
	EXPECT_EQ(connUses(hub.device()), 1);
	EXPECT_EQ(KorvaneCKFlags(port, KORVANE_OPEN_FLAG), 0u);
	EXPECT_EQ(KorvaneCKFlags(hub.device(), KORVANE_OPEN_FLAG), 0u);
	EXPECT_EQ(hub.closes(), 1);
	KorvaneRelease(&port);
}

// A mesh member whose own open fails does not leave its dongle open on its
// behalf.
TEST_F(DeviceReg, FailedMeshOpenGivesBackTheDongleUse) {
	FakeDevice dongle(korvane_test::findRowOfClass(KORVCLASS_MESHDONGLE), 400);
	KorvaneDevice *member = newDevice(KORVCONN_MESH, korvane_test::findRowOfClass(KORVCLASS_HUB, KORVCONN_MESH), 401);
	// The hook runs after the dongle has been opened for the member, so this failure comes at a
	// point where there is a dongle use to undo.
	member->initAfterOpen = failingOpen;
	setParent(member, dongle.device());

	EXPECT_EQ(openDevice(member), EKORVANE_BADVERSION);
	EXPECT_EQ(KorvaneCKFlags(member, KORVANE_OPEN_FLAG), 0u);
	EXPECT_EQ(connUses(member), 1);
	EXPECT_EQ(connUses(dongle.device()), 1);
	EXPECT_EQ(KorvaneCKFlags(dongle.device(), KORVANE_OPEN_FLAG), 0u);
	// One open and one close show that the dongle really was opened and then closed again, not
	// that the open stopped before reaching it.
	EXPECT_EQ(dongle.opens(), 1);
	EXPECT_EQ(dongle.closes(), 1);
	KorvaneRelease(&member);
}

// Closing a channel that is open but no longer attached leaves the device
// use and the slot of the channel that took its place alone.
TEST_F(DeviceReg, ClosingAnUnattachedChannelKeepsOtherUses) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALOUTPUT, 1);
	FakeDevice fake(row, 777);
	ASSERT_EQ(fake.attach(), 0);
	KorvaneChannel *a = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 777, 0);
	ASSERT_NE(a, nullptr);
	// Kept because the second channel must land in the same slot for the test to mean anything.
	const int slot = a->uniqueIndex;
	ASSERT_EQ(Korvane_close(&a->header), EKORVANE_OK);

	KorvaneChannel *b = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 777, 0);
	ASSERT_NE(b, nullptr);
	ASSERT_EQ(b->uniqueIndex, slot);
	// Reopen the first one where nothing matches it, then close it again:
	// its parent link still names the device.
	a->openInfo->serialNumber = 778;
	// Opening succeeds even though no device has serial number 778. The channel is then open
	// without being attached.
	ASSERT_EQ(Korvane_open(&a->header), EKORVANE_OK);
	ASSERT_EQ(Korvane_close(&a->header), EKORVANE_OK);
	// One reference is the device's own and one is the use of b. A close that went by the parent
	// link alone would have brought this down to 1.
	EXPECT_EQ(connUses(fake.device()), 2);
	KorvaneChannel *inSlot = getAttachedChannel(fake.device(), slot);
	EXPECT_EQ(inSlot, b);
	KorvaneRelease(&inSlot);

	korvane_test::closeChannel(&b);
	korvane_test::closeChannel(&a);
	EXPECT_EQ(connUses(fake.device()), 1);
}

TEST_F(DeviceReg, ChannelAndChildSlots) {
	KorvaneDevice *dev = newDevice(KORVCONN_VIRTUAL, 1, 1);
	KorvaneDevice *child = newDevice(KORVCONN_VIRTUAL, 1, 2);
	KorvaneChannel *ch = newChannel(KORVCHCLASS_VOLTAGERATIOINPUT);

	// The slot keeps a reference of its own, which takes the count from 1 to 2.
	EXPECT_EQ(setChannel(dev, 5, ch), EKORVANE_OK);
	EXPECT_EQ(KorvaneGetRefCnt(ch), 2);
	// An occupied slot refuses any store of a channel, even of the one it already holds. It has to
	// be emptied first.
	EXPECT_EQ(setChannel(dev, 5, ch), EKORVANE_DUPLICATE);
	EXPECT_EQ(KorvaneGetRefCnt(ch), 2) << "a refused store takes nothing";
	// The slot getters hand out a counted reference, so each result that is not null is released.
	KorvaneChannel *got = getChannel(dev, 5);
	EXPECT_EQ(got, ch);
	KorvaneRelease(&got);
	EXPECT_EQ(getAttachedChannel(dev, 5), nullptr) << "not attached";
	KorvaneSetFlags(ch, KORVANE_ATTACHED_FLAG);
	got = getAttachedChannel(dev, 5);
	EXPECT_EQ(got, ch);
	KorvaneRelease(&got);
	// Storing null empties the slot and gives its reference back.
	EXPECT_EQ(setChannel(dev, 5, nullptr), EKORVANE_OK);
	EXPECT_EQ(getChannel(dev, 5), nullptr);
	EXPECT_EQ(KorvaneGetRefCnt(ch), 1);

	// 49 is the last child slot, as 50 is fatal in the range test below.
	setChild(dev, 49, child);
	EXPECT_EQ(KorvaneGetRefCnt(child), 2);
	setChild(dev, 49, nullptr);
	EXPECT_EQ(KorvaneGetRefCnt(child), 1);

	setParent(child, dev);
	KorvaneDevice *parent = getParent(child);
	EXPECT_EQ(parent, dev);
	KorvaneRelease(&parent);
	setParent(child, nullptr);
	EXPECT_EQ(KorvaneGetRefCnt(dev), 1);

	KorvaneRelease(&ch);
	KorvaneRelease(&child);
	KorvaneRelease(&dev);
}

// A late clear by an attachment that lost its slot must not empty the slot
// of the channel that holds it now.
TEST_F(DeviceReg, ClearingASlotOnlyEmptiesItForItsOwnChannel) {
	KorvaneDevice *dev = newDevice(KORVCONN_VIRTUAL, 1, 1);
	KorvaneChannel *holder = newChannel(KORVCHCLASS_VOLTAGERATIOINPUT);
	KorvaneChannel *other = newChannel(KORVCHCLASS_VOLTAGERATIOINPUT);
	ASSERT_EQ(setChannel(dev, 3, holder), EKORVANE_OK);

	clearChannelSlot(dev, 3, other);
	KorvaneChannel *got = getChannel(dev, 3);
	EXPECT_EQ(got, holder);
	KorvaneRelease(&got);
	// Clearing ignores an index out of range, unlike reading or storing a slot, which ends the
	// process.
	clearChannelSlot(dev, -1, holder);
	clearChannelSlot(dev, KORVANE_DEVICE_MAXCHANNELS, holder);
	EXPECT_EQ(KorvaneGetRefCnt(holder), 2);

	clearChannelSlot(dev, 3, holder);
	EXPECT_EQ(getChannel(dev, 3), nullptr);
	EXPECT_EQ(KorvaneGetRefCnt(holder), 1) << "the slot's reference is given back";

	KorvaneRelease(&other);
	KorvaneRelease(&holder);
	KorvaneRelease(&dev);
}

TEST_F(DeviceReg, SlotIndexesOutOfRangeAreFatal) {
	KorvaneDevice *dev = newDevice(KORVCONN_VIRTUAL, 1, 1);
	// A death test runs its statement in a child process, so the device in this process is
	// untouched and still has to be released at the end.
	EXPECT_DEATH(getChannel(dev, 64), "channel slot out of range");
	EXPECT_DEATH(setChannel(dev, -1, nullptr), "channel slot out of range");
	EXPECT_DEATH(getChild(dev, 50), "child slot out of range");
	KorvaneRelease(&dev);
}

TEST_F(DeviceReg, RegistryOrderAndLookups) {
	KorvaneDevice *first = newDevice(KORVCONN_VIRTUAL, 1, 10);
	KorvaneDevice *second = newDevice(KORVCONN_VIRTUAL, 1, 11);
	addDevice(first);
	addDevice(second);
	EXPECT_EQ(korvaneDevices, second) << "newest first";
	EXPECT_EQ(korvaneDevices->listNext, first);
	EXPECT_EQ(korvaneDevicesCount, 2u);
	// The list holds a reference of its own beside the test's.
	EXPECT_EQ(KorvaneGetRefCnt(first), 2);

	// The id of a device is the address of its record, and the lookup returns a counted reference.
	KorvaneDevice *found = getDeviceById(reinterpret_cast<uintptr_t>(first));
	EXPECT_EQ(found, first);
	KorvaneRelease(&found);
	EXPECT_EQ(getDeviceById(12345), nullptr);

	removeDevice(first);
	EXPECT_EQ(KorvaneCKFlags(first, KORVANE_INDEVICELIST_FLAG), 0u);
	EXPECT_EQ(korvaneDevicesCount, 1u);
	EXPECT_EQ(getDeviceById(reinterpret_cast<uintptr_t>(first)), nullptr);
	// Removing a device twice or adding it twice is fatal instead of being reported as an error
	// code.
	EXPECT_DEATH(removeDevice(first), "not in the device list");
	EXPECT_DEATH(addDevice(second), "already in the device list");
	removeDevice(second);
	EXPECT_EQ(korvaneDevices, nullptr);
	KorvaneRelease(&first);
	KorvaneRelease(&second);
}

TEST_F(DeviceReg, NetworkDevices) {
	KorvaneNetConn *nc = nullptr;
	KorvaneNetConn *other = nullptr;
	ASSERT_EQ(KorvaneNetConnCreate(&nc, "srv", "10.0.0.1"), 0);
	ASSERT_EQ(KorvaneNetConnCreate(&other, "srv2", "10.0.0.2"), 0);
	const KorvaneUniqueDeviceDef *def = korvane_test::findRowByUid(1);
	KorvaneDevice *dev = nullptr;
	ASSERT_EQ(createKorvaneNetDevice(def, 100, "lbl", 55, "fw1", nc, 0x1234, &dev), EKORVANE_OK);
	EXPECT_NE(KorvaneCKFlags(dev, KORVANE_NETWORK_FLAG), 0u);
	EXPECT_TRUE(isNetworkKorvane(dev));
	EXPECT_EQ(KorvaneDeviceGetNetId(dev), 0x1234u);
	EXPECT_STREQ(dev->fwstr, "fw1");
	// The device's connection shares the network connection and holds the second reference.
	EXPECT_EQ(KorvaneGetRefCnt(nc), 2);
	addDevice(dev);

	struct Case {
		KorvaneNetConn *conn;
		uint64_t id;
		KorvaneReturnCode want;
	} cases[] = {{nc, 0x1234, EKORVANE_OK}, {nc, 0x1235, EKORVANE_NOENT}, {other, 0x1234, EKORVANE_NOENT}};
	for (const Case &c : cases) {
		// Starts from a pointer that is not null, so the failing cases show that the lookup clears
		// the result. Releasing that null result afterwards is allowed. Both the connection and
		// the id have to match: a wrong one of either gives EKORVANE_NOENT.
		KorvaneDevice *found = reinterpret_cast<KorvaneDevice *>(1);
		EXPECT_EQ(getNetworkDevice(c.conn, c.id, &found), c.want);
		EXPECT_EQ(found, c.want == EKORVANE_OK ? dev : nullptr);
		KorvaneRelease(&found);
	}

	KorvaneObject *conn = getKorvaneConnection(dev);
	EXPECT_EQ(conn, dev->conn);
	KorvaneRelease(&conn);
	// The list's reference has to go too, or the release below would not be the last one and the
	// device would keep its use of nc.
	removeDevice(dev);
	KorvaneRelease(&dev);
	EXPECT_EQ(KorvaneGetRefCnt(nc), 1) << "the device gave its connection back";
	KorvaneRelease(&nc);
	KorvaneRelease(&other);
}

TEST_F(DeviceReg, DescriptionTexts) {
	const uint32_t tarnRow = korvane_test::findRowOfClass(KORVCLASS_TARN, KORVCONN_TARN);
	const KorvaneUniqueDeviceDef *t = korvane_test::findRowByUid(tarnRow);
	const KorvaneUniqueDeviceDef *u = korvane_test::findRowByUid(1);
	struct Case {
		uint32_t row;
		const char *label;
		std::string want;
	} cases[] = {
	    {tarnRow, "lab", std::string(t->name) + "(" + t->SKU + ") (88) [lab][4]"},
	    {tarnRow, nullptr, std::string(t->name) + "(" + t->SKU + ") (88)[4]"},
	    {1, "lab", std::string(u->name) + "(" + u->SKU + ") (88) [lab]"},
	    {1, nullptr, std::string(u->name) + "(" + u->SKU + ") (88)"},
	};
	for (const Case &c : cases) {
		// The records all come from the virtual creation function and all get hub port 4, so the
		// trailing [4] depends on the row and not on how the device was created. With a label the
		// text reads name(SKU) (88) [lab][4] for the TARN row.
		KorvaneDevice *dev = newDevice(KORVCONN_VIRTUAL, c.row, 88, c.label);
		dev->deviceInfo.hubPort = 4;
		char buf[KORVANE_DESCRIPTION_MAX];
		EXPECT_EQ(std::string(deviceInfo(dev, buf, sizeof buf)), c.want);
		EXPECT_EQ(std::string(deviceInfo(dev, nullptr, 0)), c.want) << "the thread's own buffer";
		KorvaneRelease(&dev);
	}

	KorvaneChannel *ch = newChannel(KORVCHCLASS_DIGITALINPUT);
	// A channel that is not attached has no device to describe, so the text is just its class
	// name.
	EXPECT_STREQ(channelInfo(ch, nullptr, 0), "KorvaneDigitalInput");
	KorvaneRelease(&ch);
	char buf[32];
	EXPECT_STREQ(channelInfo(nullptr, buf, sizeof buf), "<not a korvane>");
}

} // namespace

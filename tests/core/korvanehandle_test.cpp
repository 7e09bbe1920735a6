// The functions common to every handle: their check order, the match
// criteria, the identity of the device behind a handle, child devices,
// server texts of a network device and the raw calibration packets.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvane22/handle.h"

#include "core/channel.h"
#include "core/channelreg.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "network/network.h"
#include "core/korvanehandle.h"
#include "core/object.h"
#include "support/eventually.h"
#include "support/fake_device.h"

namespace {

const KorvaneUniqueDeviceDef *row(uint32_t uid) { return &Korvane_Unique_Device_Def[uid - 1]; }

// The uid of the first row of the connection type and device class.
uint32_t findRow(uint32_t connType, uint32_t deviceClass) {
	for (const KorvaneUniqueDeviceDef *r = Korvane_Unique_Device_Def; r->type != KORVANE_DEF_END; r++)
		if (r->type == connType && r->class_ == deviceClass)
			return r->uid;
	return 0;
}

// The uid of the first row, neither USB nor SPI, with channel definitions
// of at least two classes.
uint32_t findMixedRow() {
	for (const KorvaneUniqueDeviceDef *r = Korvane_Unique_Device_Def; r->type != KORVANE_DEF_END; r++)
		if (r->type != KORVCONN_USB && r->type != KORVCONN_SPI)
			for (int i = 1; i < KORVANE_MAX_CHANNELDEFS && r->channels[i].uid != KORVANE_DEF_END; i++)
				if (r->channels[i].class_ != r->channels[0].class_)
					return r->uid;
	return 0;
}

// A channel record of a class, released at the end of the test.
struct Channel {
	KorvaneChannel *ch = nullptr;
	explicit Channel(Korvane_ChannelClass cls = KORVCHCLASS_VOLTAGEINPUT) {
		EXPECT_EQ(createTypedKorvaneChannelHandle(&ch, cls), EKORVANE_OK);
	}
	~Channel() { KorvaneRelease(&ch); }
	KorvaneHandle h() const { return &ch->header; }
};

// A virtual device record of a row, released at the end of the test.
struct Device {
	KorvaneDevice *dev = nullptr;
	explicit Device(uint32_t uid, int serial = 4711, const char *label = "bench") {
		EXPECT_EQ(createKorvaneVirtualDevice(row(uid), static_cast<int>(row(uid)->versionLow), label, serial, &dev),
		    EKORVANE_OK);
	}
	Device(KorvaneDevice *d) : dev(d) {}
	~Device() { KorvaneRelease(&dev); }
	KorvaneHandle h() const { return &dev->header; }
	void markAttached() { KorvaneSetFlags(dev, KORVANE_ATTACHED_FLAG); }
};

// Makes the channel look attached to the device's first channel, as the
// matching step leaves it.
void fakeAttach(KorvaneChannel *ch, KorvaneDevice *dev) {
	ch->UCD = &dev->deviceInfo.UDD->channels[0];
	ch->uniqueIndex = 0;
	ch->index = 2;
	setParent(ch, dev);
	KorvaneSetFlags(ch, KORVANE_ATTACHED_FLAG);
}

void noopAttach(KorvaneHandle, void *) {}

} // namespace

// Every function answers its pattern's code for a null handle, a device
// handle and a channel that was never attached, in that order of checks.
TEST(KorvaneHandle, CheckOrderByHandleKind) {
	Channel channel;
	Device device(findRow(KORVCONN_VIRTUAL, KORVCLASS_DICTIONARY));
	ASSERT_NE(device.dev, nullptr);

	int32_t i32;
	int i;
	uint32_t u32;
	const char *text;
	Korvane_DeviceClass dclass;
	Korvane_ChannelClass cclass;
	Korvane_ChannelSubclass subclass;
	Korvane_DeviceID id;
	const uint8_t data[6] = {};
	using Fn = std::function<int(KorvaneHandle)>;
	struct Case {
		const char *name;
		Fn fn;
		int onNull, onDevice, onChannel;
	};
	const Case cases[] = {
	    {"setDeviceSerialNumber", [&](KorvaneHandle h) { return Korvane_setDeviceSerialNumber(h, 5); }, 8, 20, 0},
	    {"setChannel", [&](KorvaneHandle h) { return Korvane_setChannel(h, 1); }, 8, 20, 0},
	    {"getChannel", [&](KorvaneHandle h) { return Korvane_getChannel(h, &i); }, 8, 20, 0},
	    {"setDeviceLabel", [&](KorvaneHandle h) { return Korvane_setDeviceLabel(h, "x"); }, 8, 20, 0},
	    {"setServerName", [&](KorvaneHandle h) { return Korvane_setServerName(h, "x"); }, 8, 20, 0},
	    {"setIsRemote", [&](KorvaneHandle h) { return Korvane_setIsRemote(h, 1); }, 8, 20, 0},
	    {"setIsLocal", [&](KorvaneHandle h) { return Korvane_setIsLocal(h, 1); }, 8, 20, 0},
	    {"setHubPort", [&](KorvaneHandle h) { return Korvane_setHubPort(h, 2); }, 8, 20, 0},
	    {"setIsHubPortDevice", [&](KorvaneHandle h) { return Korvane_setIsHubPortDevice(h, 1); }, 8, 20, 0},
	    {"getChannelClass", [&](KorvaneHandle h) { return Korvane_getChannelClass(h, &cclass); }, 8, 20, 0},
	    {"getChannelSubclass", [&](KorvaneHandle h) { return Korvane_getChannelSubclass(h, &subclass); }, 8, 20, 52},
	    {"getChannelClassName", [&](KorvaneHandle h) { return Korvane_getChannelClassName(h, &text); }, 8, 20, 52},
	    {"getChannelName", [&](KorvaneHandle h) { return Korvane_getChannelName(h, &text); }, 8, 20, 52},
	    {"setOnAttachHandler", [&](KorvaneHandle h) { return Korvane_setOnAttachHandler(h, noopAttach, nullptr); }, 8,
	        21, 0},
	    {"setOnDetachHandler", [&](KorvaneHandle h) { return Korvane_setOnDetachHandler(h, nullptr, nullptr); }, 8, 21,
	        0},
	    {"setOnErrorHandler", [&](KorvaneHandle h) { return Korvane_setOnErrorHandler(h, nullptr, nullptr); }, 8, 21,
	        0},
	    {"setOnPropertyChangeHandler",
	        [&](KorvaneHandle h) { return Korvane_setOnPropertyChangeHandler(h, nullptr, nullptr); }, 8, 21, 0},
	    // Criteria getters: a device that is not attached answers 28.
	    {"getDeviceSerialNumber", [&](KorvaneHandle h) { return Korvane_getDeviceSerialNumber(h, &i32); }, 8, 28, 0},
	    {"getDeviceLabel", [&](KorvaneHandle h) { return Korvane_getDeviceLabel(h, &text); }, 8, 28, 0},
	    {"getIsRemote", [&](KorvaneHandle h) { return Korvane_getIsRemote(h, &i); }, 8, 28, 0},
	    {"getIsLocal", [&](KorvaneHandle h) { return Korvane_getIsLocal(h, &i); }, 8, 28, 0},
	    {"getServerName", [&](KorvaneHandle h) { return Korvane_getServerName(h, &text); }, 8, 28, 0},
	    {"getServerPeerName", [&](KorvaneHandle h) { return Korvane_getServerPeerName(h, &text); }, 8, 28, 28},
	    {"getServerHostname", [&](KorvaneHandle h) { return Korvane_getServerHostname(h, &text); }, 8, 28, 28},
	    // Readers of the attached device.
	    {"getDeviceName", [&](KorvaneHandle h) { return Korvane_getDeviceName(h, &text); }, 8, 52, 52},
	    {"getDeviceSKU", [&](KorvaneHandle h) { return Korvane_getDeviceSKU(h, &text); }, 8, 52, 52},
	    {"getDeviceVersion", [&](KorvaneHandle h) { return Korvane_getDeviceVersion(h, &i32); }, 8, 52, 52},
	    {"getDeviceID", [&](KorvaneHandle h) { return Korvane_getDeviceID(h, &id); }, 8, 52, 52},
	    {"getDeviceClassName", [&](KorvaneHandle h) { return Korvane_getDeviceClassName(h, &text); }, 8, 52, 52},
	    {"getDeviceFirmwareUpgradeString",
	        [&](KorvaneHandle h) { return Korvane_getDeviceFirmwareUpgradeString(h, &text); }, 8, 52, 52},
	    // No attach check, but a device must be behind the handle.
	    {"getDeviceClass", [&](KorvaneHandle h) { return Korvane_getDeviceClass(h, &dclass); }, 8, 0, 52},
	    {"getDeviceChannelCount",
	        [&](KorvaneHandle h) { return Korvane_getDeviceChannelCount(h, KORVCHCLASS_NOTHING, &u32); }, 8, 0, 52},
	    // Requests and raw packets need an attached channel.
	    {"reboot", [&](KorvaneHandle h) { return Korvane_reboot(h); }, 8, 20, 52},
	    {"rebootFirmwareUpgrade", [&](KorvaneHandle h) { return Korvane_rebootFirmwareUpgrade(h, 3); }, 8, 20, 52},
	    {"writeDeviceLabel", [&](KorvaneHandle h) { return Korvane_writeDeviceLabel(h, "x"); }, 8, 20, 52},
	    {"calibrate", [&](KorvaneHandle h) { return Korvane_calibrate(h, 0, data); }, 8, 20, 52},
	    {"calibrateGainOffset", [&](KorvaneHandle h) { return Korvane_calibrateGainOffset(h, 0, 1, 2); }, 8, 20, 52},
	    {"calibrateGainOffset2", [&](KorvaneHandle h) { return Korvane_calibrateGainOffset2(h, 0, 1, 2, 3); }, 8, 20,
	        52},
	    // Any object kind.
	    {"getAttached", [&](KorvaneHandle h) { return Korvane_getAttached(h, &i); }, 8, 0, 0},
	    {"getIsChannel", [&](KorvaneHandle h) { return Korvane_getIsChannel(h, &i); }, 8, 0, 0},
	    {"retain",
	        [&](KorvaneHandle h) {
		        int r = Korvane_retain(h);
		        if (r == 0)
			        KorvaneRelease(&h);
		        return r;
	        },
	        8, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.fn(nullptr), c.onNull);
		EXPECT_EQ(c.fn(device.h()), c.onDevice);
		EXPECT_EQ(c.fn(channel.h()), c.onChannel);
	}
	// The reference counts are untouched by all of that.
	EXPECT_EQ(KorvaneGetRefCnt(device.dev), 1);
	EXPECT_EQ(KorvaneGetRefCnt(channel.ch), 1);
}

// A null out-argument answers 8 before anything else is looked at.
TEST(KorvaneHandle, NullOutArgument) {
	Channel channel;
	const KorvaneHandle h = channel.h();
	const std::vector<std::pair<const char *, int>> results = {
	    {"getDeviceName", Korvane_getDeviceName(h, nullptr)},
	    {"getDeviceSerialNumber", Korvane_getDeviceSerialNumber(h, nullptr)},
	    {"getChannel", Korvane_getChannel(h, nullptr)},
	    {"getServerName", Korvane_getServerName(h, nullptr)},
	    {"getDeviceClass", Korvane_getDeviceClass(h, nullptr)},
	    {"getDeviceChannelCount", Korvane_getDeviceChannelCount(h, KORVCHCLASS_NOTHING, nullptr)},
	    {"getParent", Korvane_getParent(h, nullptr)},
	    {"getAttached", Korvane_getAttached(h, nullptr)},
	    {"writeDeviceLabel", Korvane_writeDeviceLabel(h, nullptr)},
	    {"calibrate", Korvane_calibrate(h, 0, nullptr)},
	    {"getLibraryVersion", Korvane_getLibraryVersion(nullptr)},
	    {"getErrorDescription", Korvane_getErrorDescription(EKORVANE_OK, nullptr)},
	    {"release", Korvane_release(nullptr)},
	    {"releaseDevices", Korvane_releaseDevices(nullptr, 3)},
	};
	for (const auto &[name, res] : results)
		EXPECT_EQ(res, EKORVANE_FAULT) << name;
}

// An unattached channel answers its criteria: defaults first, then what was
// set, with the range checks of the setters.
TEST(KorvaneHandle, CriteriaOfAnUnattachedChannel) {
	Channel channel;
	const KorvaneHandle h = channel.h();
	int32_t serial = 0;
	int index = 99, isRemote = 9, isLocal = 9;
	const char *label = "?", *server = "?";
	EXPECT_EQ(Korvane_getDeviceSerialNumber(h, &serial), 0);
	EXPECT_EQ(serial, -1);
	EXPECT_EQ(Korvane_getChannel(h, &index), 0);
	EXPECT_EQ(index, 0);
	EXPECT_EQ(Korvane_getDeviceLabel(h, &label), 0);
	EXPECT_EQ(label, nullptr);
	EXPECT_EQ(Korvane_getServerName(h, &server), 0);
	EXPECT_EQ(server, nullptr);
	EXPECT_EQ(Korvane_getIsRemote(h, &isRemote), 0);
	EXPECT_EQ(isRemote, 0);

	struct Range {
		int value, expected;
	};
	for (const Range r : {Range{-2, 21}, Range{-1, 0}, Range{63, 0}, Range{64, 21}})
		EXPECT_EQ(Korvane_setChannel(h, r.value), r.expected) << r.value;
	EXPECT_EQ(Korvane_getChannel(h, &index), 0);
	EXPECT_EQ(index, 63);
	for (const Range r : {Range{-2, 21}, Range{-1, 0}, Range{6, 0}, Range{7, 21}})
		EXPECT_EQ(Korvane_setHubPort(h, r.value), r.expected) << r.value;
	EXPECT_EQ(channel.ch->openInfo->hubPort, 6);

	EXPECT_EQ(Korvane_setDeviceSerialNumber(h, 123456), 0);
	EXPECT_EQ(Korvane_setIsRemote(h, 7), 0);
	EXPECT_EQ(Korvane_setIsLocal(h, 0), 0);
	EXPECT_EQ(Korvane_getDeviceSerialNumber(h, &serial), 0);
	EXPECT_EQ(serial, 123456);
	EXPECT_EQ(Korvane_getIsRemote(h, &isRemote), 0);
	EXPECT_EQ(isRemote, 1);
	EXPECT_EQ(Korvane_getIsLocal(h, &isLocal), 0);
	EXPECT_EQ(isLocal, 0);

	// The texts are copies: the caller's buffer may change afterwards. A
	// second set replaces (and frees) the first copy; null clears it.
	char buf[16] = "first";
	EXPECT_EQ(Korvane_setDeviceLabel(h, buf), 0);
	strcpy(buf, "XXXXX");
	EXPECT_EQ(Korvane_getDeviceLabel(h, &label), 0);
	EXPECT_STREQ(label, "first");
	EXPECT_EQ(Korvane_setDeviceLabel(h, "second"), 0);
	EXPECT_EQ(Korvane_getDeviceLabel(h, &label), 0);
	EXPECT_STREQ(label, "second");
	EXPECT_EQ(Korvane_setDeviceLabel(h, nullptr), 0);
	EXPECT_EQ(Korvane_getDeviceLabel(h, &label), 0);
	EXPECT_EQ(label, nullptr);
	EXPECT_EQ(Korvane_setServerName(h, "lab-server"), 0);
	EXPECT_EQ(Korvane_getServerName(h, &server), 0);
	EXPECT_STREQ(server, "lab-server");
}

// An attached device answers for itself and for its channel; a channel
// that is not attached any more still names its last device's class.
TEST(KorvaneHandle, IdentityOfTheDeviceBehindAHandle) {
	const uint32_t uid = findMixedRow();
	ASSERT_NE(uid, 0u);
	Device device(uid, 31337, "rig-7");
	device.markAttached();
	Channel channel(static_cast<Korvane_ChannelClass>(row(uid)->channels[0].class_));
	fakeAttach(channel.ch, device.dev);

	for (const KorvaneHandle h : {device.h(), channel.h()}) {
		const char *text = nullptr;
		int32_t i32 = 0;
		int flag = -1;
		Korvane_DeviceID id;
		EXPECT_EQ(Korvane_getDeviceName(h, &text), 0);
		EXPECT_STREQ(text, row(uid)->name);
		EXPECT_EQ(Korvane_getDeviceSKU(h, &text), 0);
		EXPECT_STREQ(text, row(uid)->SKU);
		// Not a USB or SPI row: the model code stands for the upgrade string.
		EXPECT_EQ(Korvane_getDeviceFirmwareUpgradeString(h, &text), 0);
		EXPECT_STREQ(text, row(uid)->SKU);
		EXPECT_EQ(Korvane_getDeviceClassName(h, &text), 0);
		EXPECT_STREQ(text, Korv_ClassName[row(uid)->class_]);
		EXPECT_EQ(Korvane_getDeviceID(h, &id), 0);
		EXPECT_EQ(static_cast<uint32_t>(id), row(uid)->id);
		EXPECT_EQ(Korvane_getDeviceSerialNumber(h, &i32), 0);
		EXPECT_EQ(i32, 31337);
		EXPECT_EQ(Korvane_getDeviceVersion(h, &i32), 0);
		EXPECT_EQ(i32, static_cast<int32_t>(row(uid)->versionLow));
		EXPECT_EQ(Korvane_getDeviceLabel(h, &text), 0);
		EXPECT_STREQ(text, "rig-7");
		EXPECT_EQ(Korvane_getIsLocal(h, &flag), 0);
		EXPECT_EQ(flag, 1);
		EXPECT_EQ(Korvane_getIsRemote(h, &flag), 0);
		EXPECT_EQ(flag, 0);
		EXPECT_EQ(Korvane_getAttached(h, &flag), 0);
		EXPECT_EQ(flag, 1);
		// A local device has no server texts.
		text = "?";
		EXPECT_EQ(Korvane_getServerName(h, &text), 20);
		EXPECT_EQ(text, nullptr);
		text = "?";
		EXPECT_EQ(Korvane_getServerHostname(h, &text), 20);
		EXPECT_EQ(text, nullptr);
	}

	// The channel's own view of its definition.
	const KorvaneUniqueChannelDef &def = row(uid)->channels[0];
	const char *text = nullptr;
	int index = -1;
	Korvane_ChannelSubclass subclass;
	EXPECT_EQ(Korvane_getChannelName(channel.h(), &text), 0);
	EXPECT_STREQ(text, def.name);
	EXPECT_EQ(Korvane_getChannelClassName(channel.h(), &text), 0);
	EXPECT_STREQ(text, Korv_ChannelClassName[def.class_]);
	EXPECT_EQ(Korvane_getChannelSubclass(channel.h(), &subclass), 0);
	EXPECT_EQ(static_cast<uint32_t>(subclass), def.subclass);
	EXPECT_EQ(Korvane_getChannel(channel.h(), &index), 0);
	EXPECT_EQ(index, 2);

	// Channel counts: per class, and every class together.
	uint32_t total = 0, sum = 0, count = 0;
	EXPECT_EQ(Korvane_getDeviceChannelCount(device.h(), KORVCHCLASS_NOTHING, &total), 0);
	for (int c = 1; c <= KORVCHCLASS_PHSENSOR; c++) {
		ASSERT_EQ(Korvane_getDeviceChannelCount(channel.h(), static_cast<Korvane_ChannelClass>(c), &count), 0);
		sum += count;
	}
	EXPECT_EQ(sum, total);
	EXPECT_GT(total, row(uid)->channels[0].count);

	// Closed: the attach flag is gone but the parent link stays.
	KorvaneCLRFlags(channel.ch, KORVANE_ATTACHED_FLAG);
	Korvane_DeviceClass dclass;
	EXPECT_EQ(Korvane_getDeviceClass(channel.h(), &dclass), 0);
	EXPECT_EQ(static_cast<uint32_t>(dclass), row(uid)->class_);
	EXPECT_EQ(Korvane_getChannelName(channel.h(), &text), 52);
	KorvaneHandle parent = nullptr;
	EXPECT_EQ(Korvane_getParent(channel.h(), &parent), 0);
	EXPECT_EQ(parent, device.h());
	EXPECT_EQ(KorvaneGetRefCnt(device.dev), 3); // ours, the channel's, the answer's
	EXPECT_EQ(Korvane_release(&parent), 0);
	EXPECT_EQ(parent, nullptr);
	setParent(channel.ch, nullptr);
}

// A firmware-upgrade USB device is named by its upgrade string and the
// product name, composed once on the first call.
TEST(KorvaneHandle, FirmwareUpgradeDeviceName) {
	const uint32_t uid = findRow(KORVCONN_USB, KORVCLASS_FIRMWAREUPGRADE);
	ASSERT_NE(uid, 0u);
	KorvaneDevice *raw = nullptr;
	ASSERT_EQ(createKorvaneUSBDevice(row(uid), 1, nullptr, 500, nullptr, "QZ1047_0", &raw), 0);
	Device device(raw);
	device.markAttached();

	const char *name = nullptr, *again = nullptr, *fw = nullptr;
	ASSERT_EQ(Korvane_getDeviceName(device.h(), &name), 0);
	EXPECT_EQ(std::string(name), std::string("QZ1047_0 ") + row(uid)->name);
	EXPECT_EQ(Korvane_getDeviceFirmwareUpgradeString(device.h(), &fw), 0);
	EXPECT_STREQ(fw, "QZ1047_0");
	strcpy(device.dev->fwstr, "CHANGED");
	ASSERT_EQ(Korvane_getDeviceName(device.h(), &again), 0);
	EXPECT_EQ(again, name);
	EXPECT_EQ(std::string(again), std::string("QZ1047_0 ") + row(uid)->name);
}

// A network device hands out its connection's texts; many threads may ask
// at once.
TEST(KorvaneHandle, ServerTextsOfANetworkDevice) {
	KorvaneNetConn *nc = nullptr;
	ASSERT_EQ(KorvaneNetConnCreate(&nc, "bench-server", "192.0.2.7:5661"), 0);
	KorvaneDevice *raw = nullptr;
	const uint32_t uid = findRow(KORVCONN_VIRTUAL, KORVCLASS_DICTIONARY);
	ASSERT_EQ(createKorvaneNetDevice(row(uid), 1, nullptr, 77, nullptr, nc, 42, &raw), 0);
	KorvaneRelease(&nc); // the device holds its own reference
	Device device(raw);
	device.markAttached();

	int flag = -1;
	EXPECT_EQ(Korvane_getIsRemote(device.h(), &flag), 0);
	EXPECT_EQ(flag, 1);
	EXPECT_EQ(Korvane_getIsLocal(device.h(), &flag), 0);
	EXPECT_EQ(flag, 0);

	auto ask = [&] {
		for (int n = 0; n < 200; n++) {
			const char *name = nullptr, *peer = nullptr, *host = nullptr;
			ASSERT_EQ(Korvane_getServerName(device.h(), &name), 0);
			ASSERT_STREQ(name, "bench-server");
			ASSERT_EQ(Korvane_getServerPeerName(device.h(), &peer), 0);
			ASSERT_STREQ(peer, "192.0.2.7:5661");
			// The connection has no host name: the (empty) buffer is handed out.
			ASSERT_EQ(Korvane_getServerHostname(device.h(), &host), 0);
			ASSERT_NE(host, nullptr);
		}
	};
	std::thread a(ask), b(ask);
	a.join();
	b.join();
}

// Child devices: slots in order, the capacity counting the terminating
// null; the references are given back by Korvane_releaseDevices.
TEST(KorvaneHandle, ChildDevices) {
	const uint32_t hubUid = findRow(KORVCONN_USB, KORVCLASS_HUB);
	const uint32_t childUid = findRow(KORVCONN_VIRTUAL, KORVCLASS_DICTIONARY);
	ASSERT_NE(hubUid, 0u);
	Device hub(hubUid, 1000);
	Device first(childUid, 1001), second(childUid, 1002);
	setChild(hub.dev, 0, first.dev);
	setChild(hub.dev, 5, second.dev);

	struct Case {
		size_t capacity;
		int result;
		size_t count;
	};
	for (const Case c : {Case{3, 0, 2}, Case{2, 0, 1}, Case{1, 0, 0}, Case{0, EKORVANE_NOSPC, 0}}) {
		SCOPED_TRACE(c.capacity);
		KorvaneHandle list[4] = {nullptr, nullptr, nullptr, &first.dev->header};
		size_t count = c.capacity;
		ASSERT_EQ(Korvane_getChildDevices(hub.h(), list, &count), c.result);
		if (c.result != 0) {
			EXPECT_EQ(list[0], nullptr); // nothing stored
			continue;
		}
		EXPECT_EQ(count, c.count);
		EXPECT_EQ(list[c.count], nullptr);
		if (c.count >= 1) {
			EXPECT_EQ(list[0], first.h());
		}
		if (c.count >= 2) {
			EXPECT_EQ(list[1], second.h());
		}
		EXPECT_EQ(KorvaneGetRefCnt(first.dev), c.count >= 1 ? 3 : 2);
		EXPECT_EQ(Korvane_releaseDevices(list, c.capacity), 0);
		for (size_t k = 0; k < c.count; k++)
			EXPECT_EQ(list[k], nullptr);
		EXPECT_EQ(KorvaneGetRefCnt(first.dev), 2);
		EXPECT_EQ(KorvaneGetRefCnt(second.dev), 2);
	}

	// A handle that is not a device.
	Channel channel;
	KorvaneHandle list[2];
	size_t count = 2;
	EXPECT_EQ(Korvane_getChildDevices(channel.h(), list, &count), 8);
	EXPECT_EQ(Korvane_getChildDevices(hub.h(), nullptr, &count), 8);
	EXPECT_EQ(Korvane_getChildDevices(hub.h(), list, nullptr), 8);

	setChild(hub.dev, 0, nullptr);
	setChild(hub.dev, 5, nullptr);
}

// Without a device the registry's top-level devices are listed; devices
// with a parent are skipped.
TEST(KorvaneHandle, TopLevelDevices) {
	const uint32_t uid = findRow(KORVCONN_VIRTUAL, KORVCLASS_DICTIONARY);
	Device top(uid, 2001), child(uid, 2002);
	setParent(child.dev, top.dev);
	addDevice(top.dev);
	addDevice(child.dev);

	KorvaneHandle list[64] = {};
	size_t count = 64;
	ASSERT_EQ(Korvane_getChildDevices(nullptr, list, &count), 0);
	bool sawTop = false;
	for (size_t k = 0; k < count; k++) {
		EXPECT_NE(list[k], child.h());
		sawTop = sawTop || list[k] == top.h();
	}
	EXPECT_TRUE(sawTop);
	EXPECT_EQ(list[count], nullptr);
	EXPECT_EQ(Korvane_releaseDevices(list, 64), 0);

	removeDevice(child.dev);
	removeDevice(top.dev);
	setParent(child.dev, nullptr);
	EXPECT_EQ(KorvaneGetRefCnt(top.dev), 1);
}

// Handlers are stored with their context; a non-channel is refused.
TEST(KorvaneHandle, HandlerSetters) {
	Channel channel;
	int ctx = 0;
	EXPECT_EQ(Korvane_setOnAttachHandler(channel.h(), noopAttach, &ctx), 0);
	EXPECT_EQ(channel.ch->Attach, noopAttach);
	EXPECT_EQ(channel.ch->AttachCtx, &ctx);
	EXPECT_EQ(Korvane_setOnAttachHandler(channel.h(), nullptr, nullptr), 0);
	EXPECT_EQ(channel.ch->Attach, nullptr);
	// Not a library object at all.
	uint32_t notAnObject[16] = {0xb00d3ee6u};
	EXPECT_EQ(Korvane_setOnAttachHandler(reinterpret_cast<KorvaneHandle>(notAnObject), noopAttach, nullptr), 21);
}

// The raw calibration packets, byte for byte.
TEST(KorvaneHandle, CalibrationPackets) {
	struct Case {
		const char *name;
		uint8_t opcode;
		int index;
		uint16_t gain;
		uint32_t offset, offset2;
		std::vector<std::vector<uint8_t>> packets;
	};
	const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
	const Case cases[] = {
	    {"gain and offset", 0x72, 0x10, 0x1234, 0xFF0A0B0C, 0,
	        {{0x72, 0x10, 0x12}, {0x72, 0x11, 0x34}, {0x72, 0x12, 0x0A}, {0x72, 0x13, 0x0B}, {0x72, 0x14, 0x0C}}},
	    {"index wraps at 8 bits", 0x72, 0x1FE, 0xABCD, 0x010203, 0,
	        {{0x72, 0xFE, 0xAB}, {0x72, 0xFF, 0xCD}, {0x72, 0x00, 0x01}, {0x72, 0x01, 0x02}, {0x72, 0x02, 0x03}}},
	    {"two offsets", 0x73, 0, 0x0102, 0x030405, 0x99060708,
	        {{0x73, 0, 0x01}, {0x73, 1, 0x02}, {0x73, 2, 0x03}, {0x73, 3, 0x04}, {0x73, 4, 0x05}, {0x73, 5, 0x06},
	            {0x73, 6, 0x07}, {0x73, 7, 0x08}}},
	    {"raw", 0x74, 9, 0, 0, 0, {{0x74, 9, 1, 2, 3, 4, 5, 6}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		uint8_t packets[8][8] = {};
		size_t lengths[8] = {};
		const size_t n =
		    korvaneCalibrationPackets(c.opcode, c.index, c.gain, c.offset, c.offset2, data, packets, lengths);
		ASSERT_EQ(n, c.packets.size());
		for (size_t k = 0; k < n; k++)
			EXPECT_EQ(std::vector<uint8_t>(packets[k], packets[k] + lengths[k]), c.packets[k]) << k;
	}
}

// A virtual device takes no raw packets: the first packet's refusal ends
// the calibration.
TEST(KorvaneHandle, CalibrationOnAVirtualDevice) {
	const uint32_t uid = findMixedRow();
	Device device(uid);
	device.markAttached();
	Channel channel(static_cast<Korvane_ChannelClass>(row(uid)->channels[0].class_));
	fakeAttach(channel.ch, device.dev);
	EXPECT_EQ(Korvane_calibrateGainOffset(channel.h(), 0, 1, 2), EKORVANE_UNEXPECTED);
	KorvaneCLRFlags(channel.ch, KORVANE_ATTACHED_FLAG);
	setParent(channel.ch, nullptr);
}

TEST(KorvaneHandle, LibraryTexts) {
	const char *text = nullptr;
	EXPECT_EQ(Korvane_getLibraryVersion(&text), 0);
	EXPECT_STREQ(text, "Korvane22 Debug - Version 1.0.0 - Built Jan 23 2018 12:50:58");
	struct Case {
		int code;
		const char *text;
	};
	for (const Case c : {Case{0, "Success"}, Case{26, "No Empty"}, Case{52, "Device not Attached"},
	         Case{23, "Invalid return code"}, Case{-1, "Invalid return code"}}) {
		EXPECT_EQ(Korvane_getErrorDescription(static_cast<KorvaneReturnCode>(c.code), &text), 0);
		EXPECT_STREQ(text, c.text) << c.code;
	}
}

// Through a real attach: the criteria getters switch to the device, the
// requests reach the channel's front door (a virtual device can neither
// reboot nor store a label), the error handler receives error events, and
// a closed channel still names its last device.
TEST(KorvaneHandle, AttachedChannelOfAFakeDevice) {
	const uint32_t uid = korvane_test::findRowWithChannel(KORVCHCLASS_DIGITALOUTPUT, 2);
	ASSERT_NE(uid, 0u);
	korvane_test::FakeDevice dev(uid, 61001, "bench");
	ASSERT_EQ(dev.attach(), 0);
	KorvaneChannel *ch = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 61001, 1);
	ASSERT_NE(ch, nullptr);
	const KorvaneHandle h = &ch->header;

	int32_t serial = 0;
	int index = -1;
	const char *label = nullptr;
	EXPECT_EQ(Korvane_getDeviceSerialNumber(h, &serial), 0);
	EXPECT_EQ(serial, 61001);
	EXPECT_EQ(Korvane_getChannel(h, &index), 0);
	EXPECT_EQ(index, 1);
	EXPECT_EQ(Korvane_getDeviceLabel(h, &label), 0);
	EXPECT_STREQ(label, "bench");

	struct Seen {
		std::mutex mu;
		std::condition_variable cv;
		int calls = 0;
		Korvane_ErrorEventCode code{};
		std::string text;
	} seen;
	ASSERT_EQ(Korvane_setOnErrorHandler(
	              h,
	              [](KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *text) {
		              auto *s = static_cast<Seen *>(ctx);
		              std::lock_guard<std::mutex> lock(s->mu);
		              s->calls++;
		              s->code = code;
		              s->text = text != nullptr ? text : "";
		              s->cv.notify_all();
	              },
	              &seen),
	    0);
	ASSERT_EQ(dev.injectError(ch->uniqueIndex, EEKORVANE_OVERRUN, "too fast"), 0);
	{
		std::unique_lock<std::mutex> lock(seen.mu);
		ASSERT_TRUE(
		    seen.cv.wait_for(lock, korvane_test::scaled(std::chrono::seconds(10)), [&] { return seen.calls > 0; }));
		EXPECT_EQ(seen.code, EEKORVANE_OVERRUN);
		EXPECT_EQ(seen.text, "too fast");
	}

	EXPECT_EQ(Korvane_reboot(h), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(Korvane_rebootFirmwareUpgrade(h, 1000), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(Korvane_writeDeviceLabel(h, "new"), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(dev.packetCount(BP_REBOOT) + dev.packetCount(BP_WRITELABEL), 0);

	ASSERT_EQ(Korvane_close(h), 0);
	KorvaneHandle parent = nullptr;
	EXPECT_EQ(Korvane_getParent(h, &parent), 0);
	EXPECT_EQ(parent, &dev.device()->header);
	EXPECT_EQ(Korvane_release(&parent), 0);
	// Not attached any more: the criteria answer again.
	EXPECT_EQ(Korvane_getChannel(h, &index), 0);
	EXPECT_EQ(index, 1);
	EXPECT_EQ(Korvane_reboot(h), EKORVANE_NOTATTACHED);

	korvane_test::closeChannel(&ch);
	dev.detach();
}

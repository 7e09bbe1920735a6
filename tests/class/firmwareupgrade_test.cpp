// The firmware upgrade class: the identity getters per channel definition,
// the identity a hub-port loader reports looked up in the device table, the
// loader's progress, the image sent whole or refused before anything is
// sent, and the identity texts carried across the status.
#include "sensor_fixture.h"

#include <string.h>

#include "bridge/bridgepacket_json.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;
using sensor_test::Calls;
using sensor_test::deliver;

namespace {

// The images that reached a device, decoded from their pieces.
std::mutex gMu;
std::vector<std::vector<uint8_t>> gImages;

KorvaneReturnCode imageSlot(KorvaneChannel *ch, BridgePacket *bp) {
	if (bp->packetType == BP_SENDFIRMWARE) {
		uint32_t len = 0;
		int index = 0;
		EXPECT_EQ(bridgePacketBase64Decode(bp, nullptr, &len, &index), EKORVANE_OK);
		std::vector<uint8_t> image(len);
		index = 0;
		EXPECT_EQ(bridgePacketBase64Decode(bp, image.data(), &len, &index), EKORVANE_OK);
		EXPECT_EQ(index, bp->entrycnt) << "the pieces are the packet's only entries";
		std::lock_guard<std::mutex> g(gMu);
		gImages.push_back(image);
	}
	return korvane_test::FakeDevice::slotBridgeInput(ch, bp);
}

// A loader driver that keeps a progress of 0.25 for its channel.
double quarterProgress(KorvaneDevice *, KorvaneDeviceReading reading, int32_t) {
	return reading == KORVANE_READING_PROGRESS ? 0.25 : 1e300;
}

void useImageSlot(korvane_test::FakeDevice &dev) { dev.device()->bridgeInput = imageSlot; }

std::vector<std::vector<uint8_t>> images() {
	std::lock_guard<std::mutex> g(gMu);
	return gImages;
}

void onProgress(KorvaneFirmwareUpgradeHandle, void *ctx, double progress) {
	static_cast<Calls *>(ctx)->add({progress});
}

class FirmwareUpgradeTest : public ClassTest {
  protected:
	void SetUp() override {
		ClassTest::SetUp();
		std::lock_guard<std::mutex> g(gMu);
		gImages.clear();
	}
};

// The identity a channel reports through its five getters.
struct Identity {
	KorvaneReturnCode idCode, nameCode, skuCode, versionCode, tarnCode;
	Korvane_DeviceID id;
	const char *name;
	const char *sku;
	int32_t version;
	uint32_t tarnID;
};

Identity identityOf(KorvaneChannel *ch) {
	Identity r{};
	r.id = static_cast<Korvane_DeviceID>(-1);
	r.name = r.sku = "untouched";
	r.version = -1;
	r.tarnID = 1;
	r.idCode = KorvaneFirmwareUpgrade_getActualDeviceID(ch, &r.id);
	r.nameCode = KorvaneFirmwareUpgrade_getActualDeviceName(ch, &r.name);
	r.skuCode = KorvaneFirmwareUpgrade_getActualDeviceSKU(ch, &r.sku);
	r.versionCode = KorvaneFirmwareUpgrade_getActualDeviceVersion(ch, &r.version);
	r.tarnCode = KorvaneFirmwareUpgrade_getActualDeviceTARNID(ch, &r.tarnID);
	return r;
}

// Per channel definition after attach: directly attached loaders have no
// identity (20, the out-variable left alone), hub-port loaders empty texts
// and unknown numbers; the progress comes from a direct loader's driver.
TEST_F(FirmwareUpgradeTest, GettersPerUidAfterAttach) {
	struct Case {
		uint32_t uid;
		KorvaneReturnCode idCode, textCode;
		KorvaneReturnCode progressCode;
		double progress;
	} cases[] = {
	    {249, EKORVANE_UNSUPPORTED, EKORVANE_UNSUPPORTED, EKORVANE_OK, 0.25},
	    {250, EKORVANE_UNKNOWNVAL, EKORVANE_OK, EKORVANE_UNKNOWNVAL, 1e300},
	    {251, EKORVANE_UNKNOWNVAL, EKORVANE_OK, EKORVANE_UNKNOWNVAL, 1e300},
	    {252, EKORVANE_UNSUPPORTED, EKORVANE_UNSUPPORTED, EKORVANE_OK, 0.25},
	};
	int serial = 9100;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		Calls initial;
		Attached a(
		    c.uid, serial++, [](korvane_test::FakeDevice &d) { d.device()->reading = quarterProgress; },
		    [](KorvaneChannel *ch, void *ctx) {
			    EXPECT_EQ(KorvaneFirmwareUpgrade_setOnProgressChangeHandler(ch, onProgress, ctx), EKORVANE_OK);
		    },
		    &initial);
		ASSERT_NE(a.ch, nullptr);
		const Identity id = identityOf(a.ch);
		EXPECT_EQ(id.idCode, c.idCode);
		EXPECT_EQ(id.versionCode, c.idCode);
		EXPECT_EQ(id.tarnCode, c.idCode);
		EXPECT_EQ(id.nameCode, c.textCode);
		EXPECT_EQ(id.skuCode, c.textCode);
		if (c.textCode == EKORVANE_UNSUPPORTED) {
			EXPECT_STREQ(id.name, "untouched");
			EXPECT_EQ(id.version, -1);
			EXPECT_EQ(id.tarnID, 1u);
		} else {
			EXPECT_STREQ(id.name, "");
			EXPECT_STREQ(id.sku, "");
			EXPECT_EQ(id.id, 0x7FFFFFFF);
			EXPECT_EQ(id.tarnID, 0xFFFFFFFFu);
		}
		double p = -1;
		EXPECT_EQ(KorvaneFirmwareUpgrade_getProgress(a.ch, &p), c.progressCode);
		EXPECT_EQ(p, c.progress);
		// The initial event reports a known progress once.
		if (c.progressCode == EKORVANE_OK) {
			ASSERT_TRUE(initial.waitFor(1));
			EXPECT_EQ(initial.row(0), std::vector<double>{0.25});
		}
		EXPECT_EQ(initial.size(), c.progressCode == EKORVANE_OK ? 1u : 0u);
	}
}

// The loader's report, one after another on one channel: the version is
// always kept; the identity comes from the first hub-port row with the id
// whose range holds the version (any row for version 0), else stays.
TEST_F(FirmwareUpgradeTest, DeviceInfoLooksTheLoaderUpInTheTable) {
	Attached a(250, 9150);
	ASSERT_NE(a.ch, nullptr);
	struct Case {
		const char *what;
		int32_t tarn, version;
		KorvaneReturnCode code;
		// expected afterwards
		KorvaneReturnCode idCode;
		Korvane_DeviceID id;
		const char *sku;
		uint32_t tarnID;
		int32_t versionAfter;
	} cases[] = {
	    {"a USB row's id (0) matches no row", 0, 0, EKORVANE_OK, EKORVANE_UNKNOWNVAL,
	        static_cast<Korvane_DeviceID>(0x7FFFFFFF), "", 0xFFFFFFFFu, 0},
	    {"a known id outside every range", 0x02f, 300, EKORVANE_OK, EKORVANE_UNKNOWNVAL,
	        static_cast<Korvane_DeviceID>(0x7FFFFFFF), "", 0xFFFFFFFFu, 300},
	    {"a version in the second row's range", 0x02f, 250, EKORVANE_OK, EKORVANE_OK, KORVID_QZ642, "QZ642", 0x02f,
	        250},
	    {"an unknown id keeps the identity", 0x7ff, 150, EKORVANE_OK, EKORVANE_OK, KORVID_QZ642, "QZ642", 0x02f, 150},
	    {"version 0 takes the first row", 0x033, 0, EKORVANE_OK, EKORVANE_OK, KORVID_QZ661, "QZ661", 0x033, 0},
	    {"a negative version is in no range", 0x02f, -150, EKORVANE_OK, EKORVANE_OK, KORVID_QZ661, "QZ661", 0x033,
	        -150},
	    {"the loader's own row", 0xffd, 100, EKORVANE_OK, EKORVANE_OK, KORVID_FIRMWARE_UPGRADE_STM32F0,
	        "FIRMWARE_UPGRADE_STM32F0", 0xffd, 100},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(deliver(a.ch, BP_DEVICEINFO, "%d%d", c.tarn, c.version), c.code);
		const Identity id = identityOf(a.ch);
		EXPECT_EQ(id.idCode, c.idCode);
		EXPECT_EQ(id.tarnCode, c.idCode);
		EXPECT_EQ(id.id, c.id);
		EXPECT_EQ(id.tarnID, c.tarnID);
		EXPECT_EQ(id.skuCode, EKORVANE_OK);
		EXPECT_STREQ(id.sku, c.sku);
		EXPECT_EQ(id.versionCode, EKORVANE_OK);
		EXPECT_EQ(id.version, c.versionAfter);
	}
	const Identity id = identityOf(a.ch);
	EXPECT_STREQ(id.name, "Firmware Upgrade Loader (STM32F0)");

	// A report without both entries is refused and changes nothing.
	EXPECT_EQ(deliver(a.ch, BP_DEVICEINFO, "%d", 0x02f), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(deliver(a.ch, BP_DEVICEINFO, "%d%s", 0x02f, "250"), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(identityOf(a.ch).version, 100);
	EXPECT_STREQ(identityOf(a.ch).sku, "FIRMWARE_UPGRADE_STM32F0");
	// A packet the class does not handle.
	LogFile log;
	EXPECT_EQ(deliver(a.ch, BP_SETSTATE, "%d", 1), EKORVANE_UNSUPPORTED);
	EXPECT_NE(log.find(": unsupported bridge packet:0x"), "");
}

// Progress events from the device reach the handler and the getter.
TEST_F(FirmwareUpgradeTest, ProgressEventsReachTheHandler) {
	Attached a(251, 9160);
	ASSERT_NE(a.ch, nullptr);
	Calls calls;
	ASSERT_EQ(KorvaneFirmwareUpgrade_setOnProgressChangeHandler(a.ch, onProgress, &calls), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_PROGRESSCHANGE, "%g", 0.5), EKORVANE_OK);
	ASSERT_TRUE(calls.waitFor(1));
	EXPECT_EQ(calls.row(0), std::vector<double>{0.5});
	double p = 0;
	EXPECT_EQ(KorvaneFirmwareUpgrade_getProgress(a.ch, &p), EKORVANE_OK);
	EXPECT_EQ(p, 0.5);
	EXPECT_EQ(deliver(a.ch, BP_PROGRESSCHANGE, "%d", 1), EKORVANE_INVALIDPACKET);
	EXPECT_EQ(KorvaneFirmwareUpgrade_getProgress(a.ch, &p), EKORVANE_OK);
	EXPECT_EQ(p, 0.5);
	EXPECT_EQ(calls.size(), 1u);
}

// The image reaches the device whole; the checks come first, a too large
// image is refused before anything is sent, and the device's answer comes
// back unchanged.
TEST_F(FirmwareUpgradeTest, SendFirmwareChecksAndSendsTheWholeImage) {
	Attached a(249, 9170, useImageSlot);
	ASSERT_NE(a.ch, nullptr);
	std::vector<uint8_t> image(100000);
	for (size_t i = 0; i < image.size(); i++)
		image[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
	const uint8_t small[] = {0, 0xFF, 0x7E};
	EXPECT_EQ(KorvaneFirmwareUpgrade_sendFirmware(a.ch, image.data(), image.size()), EKORVANE_OK);
	EXPECT_EQ(KorvaneFirmwareUpgrade_sendFirmware(a.ch, small, sizeof small), EKORVANE_OK);
	std::vector<std::vector<uint8_t>> got = images();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0], image);
	EXPECT_EQ(got[1], std::vector<uint8_t>(small, small + sizeof small));

	KorvaneFirmwareUpgradeHandle detached = nullptr;
	ASSERT_EQ(KorvaneFirmwareUpgrade_create(&detached), EKORVANE_OK);
	KorvaneChannel *other = nullptr;
	ASSERT_EQ(KorvaneHumiditySensor_create(&other), EKORVANE_OK);
	std::vector<uint8_t> huge(300000, 0x55);
	LogFile log;
	struct Case {
		const char *what;
		KorvaneChannel *ch;
		const uint8_t *data;
		size_t length;
		KorvaneReturnCode code;
		const char *logged;
	} cases[] = {
	    {"null channel", nullptr, small, sizeof small, EKORVANE_FAULT, "NULL pointer detected"},
	    {"null image", a.ch, nullptr, 10, EKORVANE_FAULT, "NULL pointer detected"},
	    {"another class", other, small, sizeof small, EKORVANE_WRONGDEVICE, "channel class 15 != 32"},
	    {"not attached", detached, small, sizeof small, EKORVANE_NOTATTACHED, " is not attached"},
	    {"more pieces than a packet holds", a.ch, huge.data(), huge.size(), EKORVANE_NOSPC, nullptr},
	    {"a length beyond 32 bits", a.ch, small, static_cast<size_t>(1) << 33, EKORVANE_NOSPC, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const size_t before = log.count();
		EXPECT_EQ(KorvaneFirmwareUpgrade_sendFirmware(c.ch, c.data, c.length), c.code);
		if (c.logged != nullptr) {
			EXPECT_NE(log.find(c.logged), "");
			EXPECT_NE(log.find("firmwareupgrade.cpp"), "");
		} else {
			EXPECT_EQ(log.count(), before);
		}
	}
	EXPECT_EQ(images().size(), 2u) << "nothing more was sent";

	a.dev->setResult(BP_SENDFIRMWARE, EKORVANE_IO);
	EXPECT_EQ(KorvaneFirmwareUpgrade_sendFirmware(a.ch, small, sizeof small), EKORVANE_IO);
	EXPECT_EQ(KorvaneFirmwareUpgrade_delete(&detached), EKORVANE_OK);
	EXPECT_EQ(KorvaneHumiditySensor_delete(&other), EKORVANE_OK);
}

// The identity crosses the status as texts the receiving channel keeps: a
// text handed out stays valid when a later status brings another one.
TEST_F(FirmwareUpgradeTest, StatusCarriesTheIdentity) {
	Attached a(250, 9180);
	Attached b(251, 9181);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(deliver(a.ch, BP_DEVICEINFO, "%d%d", 0x02f, 150), EKORVANE_OK);
	ASSERT_EQ(deliver(a.ch, BP_PROGRESSCHANGE, "%g", 0.75), EKORVANE_OK);
	BridgePacket *bp = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &bp), EKORVANE_OK);
	EXPECT_EQ(validateBridgePacket(bp,
	              "_class_version_=%u,actualDeviceID=%d,actualDeviceName=%s,actualDeviceSKU=%s,actualDeviceVersion=%d,"
	              "actualDeviceTARNID=%u,progress=%g"),
	    EKORVANE_OK);
	EXPECT_EQ(bp->entrycnt, 7);
	EXPECT_EQ(getBridgePacketUInt32ByName(bp, "_class_version_"), 1u);
	destroyBridgePacket(&bp);

	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	Identity id = identityOf(b.ch);
	EXPECT_EQ(id.idCode, EKORVANE_OK);
	EXPECT_EQ(id.id, KORVID_QZ642);
	EXPECT_EQ(id.version, 150);
	EXPECT_EQ(id.tarnID, 0x02fu);
	EXPECT_STREQ(id.sku, "QZ642");
	EXPECT_STREQ(id.name, "QZ642 DC Motor Controller");
	double p = 0;
	EXPECT_EQ(KorvaneFirmwareUpgrade_getProgress(b.ch, &p), EKORVANE_OK);
	EXPECT_EQ(p, 0.75);
	const char *firstName = id.name;

	// Another identity arrives; the text handed out before still reads.
	ASSERT_EQ(deliver(a.ch, BP_DEVICEINFO, "%d%d", 0xffe, 0), EKORVANE_OK);
	ASSERT_EQ(sensor_test::copyStatus(a.ch, b.ch), EKORVANE_OK);
	id = identityOf(b.ch);
	EXPECT_STREQ(id.sku, "FIRMWARE_UPGRADE_STM8S");
	EXPECT_STREQ(firstName, "QZ642 DC Motor Controller");

	LogFile log;
	bp = sensor_test::statusWithVersion(a.ch, 2);
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(b.ch->setStatus(b.ch, bp), EKORVANE_BADVERSION);
	destroyBridgePacket(&bp);
	EXPECT_NE(log.find(": bad version 2 != 1"), "");
	EXPECT_STREQ(identityOf(b.ch).sku, "FIRMWARE_UPGRADE_STM8S");
}

} // namespace

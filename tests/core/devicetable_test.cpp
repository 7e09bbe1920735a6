// The device definition table: its shape and numbering, sample rows, the
// row lookup and channel walk, channel attributes, typed creation of every
// class, a channel's path to its device, and the connection objects.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devices.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/generic.h"
#include "transport/connection.h"
#include "transport/platform/platform.h"
#include "transport/transport.h"

namespace {

// Checks the static definition table first and then the records created from it. Tests reach a row
// by its uid, which works because uids start at 1 and follow table order without gaps, and they
// walk rows and channel definitions up to a KORVANE_DEF_END entry. One lookup turns a device's
// identity and version into a table position, the other turns a device-wide channel number into a
// definition within a row. The object tests compare the count of live objects before and after, so
// each must release what it creates, and they swap in small hooks to see which calls arrive.
const KorvaneUniqueDeviceDef *row(uint32_t uid) { return &Korvane_Unique_Device_Def[uid - 1]; }

// Adds up the channels behind the definitions, since one definition can cover several. Row 1 has
// definitions of 4, 8 and 8 channels, which gives 20.
int channelTotal(const KorvaneUniqueDeviceDef *def) {
	int n = 0;
	for (int j = 0; def->channels[j].uid != KORVANE_DEF_END; j++)
		n += static_cast<int>(def->channels[j].count);
	return n;
}

// Walks the whole table once with two running numbers: one for rows, and one for channel
// definitions that carries on from row to row and does not start again at 1.
TEST(DeviceTable, RowsAndChannelDefinitionsAreNumberedInTableOrder) {
	uint32_t nextUcd = 1;
	int rows = 0;
	int olderVendorRows = 0;
	for (const KorvaneUniqueDeviceDef *d = Korvane_Unique_Device_Def; d->type != KORVANE_DEF_END; d++) {
		rows++;
		// Stops the test on a gap, because row() finds a row by position alone and would return
		// the wrong one.
		ASSERT_EQ(d->uid, static_cast<uint32_t>(rows));
		ASSERT_NE(d->SKU, nullptr);
		ASSERT_NE(d->name, nullptr);
		EXPECT_LT(strlen(d->name), 128u) << d->uid;
		int j = 0;
		// The bound is tested before the slot is read, so a row without an end slot stops the loop
		// instead of running into the next row. The assertion after the loop then reports it.
		for (; j < KORVANE_MAX_CHANNELDEFS && d->channels[j].uid != KORVANE_DEF_END; j++) {
			EXPECT_EQ(d->channels[j].uid, nextUcd++) << "row " << d->uid;
			EXPECT_GE(d->channels[j].count, 1u);
			EXPECT_NE(d->channels[j].name, nullptr);
		}
		ASSERT_LT(j, KORVANE_MAX_CHANNELDEFS) << "row " << d->uid << " lacks its end slot";
		// Each channel takes a slot of its own in the device record, so a row may not define more
		// channels than there are slots.
		EXPECT_LE(channelTotal(d), KORVANE_DEVICE_MAXCHANNELS) << d->uid;
		EXPECT_LE(d->versionLow, d->versionHigh);
		// USB and phone-connector rows carry one of the maker's vendor ids,
		// other rows none; five rows carry the older one.
		if (d->type == KORVCONN_USB || d->type == KORVCONN_LIGHTNING) {
			EXPECT_TRUE(d->vendorID == KORVANE_USB_VENDOR_ID || d->vendorID == KORVANE_USB_VENDOR_ID_ALT) << d->uid;
			olderVendorRows += d->vendorID == KORVANE_USB_VENDOR_ID_ALT;
		} else {
			EXPECT_EQ(d->vendorID, 0u) << d->uid;
		}
		// Compares two truth values, which demands both directions: a TARN row has a tarn id, and
		// any other row has 0.
		EXPECT_EQ(d->tarnID != 0, d->type == KORVCONN_TARN) << d->uid;
	}
	EXPECT_EQ(olderVendorRows, 5);
	EXPECT_EQ(rows, KORVANE_DEVICE_DEF_COUNT);
	// The two limits are counted differently. KORVUID_MAXUID is one past the last row uid, while
	// KORVUCD_MAXUID is the last channel definition uid itself. Adding a row or a definition moves
	// them both by the number added.
	EXPECT_EQ(rows + 1u, KORVUID_MAXUID);
	EXPECT_EQ(nextUcd - 1, KORVUCD_MAXUID);
}

TEST(DeviceTable, ChannelCounts) {
	EXPECT_EQ(channelTotal(row(1)), 20);
	EXPECT_EQ(channelTotal(row(142)), 24);
	// These rows use 64 channels, with unique indexes 0 to 63.
	for (uint32_t uid : {29u, 30u, 31u})
		EXPECT_EQ(channelTotal(row(uid)), 64) << uid;
	// The generic rows at the end have no channels and an empty range.
	for (uint32_t uid = 145; uid <= 151; uid++) {
		EXPECT_EQ(row(uid)->channels[0].uid, KORVANE_DEF_END) << uid;
		EXPECT_EQ(row(uid)->class_, static_cast<uint32_t>(KORVCLASS_GENERIC));
		EXPECT_EQ(row(uid)->versionLow, 0u);
		EXPECT_EQ(row(uid)->versionHigh, 0u);
	}
}

// The expected contents of one row. The counts are compared with the first six entries of the
// row's channel counts, and firstUcd and lastUcd with the uids of its first and last channel
// definition.
struct RowCase {
	uint32_t uid;
	uint32_t type;
	uint32_t id;
	uint32_t cls;
	uint32_t product;
	uint32_t vendor;
	uint32_t iface;
	uint32_t tarn;
	uint32_t low, high;
	const char *sku;
	uint32_t counts[6];
	uint32_t firstUcd, lastUcd; // 0, 0 when the row has none
};

constexpr uint32_t kMain = KORVANE_USB_VENDOR_ID;
constexpr uint32_t kOld = KORVANE_USB_VENDOR_ID_ALT;

// The samples take in several connection types, because the key fields in use differ: USB rows
// have a vendor and a product id, while a TARN row has just a tarn id. Definition uids are
// consecutive, so 125 to 131 for row 65 also fixes the number of definitions at seven. A
// definition added to an early row shifts the uids of all later ones here.
const RowCase kRows[] = {
    {1, KORVCONN_USB, KORVID_QZ697, KORVCLASS_INTERFACEKIT, 0x8201, kOld, 0, 0, 0, 101, "QZ685", {0, 4, 8, 8, 0, 0}, 1,
        3},
    {5, KORVCONN_USB, KORVID_QZ501, KORVCLASS_SERVO, 0x39, kMain, 0, 0, 313, 400, "QZ501", {1, 0, 0, 0, 0, 0}, 7, 7},
    {65, KORVCONN_USB, KORVID_QZ545, KORVCLASS_MOTORCONTROL, 0x3e, kMain, 0, 0, 100, 200, "QZ545", {1, 2, 1, 3, 2, 1},
        125, 131},
    {72, KORVCONN_USB, KORVID_QZ592_QZ593, KORVCLASS_TEXTLCD, 0x7d, kMain, 1, 0, 200, 9999, "QZ592/QZ593",
        {1, 0, 0, 0, 0, 0}, 148, 148},
    {94, KORVCONN_TARN, KORVID_QZ642, KORVCLASS_TARN, 0, 0, 0, 0x02f, 200, 300, "QZ642", {0, 0, 0, 0, 0, 0}, 181, 186},
    {133, KORVCONN_MESH, KORVID_QZ653, KORVCLASS_HUB, 0x1, 0, 0, 0, 100, 200, "QZ653", {4, 4, 0, 0, 0, 0}, 245, 245},
    {135, KORVCONN_SPI, KORVID_QZ655, KORVCLASS_HUB, 0x1, 0, 0, 0, 100, 200, "QZ655", {6, 4, 0, 0, 0, 0}, 247, 247},
    {136, KORVCONN_LIGHTNING, KORVID_QZ656, KORVCLASS_HUB, 0x42, kMain, 0, 0, 100, 200, "QZ656", {6, 4, 0, 0, 0, 0},
        248, 248},
    {139, KORVCONN_TARN, KORVID_FIRMWARE_UPGRADE_STM8S, KORVCLASS_TARN, 0, 0, 0, 0xffe, 100, 200,
        "FIRMWARE_UPGRADE_STM8S", {0, 0, 0, 0, 0, 0}, 251, 251},
    {142, KORVCONN_USB, KORVID_QZ692, KORVCLASS_INTERFACEKIT, 0x9a, kMain, 0, 0, 100, 200, "QZ692", {0, 0, 0, 24, 0, 0},
        254, 261},
    {144, KORVCONN_VIRTUAL, KORVID_DICTIONARY, KORVCLASS_DICTIONARY, 0, 0, 0, 0, 100, 200, "Dictionary",
        {0, 0, 0, 0, 0, 0}, 263, 263},
    {148, KORVCONN_USB, KORVID_GENERICUSB, KORVCLASS_GENERIC, 0x8500, kOld, 0, 0, 0, 0, "power", {0, 0, 0, 0, 0, 0}, 0,
        0},
};

TEST(DeviceTable, SampleRows) {
	for (const RowCase &c : kRows) {
		SCOPED_TRACE("row " + std::to_string(c.uid));
		const KorvaneUniqueDeviceDef *d = row(c.uid);
		EXPECT_EQ(d->uid, c.uid);
		EXPECT_EQ(d->type, c.type);
		EXPECT_EQ(d->id, c.id);
		EXPECT_EQ(d->class_, c.cls);
		EXPECT_EQ(d->productID, c.product);
		EXPECT_EQ(d->vendorID, c.vendor);
		EXPECT_EQ(d->interfaceNum, c.iface);
		EXPECT_EQ(d->tarnID, c.tarn);
		EXPECT_EQ(d->versionLow, c.low);
		EXPECT_EQ(d->versionHigh, c.high);
		EXPECT_STREQ(d->SKU, c.sku);
		for (int i = 0; i < 6; i++)
			EXPECT_EQ(d->devChannelCnts.counts[i], c.counts[i]) << "count " << i;
		// Counts up to the end slot, so n is also the position of that slot and n - 1 that of the
		// last definition.
		int n = 0;
		while (d->channels[n].uid != KORVANE_DEF_END)
			n++;
		if (c.firstUcd == 0) {
			EXPECT_EQ(n, 0);
		} else {
			// Has to stop the test when n is 0, as channels[n - 1] would then lie before the
			// array.
			ASSERT_GT(n, 0);
			EXPECT_EQ(d->channels[0].uid, c.firstUcd);
			EXPECT_EQ(d->channels[n - 1].uid, c.lastUcd);
		}
	}
}

// The slot is the position within the row's array and the uid is the table-wide number. In row 142
// the first definition has uid 254, so slot 7 has uid 261. The index is the first channel the
// definition covers: index 20 with count 4 stands for channels 20 to 23.
TEST(DeviceTable, SampleChannelDefinitions) {
	struct Case {
		uint32_t rowUid;
		int slot;
		uint32_t uid, cls, subclass, index, count;
		const char *name;
	} const cases[] = {
	    {1, 0, 1, KORVCHCLASS_VOLTAGERATIOINPUT, KORVCHSUBCLASS_VOLTAGERATIOINPUT_SENSOR_PORT, 0, 4,
	        "Voltage Ratio Input"},
	    {41, 1, 76, KORVCHCLASS_TEMPERATURESENSOR, KORVCHSUBCLASS_NONE, 4, 1, "Temperature Sensor (IC)"},
	    {94, 1, 182, KORVCHCLASS_ENCODER, KORVCHSUBCLASS_ENCODER_MODE_SETTABLE, 0, 1, "Encoder Input"},
	    {113, 0, 216, KORVCHCLASS_RCSERVO, KORVCHSUBCLASS_RCSERVO_EMBEDDED, 0, 1, "Korvane Servo Motor QZ693"},
	    {105, 0, 205, KORVCHCLASS_LCD, KORVCHSUBCLASS_LCD_GRAPHIC, 0, 1, "Graphic LCD"},
	    {142, 7, 261, KORVCHCLASS_DIGITALOUTPUT, KORVCHSUBCLASS_NONE, 20, 4, "USB-A :4-X (Hub Port 4)"},
	    {29, 0, 55, KORVCHCLASS_DIGITALOUTPUT, KORVCHSUBCLASS_DIGITALOUTPUT_LED_DRIVER, 0, 64, "LED Driver"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("ucd " + std::to_string(c.uid));
		const KorvaneUniqueChannelDef *u = &row(c.rowUid)->channels[c.slot];
		EXPECT_EQ(u->uid, c.uid);
		EXPECT_EQ(u->class_, c.cls);
		EXPECT_EQ(u->subclass, c.subclass);
		EXPECT_EQ(u->index, c.index);
		EXPECT_EQ(u->count, c.count);
		EXPECT_STREQ(u->name, c.name);
	}
}

// Every device id but KORVID_NOTHING names at least one row, and rows with
// the same keys never share a version.
TEST(DeviceTable, DeviceIdsAndVersionRanges) {
	std::set<uint32_t> ids;
	const KorvaneUniqueDeviceDef *t = Korvane_Unique_Device_Def;
	for (int i = 0; t[i].type != KORVANE_DEF_END; i++) {
		// Several rows can share an id, for instance for different versions of a device, and the
		// set keeps one of each.
		ids.insert(t[i].id);
		// Starts behind row i, so each pair is compared once and no row is compared with itself.
		for (int k = i + 1; t[k].type != KORVANE_DEF_END; k++) {
			if (t[i].type != t[k].type || t[i].vendorID != t[k].vendorID || t[i].productID != t[k].productID ||
			    t[i].interfaceNum != t[k].interfaceNum || t[i].tarnID != t[k].tarnID)
				continue;
			// The overlap test for half-open ranges. 300-313 and 313-400 do not overlap, because
			// 313 < 313 is false. A range of 0-0 overlaps nothing that starts at 0 or above.
			EXPECT_FALSE(t[i].versionLow < t[k].versionHigh && t[k].versionLow < t[i].versionHigh)
			    << "rows " << t[i].uid << " and " << t[k].uid;
		}
	}
	EXPECT_EQ(ids.count(KORVID_NOTHING), 0u);
	EXPECT_EQ(ids.size(), 115u);
}

// The unique index counts through the definitions in order, and the result is the definition's own
// first index plus what is left over. In row 1, unique index 19 passes 4 and 8 channels and leaves
// 7 in the third definition. In row 41, unique index 4 leaves 0 in the second, which starts at 4,
// so the result is 4; unique index 8 passes 4 and 1 and leaves 3 in the third.
TEST(DeviceTable, GetUniqueChannelDef) {
	struct Case {
		uint32_t rowUid;
		int uniqueIndex;
		int result;
		int index;
		uint32_t ucd;
	} const cases[] = {
	    {1, 0, EKORVANE_OK, 0, 1},
	    {1, 3, EKORVANE_OK, 3, 1},
	    {1, 4, EKORVANE_OK, 0, 2},
	    {1, 19, EKORVANE_OK, 7, 3},
	    {1, 20, EKORVANE_NOENT, 0, 0},
	    {1, -1, EKORVANE_NOENT, 0, 0},
	    // The second definition starts at channel index 4.
	    {41, 3, EKORVANE_OK, 3, 75},
	    {41, 4, EKORVANE_OK, 4, 76},
	    {41, 5, EKORVANE_OK, 0, 77},
	    {41, 8, EKORVANE_OK, 3, 77},
	    {41, 9, EKORVANE_NOENT, 0, 0},
	    {142, 23, EKORVANE_OK, 23, 261},
	    {29, 63, EKORVANE_OK, 63, 55},
	    {29, 64, EKORVANE_NOENT, 0, 0},
	    {145, 0, EKORVANE_NOENT, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("row " + std::to_string(c.rowUid) + " unique index " + std::to_string(c.uniqueIndex));
		int index = -99;
		const KorvaneUniqueChannelDef *ucd = nullptr;
		// The class argument is not consulted.
		ASSERT_EQ(getUniqueChannelDef(row(c.rowUid), KORVCHCLASS_NOTHING, c.uniqueIndex, &index, &ucd), c.result);
		if (c.result == EKORVANE_OK) {
			EXPECT_EQ(index, c.index);
			ASSERT_NE(ucd, nullptr);
			EXPECT_EQ(ucd->uid, c.ucd);
		}
	}
	int index;
	const KorvaneUniqueChannelDef *ucd;
	// Each of the three pointers is tested alone, with arguments that otherwise name a valid
	// channel.
	EXPECT_EQ(getUniqueChannelDef(nullptr, KORVCHCLASS_NOTHING, 0, &index, &ucd), EKORVANE_FAULT);
	EXPECT_EQ(getUniqueChannelDef(row(1), KORVCHCLASS_NOTHING, 0, nullptr, &ucd), EKORVANE_FAULT);
	EXPECT_EQ(getUniqueChannelDef(row(1), KORVCHCLASS_NOTHING, 0, &index, nullptr), EKORVANE_FAULT);
}

// Two different failures are told apart. EKORVANE_UNSUPPORTED means the vendor and product ids are
// refused before the table is searched. EKORVANE_NOENT means they were accepted but no row fits,
// as with product 175, or with product 48 at version 500. A device whose version is outside the
// known ranges therefore gives EKORVANE_NOENT.
TEST(DeviceTable, MatchUniqueDevice) {
	struct Case {
		KorvaneConnectionType type;
		int vendor, product, iface, version;
		int result;
		uint32_t uid; // of the row found
	} const cases[] = {
	    // The identity check comes before any row is compared.
	    {KORVCONN_USB, kMain, 47, 0, 100, EKORVANE_UNSUPPORTED, 0},
	    {KORVCONN_USB, kMain, 176, 0, 100, EKORVANE_UNSUPPORTED, 0},
	    {KORVCONN_USB, 0x1234, 0x39, 0, 200, EKORVANE_UNSUPPORTED, 0},
	    {KORVCONN_USB, 0, 0x39, 0, 200, EKORVANE_UNSUPPORTED, 0},
	    {KORVCONN_USB, kMain, 48, 0, 100, EKORVANE_OK, 24},
	    {KORVCONN_USB, kMain, 48, 0, 500, EKORVANE_NOENT, 0},
	    {KORVCONN_USB, kMain, 175, 0, 100, EKORVANE_NOENT, 0},
	    // The older vendor id is looked up with any product id.
	    {KORVCONN_USB, kOld, 0x8201, 0, 100, EKORVANE_OK, 1},
	    {KORVCONN_USB, kOld, 0x8201, 0, 101, EKORVANE_NOENT, 0},
	    {KORVCONN_USB, kOld, 0x8500, 0, 0, EKORVANE_NOENT, 0},
	    {KORVCONN_USB, kMain, 0x8201, 0, 100, EKORVANE_UNSUPPORTED, 0},
	    // Half-open version ranges: 200-201, 300-313, 313-400.
	    {KORVCONN_USB, kMain, 0x39, 0, 200, EKORVANE_OK, 3},
	    {KORVCONN_USB, kMain, 0x39, 0, 201, EKORVANE_NOENT, 0},
	    {KORVCONN_USB, kMain, 0x39, 0, 312, EKORVANE_OK, 4},
	    {KORVCONN_USB, kMain, 0x39, 0, 313, EKORVANE_OK, 5},
	    {KORVCONN_USB, kMain, 0x39, 0, 399, EKORVANE_OK, 5},
	    {KORVCONN_USB, kMain, 0x39, 0, 400, EKORVANE_NOENT, 0},
	    {KORVCONN_USB, kMain, 0x39, 0, -1, EKORVANE_NOENT, 0},
	    // The interface number tells the two halves of a board apart.
	    {KORVCONN_USB, kMain, 0x7d, 0, 150, EKORVANE_OK, 69},
	    {KORVCONN_USB, kMain, 0x7d, 1, 150, EKORVANE_OK, 70},
	    {KORVCONN_USB, kMain, 0x7d, 1, 5000, EKORVANE_OK, 72},
	    {KORVCONN_USB, kMain, 0x7d, 0, 5000, EKORVANE_NOENT, 0},
	    // First match in table order: the generic USB row, not the empty-range rows.
	    {KORVCONN_USB, kMain, 0x99, 0, 0, EKORVANE_OK, 141},
	    {KORVCONN_USB, kMain, 0x48, 0, 0, EKORVANE_NOENT, 0},
	    // The connection type is a key: SPI rows carry vendor id 0.
	    {KORVCONN_SPI, 0, 0x1, 0, 150, EKORVANE_OK, 135},
	    {KORVCONN_SPI, 0, 0x2, 0, 0, EKORVANE_OK, 140},
	    {KORVCONN_SPI, kMain, 0x1, 0, 150, EKORVANE_NOENT, 0},
	    {KORVCONN_VIRTUAL, 0, 0, 0, 100, EKORVANE_OK, 144},
	    {KORVCONN_VIRTUAL, 0, 0, 0, 200, EKORVANE_NOENT, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("type " + std::to_string(c.type) + " product " + std::to_string(c.product) + " iface " +
		             std::to_string(c.iface) + " version " + std::to_string(c.version));
		// A value the lookup cannot produce, so the failing cases can check that the output was
		// left alone.
		int idx = -7;
		ASSERT_EQ(matchUniqueDevice(c.type, c.vendor, c.product, c.iface, c.version, &idx), c.result);
		// The result is a position counted from 0, one less than the uid of the row found.
		if (c.result == EKORVANE_OK)
			EXPECT_EQ(Korvane_Unique_Device_Def[idx].uid, c.uid);
		else
			EXPECT_EQ(idx, -7);
	}
	// These arguments match row 1 when there is somewhere to store the result, so the error is due
	// to the null pointer.
	EXPECT_EQ(matchUniqueDevice(KORVCONN_USB, kOld, 0x8201, 0, 100, nullptr), EKORVANE_FAULT);
}

TEST(DeviceTable, ClassNames) {
	EXPECT_STREQ(Korv_ClassName[KORVCLASS_NOTHING], "KorvaneNone");
	EXPECT_STREQ(Korv_ClassName[KORVCLASS_PHSENSOR], "KorvanePHSensor");
	EXPECT_STREQ(Korv_ClassName[KORVCLASS_TARN], "KorvaneTARN");
	EXPECT_STREQ(Korv_ClassName[KORVCLASS_DICTIONARY], "KorvaneDictionary");
	// The name arrays are indexed by class number and end with a null entry behind the last class.
	// A new class needs its name placed before that entry.
	EXPECT_EQ(Korv_ClassName[KORVCLASS_DICTIONARY + 1], nullptr);
	EXPECT_STREQ(Korv_ChannelClassName[KORVCHCLASS_NOTHING], "KorvaneNone");
	EXPECT_STREQ(Korv_ChannelClassName[KORVCHCLASS_LCD], "KorvaneLCD");
	EXPECT_STREQ(Korv_ChannelClassName[KORVCHCLASS_GYROSCOPE], "KorvaneGyroscope");
	EXPECT_STREQ(Korv_ChannelClassName[KORVCHCLASS_MOTORPOSITIONCONTROLLER], "KorvaneMotorPositionController");
	EXPECT_STREQ(Korv_ChannelClassName[KORVCHCLASS_PHSENSOR], "KorvanePHSensor");
	EXPECT_EQ(Korv_ChannelClassName[KORVCHCLASS_PHSENSOR + 1], nullptr);
}

TEST(DeviceTable, ChannelAttributes) {
	std::set<uint32_t> classes;
	int n = 0;
	for (const KorvaneChannelAttributeDef *a = Korvane_Channel_Attribute_Def; a->class_ != KORVANE_DEF_END; a++) {
		n++;
		// The insert reports false when the class was already in the set.
		EXPECT_TRUE(classes.insert(a->class_).second) << "class " << a->class_ << " twice";
		EXPECT_GE(a->class_, 1u);
		EXPECT_LE(a->class_, 37u);
		EXPECT_TRUE(a->flags & KORVANE_CHATTR_NETWORK) << a->class_;
	}
	// With no class twice and all of them between 1 and 37, a count of 37 proves that each channel
	// class has exactly one entry.
	EXPECT_EQ(n, 37);

	struct Case {
		Korvane_ChannelClass cls;
		uint32_t version, flags;
	} const cases[] = {
	    {KORVCHCLASS_ACCELEROMETER, 1, 0x1},
	    {KORVCHCLASS_DATAADAPTER, 1, 0x3},
	    {KORVCHCLASS_DCMOTOR, 0, 0x3},
	    {KORVCHCLASS_FREQUENCYCOUNTER, 2, 0x1},
	    {KORVCHCLASS_LCD, 2, 0x1},
	    {KORVCHCLASS_CAPACITIVETOUCH, 2, 0x1},
	    {KORVCHCLASS_RCSERVO, 3, 0x3},
	    {KORVCHCLASS_STEPPER, 2, 0x3},
	    {KORVCHCLASS_FIRMWAREUPGRADE, 1, 0x3},
	    {KORVCHCLASS_VOLTAGEINPUT, 0, 0x1},
	    {KORVCHCLASS_BLDCMOTOR, 0, 0x3},
	    {KORVCHCLASS_PHSENSOR, 0, 0x1},
	};
	for (const Case &c : cases) {
		const KorvaneChannelAttributeDef *a = getKorvaneChannelAttributesByClass(c.cls);
		ASSERT_NE(a, nullptr) << c.cls;
		EXPECT_EQ(a->version, c.version) << c.cls;
		EXPECT_EQ(a->flags, c.flags) << c.cls;
	}
	// Class 0, the first number past the end and the end marker's own value all find nothing. The
	// last one matters because a search that compared before checking for the end would return the
	// marker entry.
	EXPECT_EQ(getKorvaneChannelAttributesByClass(KORVCHCLASS_NOTHING), nullptr);
	EXPECT_EQ(getKorvaneChannelAttributesByClass(static_cast<Korvane_ChannelClass>(38)), nullptr);
	EXPECT_EQ(getKorvaneChannelAttributesByClass(static_cast<Korvane_ChannelClass>(KORVANE_DEF_END)), nullptr);
}

// ---------------------------------------------------------------------------
// Objects

class DeviceObjects : public ::testing::Test {
  protected:
	// Remembers the starting count instead of expecting zero, so objects that were alive before
	// the test do not disturb the result.
	void SetUp() override { before_ = KorvaneObjectCount(); }
	// Catches a missing release in the test as well as one in the code under test.
	void TearDown() override { EXPECT_EQ(KorvaneObjectCount(), before_) << "objects leaked"; }
	uint32_t before_ = 0;
};

// The answers follow the attribute flags. Stepper and DC motor have flags 0x3 and say yes for 0
// but no for 1, while voltage input has 0x1 and says yes to both.
TEST_F(DeviceObjects, AllowNetworkAccess) {
	struct Case {
		Korvane_ChannelClass cls;
		int first, second;
	} const cases[] = {
	    {KORVCHCLASS_STEPPER, 1, 0},
	    {KORVCHCLASS_VOLTAGEINPUT, 1, 1},
	    {KORVCHCLASS_DCMOTOR, 1, 0},
	    {KORVCHCLASS_DIGITALOUTPUT, 1, 1},
	};
	for (const Case &c : cases) {
		KorvaneChannelHandle ch = nullptr;
		ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, c.cls), EKORVANE_OK);
		EXPECT_EQ(allowNetworkAccess(ch, 0), c.first) << c.cls;
		EXPECT_EQ(allowNetworkAccess(ch, 1), c.second) << c.cls;
		EXPECT_EQ(getKorvaneChannelAttributes(ch), getKorvaneChannelAttributesByClass(c.cls));
		KorvaneRelease(&ch);
	}
	// A class the attribute table does not know gets no network access.
	KorvaneChannelHandle ch = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
	// The class is overwritten after creation because typed creation refuses a class it does not
	// know.
	ch->class_ = 99;
	EXPECT_EQ(allowNetworkAccess(ch, 0), 0);
	KorvaneRelease(&ch);
}

TEST_F(DeviceObjects, EveryChannelClassCreatesItsRecord) {
	// The range is the full set of channel classes, the same 37 that the attribute table lists. A
	// new class means raising this limit and the first refused number below.
	for (uint32_t cls = 1; cls <= 37; cls++) {
		SCOPED_TRACE("class " + std::to_string(cls));
		KorvaneChannelHandle ch = nullptr;
		ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, static_cast<Korvane_ChannelClass>(cls)), EKORVANE_OK);
		ASSERT_NE(KorvaneChannelCast(ch), nullptr);
		EXPECT_EQ(ch->class_, cls);
		EXPECT_EQ(KorvaneGetRefCnt(ch), 1);
		// The mask takes in all the flag bits, so a new channel may not start with any of them
		// set.
		EXPECT_EQ(KorvaneCKFlags(ch, 0xffffffffu), 0u);
		// The hooks are called through these pointers, so each class has to fill in all seven,
		// with a shared function where it has nothing special to do.
		EXPECT_NE(ch->initAfterOpen, nullptr);
		EXPECT_NE(ch->setDefaults, nullptr);
		EXPECT_NE(ch->bridgeInput, nullptr);
		EXPECT_NE(ch->errorHandler, nullptr);
		EXPECT_NE(ch->getStatus, nullptr);
		EXPECT_NE(ch->setStatus, nullptr);
		EXPECT_NE(ch->fireInitialEvents, nullptr);
		EXPECT_EQ(ch->UCD, nullptr);
		EXPECT_EQ(ch->netconnscnt, 0);
		// The open settings are a separate object that the channel owns and that goes with it.
		// Zero-filling is not enough to set them up: serial number and hub port start at -1, the
		// open mode at 2 and the timeout at 500.
		ASSERT_NE(ch->openInfo, nullptr);
		EXPECT_EQ(ch->openInfo->criteria, 0u);
		EXPECT_EQ(ch->openInfo->hubPortMode, 0u);
		EXPECT_EQ(ch->openInfo->channel, 0);
		EXPECT_EQ(ch->openInfo->isLocal, 0);
		EXPECT_EQ(ch->openInfo->serialNumber, -1);
		EXPECT_EQ(ch->openInfo->label, nullptr);
		EXPECT_EQ(ch->openInfo->hubPort, -1);
		EXPECT_EQ(ch->openInfo->isHubPortDevice, 0);
		EXPECT_EQ(ch->openInfo->serverName, nullptr);
		EXPECT_EQ(ch->openInfo->isRemote, 0);
		EXPECT_EQ(ch->openInfo->openMode, 2);
		EXPECT_EQ(ch->openInfo->timeout, 500u);
		KorvaneRelease(&ch);
		// The release also clears the caller's pointer, so it cannot be used again by mistake.
		EXPECT_EQ(ch, nullptr);
	}
	// The numbers directly below and above the valid range, and one far outside it. The output
	// stays null in each case.
	for (uint32_t bad : {0u, 38u, 0x8000u}) {
		KorvaneChannelHandle ch = nullptr;
		EXPECT_EQ(createTypedKorvaneChannelHandle(&ch, static_cast<Korvane_ChannelClass>(bad)), EKORVANE_UNEXPECTED);
		EXPECT_EQ(ch, nullptr);
	}
	EXPECT_EQ(KorvaneVoltageInput_create(nullptr), EKORVANE_FAULT);
}

// Uses the typed creation for device classes 1 to 24. Unlike a channel's, a device's record also
// has a member lock that has to exist from the start.
TEST_F(DeviceObjects, EveryDeviceClassCreatesItsRecord) {
	for (uint32_t cls = 1; cls <= 24; cls++) {
		SCOPED_TRACE("class " + std::to_string(cls));
		KorvaneDeviceHandle dev = nullptr;
		ASSERT_EQ(createTypedKorvaneDeviceHandle(&dev, static_cast<Korvane_DeviceClass>(cls)), EKORVANE_OK);
		ASSERT_NE(KorvaneDeviceCast(dev), nullptr);
		EXPECT_EQ(dev->deviceInfo.class_, cls);
		EXPECT_NE(dev->memberLock, nullptr);
		EXPECT_NE(dev->initAfterOpen, nullptr);
		EXPECT_NE(dev->bridgeInput, nullptr);
		EXPECT_NE(dev->dataInput, nullptr);
		KorvaneRelease(&dev);
	}
	for (uint32_t bad : {0u, 25u, 0xffffffffu}) {
		KorvaneDeviceHandle dev = nullptr;
		EXPECT_EQ(createTypedKorvaneDeviceHandle(&dev, static_cast<Korvane_DeviceClass>(bad)), EKORVANE_UNEXPECTED);
		EXPECT_EQ(dev, nullptr);
	}
}

// A driver's record may be larger than the common record: creation gives
// it zero-filled with the driver's size and hooks, its init runs, and the
// last release frees that size (checked by the allocator and ASan).
struct BigRecord {
	// Has to be the first member. A pointer to the record and a pointer to its common part are
	// then the same address, which the casts in the tests and in the init hook depend on.
	KorvaneDevice device;
	uint8_t own[300];
};

// Runs on the new record before the caller gets it. It refuses if any of the driver's own bytes is
// not zero, then marks the last byte, which lies inside the allocation only if the driver's record
// size was used and not the common one.
KorvaneReturnCode bigInit(KorvaneDevice *device) {
	auto *rec = reinterpret_cast<BigRecord *>(device);
	for (uint8_t b : rec->own)
		if (b != 0)
			return EKORVANE_UNEXPECTED;
	rec->own[sizeof rec->own - 1] = 7;
	return EKORVANE_OK;
}

KorvaneReturnCode refusingInit(KorvaneDevice *) { return EKORVANE_NOMEMORY; }

TEST_F(DeviceObjects, DriverDefinitionGivesRecordSizeAndHooks) {
	// A copy of the generic driver, so whatever is not changed here comes from it. The device
	// keeps a pointer to this local definition, so the definition has to outlive the device.
	DeviceDriver big = genericDriver;
	big.deviceClass = KORVCLASS_LED;
	big.recordSize = sizeof(BigRecord);
	big.init = bigInit;
	KorvaneDevice *dev = nullptr;
	ASSERT_EQ(createDriverDevice(&big, &dev), EKORVANE_OK);
	EXPECT_EQ(dev->driver, &big);
	EXPECT_EQ(dev->deviceInfo.class_, static_cast<uint32_t>(KORVCLASS_LED));
	EXPECT_EQ(dev->bridgeInput, genericDriver.bridgeInput);
	// Finds the mark left by the init hook, which shows that the hook ran on this very record.
	EXPECT_EQ(reinterpret_cast<BigRecord *>(dev)->own[sizeof(BigRecord::own) - 1], 7);
	KorvaneRelease(&dev);

	// A refusing init leaves nothing behind.
	big.init = refusingInit;
	dev = nullptr;
	// The error of the init hook comes back unchanged and the output stays null. The fixture's
	// object count shows that the half-made record was freed.
	EXPECT_EQ(createDriverDevice(&big, &dev), EKORVANE_NOMEMORY);
	EXPECT_EQ(dev, nullptr);
}

TEST(DeviceObjectsDeath, TypedCreationNeedsAnOutPointer) {
	// A null output pointer ends the process here, with a message that names the argument. The
	// create function of a single class, tested above, returns EKORVANE_FAULT for the same
	// mistake.
	EXPECT_DEATH(createTypedKorvaneDeviceHandle(nullptr, KORVCLASS_HUB), "device");
	EXPECT_DEATH(createTypedKorvaneChannelHandle(nullptr, KORVCHCLASS_HUB), "channel");
}

// A device whose bridgeInput slot records what reaches it.
struct Recorder {
	// The hook is a plain function with no place for context, so what it sees is kept in static
	// members. They are per thread, and a test has to clear the list before it starts counting.
	static thread_local std::vector<uint32_t> seen;
	static thread_local KorvaneChannel *lastChannel;
	// Answers differently for BP_SETSTATE than for other packets, so a test can tell the hook's
	// own answer from a fixed one given by the caller.
	static KorvaneReturnCode bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
		seen.push_back(bp->packetType);
		lastChannel = ch;
		return bp->packetType == BP_SETSTATE ? EKORVANE_OK : EKORVANE_INVALIDARG;
	}
};
thread_local std::vector<uint32_t> Recorder::seen;
thread_local KorvaneChannel *Recorder::lastChannel;

// The caller owns the packet and destroys it. Sending it to a device does not use it up, which is
// why tests can send the same one twice.
BridgePacket *packet(uint32_t type) {
	BridgePacket *bp = nullptr;
	EXPECT_EQ(createBridgePacket(&bp, type, nullptr), 0);
	return bp;
}

TEST_F(DeviceObjects, DeviceBridgeInputReachesTheParentDevice) {
	KorvaneDeviceHandle dev = nullptr;
	KorvaneChannelHandle ch = nullptr;
	ASSERT_EQ(createTypedKorvaneDeviceHandle(&dev, KORVCLASS_INTERFACEKIT), EKORVANE_OK);
	// A channel of any class: the packets go to its parent device.
	ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_LCD), EKORVANE_OK);
	BridgePacket *bp = packet(BP_SETSTATE);

	// Not attached yet: no device to hand the packet to.
	EXPECT_EQ(deviceBridgeInput(ch, bp, 1), EKORVANE_NOTATTACHED);

	dev->bridgeInput = Recorder::bridgeInput;
	// The parent is set by hand on the next line, so its reference has to be taken by hand as
	// well. Without it, finalizing the channel would give back the test's own reference to the
	// device.
	KorvaneRetain(dev);
	ch->header.parent = dev; // given back when the channel is finalized
	Recorder::seen.clear();

	EXPECT_EQ(deviceBridgeInput(ch, bp, 1), EKORVANE_OK);
	// The third argument differs from the call before, and the packet reaches the device all the
	// same.
	EXPECT_EQ(deviceBridgeInput(ch, bp, 0), EKORVANE_OK);
	BridgePacket *other = packet(BP_SETDUTYCYCLE);
	EXPECT_EQ(deviceBridgeInput(ch, other, 1), EKORVANE_INVALIDARG); // the slot's answer
	EXPECT_EQ(Recorder::seen, (std::vector<uint32_t>{BP_SETSTATE, BP_SETSTATE, BP_SETDUTYCYCLE}));
	EXPECT_EQ(Recorder::lastChannel, ch);

	// A network channel's packets are not given to the device.
	Recorder::seen.clear();
	KorvaneSetFlags(ch, KORVANE_NETWORK_FLAG);
	// The hook would answer EKORVANE_INVALIDARG for this packet, so EKORVANE_OK already shows that
	// it was not asked. The empty list confirms it.
	EXPECT_EQ(deviceBridgeInput(ch, other, 1), EKORVANE_OK);
	EXPECT_TRUE(Recorder::seen.empty());

	destroyBridgePacket(&bp);
	destroyBridgePacket(&other);
	KorvaneRelease(&ch);
	KorvaneRelease(&dev);
}

// The plain hooks, for a device class without a driver of its own, take the
// attach and close packets and refuse every other request.
TEST_F(DeviceObjects, PlainHooksTakeTheAttachAndClosePackets) {
	KorvaneDeviceHandle dev = nullptr;
	KorvaneChannelHandle ch = nullptr;
	ASSERT_EQ(createTypedKorvaneDeviceHandle(&dev, KORVCLASS_ACCELEROMETER), EKORVANE_OK);
	ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
	struct Case {
		uint32_t type;
		int result;
	} const cases[] = {
	    {BP_OPENRESET, EKORVANE_OK},
	    {BP_ENABLE, EKORVANE_OK},
	    {BP_CLOSERESET, EKORVANE_OK},
	    {BP_SETDATAINTERVAL, EKORVANE_UNSUPPORTED},
	    {BP_SETSTATUS, EKORVANE_UNSUPPORTED},
	};
	for (const Case &c : cases) {
		BridgePacket *bp = packet(c.type);
		EXPECT_EQ(plainBridgeInput(ch, bp), c.result) << c.type;
		destroyBridgePacket(&bp);
	}
	// The other two plain hooks have nothing to do and report success, even for a data report that
	// nobody reads.
	EXPECT_EQ(plainInitAfterOpen(dev), EKORVANE_OK);
	const uint8_t report[4] = {1, 2, 3, 4};
	EXPECT_EQ(plainDataInput(dev, report, sizeof(report)), EKORVANE_OK);

	// getStatus makes a new packet that the caller owns. Handing it to setStatus does not change
	// that, so the test destroys it afterwards.
	BridgePacket *status = nullptr;
	ASSERT_EQ(ch->getStatus(ch, &status), EKORVANE_OK);
	ASSERT_NE(status, nullptr);
	EXPECT_EQ(status->packetType, static_cast<uint32_t>(BP_SETSTATUS));
	EXPECT_EQ(ch->setStatus(ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);
	KorvaneRelease(&ch);
	KorvaneRelease(&dev);
}

// Goes through the creation functions by pointer, as they share one signature and differ in the
// type they stamp on the object.
TEST_F(DeviceObjects, ConnectionObjects) {
	struct Case {
		KorvaneReturnCode (*create)(KorvaneObject **);
		uint32_t type;
	} const cases[] = {
	    {KorvaneUSBConnectionCreate, KORVTYPE_USBCONN},
	    {KorvaneSPIConnectionCreate, KORVTYPE_SPICONN},
	    {KorvaneTARNConnectionCreate, KORVTYPE_TARNCONN},
	    {KorvaneMeshConnectionCreate, KORVTYPE_MESHCONN},
	    {KorvaneVirtualConnectionCreate, KORVTYPE_VIRTUALCONN},
	};
	for (const Case &c : cases) {
		KorvaneObject *conn = nullptr;
		ASSERT_EQ(c.create(&conn), EKORVANE_OK);
		ASSERT_NE(conn, nullptr);
		EXPECT_EQ(conn->type, c.type);
		EXPECT_EQ(KorvaneGetRefCnt(conn), 1);
		KorvaneRelease(&conn);
	}
	KorvaneObject *conn = nullptr;
	ASSERT_EQ(KorvaneSPIConnectionCreate(&conn), EKORVANE_OK);
	// A new connection has no read thread and no open handle. The handle starts at -1 and not at
	// 0, so zero-filling alone would not give this state.
	EXPECT_EQ(KorvaneSPIConnectionCast(conn)->readThreadState, KORVANE_READTHREAD_NONE);
	EXPECT_EQ(KorvaneSPIConnectionCast(conn)->platformHandle, -1);
	KorvaneRelease(&conn);

	// A device gives back its connection when it goes.
	KorvaneDeviceHandle dev = nullptr;
	ASSERT_EQ(createTypedKorvaneDeviceHandle(&dev, KORVCLASS_DICTIONARY), EKORVANE_OK);
	// Stored directly in the device, which takes over the reference. The test does not release it
	// itself, and the fixture would report it if the device did not.
	ASSERT_EQ(KorvaneVirtualConnectionCreate(&dev->conn), EKORVANE_OK);
	KorvaneRelease(&dev);
}

// The platform layer refuses; the phone-connector open runs the driver's
// initAfterOpen and lets the driver close when it fails.
struct OpenHooks {
	// Counts calls of the close hook. It is static, so a test sets it to 0 before using it.
	static thread_local int closes;
	static KorvaneReturnCode fail(KorvaneDevice *) { return EKORVANE_BADVERSION; }
	static KorvaneReturnCode succeed(KorvaneDevice *) { return EKORVANE_OK; }
	static KorvaneReturnCode close(KorvaneDevice *) {
		closes++;
		return EKORVANE_OK;
	}
};
thread_local int OpenHooks::closes;

// Opens one device over three transports in turn, changing its connection type and connection
// object each time. The two have to agree, because the type selects the code that then uses the
// object.
TEST_F(DeviceObjects, OpeningLocalTransports) {
	KorvaneDeviceHandle dev = nullptr;
	ASSERT_EQ(createTypedKorvaneDeviceHandle(&dev, KORVCLASS_HUB), EKORVANE_OK);
	// The open path is what is tested, not the hub driver's own start.
	dev->initAfterOpen = OpenHooks::succeed;
	dev->close = OpenHooks::close;
	OpenHooks::closes = 0;
	dev->connType = KORVCONN_USB;
	ASSERT_EQ(KorvaneUSBConnectionCreate(&dev->conn), EKORVANE_OK);
	EXPECT_EQ(openTransport(dev, EKORVANE_OK), EKORVANE_UNSUPPORTED);
	// Gives the USB connection back before the next one is stored in the same field, which would
	// otherwise lose the reference.
	KorvaneRelease(&dev->conn);
	dev->connType = KORVCONN_SPI;
	ASSERT_EQ(KorvaneSPIConnectionCreate(&dev->conn), EKORVANE_OK);
	EXPECT_EQ(openTransport(dev, EKORVANE_OK), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(KorvaneSPIConnectionCast(dev->conn)->readThreadState, KORVANE_READTHREAD_NONE) << "no thread started";
	KorvaneRelease(&dev->conn);
	// The platform refused before the driver had started, so there was nothing for the driver to
	// close.
	EXPECT_EQ(OpenHooks::closes, 0);
	dev->connType = KORVCONN_LIGHTNING;
	// Succeeds without a connection object, since this path goes to the driver's initAfterOpen and
	// not through the platform layer.
	EXPECT_EQ(openTransport(dev, EKORVANE_OK), EKORVANE_OK);
	EXPECT_EQ(OpenHooks::closes, 0);
	dev->initAfterOpen = OpenHooks::fail;
	EXPECT_EQ(openTransport(dev, EKORVANE_OK), EKORVANE_BADVERSION);
	// The count goes from 0 to 1, so the failed start is closed exactly once, and the caller still
	// gets the start's error and not the result of the close.
	EXPECT_EQ(OpenHooks::closes, 1);

	uint8_t buf[8];
	size_t len = sizeof(buf);
	EXPECT_EQ(usbPlatform.scanDevices(), EKORVANE_UNSUPPORTED);
	// The calls are refused without a connection, so passing null is enough to test them.
	EXPECT_EQ(usbPlatform.readPacket(nullptr, buf, &len), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(spiPlatform.readPacket(nullptr, buf, &len), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(usbPlatform.resetDevice(dev), EKORVANE_UNSUPPORTED);
	KorvaneRelease(&dev);
}

} // namespace

// Return-code texts, the %P handle conversion and the shared helpers.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "core/channel.h"
#include "core/device.h"
#include "core/errors.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "core/object.h"
#include "zul/zul_base.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"

namespace {

// The free function that newRecord gives to korvane_init. The size passed to zul_free must be the
// allocated one, so Record has to be the same type in both. The object's address is used as the
// start of the block, so the header must come first in Record.
template <typename Record>
void freeRecord(KorvaneObject **variable) {
	zul_free(*variable, sizeof(Record));
	*variable = nullptr;
}

// Allocates a zeroed record and makes it an object of the given type without the library's own
// create functions, so fields a test does not set are zero. The caller gives it back with
// KorvaneRelease, which ends in freeRecord.
template <typename Record>
Record *newRecord(uint32_t type) {
	Record *r = static_cast<Record *>(zul_alloc(sizeof(Record), ZULM_SLEEP | ZULM_ZERO));
	korvane_init(r, type, freeRecord<Record>);
	return r;
}

// The binding of %P lasts for the whole process, and the tests may run alone or in any order. So
// both answers are fine: 0 when this call bound it, 10 when an earlier one did.
void bindP() {
	const int r = FormatInit();
	ASSERT_TRUE(r == 0 || r == 10) << r;
}

// The brackets in the format show where the converted text begins and ends, so stray blanks or a
// missing part would be seen in the comparison. Text beyond 255 characters would be cut.
std::string formatP(void *handle) {
	char buf[256];
	zul_snprintf(buf, sizeof buf, "[%P]", handle);
	return buf;
}

// A block whose first word is the given magic.
struct FakeHeader {
	// As large as a KorvaneObject, so that reading any header field stays inside the block;
	// everything after the magic is zero.
	alignas(8) unsigned char bytes[sizeof(KorvaneObject)] = {};
	explicit FakeHeader(uint32_t magic) { memcpy(bytes, &magic, sizeof magic); }
	void *get() { return bytes; }
};

} // namespace

TEST(ReturnCodes, TextsOfEveryCodeAndOfOtherValues) {
	struct Case {
		int code;
		const char *text;
	};
	// Besides every named code, the table holds numbers that must get the common text: 23 and 25
	// inside the range, 59 just after the last code, and 4096, which is an error-event code and
	// not a return code.
	const Case cases[] = {
	    {EKORVANE_OK, "Success"},
	    {EKORVANE_PERM, "Not Permitted"},
	    {EKORVANE_NOENT, "No Such Entity"},
	    {EKORVANE_TIMEOUT, "Timed Out"},
	    {EKORVANE_INTERRUPTED, "Op Interrupted"},
	    {EKORVANE_IO, "IO Issue"},
	    {EKORVANE_NOMEMORY, "Memory Issue"},
	    {EKORVANE_ACCESS, "Access (Permission) Issue"},
	    {EKORVANE_FAULT, "Address Issue"},
	    {EKORVANE_BUSY, "Resource Busy"},
	    {EKORVANE_EXIST, "Object Exists"},
	    {EKORVANE_NOTDIR, "Object is not a directory"},
	    {EKORVANE_ISDIR, "Object is a directory"},
	    {EKORVANE_INVALID, "Invalid"},
	    {EKORVANE_NFILE, "Too many open files in system"},
	    {EKORVANE_MFILE, "Too many open files"},
	    {EKORVANE_NOSPC, "Not enough space"},
	    {EKORVANE_FBIG, "File too Big"},
	    {EKORVANE_ROFS, "Read Only Filesystem"},
	    {EKORVANE_RO, "Read Only Object"},
	    {EKORVANE_UNSUPPORTED, "Operation Not Supported"},
	    {EKORVANE_INVALIDARG, "Invalid Argument"},
	    {EKORVANE_AGAIN, "Try again"},
	    {EKORVANE_NOTEMPTY, "No Empty"},
	    {EKORVANE_DUPLICATE, "Duplicate"},
	    {EKORVANE_UNEXPECTED, "Unexpected Error"},
	    {EKORVANE_EOF, "End of File"},
	    {EKORVANE_CONNREF, "Connection Refused"},
	    {EKORVANE_BADPASSWORD, "Bad Credential"},
	    {EKORVANE_NODEV, "No Such Device"},
	    {EKORVANE_PIPE, "Broken Pipe"},
	    {EKORVANE_RESOLV, "Name Resolution Failure"},
	    {EKORVANE_NETUNAVAIL, "Network Unavailable"},
	    {EKORVANE_CONNRESET, "Connection Reset"},
	    {EKORVANE_HOSTUNREACH, "No route to host"},
	    {EKORVANE_WRONGDEVICE, "Wrong Device"},
	    {EKORVANE_UNKNOWNVAL, "Unknown or Invalid Value"},
	    {EKORVANE_NOTATTACHED, "Device not Attached"},
	    {EKORVANE_INVALIDPACKET, "Invalid or Unexpected Packet"},
	    {EKORVANE_2BIG, "Argument List Too Long"},
	    {EKORVANE_BADVERSION, "Bad Version"},
	    {EKORVANE_CLOSED, "Closed"},
	    {EKORVANE_NOTCONFIGURED, "Not Configured"},
	    {EKORVANE_KEEPALIVE, "Keep Alive Failure"},
	    // Values that are not codes.
	    {-1, "Invalid return code"},
	    {23, "Invalid return code"},
	    {25, "Invalid return code"},
	    {59, "Invalid return code"},
	    {4096, "Invalid return code"},
	    {INT32_MIN, "Invalid return code"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.code);
		const char *text = Korvane_strerror(c.code);
		ASSERT_NE(text, nullptr);
		EXPECT_STREQ(text, c.text);
	}
}

TEST(HandleFormat, BindsOnceAndDescribesEveryKind) {
	bindP();
	// bindP has made sure that a binding exists, so the refusal is certain here whichever test ran
	// first.
	EXPECT_EQ(FormatInit(), 10) << "a second binding is refused";

	char small[8];
	// The length goes in as the buffer size and comes out as the number of characters without the
	// terminator: 6 for "(null)".
	size_t len = sizeof small;
	korvane_format(nullptr, small, &len);
	EXPECT_STREQ(small, "(null)");
	EXPECT_EQ(len, 6u);

	KorvaneObject *manager = newRecord<KorvaneObject>(KORVTYPE_MANAGER);
	KorvaneSetFlags(manager, KORVANE_ATTACHED_FLAG | KORVANE_OPEN_FLAG);

	// The fake headers probe the edges of the known types. One below the channel type gets a text
	// of its own, while connections, the number after the last type and a random word are all
	// reported as not a korvane.
	FakeHeader belowChannel(KORVTYPE_CHANNEL - 1);
	FakeHeader usb(KORVTYPE_USBCONN);
	FakeHeader mesh(KORVTYPE_MESHCONN);
	FakeHeader aboveLast(KORVTYPE_VIRTUALCONN + 1);
	FakeHeader junk(0x12345678u);

	struct Case {
		void *handle;
		const char *text;
	};
	const Case cases[] = {
	    {nullptr, "[(null)]"},
	    {manager, "[MANAGER (0x5)]"},
	    {belowChannel.get(), "[<not a device or user channel>]"},
	    {usb.get(), "[<not a korvane>]"},
	    {mesh.get(), "[<not a korvane>]"},
	    {aboveLast.get(), "[<not a korvane>]"},
	    {junk.get(), "[<not a korvane>]"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(formatP(c.handle), c.text);

	// A cut output still reports the whole length.
	char cut[5];
	// "MANAGER (0x5)" has 13 characters. The buffer of 5 keeps four of them and the terminator,
	// hence "MANA".
	EXPECT_EQ(zul_snprintf(cut, sizeof cut, "%P", manager), 13);
	EXPECT_STREQ(cut, "MANA");

	KorvaneRelease(&manager);
}

TEST(HandleFormat, DescribesDevices) {
	bindP();
	// Each device below points at this row, so it must outlive them.
	KorvaneUniqueDeviceDef row = {};
	row.name = "Widget";
	row.SKU = "WDG1000";

	struct Case {
		uint32_t deviceClass;
		const char *label;
		const char *text;
	};
	// The hub port is 3 in every case but is shown only for the class KORVCLASS_TARN, and the
	// label brackets appear only when the label is not empty.
	const Case cases[] = {
	    {KORVCLASS_HUB, "bench", "Widget(WDG1000) (4242) [bench]"},
	    {KORVCLASS_HUB, "", "Widget(WDG1000) (4242)"},
	    {KORVCLASS_TARN, "bench", "Widget(WDG1000) (4242) [bench][3]"},
	    {KORVCLASS_TARN, "", "Widget(WDG1000) (4242)[3]"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		KorvaneDevice *dev = newRecord<KorvaneDevice>(KORVTYPE_DEVICE);
		dev->deviceInfo.UDD = &row;
		dev->deviceInfo.class_ = c.deviceClass;
		dev->deviceInfo.serialNumber = 4242;
		dev->deviceInfo.hubPort = 3;
		zul_strlcpy(dev->deviceInfo.label, c.label, sizeof dev->deviceInfo.label);
		EXPECT_EQ(formatP(dev), std::string("[") + c.text + "]");
		KorvaneRelease(&dev);
	}
}

TEST(HandleFormat, DescribesChannels) {
	bindP();
	KorvaneUniqueDeviceDef row = {};
	row.name = "Widget";
	row.SKU = "WDG1000";
	const KorvaneUniqueChannelDef ucd = {7, KORVCHCLASS_DIGITALOUTPUT, 0, 0, 4, "Digital Output"};

	KorvaneDevice *dev = newRecord<KorvaneDevice>(KORVTYPE_DEVICE);
	dev->deviceInfo.UDD = &row;
	dev->deviceInfo.serialNumber = 4242;
	dev->deviceInfo.hubPort = 1;

	KorvaneChannel *ch = newRecord<KorvaneChannel>(KORVTYPE_CHANNEL);
	ch->class_ = KORVCHCLASS_DIGITALOUTPUT;

	// Not attached: the class name.
	EXPECT_EQ(formatP(ch), "[KorvaneDigitalOutput]");

	// Attached: definition name, serial number, hub port, index and label.
	KorvaneRetain(dev);
	// The parent field owns the reference taken just above; it is given back further down by
	// releasing the field itself.
	ch->header.parent = dev;
	ch->UCD = &ucd;
	ch->index = 2;
	KorvaneSetFlags(ch, KORVANE_ATTACHED_FLAG);
	EXPECT_EQ(formatP(ch), "[Digital Output (4242/1/2)]");
	zul_strlcpy(dev->deviceInfo.label, "bench", sizeof dev->deviceInfo.label);
	EXPECT_EQ(formatP(ch), "[Digital Output (4242/1/2) [bench]]");

	// Logging a channel while holding its run lock must not lock it again.
	KorvaneRunLock(ch);
	EXPECT_EQ(formatP(ch), "[Digital Output (4242/1/2) [bench]]");
	KorvaneRunUnlock(ch);

	// Attached flag without a parent: the class name again.
	KorvaneRelease(&ch->header.parent);
	// Releasing the field also cleared it, so the channel is still flagged as attached but has no
	// device to describe. The formatter must look at the parent and not rely on the flag alone.
	EXPECT_EQ(formatP(ch), "[KorvaneDigitalOutput]");

	KorvaneRelease(&ch);
	KorvaneRelease(&dev);
}

// The beginning of "true" is enough, in either case, and so is a whole number other than 0,
// decimal or hexadecimal. Other text counts as false, including "yes" and "1.5", which is not a
// whole number.
TEST(SharedHelpers, IsTrue) {
	struct Case {
		const char *text;
		int expected;
	};
	const Case cases[] = {
	    {nullptr, 0},
	    {"true", 1},
	    {"TRUE", 1},
	    {"tRuE", 1},
	    {"false", 0},
	    {"FALSE", 0},
	    {"tru", 1},
	    {"T", 1},
	    {"no", 0},
	    {"N", 0},
	    {"yes", 0},
	    {"12", 1},
	    {"0", 0},
	    {"0x10", 1},
	    {"0x0", 0},
	    {"-3", 1},
	    {"", 0},
	    {"1.5", 0},
	    {"f", 0},
	    {"falsey", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
		EXPECT_EQ(istrue(c.text), c.expected);
	}
}

TEST(SharedHelpers, UpperPowerOfTwo) {
	struct Case {
		uint64_t value;
		uint64_t expected;
	};
	// Powers of two come back unchanged and 0 stays 0. The last rows cross the 32-bit limit: 2^31
	// + 1 must give 2^32, which a calculation in 32 bits would lose.
	const Case cases[] = {
	    {0, 0},
	    {1, 1},
	    {2, 2},
	    {3, 4},
	    {5, 8},
	    {64, 64},
	    {65, 128},
	    {1000, 1024},
	    {(1u << 31) + 1, 1ull << 32},
	    {0xffffffffull, 1ull << 32},
	    {1ull << 32, 1ull << 32},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.value);
		EXPECT_EQ(upper_power_of_two(c.value), c.expected);
	}
}

TEST(SharedHelpers, RoundDoubleHalfAwayFromZero) {
	struct Case {
		double value;
		int places;
		double expected;
	};
	// The halves show the direction: -1.25 to one place is -12.5 in tenths, which becomes -13 and
	// so -1.3. A negative place count rounds before the point: 123456 is 1234.56 hundreds, which
	// becomes 1235 and so 123500.
	const Case cases[] = {
	    {2.344, 2, 2.34},
	    {2.346, 2, 2.35},
	    {-1.25, 1, -1.3},
	    {1.25, 1, 1.3},
	    {7, 0, 7},
	    {-0.5, 0, -1},
	    {0.5, 0, 1},
	    {-2.344, 2, -2.34},
	    {1234.5678, 3, 1234.568},
	    {0.0, 4, 0.0},
	    {123456.0, -2, 123500.0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(::testing::Message() << c.value << " to " << c.places);
		// Most decimal fractions have no exact binary form, so the comparison allows a few units
		// in the last place.
		EXPECT_DOUBLE_EQ(round_double(c.value, c.places), c.expected);
	}

	// Values with nothing left to round at the scale come back unchanged
	// instead of going through an out-of-range conversion.
	EXPECT_TRUE(isnan(round_double(NAN, 2)));
	EXPECT_EQ(round_double(INFINITY, 2), INFINITY);
	EXPECT_EQ(round_double(-INFINITY, 0), -INFINITY);
	EXPECT_EQ(round_double(1e300, 6), 1e300);
	// Even with no places to keep, 1e30 is far above the largest 64-bit integer, about 9.2e18.
	// These checks are exact because the value must come back as it went in.
	EXPECT_EQ(round_double(-1e30, 0), -1e30);
}

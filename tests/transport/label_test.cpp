// The label descriptor codec: UTF-8 labels to UTF-16 units and back, the
// UTF-8 form, the firmware fault that reads a long label back running into
// the serial-number string, and descriptors from a device that claim more
// than they hold.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "bridge/channel_bridge.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "log_capture.h"
#include "support/fake_device.h"
#include "transport/label.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The head of the serial-number string descriptor of a device whose serial
// number has n digits, starting with d1 d2: [2n + 2][3][d1][0][d2][0].
Bytes serialHead(int serial) {
	const std::string s = std::to_string(serial);
	return {static_cast<uint8_t>(2 * s.size() + 2), 3, static_cast<uint8_t>(s[0]), 0,
	    static_cast<uint8_t>(s.size() > 1 ? s[1] : 0), 0};
}

// [2 + 2k][3] and the UTF-16 little-endian units of an ASCII text.
Bytes utf16Descriptor(const std::string &ascii) {
	Bytes d = {static_cast<uint8_t>(2 + 2 * ascii.size()), 3};
	for (char c : ascii) {
		d.push_back(static_cast<uint8_t>(c));
		d.push_back(0);
	}
	return d;
}

Bytes utf8Descriptor(const std::string &text) {
	Bytes d(4 + text.size(), 0);
	d[0] = static_cast<uint8_t>(4 + text.size());
	d[1] = 3;
	d[2] = d[3] = 0xFF;
	for (size_t i = 0; i < text.size(); i++)
		d[4 + i] = static_cast<uint8_t>(text[i]);
	return d;
}

// The first 16 bytes of a descriptor with the serial-number head behind
// them, its length byte unchanged: what the faulty firmware reads back.
Bytes wrapped(const Bytes &descriptor, int serial) {
	const Bytes head = serialHead(serial);
	Bytes d = descriptor;
	for (size_t i = 16; i < d.size(); i++)
		d[i] = i - 16 < head.size() ? head[i - 16] : 0;
	return d;
}

TEST(LabelEncode, LabelsToUtf16Units) {
	struct Case {
		const char *name;
		std::string label;
		size_t capacity;
		int result;
		Bytes out;           // bytes written (and the length stored)
		const char *logLine; // warning expected, or null
	};
	const Case cases[] = {
	    {"ascii", "abc", 20, 0, {'a', 0, 'b', 0, 'c', 0}, nullptr},
	    {"empty", "", 20, 0, {}, nullptr},
	    {"two-byte sequence", "\xc3\xa9", 20, 0, {0xE9, 0}, nullptr},
	    {"three-byte sequence", "\xe2\x82\xac", 20, 0, {0xAC, 0x20}, nullptr},
	    {"surrogate pair", "\xf0\x9f\x98\x80", 20, 0, {0x3D, 0xD8, 0x00, 0xDE}, nullptr},
	    {"ten units", "abcdefghij", 20, 0,
	        {'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0, 'f', 0, 'g', 0, 'h', 0, 'i', 0, 'j', 0}, nullptr},
	    {"capacity below the size", "abc", 3, 0, {'a', 0, 'b'}, nullptr},
	    {"eleven units", "abcdefghijk", 20, EKORVANE_INVALIDARG, {}, "target exhausted error."},
	    {"cut sequence", "ab\xc3", 20, EKORVANE_INVALIDARG, {}, "source exhausted error."},
	    {"not UTF-8", "a\xc3\x28z", 20, EKORVANE_UNEXPECTED, {}, "unexpected error."},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		korvane_test::LogCapture log(KORVANE_LOG_WARNING);
		uint8_t out[24];
		memset(out, 0xEE, sizeof out);
		size_t length = c.capacity;
		EXPECT_EQ(encodeLabelString(c.label.c_str(), out, &length), c.result);
		if (c.result == 0) {
			EXPECT_EQ(length, c.out.size());
			EXPECT_EQ(Bytes(out, out + c.out.size()), c.out);
		} else {
			EXPECT_EQ(length, c.capacity);
		}
		// Nothing is written past what the length says.
		EXPECT_EQ(out[c.out.size()], 0xEE);
		if (c.logLine != nullptr) {
			EXPECT_EQ(log.count(c.logLine), 1) << c.logLine;
		}
	}
}

TEST(LabelWrapError, MatchesOnlyTheSerialNumberHeadBehindSevenNarrowUnits) {
	const Bytes eight = utf16Descriptor("abcdefgh");
	const Bytes nine = utf16Descriptor("abcdefghi");
	Bytes wideUnit = wrapped(eight, 12345);
	wideUnit[5] = 0x20; // the second unit is not below 256
	struct Case {
		const char *name;
		Bytes descriptor;
		int serial;
		int expected;
	};
	const Case cases[] = {
	    {"wrapped, two bytes compared", wrapped(eight, 12345), 12345, 1},
	    {"wrapped, four bytes compared", wrapped(nine, 12345), 12345, 1},
	    {"one-digit serial", wrapped(nine, 7), 7, 1},
	    {"negative serial", wrapped(nine, -5), -5, 1},
	    {"other serial length", wrapped(nine, 12345), 123, 0},
	    {"other first digit", wrapped(nine, 12345), 22345, 0},
	    {"not wrapped", nine, 12345, 0},
	    {"seven units are never wrapped", utf16Descriptor("abcdefg"), 12345, 0},
	    {"a wide unit", wideUnit, 12345, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(labelHasWrapError(c.serial, c.descriptor.data()), c.expected);
	}
	// A length byte of 128 or more reads as negative: never wrapped.
	Bytes negative = wrapped(nine, 12345);
	negative[0] = 0x90;
	EXPECT_EQ(labelHasWrapError(12345, negative.data()), 0);
}

// Descriptors as a device returns them, decoded into a 41-byte label; the
// buffer is exactly the descriptor's bytes unless said otherwise.
TEST(LabelDecode, DescriptorsToLabels) {
	const std::string forty(40, 'x');
	Bytes longUtf16 = {44, 3};
	for (int i = 0; i < 21; i++) {
		longUtf16.push_back(0xE9); // 21 units of two UTF-8 bytes: 42 bytes
		longUtf16.push_back(0);
	}
	struct Case {
		const char *name;
		Bytes descriptor;
		size_t extra; // buffer bytes behind the descriptor
		int serial;
		int result;
		std::string label;
		const char *logLine;
	};
	const Case cases[] = {
	    {"UTF-16", utf16Descriptor("abc"), 0, 1, 0, "abc", nullptr},
	    {"UTF-16, wide units", {6, 3, 0xE9, 0, 0xAC, 0x20}, 0, 1, 0, "\xc3\xa9\xe2\x82\xac", nullptr},
	    {"empty", {2, 3}, 0, 1, 0, "", nullptr},
	    {"odd length drops the half unit", {5, 3, 'a', 0, 'b'}, 0, 1, 0, "a", nullptr},
	    {"UTF-8 form", utf8Descriptor("xyz\xc3\xa9"), 0, 1, 0, "xyz\xc3\xa9", "Found a wrap-around bug style label."},
	    {"UTF-8 form of 40 bytes", utf8Descriptor(forty), 0, 1, 0, forty, nullptr},
	    {"marker below five bytes is UTF-16", {4, 3, 0xFF, 0xFF}, 0, 1, 0, "\xef\xbf\xbf", nullptr},
	    {"length of 128 or more", {0x80, 3, 'a', 0}, 0, 1, 0, "", nullptr},
	    {"wrapped: cut to seven", wrapped(utf16Descriptor("abcdefghij"), 4242), 0, 4242, 0, "abcdefg",
	        "Detected getLabel error - label is being truncated to first 7 characters."},
	    {"serial head of another serial decodes whole", wrapped(utf16Descriptor("abcdefgh"), 12345), 0, 999, 0,
	        "abcdefg\xcc\x8c", nullptr},
	    // Faults: refused, the label stays empty, nothing is read or copied
	    // past the descriptor or the label.
	    {"UTF-8 text longer than the label", utf8Descriptor(forty + "y"), 0, 1, EKORVANE_INVALIDARG, "",
	        "does not fit the label"},
	    {"UTF-16 text longer than the label", longUtf16, 0, 1, EKORVANE_INVALIDARG, "", "target exhausted error."},
	    {"length beyond the buffer", {30, 3, 'a', 0, 'b', 0}, 0, 1, EKORVANE_INVALIDARG, "",
	        "is longer than the 6 bytes read"},
	    {"lone high surrogate", {4, 3, 0x00, 0xD8}, 0, 1, EKORVANE_INVALIDARG, "", "source exhausted error."},
	    {"lone low surrogate", {4, 3, 0x00, 0xDC}, 0, 1, EKORVANE_UNEXPECTED, "", "unexpected error."},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		korvane_test::LogCapture log;
		// Exactly the descriptor's bytes on the heap, so a read past them
		// is caught by the address sanitizer.
		Bytes buffer = c.descriptor;
		buffer.resize(c.descriptor.size() + c.extra);
		buffer.shrink_to_fit();
		char label[KORVANE_LABEL_TEXT_MAX + 1];
		memset(label, 'Z', sizeof label);
		EXPECT_EQ(decodeLabelString(buffer.data(), buffer.size(), label, c.serial), c.result);
		EXPECT_EQ(std::string(label), c.label);
		if (c.logLine != nullptr) {
			EXPECT_EQ(log.count(c.logLine), 1) << log.text();
		}
	}
}

TEST(LabelDecode, AWrappedDescriptorIsCutInPlace) {
	Bytes d = wrapped(utf16Descriptor("abcdefghi"), 12345);
	char label[KORVANE_LABEL_TEXT_MAX + 1];
	ASSERT_EQ(decodeLabelString(d.data(), d.size(), label, 12345), 0);
	Bytes expected = utf16Descriptor("abcdefg");
	expected.resize(d.size(), 0);
	EXPECT_EQ(d, expected);
}

// A device whose firmware has the read-back fault, behind the core's label
// writer: a label of more than seven characters reads back cut, is written
// again in the UTF-8 form and then reads back whole; one of more than 12
// bytes cannot be, and the label is cleared.
struct FaultyFirmware {
	Bytes flash;
	int serial = 0;
	std::vector<Bytes> writes;
};
FaultyFirmware g_device;

int faultySetLabel(KorvaneDevice *, const uint8_t *descriptor) {
	g_device.flash.assign(descriptor, descriptor + descriptor[0]);
	g_device.writes.push_back(g_device.flash);
	return EKORVANE_OK;
}

int faultyRefreshLabel(KorvaneDevice *device) {
	Bytes readBack = g_device.flash.size() > 16 ? wrapped(g_device.flash, g_device.serial) : g_device.flash;
	return decodeLabelString(readBack.data(), readBack.size(), device->deviceInfo.label, g_device.serial);
}

TEST(LabelWriteOnFaultyFirmware, LongLabelsAreRewrittenInTheUtf8Form) {
	struct Case {
		const char *name;
		std::string label;
		int result;
		std::string stored;
		std::vector<int> forms; // length bytes of the descriptors written
	};
	const Case cases[] = {
	    {"short label", "short", 0, "short", {12}},
	    {"seven characters", "abcdefg", 0, "abcdefg", {16}},
	    {"ten characters", "abcdefghij", 0, "abcdefghij", {22, 14}},
	    {"twelve bytes", "abcdefgh\xc3\xa9\xc3\xa9", 0, "abcdefgh\xc3\xa9\xc3\xa9", {22, 16}},
	    {"thirteen bytes", "abcdefgh\xe2\x82\xac\xc3\xa9", EKORVANE_INVALIDARG, "", {22, 2}},
	};
	const uint32_t uid = korvane_test::findRowOfClass(KORVCLASS_GENERIC, KORVCONN_USB);
	ASSERT_NE(uid, 0u);
	KorvaneDevice *device = nullptr;
	ASSERT_EQ(createKorvaneDevice(KORVCONN_USB, korvane_test::findRowByUid(uid), 100, nullptr, 54321, &device), 0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_device = FaultyFirmware();
		g_device.serial = 54321;
		EXPECT_EQ(writeDeviceLabelWith(device, c.label.c_str(), faultySetLabel, faultyRefreshLabel), c.result);
		std::vector<int> forms;
		for (const Bytes &w : g_device.writes)
			forms.push_back(w[0]);
		EXPECT_EQ(forms, c.forms);
		if (c.result == 0) {
			EXPECT_EQ(std::string(device->deviceInfo.label), c.stored);
		}
	}
	KorvaneRelease(&device);
}

} // namespace

// The label descriptor codec of USB and SPI devices: UTF-8 label text to
// the UTF-16 units of a string descriptor and back, and the check for the
// firmware fault that reads long labels back wrong.
#include "transport/label.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bridge/channel_bridge.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_printf.h"
#include "zul/zul_utf.h"

namespace {

// The most UTF-16 units a descriptor's signed length byte can announce
// (127 bytes, its two header bytes included), rounded up; more than the
// label field's 40 bytes of UTF-8 ever take, so a longer text is always
// caught as not fitting rather than cut.
constexpr int KORVANE_LABEL_MAX_UNITS = 64;

// Logs a failed conversion and answers its code.
int conversionError(cvtutf_result res) {
	switch (res) {
	case CVTUTF_SOURCE_EXHAUSTED:
		logwarn("source exhausted error.");
		return EKORVANE_INVALIDARG;
	case CVTUTF_TARGET_EXHAUSTED:
		logwarn("target exhausted error.");
		return EKORVANE_INVALIDARG;
	default:
		logwarn("unexpected error.");
		return EKORVANE_UNEXPECTED;
	}
}

} // namespace

extern "C" {

// UTF-8 label text to UTF-16 little-endian code units. Nothing is copied
// when the conversion fails; a capacity below the encoded size gives a
// shortened copy and leaves the capacity in *length.
int encodeLabelString(const char *label, uint8_t *out, size_t *length) {
	if (label == nullptr)
		label = "";
	cvtutf_utf16 units[KORVANE_LABEL_UTF16_MAX / 2];
	const cvtutf_utf8 *src = reinterpret_cast<const cvtutf_utf8 *>(label);
	const cvtutf_utf8 *srcEnd = src + strlen(label);
	cvtutf_utf16 *dst = units;
	const cvtutf_result res =
	    ConvertUTF8toUTF16(&src, srcEnd, &dst, units + (sizeof units / sizeof units[0]), CVTUTF_STRICT);
	if (res != CVTUTF_OK)
		return conversionError(res);
	const size_t bytes = static_cast<size_t>(dst - units) * 2;
	if (out != nullptr && length != nullptr) {
		if (*length >= bytes)
			*length = bytes;
		for (size_t i = 0; i < *length; i++) {
			const cvtutf_utf16 unit = units[i / 2];
			out[i] = (i % 2 == 0) ? static_cast<uint8_t>(unit & 0xFF) : static_cast<uint8_t>(unit >> 8);
		}
	}
	return EKORVANE_OK;
}

// The firmware of some devices reads a label of more than seven characters
// back running into the serial-number string descriptor that follows it in
// flash: the descriptor's bytes from offset 16 then equal the head of that
// descriptor.
int labelHasWrapError(int serialNumber, const uint8_t *descriptor) {
	if (descriptor == nullptr)
		return 0;
	const int length = static_cast<int8_t>(descriptor[0]);
	if (length <= 16)
		return 0;
	for (int i = 3; i <= 15; i += 2)
		if (descriptor[i] != 0)
			return 0;
	char serial[16];
	int n = zul_snprintf(serial, sizeof serial, "%d", serialNumber);
	if (n < 0)
		n = 0;
	if (n > 7)
		n = 7;
	const uint8_t pattern[6] = {
	    static_cast<uint8_t>(2 * n + 2),
	    3,
	    static_cast<uint8_t>(n > 0 ? serial[0] : 0),
	    0,
	    static_cast<uint8_t>(n > 1 ? serial[1] : 0),
	    0,
	};
	// Compare as zero-terminated byte strings over at most length - 16
	// bytes; the descriptor holds at most 22 bytes.
	const int limit = length - 16;
	for (int i = 0; i < limit && 16 + i < KORVANE_LABEL_DESCRIPTOR_SIZE; i++) {
		const uint8_t a = descriptor[16 + i];
		const uint8_t b = i < 6 ? pattern[i] : 0;
		if (a != b)
			return 0;
		if (a == 0)
			break;
	}
	return 1;
}

} // extern "C"

extern "C" {

int UTF16toUTF8(const uint8_t *units, int byteLength, char *out) {
	ZUL_ASSERT(out != nullptr);
	// The descriptor's bytes need not be aligned for 16-bit units.
	cvtutf_utf16 source[KORVANE_LABEL_MAX_UNITS];
	int count = byteLength > 0 ? byteLength / 2 : 0;
	if (count > KORVANE_LABEL_MAX_UNITS)
		count = KORVANE_LABEL_MAX_UNITS;
	for (int i = 0; i < count; i++)
		source[i] = static_cast<cvtutf_utf16>(units[2 * i] | (units[2 * i + 1] << 8));
	const cvtutf_utf16 *src = source;
	cvtutf_utf8 *dst = reinterpret_cast<cvtutf_utf8 *>(out);
	const cvtutf_result res =
	    ConvertUTF16toUTF8(&src, source + count, &dst, dst + KORVANE_LABEL_TEXT_MAX, CVTUTF_STRICT);
	return res == CVTUTF_OK ? EKORVANE_OK : conversionError(res);
}

int decodeLabelString(uint8_t *descriptor, size_t size, char *label, int serialNumber) {
	ZUL_ASSERT(descriptor != nullptr && label != nullptr);
	memset(label, 0, KORVANE_LABEL_TEXT_MAX + 1);
	if (size < 1)
		return EKORVANE_INVALIDARG;
	int length = static_cast<int8_t>(descriptor[0]);
	// The length byte comes from the device: it may not claim bytes the
	// buffer does not hold.
	if (length > 0 && static_cast<size_t>(length) > size) {
		logwarn("Label descriptor of %d bytes is longer than the %d bytes read.", length, static_cast<int>(size));
		return EKORVANE_INVALIDARG;
	}
	if (labelHasWrapError(serialNumber, descriptor)) {
		memset(descriptor + 16, 0, static_cast<size_t>(length - 16));
		descriptor[0] = 16;
		length = 16;
		logwarn("Detected getLabel error - label is being truncated to first 7 characters. Please setLabel again to "
		        "correct this.");
	}
	if (length >= 5 && descriptor[2] == 0xFF && descriptor[3] == 0xFF) {
		logdebug("Found a wrap-around bug style label.");
		const size_t textLength = static_cast<size_t>(length - 4);
		if (textLength > KORVANE_LABEL_TEXT_MAX) {
			logwarn("UTF-8 label of %d bytes does not fit the label.", static_cast<int>(textLength));
			return EKORVANE_INVALIDARG;
		}
		memcpy(label, descriptor + 4, textLength);
		label[textLength] = '\0';
		return EKORVANE_OK;
	}
	const int res = UTF16toUTF8(descriptor + 2, length - 2, label);
	// A text that did not convert whole is no label.
	if (res != EKORVANE_OK)
		memset(label, 0, KORVANE_LABEL_TEXT_MAX + 1);
	return res;
}

} // extern "C"

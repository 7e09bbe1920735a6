// Return-code texts, the %P handle conversion and small shared helpers.
#include "core/errors.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "core/channel.h"
#include "core/device.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "core/object.h"
#include "network/network.h"
#include "zul/zul_lock.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"

namespace {

struct CodeText {
	int code;
	const char *text;
};

// The texts of the return codes, as applications and logs show them.
constexpr CodeText kCodeTexts[] = {
    {0, "Success"},
    {1, "Not Permitted"},
    {2, "No Such Entity"},
    {3, "Timed Out"},
    {4, "Op Interrupted"},
    {5, "IO Issue"},
    {6, "Memory Issue"},
    {7, "Access (Permission) Issue"},
    {8, "Address Issue"},
    {9, "Resource Busy"},
    {10, "Object Exists"},
    {11, "Object is not a directory"},
    {12, "Object is a directory"},
    {13, "Invalid"},
    {14, "Too many open files in system"},
    {15, "Too many open files"},
    {16, "Not enough space"},
    {17, "File too Big"},
    {18, "Read Only Filesystem"},
    {19, "Read Only Object"},
    {20, "Operation Not Supported"},
    {21, "Invalid Argument"},
    {22, "Try again"},
    {26, "No Empty"},
    {27, "Duplicate"},
    {28, "Unexpected Error"},
    {31, "End of File"},
    {35, "Connection Refused"},
    {37, "Bad Credential"},
    {40, "No Such Device"},
    {41, "Broken Pipe"},
    {44, "Name Resolution Failure"},
    {45, "Network Unavailable"},
    {46, "Connection Reset"},
    {48, "No route to host"},
    {50, "Wrong Device"},
    {51, "Unknown or Invalid Value"},
    {52, "Device not Attached"},
    {53, "Invalid or Unexpected Packet"},
    {54, "Argument List Too Long"},
    {55, "Bad Version"},
    {56, "Closed"},
    {57, "Not Configured"},
    {58, "Keep Alive Failure"},
};
static_assert(sizeof kCodeTexts / sizeof kCodeTexts[0] == 44, "44 return codes");

constexpr const char *kInvalidCode = "Invalid return code";

// One below the channel magic: a header that is neither a device nor a
// user channel.
constexpr uint32_t kNotDeviceOrChannelMagic = KORVTYPE_CHANNEL - 1;

// Copies text into the handler's buffer, cut and terminated, and reports
// the whole length.
void put(const char *text, char *buffer, size_t *length) {
	const size_t size = *length;
	const size_t n = strlen(text);
	if (size > 0) {
		const size_t k = n < size - 1 ? n : size - 1;
		memcpy(buffer, text, k);
		buffer[k] = '\0';
	}
	*length = n;
}

// The name of a channel class, or "" for a value the name table lacks.
const char *channelClassName(uint32_t chclass) {
	for (uint32_t i = 0; Korv_ChannelClassName[i] != nullptr; i++)
		if (i == chclass)
			return Korv_ChannelClassName[i];
	return "";
}

// "name(model code) (serial)", with the label in brackets when there is
// one and, for a hub-port device, the hub port.
void describeDevice(const KorvaneDevice *device, char *buf, size_t size) {
	const KorvaneDeviceInfo &info = device->deviceInfo;
	const char *name = info.UDD != nullptr && info.UDD->name != nullptr ? info.UDD->name : "";
	const char *sku = info.UDD != nullptr && info.UDD->SKU != nullptr ? info.UDD->SKU : "";
	const bool hasLabel = info.label[0] != '\0';
	if (info.class_ == KORVCLASS_TARN) {
		if (hasLabel)
			zul_snprintf(buf, size, "%s(%s) (%d) [%s][%d]", name, sku, info.serialNumber, info.label, info.hubPort);
		else
			zul_snprintf(buf, size, "%s(%s) (%d)[%d]", name, sku, info.serialNumber, info.hubPort);
	} else {
		if (hasLabel)
			zul_snprintf(buf, size, "%s(%s) (%d) [%s]", name, sku, info.serialNumber, info.label);
		else
			zul_snprintf(buf, size, "%s(%s) (%d)", name, sku, info.serialNumber);
	}
}

// An attached channel: "name (serial/hub port/index)" with its device's
// label in brackets when there is one; any other channel: its class name.
void describeChannel(KorvaneChannel *channel, char *buf, size_t size) {
	// The parent link is read under the channel's run lock, which this
	// thread may already hold (a log line written while it does must not
	// lock it again). While the run lock is held the parent cannot be
	// replaced, and the channel's own reference keeps it alive.
	zul_tlock *runlock = channel->header.runlock;
	const bool alreadyHeld = zul_tlock_haswriter(runlock, zul_self()) != 0;
	if (!alreadyHeld)
		zul_tlock_lock(runlock);

	const KorvaneDevice *parent = channel->header.parent;
	const bool attached = KorvaneCKFlagsNoLock(channel, KORVANE_ATTACHED_FLAG) != 0;
	if (attached && parent != nullptr && channel->UCD != nullptr) {
		const char *name = channel->UCD->name != nullptr ? channel->UCD->name : "";
		const KorvaneDeviceInfo &info = parent->deviceInfo;
		if (info.label[0] != '\0')
			zul_snprintf(
			    buf, size, "%s (%d/%d/%d) [%s]", name, info.serialNumber, info.hubPort, channel->index, info.label);
		else
			zul_snprintf(buf, size, "%s (%d/%d/%d)", name, info.serialNumber, info.hubPort, channel->index);
	} else {
		zul_snprintf(buf, size, "%s", channelClassName(channel->class_));
	}

	if (!alreadyHeld)
		zul_tlock_unlock(runlock);
}

} // namespace

// The network layer's description of a socket connection, "type://peer".
extern "C" const char *netConnInfo(struct KorvaneNetConn *connection, char *buf, size_t size);

extern "C" {

const char *Korvane_strerror(int code) {
	for (const CodeText &entry : kCodeTexts)
		if (entry.code == code)
			return entry.text;
	return kInvalidCode;
}

int FormatInit(void) { return zul_register_formatter(nullptr, 'P', korvane_format); }

const char *korvane_describe_object(void *handle, char *buf, size_t size) {
	if (buf == nullptr || size == 0)
		return buf;
	buf[0] = '\0';
	if (KorvaneChannel *channel = KorvaneChannelCast(handle)) {
		describeChannel(channel, buf, size);
	} else if (KorvaneDevice *device = KorvaneDeviceCast(handle)) {
		describeDevice(device, buf, size);
	} else if (KorvaneNetConn *connection = KorvaneNetConnCast(handle)) {
		const char *text = netConnInfo(connection, buf, size);
		if (text != buf)
			zul_strlcpy(buf, text != nullptr ? text : "", size);
	} else {
		zul_strlcpy(buf, "<not a korvane>", size);
	}
	return buf;
}

void korvane_format(void *handle, char *buffer, size_t *length) {
	if (handle == nullptr) {
		put("(null)", buffer, length);
		return;
	}
	uint32_t magic;
	memcpy(&magic, handle, sizeof magic);
	switch (magic) {
	case KORVTYPE_CHANNEL:
	case KORVTYPE_DEVICE:
	case KORVTYPE_NETCONN: {
		char text[KORVANE_DESCRIPTION_MAX];
		put(korvane_describe_object(handle, text, sizeof text), buffer, length);
		return;
	}
	case KORVTYPE_MANAGER: {
		// The caller may hold the manager's lock: read the flags without it.
		char text[32];
		zul_snprintf(text, sizeof text, "MANAGER (0x%x)", KorvaneCKFlagsNoLock(handle, 0xffffffffu));
		put(text, buffer, length);
		return;
	}
	case kNotDeviceOrChannelMagic:
		put("<not a device or user channel>", buffer, length);
		return;
	default:
		put("<not a korvane>", buffer, length);
		return;
	}
}

// ---------------------------------------------------------------------------
// Helpers

int istrue(const char *text) {
	if (text == nullptr)
		return 0;
	if (zul_strcasecmp(text, "true") == 0)
		return 1;
	if (zul_strcasecmp(text, "false") == 0)
		return 0;
	if (text[0] == 't' || text[0] == 'T')
		return 1;
	if (text[0] == 'n' || text[0] == 'N')
		return 0;
	int32_t value = 0;
	if (zul_strto32(text, 0, &value) != 0)
		return 0;
	return value != 0 ? 1 : 0;
}

uint64_t upper_power_of_two(uint64_t value) {
	uint64_t v = value - 1;
	v |= v >> 1;
	v |= v >> 2;
	v |= v >> 4;
	v |= v >> 8;
	v |= v >> 16;
	return v + 1;
}

double round_double(double value, int places) {
	const double scale = pow(10.0, places);
	const double s = value * scale;
	const double t = s >= 0 ? s + 0.5 : s - 0.5;
	// A NaN, an infinity or a scaled value beyond the 64-bit integers has no
	// fraction left to round at this scale: it is answered unchanged rather
	// than converted out of range.
	if (!(t > -9223372036854775808.0 && t < 9223372036854775808.0))
		return value;
	const int64_t n = static_cast<int64_t>(t);
	return static_cast<double>(n) / scale;
}

} // extern "C"

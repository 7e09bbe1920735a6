// Row lookup in the device definition table, the walk over a row's
// channels, the channel attribute lookup, typed creation of devices and
// channels, the channel's path to its device, and the open-match record.
//
// The tables are generated: the rows into devices.gen.cpp, the drivers by
// device class and their names into device/drivers.gen.cpp (both by
// tools/gen_devices.py), the channel class names and network attributes
// into class/classes.gen.cpp (tools/gen_classes.py).

#include "core/devices.h"

#include <stddef.h>
#include <stdint.h>

#include "class/classengine.h"
#include "core/object.h"
#include "device/driver.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"

namespace {

bool isTableEnd(const KorvaneUniqueDeviceDef *def) { return def->type == KORVANE_DEF_END; }

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Row lookup

KorvaneReturnCode matchUniqueDevice(
    KorvaneConnectionType connType, int vendorID, int productID, int interfaceNum, int version, int *rowIndex) {
	if (rowIndex == nullptr)
		return EKORVANE_FAULT;

	if (connType == KORVCONN_USB) {
		const bool older = static_cast<unsigned>(vendorID) == KORVANE_USB_VENDOR_ID_ALT;
		const bool mainInRange = static_cast<unsigned>(vendorID) == KORVANE_USB_VENDOR_ID &&
		                         productID >= static_cast<int>(KORVANE_USB_PRODUCT_ID_MIN) &&
		                         productID <= static_cast<int>(KORVANE_USB_PRODUCT_ID_MAX);
		if (!older && !mainInRange)
			return EKORVANE_UNSUPPORTED;
	}

	// Versions are compared as signed values so that a negative version,
	// which no row's range holds, matches nothing.
	const int64_t v = version;
	for (int i = 0; !isTableEnd(&Korvane_Unique_Device_Def[i]); i++) {
		const KorvaneUniqueDeviceDef *def = &Korvane_Unique_Device_Def[i];
		if (def->type != static_cast<uint32_t>(connType))
			continue;
		if (static_cast<int64_t>(def->vendorID) != static_cast<int64_t>(vendorID) ||
		    static_cast<int64_t>(def->productID) != static_cast<int64_t>(productID) ||
		    static_cast<int64_t>(def->interfaceNum) != static_cast<int64_t>(interfaceNum))
			continue;
		if (v >= static_cast<int64_t>(def->versionLow) && v < static_cast<int64_t>(def->versionHigh)) {
			*rowIndex = i;
			return EKORVANE_OK;
		}
	}
	return EKORVANE_NOENT;
}

KorvaneReturnCode getUniqueChannelDef(const KorvaneUniqueDeviceDef *def, Korvane_ChannelClass /*chclass*/,
    int uniqueIndex, int *index, const KorvaneUniqueChannelDef **ucd) {
	if (def == nullptr || index == nullptr || ucd == nullptr)
		return EKORVANE_FAULT;
	if (uniqueIndex < 0)
		return EKORVANE_NOENT;

	int64_t remaining = uniqueIndex;
	for (int j = 0; j < KORVANE_MAX_CHANNELDEFS && def->channels[j].uid != KORVANE_DEF_END; j++) {
		const KorvaneUniqueChannelDef *c = &def->channels[j];
		if (remaining < static_cast<int64_t>(c->count)) {
			*index = static_cast<int>(c->index + remaining);
			*ucd = c;
			return EKORVANE_OK;
		}
		remaining -= c->count;
	}
	return EKORVANE_NOENT;
}

// ---------------------------------------------------------------------------
// Channel attributes

const KorvaneChannelAttributeDef *getKorvaneChannelAttributesByClass(Korvane_ChannelClass chclass) {
	for (const KorvaneChannelAttributeDef *a = Korvane_Channel_Attribute_Def; a->class_ != KORVANE_DEF_END; a++)
		if (a->class_ == static_cast<uint32_t>(chclass))
			return a;
	return nullptr;
}

const KorvaneChannelAttributeDef *getKorvaneChannelAttributes(KorvaneChannel *ch) {
	if (ch == nullptr)
		return nullptr;
	return getKorvaneChannelAttributesByClass(static_cast<Korvane_ChannelClass>(ch->class_));
}

int allowNetworkAccess(KorvaneChannel *ch, int exclusive) {
	if (ch == nullptr)
		return 0;
	const KorvaneChannelAttributeDef *a = getKorvaneChannelAttributes(ch);
	if (a == nullptr) {
		logerr("No channel attribute definition found for channel class:0x%x", ch->class_);
		return 0;
	}
	if (!(a->flags & KORVANE_CHATTR_NETWORK))
		return 0;
	if (exclusive && (a->flags & KORVANE_CHATTR_EXCLUSIVE))
		return 0;
	return 1;
}

// ---------------------------------------------------------------------------
// Typed creation

KorvaneReturnCode createTypedKorvaneDeviceHandle(KorvaneDeviceHandle *device, Korvane_DeviceClass dclass) {
	ZUL_ASSERT_TEXT(device != nullptr, "device");
	// The driver table, written by tools/gen_devices.py, holds every class.
	const DeviceDriver *driver = deviceDriverOfClass(static_cast<uint32_t>(dclass));
	if (driver == nullptr)
		return EKORVANE_UNEXPECTED;
	return createDriverDevice(driver, device);
}

KorvaneReturnCode createTypedKorvaneChannelHandle(KorvaneChannelHandle *channel, Korvane_ChannelClass chclass) {
	ZUL_ASSERT_TEXT(channel != nullptr, "channel");
	// The class table, written by tools/gen_classes.py, holds every class.
	const KorvaneClassDef *def = korvaneClassDef(static_cast<uint32_t>(chclass));
	if (def == nullptr)
		return EKORVANE_UNEXPECTED;
	return kcCreate(def, channel);
}

// ---------------------------------------------------------------------------
// A channel's packets to its device

KorvaneReturnCode deviceBridgeInput(KorvaneChannel *ch, BridgePacket *bp, int runLock) {
	ZUL_ASSERT(ch != nullptr);
	// A network channel's packets travel to the server by the dispatcher.
	// One atomic read of the flag word: the flag changes only as the
	// channel attaches or detaches, and the object lock would be left
	// again before the answer is used either way.
	if (KorvaneCKFlagsNoLock(ch, KORVANE_NETWORK_FLAG))
		return EKORVANE_OK;

	if (runLock)
		KorvaneRunLock(ch);
	KorvaneReturnCode res;
	KorvaneDevice *dev = ch->header.parent;
	if (dev == nullptr)
		res = EKORVANE_NOTATTACHED;
	else if (dev->bridgeInput == nullptr)
		res = EKORVANE_UNSUPPORTED;
	else
		res = dev->bridgeInput(ch, bp);
	if (runLock)
		KorvaneRunUnlock(ch);
	return res;
}

int supportedBridgePacket(KorvaneChannel *ch, BridgePacketType bpt) {
	if (ch == nullptr || ch->UCD == nullptr)
		return 0;
	return supportedBridgePacketByUID(ch->UCD->uid, bpt);
}

// ---------------------------------------------------------------------------
// The open-match record

KorvaneOpenInfo *mallocKorvaneOpenInfo(void) {
	auto *info = static_cast<KorvaneOpenInfo *>(zul_alloc(sizeof(KorvaneOpenInfo), ZULM_SLEEP | ZULM_ZERO));
	info->channel = KORVANE_OPENINFO_DEFAULT_CHANNEL;
	info->serialNumber = KORVANE_OPENINFO_DEFAULT_SERIALNUMBER;
	info->hubPort = KORVANE_OPENINFO_DEFAULT_HUBPORT;
	info->openMode = KORVANE_OPENMODE_NONE;
	info->timeout = KORVANE_OPENINFO_DEFAULT_TIMEOUT;
	return info;
}

// The strings are owned copies made by the criteria setters.
void freeKorvaneOpenInfo(KorvaneOpenInfo *info) {
	if (info == nullptr)
		return;
	if (info->label != nullptr)
		zul_free(info->label, ZUL_UNKNOWN_SIZE);
	if (info->serverName != nullptr)
		zul_free(info->serverName, ZUL_UNKNOWN_SIZE);
	zul_free(info, sizeof(KorvaneOpenInfo));
}

} // extern "C"

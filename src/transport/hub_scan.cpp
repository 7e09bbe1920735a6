// The port scan of a smart hub: the hub's port string, read from the hub
// (USB string 5, the SPI layer) or from the hub record (mesh and phone
// hubs), keeps the devices in the hub's child slots in step with its ports.
// Slot p holds the smart device on port p; slot P + i * P + p the pseudo
// device of mode entry i on port p, kept whatever the port is doing.
//
// The scan runs on the scanning thread without devicesLock; it takes the
// lock for each attach, and detaches without it (a detach waits for
// attach entries whose handlers may take the lock).

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/channel.h"
#include "core/channelreg.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/korvane.h"
#include "core/manager.h"
#include "core/object.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "transport/connection.h"
#include "transport/hub.h"
#include "transport/platform/platform.h"
#include "util/log_internal.h"

namespace {

constexpr const char *kChannelSrc = KORVANE_CHANNEL_LOGSRC;
constexpr size_t kEntryLength = 6;
// Room for 12 entries and the terminating zero is zeroed before a read.
constexpr size_t kZeroedPrefix = 73;

// Empties the slot when it still holds the child (one step under the
// hub's member lock) and answers whether it did: the slot's reference is
// then the caller's. A slot another thread refilled meanwhile stays.
bool takeChild(KorvaneDevice *hub, int slot, KorvaneDevice *child) {
	KorvaneDeviceMemberLock(hub);
	const bool taken = hub->children[slot] == child;
	if (taken)
		hub->children[slot] = nullptr;
	KorvaneDeviceMemberUnlock(hub);
	return taken;
}

bool hubIsAttached(KorvaneDevice *hub) {
	return KorvaneCKFlags(hub, KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG) == KORVANE_ATTACHED_FLAG;
}

// The hub's port string into text (KORVANE_PLATFORM_STRING_SIZE bytes):
// 0 with the text, 1 when the scan ends with 0 without touching a child,
// or the scan's error.
int readPortString(KorvaneDevice *hub, char *text) {
	memset(text, 0, kZeroedPrefix);
	const KorvaneUniqueDeviceDef *def = hub->deviceInfo.UDD;
	switch (def->type) {
	case KORVCONN_USB: {
		const KorvaneUSBConnection *conn = KorvaneUSBConnectionCast(hub->conn);
		if (conn == nullptr ||
		    usbPlatformOps()->getString(const_cast<KorvaneUSBConnection *>(conn), 5, text) != EKORVANE_OK) {
			logwarn("Couldn't get TARN string from a Hub - maybe detaching.");
			return 1;
		}
		break;
	}
	case KORVCONN_SPI:
		if (spiPlatformOps()->getTARNDevicesString(text, KORVANE_PLATFORM_STRING_SIZE) != EKORVANE_OK) {
			logerr("Failed to get port string from SPI attached hub");
			return EKORVANE_UNEXPECTED;
		}
		break;
	case KORVCONN_MESH:
	case KORVCONN_LIGHTNING: {
		KorvaneHubDevice *h = hubOf(hub);
		KorvaneLock(hub);
		memcpy(text, h->portString, sizeof h->portString);
		KorvaneUnlock(hub);
		break;
	}
	default:
		return EKORVANE_UNEXPECTED;
	}
	text[KORVANE_PLATFORM_STRING_SIZE - 1] = '\0';
	return EKORVANE_OK;
}

// Whether the channel's criteria name this hub (serial number, label).
bool wantsHub(const KorvaneChannel *ch, const KorvaneDevice *hub) {
	const KorvaneOpenInfo *info = ch->openInfo;
	if ((info->criteria & KORVANE_CRITERIA_SERIALNUMBER) != 0 && info->serialNumber != hub->deviceInfo.serialNumber)
		return false;
	if ((info->criteria & KORVANE_CRITERIA_LABEL) != 0 && info->label != nullptr &&
	    strcmp(info->label, hub->deviceInfo.label) != 0)
		return false;
	return true;
}

} // namespace

extern "C" {

void hubDropChild(KorvaneDevice *hub, int slot, KorvaneDevice *child) {
	deviceDetach(child, 1);
	if (takeChild(hub, slot, child)) {
		KorvaneDevice *slotReference = child;
		KorvaneRelease(&slotReference);
	}
}

int hubPortCountOf(const KorvaneDevice *hub) {
	const KorvaneUniqueDeviceDef *def = hub != nullptr ? hub->deviceInfo.UDD : nullptr;
	if (def == nullptr || def->class_ != KORVCLASS_HUB)
		return 0;
	const uint32_t n = def->devChannelCnts.counts[0];
	return n <= KORVANE_HUB_MAX_PORTS ? static_cast<int>(n) : KORVANE_HUB_MAX_PORTS;
}

void decodeTarnEntry(const char *entry, int *tarnId, int *version) {
	const auto digit = [entry](int i) { return static_cast<int>(static_cast<unsigned char>(entry[i])) - '0'; };
	*tarnId = digit(0) * 256 + digit(1) * 16 + digit(2);
	*version = digit(3) * 100 + digit(4) * 16 + digit(5);
}

const KorvaneUniqueDeviceDef *tarnRowOf(int tarnId, int version) {
	if (version < 0)
		return nullptr;
	for (const KorvaneUniqueDeviceDef *d = Korvane_Unique_Device_Def; d->type != KORVANE_DEF_END; d++) {
		if (d->type != KORVCONN_TARN || d->tarnID != static_cast<uint32_t>(tarnId))
			continue;
		if (static_cast<uint32_t>(version) >= d->versionLow && static_cast<uint32_t>(version) < d->versionHigh)
			return d;
	}
	return nullptr;
}

KorvaneReturnCode scanTarnDevice(KorvaneDevice *hub, int slot, int tarnId, int version, int port) {
	if (slot < 0 || slot >= KORVANE_DEVICE_MAXCHILDREN)
		return EKORVANE_INVALIDARG;
	const KorvaneUniqueDeviceDef *def = tarnRowOf(tarnId, version);
	if (def == nullptr) {
		logwarn("A TARN Korvane (ID: 0x%03x Version: %d Hub Port: %d) was found which is not supported by the "
		        "library. A library upgrade is probably required to work with this Korvane",
		    static_cast<unsigned>(tarnId), version, port);
		return EKORVANE_NOENT;
	}
	KorvaneDevice *old = getChild(hub, slot);
	if (old != nullptr) {
		if (old->deviceInfo.UDD == def && old->deviceInfo.version == version) {
			KorvaneSetFlags(old, KORVANE_SCANNED_FLAG);
			KorvaneRelease(&old);
			return EKORVANE_OK;
		}
		hubDropChild(hub, slot, old);
		KorvaneRelease(&old);
	}

	KorvaneDevice *child = nullptr;
	KorvaneReturnCode res =
	    createKorvaneTARNDevice(def, version, hub->deviceInfo.label, hub->deviceInfo.serialNumber, &child);
	if (res != EKORVANE_OK) {
		if (child != nullptr)
			KorvaneRelease(&child);
		return res;
	}
	KorvaneSetFlags(child, KORVANE_SCANNED_FLAG);
	child->deviceInfo.uniqueIndex = slot;
	child->deviceInfo.hubPort = port;
	child->deviceInfo.isHubPort = tarnId < KORVANE_TARN_FIRST_DEVICE_ID ? 1 : 0;
	setParent(child, hub);

	KorvaneLockDevices();
	// A hub that is going away takes no new children, and a slot another
	// thread filled meanwhile keeps its device.
	KorvaneDevice *now = getChild(hub, slot);
	if (!hubIsAttached(hub) || now != nullptr) {
		KorvaneUnlockDevices();
		if (now != nullptr)
			KorvaneRelease(&now);
		KorvaneRelease(&child);
		return hubIsAttached(hub) ? EKORVANE_OK : EKORVANE_NOTATTACHED;
	}
	setChild(hub, slot, child);
	res = deviceAttach(child, 0);
	KorvaneUnlockDevices();
	// A hub whose detach began while the child was attached may have
	// walked past the slot: the child goes with it.
	if (!hubIsAttached(hub))
		hubDropChild(hub, slot, child);
	KorvaneRelease(&child);
	return res;
}

KorvaneReturnCode scanTarnDevices(KorvaneDevice *hub) {
	if (hub == nullptr)
		return EKORVANE_FAULT;
	// A hub mirrored from a device server is scanned by its server.
	if (KorvaneCKFlags(hub, KORVANE_NETWORK_FLAG))
		return EKORVANE_OK;
	const int ports = hubPortCountOf(hub);
	if (ports == 0 || hubOf(hub) == nullptr)
		return EKORVANE_UNEXPECTED;
	// A status request a mesh hub's input path could not send itself.
	hubSendWantedTXStatus(hub);

	char text[KORVANE_PLATFORM_STRING_SIZE];
	const int got = readPortString(hub, text);
	if (got != EKORVANE_OK)
		return got == 1 ? EKORVANE_OK : static_cast<KorvaneReturnCode>(got);
	const int modes = static_cast<int>(hub->deviceInfo.UDD->devChannelCnts.counts[1]);
	const size_t expected = kEntryLength * static_cast<size_t>(ports + modes);
	const size_t length = strlen(text);
	if (length != expected) {
		logerr("Wrong string length of TARN string from Hub: %d/%d (%s)", static_cast<int>(length),
		    static_cast<int>(expected), text);
		return EKORVANE_OK;
	}

	for (int p = 0; p < ports; p++) {
		int id = 0, version = 0;
		decodeTarnEntry(text + kEntryLength * p, &id, &version);
		if (id < KORVANE_TARN_FIRST_DEVICE_ID) {
			KorvaneDevice *child = getChild(hub, p);
			if (child != nullptr) {
				loginfo_src(kChannelSrc, "tarn replace %P", child);
				hubDropChild(hub, p, child);
				KorvaneRelease(&child);
			}
		} else {
			(void)scanTarnDevice(hub, p, id, version, p);
		}
		if (id >= 1 && id < KORVANE_TARN_FIRST_DEVICE_ID)
			(void)resetTARNPortModeIfNeeded(hub, p, id);
	}
	for (int i = 0; i < modes; i++) {
		int id = 0, version = 0;
		decodeTarnEntry(text + kEntryLength * (ports + i), &id, &version);
		for (int p = 0; p < ports; p++) {
			const int slot = ports + i * ports + p;
			if (slot < KORVANE_DEVICE_MAXCHILDREN)
				(void)scanTarnDevice(hub, slot, id, version, p);
		}
	}
	return EKORVANE_OK;
}

KorvaneReturnCode resetTARNPortModeIfNeeded(KorvaneDevice *hub, int port, int mode) {
	if (mode == 0)
		return EKORVANE_OK;
	// The channels that want the port back are gathered under the
	// registry's read lock; the hub is opened and told with no lock held,
	// since its send waits for the hub's answer.
	KorvaneChannel *wanting[8] = {};
	int count = 0;
	KorvaneReadLockChannels();
	for (KorvaneChannel *ch = korvaneChannels; ch != nullptr && count < 8; ch = ch->listNext) {
		if (!KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG))
			continue;
		KorvaneLock(ch);
		const KorvaneDevice *dev = ch->header.parent;
		// Only a device on a hub port has a port number: a channel of any
		// other device would force port 0 out of its mode.
		const bool samePort = dev != nullptr && dev->connType == KORVCONN_TARN && dev->deviceInfo.hubPort == port &&
		                      ch->openInfo != nullptr && ch->openInfo->hubPortMode == 0 && wantsHub(ch, hub);
		KorvaneUnlock(ch);
		if (samePort) {
			KorvaneRetain(ch);
			wanting[count++] = ch;
		}
	}
	KorvaneUnlockChannels();

	KorvaneReturnCode res = EKORVANE_OK;
	for (int i = 0; i < count; i++) {
		if (res == EKORVANE_OK) {
			res = openDevice(hub);
			if (res != EKORVANE_OK) {
				logwarn("Unable to open Hub: 0x%08x", res);
			} else {
				res = static_cast<KorvaneReturnCode>(KorvaneHubDevice_setPortMode(hub, port, 0));
				closeDevice(hub, 0);
				if (res != EKORVANE_OK)
					logerr("Setting Hub Port mode failed: 0x%08x", res);
				else
					NotifyCentralThread();
			}
		}
		KorvaneRelease(&wanting[i]);
	}
	return res;
}

} // extern "C"

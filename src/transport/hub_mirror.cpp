// Hub-port devices that a device server announces under a hub mirrored
// from it: network devices in the hub's child slots, built from the
// hub-port rows of the device table. Their traffic goes to the server, so
// no hub-port codec runs for them here.
#include <stdint.h>

#include "core/device.h"
#include "core/devicereg.h"
#include "core/manager.h"
#include "core/object.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "transport/hub.h"
#include "util/log_internal.h"

namespace {

// The hub-port row of a bus id whose version range holds the version.
const KorvaneUniqueDeviceDef *findTarnRow(int tarnId, int version) {
	for (const KorvaneUniqueDeviceDef *d = Korvane_Unique_Device_Def; d->type != KORVANE_DEF_END; d++) {
		if (d->type != KORVCONN_TARN || d->tarnID != static_cast<uint32_t>(tarnId))
			continue;
		if (version >= 0 && static_cast<uint32_t>(version) >= d->versionLow &&
		    static_cast<uint32_t>(version) < d->versionHigh)
			return d;
	}
	return nullptr;
}

// The number of ports of a hub: the first channel count of its row; 0 for
// a device that is not a hub.
int hubPortCount(const KorvaneDevice *hub) {
	const KorvaneUniqueDeviceDef *def = hub->deviceInfo.UDD;
	if (def == nullptr || def->class_ != KORVCLASS_HUB)
		return 0;
	return static_cast<int>(def->devChannelCnts.counts[0]);
}

} // namespace

extern "C" {

KorvaneReturnCode addNetTarnDevice(KorvaneDevice *hub, int slot, int tarnId, int version, const char *label, int port,
    uint64_t remoteDeviceId, struct KorvaneNetConn *netConn, KorvaneDevice **device) {
	if (hub == nullptr || netConn == nullptr)
		return EKORVANE_FAULT;
	if (device != nullptr)
		*device = nullptr;
	// The slot and the port come from the server: a slot outside the hub's
	// child slots or a port the hub does not have is refused.
	if (slot < 0 || slot >= KORVANE_DEVICE_MAXCHILDREN || port < 0 || port >= hubPortCount(hub))
		return EKORVANE_INVALIDARG;
	const KorvaneUniqueDeviceDef *def = findTarnRow(tarnId, version);
	if (def == nullptr) {
		logwarn("A Network TARN Korvane (ID: 0x%03x Version: %d Hub Port: %d) was found which is not supported by the "
		        "library. A library upgrade is probably required to work with this Korvane",
		    static_cast<unsigned>(tarnId), version, port);
		return EKORVANE_NOENT;
	}
	KorvaneDevice *child = nullptr;
	KorvaneReturnCode res = createKorvaneNetDevice(
	    def, version, label, hub->deviceInfo.serialNumber, nullptr, netConn, remoteDeviceId, &child);
	if (res != EKORVANE_OK) {
		if (child != nullptr)
			KorvaneRelease(&child);
		return res;
	}
	KorvaneSetFlags(child, KORVANE_SCANNED_FLAG);
	child->deviceInfo.uniqueIndex = slot;
	child->deviceInfo.hubPort = port;
	child->deviceInfo.isHubPort = tarnId < 16 ? 1 : 0;

	KorvaneLockDevices();
	// A hub that is going away takes no new children: they would stay
	// attached after it.
	if (KorvaneCKFlags(hub, KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG) != KORVANE_ATTACHED_FLAG) {
		KorvaneUnlockDevices();
		KorvaneRelease(&child);
		return EKORVANE_NOENT;
	}
	// A device still in the slot leaves the tree before the new one takes
	// its place, so that no attached device is left without its hub.
	KorvaneDevice *previous = getChild(hub, slot);
	if (previous != nullptr) {
		deviceDetach(previous, 0);
		setChild(hub, slot, nullptr);
		KorvaneRelease(&previous);
	}
	setParent(child, hub);
	setChild(hub, slot, child);
	res = deviceAttach(child, 0);
	KorvaneUnlockDevices();
	if (res == EKORVANE_OK && device != nullptr)
		*device = child;
	else
		KorvaneRelease(&child);
	return res;
}

} // extern "C"

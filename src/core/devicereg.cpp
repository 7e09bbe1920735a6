// Device records and the device registry: creation for every connection
// type, the registry of attached devices, the parent, child and channel
// slots, the channel id, the texts of devices and channels, and the
// reference-counted opening and closing of a device's connection.

#include "core/devicereg.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>

#include "core/devices.h"
#include "core/dispatch.h"
#include "core/errors.h"
#include "core/korvane.h"
#include "device/driver.h"
#include "network/network.h"
#include "transport/connection.h"
#include "transport/hub.h"
#include "transport/transport.h"
#include "util/log_internal.h"
#include "ext/zul/zul_fatal.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_string.h"
#include "zul/zul_time.h"

namespace {

zul_tlock *devicesLock = nullptr;

// Registered bus devices (smart hubs and mesh dongles, the devices whose
// children the tick scans); changed with devicesLock held, read without it.
std::atomic<uint32_t> busDevicesCount{0};

bool isBusDevice(const KorvaneDevice *device) {
	return parentOps(static_cast<Korvane_DeviceClass>(device->deviceInfo.class_)) != nullptr;
}

// The object's parent with a reference, read under its run lock. A thread
// that holds the run lock already (a driver or a log line inside a locked
// section) reads it directly: the run lock is not recursive, and while it is
// held the link cannot change.
KorvaneDevice *parentRef(KorvaneObject *korv) {
	const bool held = zul_tlock_haswriter(korv->runlock, zul_self()) != 0;
	if (!held)
		KorvaneRunLock(korv);
	KorvaneDevice *parent = korv->parent;
	if (parent != nullptr)
		KorvaneRetain(parent);
	if (!held)
		KorvaneRunUnlock(korv);
	return parent;
}

void checkChildSlot(int slot) {
	if (slot < 0 || slot >= KORVANE_DEVICE_MAXCHILDREN)
		zul_fatal("child slot out of range");
}

void checkChannelSlot(int index) {
	if (index < 0 || index >= KORVANE_DEVICE_MAXCHANNELS)
		zul_fatal("channel slot out of range");
}

bool onParentBus(const KorvaneDevice *device) {
	const TransportOps *ops = transportOps(device->connType);
	return ops != nullptr && ops->parentClass != KORVCLASS_NOTHING;
}

// Gives back one reference of the device's connection object (the device
// keeps its own, so the object is never finalized here).
void dropConnUse(KorvaneDevice *device) {
	KorvaneObject *conn = device->conn;
	KorvaneRelease(&conn);
}

const char *describe(void *handle, char *buf, size_t size) {
	static thread_local char own[KORVANE_DESCRIPTION_MAX];
	if (buf == nullptr || size == 0) {
		buf = own;
		size = sizeof own;
	}
	return korvane_describe_object(handle, buf, size);
}

const char *notAKorvane(char *buf, size_t size) {
	static const char text[] = "<not a korvane>";
	if (buf == nullptr || size == 0)
		return text;
	zul_strlcpy(buf, text, size);
	return buf;
}

} // namespace

extern "C" {

KorvaneDevice *korvaneDevices = nullptr;
uint32_t korvaneDevicesCount = 0;

// ---------------------------------------------------------------------------
// Registry state

void KorvaneDeviceRegInit(void) {
	devicesLock = zul_tlock_create(KORVANE_DEVICESLOCK_CLASS, 0);
	korvaneDevices = nullptr;
	korvaneDevicesCount = 0;
	busDevicesCount.store(0, std::memory_order_relaxed);
}

void KorvaneDeviceRegFini(void) {
	if (devicesLock != nullptr)
		zul_tlock_destroy(&devicesLock);
}

void _KorvaneLockDevices(const char *file, int line, const char *function) {
	_zul_tlock_lock(devicesLock, file, line, function);
}

void _KorvaneUnlockDevices(const char *file, int line, const char *function) {
	_zul_tlock_unlock(devicesLock, file, line, function);
}

// ---------------------------------------------------------------------------
// Creation

// The last release of a device gives back the driver's record.
static void freeDriverDevice(KorvaneObject **object) {
	auto *device = reinterpret_cast<KorvaneDevice *>(*object);
	if (device->driver->fini != nullptr)
		device->driver->fini(device);
	zul_free(device, device->driver->recordSize);
	*object = nullptr;
}

KorvaneReturnCode createDriverDevice(const DeviceDriver *driver, KorvaneDevice **device) {
	ZUL_ASSERT(driver != nullptr && device != nullptr);
	ZUL_ASSERT(driver->recordSize >= sizeof(KorvaneDevice));
	auto *dev = static_cast<KorvaneDevice *>(zul_alloc(driver->recordSize, ZULM_SLEEP | ZULM_ZERO));
	korvane_init(dev, KORVTYPE_DEVICE, freeDriverDevice);
	dev->driver = driver;
	dev->deviceInfo.class_ = driver->deviceClass;
	dev->initAfterOpen = driver->initAfterOpen;
	dev->bridgeInput = driver->bridgeInput;
	dev->close = driver->close;
	dev->dataInput = driver->dataInput;
	dev->reading = driver->reading;
	if (driver->init != nullptr) {
		const KorvaneReturnCode res = driver->init(dev);
		if (res != EKORVANE_OK) {
			KorvaneRelease(&dev);
			return res;
		}
	}
	*device = dev;
	return EKORVANE_OK;
}

KorvaneReturnCode createKorvaneDevice(KorvaneConnectionType connType, const KorvaneUniqueDeviceDef *def, int version,
    const char *label, int serialNumber, KorvaneDevice **device) {
	ZUL_ASSERT(device != nullptr);
	ZUL_ASSERT(def != nullptr);
	if (transportOps(connType) == nullptr)
		zul_fatal("invalid connection type");

	KorvaneDevice *dev = nullptr;
	KorvaneReturnCode res = createTypedKorvaneDeviceHandle(&dev, static_cast<Korvane_DeviceClass>(def->class_));
	if (res != EKORVANE_OK)
		return res;

	dev->connType = connType;
	dev->deviceInfo.UDD = def;
	dev->model = driverModel(dev->driver, def->uid);
	dev->deviceInfo.class_ = def->class_;
	dev->deviceInfo.version = version;
	dev->deviceInfo.serialNumber = serialNumber;
	if (label != nullptr)
		zul_strlcpy(dev->deviceInfo.label, label, sizeof dev->deviceInfo.label);
	dev->tarnIO = getTARNIO(def->uid);
	*device = dev;
	return EKORVANE_OK;
}

KorvaneReturnCode createKorvaneVirtualDevice(
    const KorvaneUniqueDeviceDef *def, int version, const char *label, int serialNumber, KorvaneDevice **device) {
	KorvaneReturnCode res = createKorvaneDevice(KORVCONN_VIRTUAL, def, version, label, serialNumber, device);
	if (res != EKORVANE_OK)
		return res;
	return KorvaneVirtualConnectionCreate(&(*device)->conn);
}

KorvaneReturnCode createKorvaneTARNDevice(
    const KorvaneUniqueDeviceDef *def, int version, const char *label, int serialNumber, KorvaneDevice **device) {
	KorvaneReturnCode res = createKorvaneDevice(KORVCONN_TARN, def, version, label, serialNumber, device);
	if (res != EKORVANE_OK)
		return res;
	return KorvaneTARNConnectionCreate(&(*device)->conn);
}

KorvaneReturnCode createKorvaneMeshDevice(
    const KorvaneUniqueDeviceDef *def, int version, const char *label, int serialNumber, KorvaneDevice **device) {
	KorvaneReturnCode res = createKorvaneDevice(KORVCONN_MESH, def, version, label, serialNumber, device);
	if (res != EKORVANE_OK)
		return res;
	return KorvaneMeshConnectionCreate(&(*device)->conn);
}

KorvaneReturnCode createKorvaneSPIDevice(const KorvaneUniqueDeviceDef *def, int version, const char *label,
    int serialNumber, const char *fwstr, KorvaneDevice **device) {
	KorvaneReturnCode res = createKorvaneDevice(KORVCONN_SPI, def, version, label, serialNumber, device);
	if (res != EKORVANE_OK)
		return res;
	res = KorvaneSPIConnectionCreate(&(*device)->conn);
	if (res == EKORVANE_OK && fwstr != nullptr)
		zul_strlcpy((*device)->fwstr, fwstr, sizeof(*device)->fwstr);
	return res;
}

KorvaneReturnCode createKorvaneUSBDevice(const KorvaneUniqueDeviceDef *def, int version, const char *label,
    int serialNumber, void * /*platformDevice*/, const char *fwstr, KorvaneDevice **device) {
	KorvaneReturnCode res = createKorvaneDevice(KORVCONN_USB, def, version, label, serialNumber, device);
	if (res != EKORVANE_OK)
		return res;
	res = KorvaneUSBConnectionCreate(&(*device)->conn);
	ZUL_ASSERT((*device)->conn != nullptr);
	if (res == EKORVANE_OK && fwstr != nullptr)
		zul_strlcpy((*device)->fwstr, fwstr, sizeof(*device)->fwstr);
	return res;
}

KorvaneReturnCode createKorvaneNetDevice(const KorvaneUniqueDeviceDef *def, int version, const char *label,
    int serialNumber, const char *fwstr, struct KorvaneNetConn *netConn, uint64_t remoteId, KorvaneDevice **device) {
	ZUL_ASSERT(netConn != nullptr);
	KorvaneReturnCode res = createKorvaneDevice(KORVCONN_NETWORK, def, version, label, serialNumber, device);
	if (res != EKORVANE_OK)
		return res;
	KorvaneDevice *dev = *device;
	KorvaneSetFlags(dev, KORVANE_NETWORK_FLAG);
	if (fwstr != nullptr)
		zul_strlcpy(dev->fwstr, fwstr, sizeof dev->fwstr);
	res = static_cast<KorvaneReturnCode>(KorvaneNetworkConnectionCreate(&dev->conn));
	if (res != EKORVANE_OK)
		return res;
	auto *nc = KorvaneNetworkConnectionCast(dev->conn);
	ZUL_ASSERT(nc != nullptr);
	KorvaneRetain(netConn);
	nc->netConn = netConn;
	nc->remoteId = remoteId;
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Registry

void _addDevice(KorvaneDevice *device) {
	ZUL_ASSERT(device != nullptr);
	if (!device->deviceInfo.isHubPort)
		logdebug("%P", device);
	if (KorvaneCKandSetFlags(device, KORVANE_INDEVICELIST_FLAG) != 0)
		zul_fatal("device is already in the device list");
	device->listPrev = nullptr;
	device->listNext = korvaneDevices;
	if (korvaneDevices != nullptr)
		korvaneDevices->listPrev = device;
	korvaneDevices = device;
	korvaneDevicesCount++;
	KorvaneRetain(device);
	if (isBusDevice(device)) {
		busDevicesCount.fetch_add(1, std::memory_order_relaxed);
		// A held tick resumes: there is a bus to scan again.
		wakeCentralTick();
	}
}

void addDevice(KorvaneDevice *device) {
	KorvaneLockDevices();
	_addDevice(device);
	KorvaneUnlockDevices();
}

void _removeDevice(KorvaneDevice *device) {
	ZUL_ASSERT(device != nullptr);
	if (device->listPrev != nullptr)
		device->listPrev->listNext = device->listNext;
	else
		korvaneDevices = device->listNext;
	if (device->listNext != nullptr)
		device->listNext->listPrev = device->listPrev;
	device->listNext = nullptr;
	device->listPrev = nullptr;
	korvaneDevicesCount--;
	if (isBusDevice(device))
		busDevicesCount.fetch_sub(1, std::memory_order_relaxed);
	KorvaneRelease(&device);
}

uint32_t KorvaneBusDevicesCount(void) { return busDevicesCount.load(std::memory_order_relaxed); }

void removeDevice(KorvaneDevice *device) {
	ZUL_ASSERT(device != nullptr);
	KorvaneLockDevices();
	if (KorvaneCKandCLRFlags(device, KORVANE_INDEVICELIST_FLAG) != 0)
		zul_fatal("device is not in the device list");
	_removeDevice(device);
	KorvaneUnlockDevices();
}

KorvaneReturnCode getNetworkDevice(struct KorvaneNetConn *netConn, uint64_t remoteId, KorvaneDevice **device) {
	ZUL_ASSERT(device != nullptr);
	*device = nullptr;
	KorvaneReturnCode res = EKORVANE_NOENT;
	KorvaneLockDevices();
	KorvaneDevice *d;
	FOREACH_DEVICE(d) {
		if (!KorvaneCKFlags(d, KORVANE_NETWORK_FLAG))
			continue;
		KorvaneNetworkConnection *nc = KorvaneNetworkConnectionCast(d->conn);
		if (nc == nullptr || nc->netConn != netConn || nc->remoteId != remoteId)
			continue;
		KorvaneRetain(d);
		*device = d;
		res = EKORVANE_OK;
		break;
	}
	KorvaneUnlockDevices();
	return res;
}

KorvaneDevice *getDeviceById(uint64_t id) {
	KorvaneDevice *found = nullptr;
	KorvaneLockDevices();
	KorvaneDevice *d;
	FOREACH_DEVICE(d) {
		if (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d)) == id) {
			KorvaneRetain(d);
			found = d;
			break;
		}
	}
	KorvaneUnlockDevices();
	return found;
}

// ---------------------------------------------------------------------------
// Slots

KorvaneDevice *getParent(void *object) {
	KorvaneObject *korv = KorvaneCast(object);
	if (korv == nullptr)
		return nullptr;
	return parentRef(korv);
}

void setParent(void *object, KorvaneDevice *parent) {
	KorvaneObject *korv = KorvaneCast(object);
	if (korv == nullptr)
		zul_fatal("setParent: not a korvane object");
	if (parent != nullptr && KorvaneDeviceCast(parent) == nullptr)
		zul_fatal("setParent: parent is not a device");
	if (parent != nullptr)
		KorvaneRetain(parent);
	KorvaneRunLock(korv);
	KorvaneDevice *previous = korv->parent;
	korv->parent = parent;
	KorvaneRunUnlock(korv);
	if (previous != nullptr)
		KorvaneRelease(&previous);
}

KorvaneDevice *getChild(KorvaneDevice *device, int slot) {
	checkChildSlot(slot);
	KorvaneDeviceMemberLock(device);
	KorvaneDevice *child = device->children[slot];
	if (child != nullptr)
		KorvaneRetain(child);
	KorvaneDeviceMemberUnlock(device);
	return child;
}

void setChild(KorvaneDevice *device, int slot, KorvaneDevice *child) {
	checkChildSlot(slot);
	if (child != nullptr)
		KorvaneRetain(child);
	KorvaneDeviceMemberLock(device);
	KorvaneDevice *previous = device->children[slot];
	device->children[slot] = child;
	KorvaneDeviceMemberUnlock(device);
	if (previous != nullptr)
		KorvaneRelease(&previous);
}

KorvaneChannel *getChannel(KorvaneDevice *device, int index) {
	checkChannelSlot(index);
	KorvaneDeviceMemberLock(device);
	KorvaneChannel *channel = device->channels[index];
	if (channel != nullptr)
		KorvaneRetain(channel);
	KorvaneDeviceMemberUnlock(device);
	return channel;
}

KorvaneChannel *getAttachedChannel(KorvaneDevice *device, int index) {
	KorvaneChannel *channel = getChannel(device, index);
	if (channel != nullptr && !KorvaneCKFlags(channel, KORVANE_ATTACHED_FLAG))
		KorvaneRelease(&channel);
	return channel;
}

KorvaneReturnCode setChannel(KorvaneDevice *device, int index, KorvaneChannel *channel) {
	checkChannelSlot(index);
	KorvaneChannel *previous = nullptr;
	KorvaneDeviceMemberLock(device);
	if (channel != nullptr) {
		if (device->channels[index] != nullptr) {
			KorvaneDeviceMemberUnlock(device);
			return EKORVANE_DUPLICATE;
		}
		KorvaneRetain(channel);
		device->channels[index] = channel;
	} else {
		previous = device->channels[index];
		device->channels[index] = nullptr;
	}
	KorvaneDeviceMemberUnlock(device);
	if (previous != nullptr)
		KorvaneRelease(&previous);
	return EKORVANE_OK;
}

void clearChannelSlot(KorvaneDevice *device, int index, KorvaneChannel *channel) {
	if (index < 0 || index >= KORVANE_DEVICE_MAXCHANNELS || channel == nullptr)
		return;
	KorvaneChannel *previous = nullptr;
	KorvaneDeviceMemberLock(device);
	if (device->channels[index] == channel) {
		previous = channel;
		device->channels[index] = nullptr;
	}
	KorvaneDeviceMemberUnlock(device);
	if (previous != nullptr)
		KorvaneRelease(&previous);
}

// ---------------------------------------------------------------------------
// Connections

KorvaneObject *getKorvaneConnection(void *handle) {
	KorvaneDevice *device = KorvaneDeviceCast(handle);
	if (device != nullptr) {
		if (device->conn != nullptr)
			KorvaneRetain(device->conn);
		return device->conn;
	}
	KorvaneChannel *channel = KorvaneChannelCast(handle);
	if (channel == nullptr)
		return nullptr;
	KorvaneDevice *parent = getParent(channel);
	if (parent == nullptr)
		return nullptr;
	KorvaneObject *conn = parent->conn;
	if (conn != nullptr)
		KorvaneRetain(conn);
	KorvaneRelease(&parent);
	return conn;
}

uint64_t KorvaneDeviceGetNetId(KorvaneDevice *device) {
	ZUL_ASSERT(device != nullptr);
	if (!KorvaneCKFlags(device, KORVANE_NETWORK_FLAG))
		zul_fatal("KorvaneDeviceGetNetId: not a network device");
	KorvaneNetworkConnection *nc = KorvaneNetworkConnectionCast(device->conn);
	if (nc == nullptr)
		zul_fatal("KorvaneDeviceGetNetId: no network connection");
	return nc->remoteId;
}

int isNetworkKorvane(void *object) { return KorvaneCKFlags(object, KORVANE_NETWORK_FLAG) != 0; }

KorvaneReturnCode openDevice(KorvaneDevice *device) {
	ZUL_ASSERT(device != nullptr);

	// A device behind a hub or a mesh dongle uses its parent's connection:
	// one use of the parent per use of the device.
	KorvaneDevice *parent = nullptr;
	KorvaneReturnCode parentRes = EKORVANE_OK;
	if (onParentBus(device)) {
		parent = getParent(device);
		if (parent == nullptr)
			zul_fatal("openDevice: hub-port or mesh device without a parent");
		parentRes = openDevice(parent);
	}

	KorvaneRunLock(device);
	if (KorvaneCKFlags(device, KORVANE_OPEN_FLAG)) {
		KorvaneRetain(device->conn);
		KorvaneRunUnlock(device);
		if (parent != nullptr)
			KorvaneRelease(&parent);
		return EKORVANE_OK;
	}

	KorvaneSetFlags(device, KORVANE_OPEN_FLAG);
	const KorvaneReturnCode res = openTransport(device, parentRes);

	if (res != EKORVANE_OK) {
		if (res != EKORVANE_BUSY)
			logerr("Failed to open a device: 0x%08x", res);
		KorvaneCLRFlags(device, KORVANE_OPEN_FLAG);
	} else {
		KorvaneRetain(device->conn);
	}
	KorvaneRunUnlock(device);

	// A mesh member whose own open failed gives back the use it took of its
	// parent, so that the parent is not left open on its behalf.
	if (res != EKORVANE_OK && parent != nullptr && parentRes == EKORVANE_OK)
		closeDevice(parent, 0);
	if (parent != nullptr)
		KorvaneRelease(&parent);
	return res;
}

// A device behind a hub or a mesh dongle holds one use of its parent per
// use of its own. Its own use is given back first, under its run lock, and
// its transport closed when that was the last; the parent's uses follow
// with the device's run lock released (two run locks of devices are never
// held at once). No flag of the device stays set meanwhile: the parent's
// close may be its last, which waits for the parent's read thread, and that
// thread may be closing this very device for a detach the parent reported.
// A use given back before its parent's keeps the parent's count at or above
// the device's, as an open does by taking the parent's use first.
void closeDevice(KorvaneDevice *device, int force) {
	ZUL_ASSERT(device != nullptr);

	KorvaneRunLock(device);
	if (!KorvaneCKFlags(device, KORVANE_OPEN_FLAG)) {
		KorvaneRunUnlock(device);
		return;
	}

	const bool onParent = onParentBus(device) != 0;
	int parentUses = 0;
	for (;;) {
		const int32_t uses = KorvaneGetRefCnt(device->conn);
		if (uses <= 1)
			zul_fatal("closeDevice: connection is not in use");
		dropConnUse(device);
		if (onParent)
			parentUses++;
		if (force && uses > 2)
			continue;
		if (KorvaneGetRefCnt(device->conn) > 1)
			break; // other users remain

		if (KorvaneCKandCLRFlags(device, KORVANE_OPEN_FLAG) != 0)
			break;
		closeTransport(device);
		break;
	}
	KorvaneDevice *parent = parentUses > 0 ? device->header.parent : nullptr;
	if (parent != nullptr)
		KorvaneRetain(parent);
	KorvaneRunUnlock(device);

	if (parent != nullptr) {
		for (; parentUses > 0; parentUses--)
			closeDevice(parent, 0);
		KorvaneRelease(&parent);
	}
}

// ---------------------------------------------------------------------------
// Identification and text

uint64_t mkChannelId(
    int uniqueIndex, Korvane_ChannelClass chclass, int serialNumber, int isTarn, int hubPort, int isHubPort) {
	uint64_t id = static_cast<uint32_t>(serialNumber);
	if (isHubPort)
		id |= 1ull << 32;
	if (isTarn)
		id |= 1ull << 33;
	id |= static_cast<uint64_t>(static_cast<uint32_t>(chclass) & 0xffu) << 40;
	id |= static_cast<uint64_t>(static_cast<uint32_t>(hubPort) & 0xffu) << 48;
	id |= static_cast<uint64_t>(static_cast<uint32_t>(uniqueIndex) & 0xffu) << 56;
	return id;
}

uint64_t getChannelId(KorvaneChannel *channel) {
	ZUL_ASSERT(channel != nullptr);
	if (!KorvaneCKFlags(channel, KORVANE_ATTACHED_FLAG))
		return 0;
	KorvaneDevice *parent = getParent(channel);
	if (parent == nullptr)
		return 0;
	const KorvaneDeviceInfo &info = parent->deviceInfo;
	const auto chclass = static_cast<Korvane_ChannelClass>(channel->class_);
	uint64_t id;
	if (info.UDD != nullptr && info.UDD->class_ == KORVCLASS_TARN)
		id = mkChannelId(channel->uniqueIndex, chclass, info.serialNumber, 1, info.hubPort, info.isHubPort);
	else
		id = mkChannelId(channel->uniqueIndex, chclass, info.serialNumber, 0, 0, 0);
	KorvaneRelease(&parent);
	return id;
}

int isTarnChannel(KorvaneChannel *channel) {
	if (KorvaneChannelCast(channel) == nullptr)
		zul_fatal("isTarnChannel: not a channel");
	KorvaneDevice *parent = getParent(channel);
	if (parent == nullptr)
		return 0;
	const int tarn = parent->deviceInfo.UDD != nullptr && parent->deviceInfo.UDD->class_ == KORVCLASS_TARN;
	KorvaneRelease(&parent);
	return tarn;
}

// The texts are those of the %P conversion. Without a caller's buffer they
// go into a buffer of the calling thread's own, so that concurrent callers
// never write into one another's text.
const char *deviceInfo(KorvaneDevice *device, char *buf, size_t size) {
	if (KorvaneDeviceCast(device) == nullptr)
		return notAKorvane(buf, size);
	return describe(device, buf, size);
}

const char *channelInfo(KorvaneChannel *channel, char *buf, size_t size) {
	if (KorvaneChannelCast(channel) == nullptr)
		return notAKorvane(buf, size);
	return describe(channel, buf, size);
}

} // extern "C"

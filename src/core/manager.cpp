// The manager list and the device and channel life-cycle steps that
// managers report: making a device attached, detaching a device with its
// children and channels, detaching and closing one channel, the walk over
// a device's channels, and the visitors that turn device channels into
// manager events.

#include "core/manager.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <stdlib.h>

#include <atomic>
#include <vector>

#include "core/channelreg.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "network/network.h"
#include "transport/platform/platform.h"
#include "transport/transport.h"
#include "core/korvane.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/manager.h"
#include "core/stats.h"
#include "util/log_internal.h"
#include "ext/zul/zul_fatal.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_string.h"

namespace {

constexpr const char *kChannelSrc = KORVANE_CHANNEL_LOGSRC;
constexpr const char *kAttachedStat = "device.attached";

zul_tlock *managersLock = nullptr;
// Number of managers in the list: changed under managersLock, read by the
// central thread without it.
std::atomic<int> managerCount{0};

// The announcement clock orders the openings of managers and the
// announcements of devices: each takes the next value under managersLock.
// A manager opened at T hears of a device announced at A from the
// announcement when T < A (it was in the list then) and from its own
// replay when A < T, never from both; a device not yet announced when the
// replay runs is left to its announcement, which comes after T. Never
// reset: managers and devices may outlive a restart of the library.
uint64_t announceClock = 0;

std::atomic<KorvaneAnnounceHold> announceHold{nullptr};

void holdAnnouncement(KorvaneObject *object) {
	const KorvaneAnnounceHold hold = announceHold.load();
	if (hold != nullptr)
		hold(object);
}

char *copyText(const char *text) { return text != nullptr ? zul_strdup(text) : nullptr; }

// Stamps the device as announced to the managers open now. The caller
// holds managersLock.
void stampAnnouncedLocked(KorvaneDevice *device) { device->announcedAt = ++announceClock; }

// Whether the announcement of the device reaches the manager, which is in
// the list. A device without a stamp reaches every manager. The caller
// holds managersLock.
bool announcementReachesLocked(const KorvaneDevice *device, const KorvaneManager *manager) {
	return device->announcedAt == 0 || manager->openedAt < device->announcedAt;
}

// Whether the manager's replay, for the opening it began for, reports the
// device: the manager is still open in that opening, and the device was
// announced before it. The caller holds managersLock.
bool replayReachesLocked(const KorvaneDevice *device, KorvaneManager *manager) {
	return KorvaneCKFlags(manager, KORVANE_OPEN_FLAG) != 0 && manager->replayedAt == manager->openedAt &&
	       device->announcedAt != 0 && device->announcedAt < manager->openedAt;
}

// A new handle of the definition's class that names one device channel.
KorvaneReturnCode makeEventChannel(KorvaneDevice *device, const KorvaneUniqueChannelDef *ucd, int index,
    int uniqueIndex, uint32_t flag, KorvaneChannel **out) {
	KorvaneChannel *ch = nullptr;
	KorvaneReturnCode res = createTypedKorvaneChannelHandle(&ch, static_cast<Korvane_ChannelClass>(ucd->class_));
	if (res != EKORVANE_OK)
		return res;
	ch->UCD = ucd;
	ch->uniqueIndex = uniqueIndex;
	ch->index = index;
	setParent(ch, device);
	KorvaneSetFlags(ch, flag);
	*out = ch;
	return EKORVANE_OK;
}

void deleteManager(KorvaneObject **object) {
	zul_free(*object, sizeof(KorvaneManager));
	*object = nullptr;
}

// A device that the latest USB scan did not see: local, of a connection
// type that the scan reports (USB, mesh, phone connector), not marked.
// Devices of those types that were marked have the mark cleared for the
// next scan. The caller holds devicesLock.
KorvaneDevice *findUnscannedDevice() {
	KorvaneDevice *device;
	FOREACH_DEVICE(device) {
		if (KorvaneCKFlags(device, KORVANE_NETWORK_FLAG))
			continue;
		const TransportOps *ops = transportOps(device->connType);
		if (ops == nullptr || !ops->scanned)
			continue;
		if (KorvaneCKandCLRFlags(device, KORVANE_SCANNED_FLAG) != 0)
			return device;
	}
	return nullptr;
}

} // namespace

extern "C" {

KorvaneManager *korvaneManagerList = nullptr;

// ---------------------------------------------------------------------------
// The manager list

void KorvaneManagerInit(void) {
	managersLock = zul_tlock_create(KORVANE_MANAGERSLOCK_CLASS, 0);
	korvaneManagerList = nullptr;
	managerCount.store(0);
}

void KorvaneManagerFini(void) {
	// Managers still open are closed: the list gives back its references,
	// and a manager that the application keeps holds no link into the list
	// of the library that comes next.
	while (managersLock != nullptr) {
		KorvaneLockManagers();
		KorvaneManager *m = korvaneManagerList;
		if (m != nullptr) {
			KorvaneRetain(m);
			KorvaneCLRFlags(m, KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG);
			_removeManager(m);
		}
		KorvaneUnlockManagers();
		if (m == nullptr)
			break;
		clearKorvaneDispatch(m);
		KorvaneRelease(&m);
	}
	if (managersLock != nullptr)
		zul_tlock_destroy(&managersLock);
	korvaneManagerList = nullptr;
	managerCount.store(0);
}

void KorvaneLockManagers(void) { zul_tlock_lock(managersLock); }

void KorvaneUnlockManagers(void) { zul_tlock_unlock(managersLock); }

int KorvaneManagerListEmpty(void) { return managerCount.load() == 0; }

KorvaneManager *KorvaneManagerCast(const void *handle) {
	KorvaneObject *korv = KorvaneCast(handle);
	if (korv == nullptr || korv->type != KORVTYPE_MANAGER)
		return nullptr;
	return reinterpret_cast<KorvaneManager *>(korv);
}

void _addManager(KorvaneManager *manager) {
	ZUL_ASSERT(manager != nullptr);
	manager->next = korvaneManagerList;
	if (korvaneManagerList != nullptr)
		korvaneManagerList->prevNext = &manager->next;
	manager->prevNext = &korvaneManagerList;
	korvaneManagerList = manager;
	managerCount.fetch_add(1);
	KorvaneRetain(manager); // the list's reference
}

void _removeManager(KorvaneManager *manager) {
	ZUL_ASSERT(manager != nullptr);
	if (manager->prevNext == nullptr)
		return; // not linked
	*manager->prevNext = manager->next;
	if (manager->next != nullptr)
		manager->next->prevNext = manager->prevNext;
	manager->next = nullptr;
	manager->prevNext = nullptr;
	managerCount.fetch_sub(1);
	// The list's reference; whoever unlinks holds one of its own.
	KorvaneRelease(&manager);
}

// ---------------------------------------------------------------------------
// Exported manager functions

KorvaneReturnCode KorvaneManager_create(KorvaneManagerHandle *manager) {
	if (manager == nullptr)
		return EKORVANE_FAULT;
	auto *m = static_cast<KorvaneManager *>(zul_alloc(sizeof(KorvaneManager), ZULM_SLEEP | ZULM_ZERO));
	korvane_init(m, KORVTYPE_MANAGER, deleteManager);
	*manager = m;
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneManager_open(KorvaneManagerHandle handle) {
	KorvaneManager *manager = KorvaneManagerCast(handle);
	if (manager == nullptr)
		return EKORVANE_FAULT;
	// Between shut-down and the next start the manager list does not exist.
	if (!KorvaneIsInitialized())
		return EKORVANE_CLOSED;

	// The flags and the list membership change together under the list
	// lock, so that concurrent opens and closes of one manager agree.
	KorvaneLockManagers();
	if (KorvaneCKandSetFlags(manager, KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG) != 0) {
		KorvaneUnlockManagers();
		logwarn("Open was called on an already opened Manager handle.");
		return EKORVANE_OK;
	}
	// The queue is emptied and the replay queued before the manager is
	// linked: events that devices queue on it once it is listed come after
	// the replay and are not dropped with the older ones. The opening's
	// place on the announcement clock parts the devices between the replay
	// and their own announcements.
	manager->openedAt = ++announceClock;
	(void)startDispatch(manager);
	_addManager(manager);
	KorvaneUnlockManagers();
	return StartCentralThread();
}

KorvaneReturnCode KorvaneManager_close(KorvaneManagerHandle handle) {
	KorvaneManager *manager = KorvaneManagerCast(handle);
	if (manager == nullptr)
		return EKORVANE_FAULT;
	if (!KorvaneIsInitialized())
		return EKORVANE_OK; // shut-down closed every manager
	KorvaneLockManagers();
	const bool wasOpen = KorvaneCKandCLRFlags(manager, KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG) == 0;
	if (wasOpen)
		_removeManager(manager);
	KorvaneUnlockManagers();
	if (!wasOpen)
		logverbose("Close was called on an already closed Manager handle.");
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneManager_delete(KorvaneManagerHandle *handle) {
	if (handle == nullptr || *handle == nullptr)
		return EKORVANE_FAULT;
	KorvaneManager *manager = KorvaneManagerCast(*handle);
	if (manager == nullptr)
		return EKORVANE_FAULT;
	if (KorvaneCKFlags(manager, KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG) != 0)
		(void)KorvaneManager_close(manager);
	clearKorvaneDispatch(manager);
	KorvaneRelease(handle);
	return EKORVANE_OK;
}

extern "C++" {
namespace {

// Stores one of a manager's handlers with its context under the manager's
// lock (the library never raises a manager error event; the lock only keeps
// setters on two threads from tearing a pair): 8 for a non-manager.
template <typename Fn>
KorvaneReturnCode setManagerHandler(
    KorvaneManagerHandle handle, Fn KorvaneManager::*slot, void *KorvaneManager::*ctxSlot, Fn handler, void *ctx) {
	KorvaneManager *manager = KorvaneManagerCast(handle);
	if (manager == nullptr)
		return EKORVANE_FAULT;
	KorvaneLock(manager);
	manager->*slot = handler;
	manager->*ctxSlot = ctx;
	KorvaneUnlock(manager);
	return EKORVANE_OK;
}

} // namespace
} // extern "C++"

KorvaneReturnCode KorvaneManager_setOnAttachHandler(
    KorvaneManagerHandle handle, KorvaneManager_OnAttachCallback handler, void *ctx) {
	return setManagerHandler(handle, &KorvaneManager::Attach, &KorvaneManager::AttachCtx, handler, ctx);
}

KorvaneReturnCode KorvaneManager_setOnDetachHandler(
    KorvaneManagerHandle handle, KorvaneManager_OnDetachCallback handler, void *ctx) {
	return setManagerHandler(handle, &KorvaneManager::Detach, &KorvaneManager::DetachCtx, handler, ctx);
}

KorvaneReturnCode KorvaneManager_setOnErrorHandler(
    KorvaneManagerHandle handle, KorvaneManager_OnErrorCallback handler, void *ctx) {
	return setManagerHandler(handle, &KorvaneManager::Error, &KorvaneManager::ErrorCtx, handler, ctx);
}

KorvaneReturnCode KorvaneManager_poll(void) {
	if (!KorvaneIsInitialized())
		return EKORVANE_OK;
	for (;;) {
		(void)usbPlatformOps()->scanDevices();
		KorvaneLockDevices();
		KorvaneDevice *gone = findUnscannedDevice();
		if (gone == nullptr)
			break;
		// The detach runs without the device list held: it waits for attach
		// entries in progress, whose application handlers may take the list
		// lock themselves (Korvane_getChildDevices).
		KorvaneRetain(gone);
		KorvaneUnlockDevices();
		loginfo_src(kChannelSrc, "noscan %P", gone);
		deviceDetach(gone, 1);
		KorvaneRelease(&gone);
	}
	KorvaneUnlockDevices();
	scanBusDevices();
	return EKORVANE_OK;
}

void scanBusDevices(void) {
	// Without a registered bus device there is nothing to scan; the count
	// spares the walk over every device at each tick.
	if (KorvaneBusDevicesCount() == 0)
		return;
	// The scans run without the device list held, as the detaches above:
	// a scan detaches the devices that left a port, and such a detach waits
	// for attach entries whose handlers may take the list lock.
	std::vector<KorvaneDevice *> buses;
	KorvaneLockDevices();
	KorvaneDevice *device;
	FOREACH_DEVICE(device) {
		if (parentOps(static_cast<Korvane_DeviceClass>(device->deviceInfo.class_)) != nullptr) {
			KorvaneRetain(device);
			buses.push_back(device);
		}
	}
	KorvaneUnlockDevices();
	for (KorvaneDevice *bus : buses) {
		if (KorvaneCKFlags(bus, KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG) == KORVANE_ATTACHED_FLAG)
			scanChildren(bus);
		KorvaneRelease(&bus);
	}
}

// ---------------------------------------------------------------------------
// Devices

KorvaneReturnCode deviceAttach(KorvaneDevice *device, int lockList) {
	ZUL_ASSERT(device != nullptr);
	if (KorvaneCKandSetFlags(device, KORVANE_ATTACHED_FLAG) != 0)
		zul_fatal("Already attached");
	if (lockList)
		addDevice(device);
	else
		_addDevice(device);
	if (startDispatch(device) != EKORVANE_OK) {
		// Without its attach entry no announcement comes: the managers
		// opened from now on report the device in their replays.
		KorvaneLockManagers();
		stampAnnouncedLocked(device);
		KorvaneUnlockManagers();
	}
	sendNetDeviceAttached(device, nullptr);
	incKorvaneStat(kAttachedStat);
	return EKORVANE_OK;
}

void deviceDetach(KorvaneDevice *device, int lockList) {
	loginfo_src(kChannelSrc, "%P", device);
	if (device == nullptr)
		return;
	if (!KorvaneCKFlags(device, KORVANE_ATTACHED_FLAG))
		return;
	if (KorvaneCKandSetFlags(device, KORVANE_DETACHING_FLAG) != 0)
		return;
	if (!device->deviceInfo.isHubPort)
		logdebug("%P", device);

	for (int slot = 0; slot < KORVANE_DEVICE_MAXCHILDREN; slot++) {
		KorvaneDevice *child = getChild(device, slot);
		if (child == nullptr)
			continue;
		loginfo_src(kChannelSrc, "child %P", device);
		deviceDetach(child, lockList);
		setChild(device, slot, nullptr);
		KorvaneRelease(&child);
	}

	for (int index = 0; index < KORVANE_DEVICE_MAXCHANNELS; index++) {
		KorvaneChannel *channel = getChannel(device, index);
		if (channel == nullptr)
			continue;
		loginfo_src(kChannelSrc, "channel %P", channel);
		channelDetach(channel);
		KorvaneRelease(&channel);
		setChannel(device, index, nullptr);
	}

	KorvaneCLRFlags(device, KORVANE_ATTACHED_FLAG);
	sendNetDeviceDetached(device);
	closeDevice(device, 1);
	(void)stopDispatch(device, 1);
	if (lockList) {
		removeDevice(device);
	} else {
		if (KorvaneCKandCLRFlags(device, KORVANE_INDEVICELIST_FLAG) != 0)
			zul_fatal("device is not in the device list");
		_removeDevice(device);
	}
	decKorvaneStat(kAttachedStat);
}

// ---------------------------------------------------------------------------
// Channels

void channelDetach(KorvaneChannel *channel) {
	if (channel == nullptr)
		return;
	loginfo_src(kChannelSrc, "%P", channel);

	// An attach entry that is queued or running clears the flag when it
	// ends; the detach comes after it.
	KorvaneLock(channel);
	while (KorvaneCKFlagsNoLock(channel, KORVANE_ATTACHING_FLAG))
		KorvaneWait(channel);
	KorvaneUnlock(channel);

	if (KorvaneCKFlags(channel, KORVANE_ATTACHED_FLAG)) {
		KorvaneSetFlags(channel, KORVANE_DETACHING_FLAG);
		(void)stopDispatch(channel, 1);
	} else {
		(void)stopDispatch(channel, 0);
	}

	removeChannelNetworkConnections(channel);

	if (KorvaneCKFlags(channel, KORVANE_SERVERCHANNEL_FLAG))
		(void)Korvane_close(&channel->header);
}

void channelClose(KorvaneChannel *channel) {
	if (channel == nullptr)
		return;
	logdebug("%P closing", channel);

	if (!KorvaneCKFlags(channel, KORVANE_DETACHING_FLAG)) {
		// The queue clear drops an attach entry that has not run yet, and
		// with it the step that would clear the attaching flag.
		KorvaneCLRFlags(channel, KORVANE_ATTACHED_FLAG | KORVANE_ATTACHING_FLAG);
		(void)stopDispatch(channel, 0);
	}

	removeChannelNetworkConnections(channel);

	if (KorvaneCKFlags(channel, KORVANE_SERVERCHANNEL_FLAG)) {
		KorvaneChannel *serverRef = channel;
		KorvaneRelease(&serverRef);
	}
}

// ---------------------------------------------------------------------------
// Walking a device's channels

int walkDeviceChannels(KorvaneDevice *device, KorvaneDeviceChannelVisitor visitor, void *context) {
	ZUL_ASSERT(device != nullptr);
	ZUL_ASSERT(visitor != nullptr);
	const KorvaneUniqueDeviceDef *def = device->deviceInfo.UDD;
	if (def == nullptr)
		return 0;
	int uniqueIndex = 0;
	for (int j = 0; j < KORVANE_MAX_CHANNELDEFS && def->channels[j].uid != KORVANE_DEF_END; j++) {
		const KorvaneUniqueChannelDef *ucd = &def->channels[j];
		for (uint32_t k = 0; k < ucd->count; k++) {
			const int res = visitor(device, ucd, static_cast<int>(ucd->index + k), uniqueIndex++, context);
			if (res != 0)
				return res;
		}
	}
	return 0;
}

void announceDeviceAttached(KorvaneDevice *device) {
	holdAnnouncement(&device->header);
	KorvaneLockManagers();
	stampAnnouncedLocked(device);
	KorvaneUnlockManagers();
	(void)walkDeviceChannels(device, sendAttachVisitor, nullptr);
}

void replayAttachedChannels(KorvaneManager *manager) {
	holdAnnouncement(&manager->header);
	// One replay per opening: a replay that was already on its way when the
	// manager was closed and opened again makes the replay of the new
	// opening, and the one queued by that opening finds it begun.
	KorvaneLockManagers();
	const bool begin = KorvaneCKFlags(manager, KORVANE_OPEN_FLAG) != 0 && manager->replayedAt != manager->openedAt;
	if (begin)
		manager->replayedAt = manager->openedAt;
	KorvaneUnlockManagers();
	if (!begin)
		return;

	KorvaneLockDevices();
	KorvaneDevice *device;
	FOREACH_DEVICE(device) {
		if (KorvaneCKFlagsNoLock(device, KORVANE_ATTACHED_FLAG) == 0)
			continue;
		KorvaneLockManagers();
		const bool reaches = replayReachesLocked(device, manager);
		KorvaneUnlockManagers();
		if (reaches)
			(void)walkDeviceChannels(device, sendAttachVisitor, manager);
	}
	KorvaneUnlockDevices();
}

KorvaneAnnounceHold setAnnounceHoldForTest(KorvaneAnnounceHold hold) { return announceHold.exchange(hold); }

int sendAttachVisitor(
    KorvaneDevice *device, const KorvaneUniqueChannelDef *ucd, int index, int uniqueIndex, void *manager) {
	KorvaneChannel *ch = nullptr;
	int res = makeEventChannel(device, ucd, index, uniqueIndex, KORVANE_ATTACHED_FLAG, &ch);
	if (res != EKORVANE_OK)
		return res;

	KorvaneOpenInfo *oi = ch->openInfo;
	if (KorvaneCKFlags(device, KORVANE_NETWORK_FLAG)) {
		KorvaneSetFlags(ch, KORVANE_NETWORK_FLAG);
		const char *serverName = nullptr;
		res = Korvane_getServerName(reinterpret_cast<KorvaneHandle>(device), &serverName);
		if (res == EKORVANE_OK && serverName != nullptr && serverName[0] != '\0')
			oi->serverName = copyText(serverName);
		oi->isRemote = 1;
	} else {
		oi->isLocal = 1;
	}
	oi->serialNumber = device->deviceInfo.serialNumber;
	// A label refresh rewrites the label under the device's lock.
	char label[KORVANE_DEVICE_LABEL_SIZE];
	KorvaneLock(device);
	memcpy(label, device->deviceInfo.label, sizeof label);
	KorvaneUnlock(device);
	label[sizeof label - 1] = '\0';
	if (label[0] != '\0')
		oi->label = copyText(label);
	oi->channel = index;
	oi->hubPort = device->deviceInfo.hubPort;
	oi->isHubPortDevice = device->deviceInfo.isHubPort;

	// Queued under managersLock, so that an opening of a manager comes
	// either before (and the entry is dropped with its queue) or after.
	KorvaneLockManagers();
	if (manager != nullptr) {
		auto *only = static_cast<KorvaneManager *>(manager);
		if (replayReachesLocked(device, only))
			res = dispatchManagerAttachChannel(only, ch);
	} else {
		for (KorvaneManager *m = korvaneManagerList; m != nullptr; m = m->next)
			if (announcementReachesLocked(device, m))
				(void)dispatchManagerAttachChannel(m, ch);
	}
	KorvaneUnlockManagers();
	KorvaneRelease(&ch);
	return res;
}

int sendDetachVisitor(KorvaneDevice *device, const KorvaneUniqueChannelDef *ucd, int index, int uniqueIndex, void *) {
	KorvaneChannel *ch = nullptr;
	int res = makeEventChannel(device, ucd, index, uniqueIndex, KORVANE_DETACHING_FLAG, &ch);
	if (res != EKORVANE_OK)
		return res;
	KorvaneLockManagers();
	for (KorvaneManager *m = korvaneManagerList; m != nullptr; m = m->next)
		(void)dispatchManagerDetachChannel(m, ch);
	KorvaneUnlockManagers();
	KorvaneRelease(&ch);
	return 0;
}

} // extern "C"

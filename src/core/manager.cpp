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

#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

#include "core/callbacks.h"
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

// The clock of manager openings: each opening takes the next value under
// managersLock, so that a replay or an event queued for one opening is not
// delivered in a later one. Never reset: managers may outlive a restart of
// the library.
uint64_t openingClock = 0;

// What managers report comes from the device registry as it changed: a
// device's attach, its detach, and the replay of the attached devices for
// a manager that opened. Each change queues one step here, under
// managersLock, in the order in which the registry changed (a device's
// attach step is queued by deviceAttach, its detach step by deviceDetach
// before it returns, a manager's replay step by its opening). The steps
// run in that order, one at a time, on the dispatcher that runs the entry
// of any of them (the device's or the manager's entry): the first such
// thread takes the turn and runs every step queued until none is left;
// another one finds the turn taken and leaves its step to it, so no thread
// waits for another. Each step queues its events on the managers' own
// queues, which deliver them in order: a manager sees the devices attach
// and detach in the order of the registry, and a device that detaches and
// attaches again (a new record with the same serial number and port) is
// reported detached before its new record is reported attached, whichever
// device entry a dispatcher reaches first.
enum class StepKind : uint8_t { Attach, Detach, Replay };

struct Step {
	KorvaneObject *object; // the device or the manager (retained)
	StepKind kind;
	uint64_t opening; // a replay: the opening it was queued for
};

// Under managersLock. (Never destroyed: a library thread may still look at
// them while the process exits.)
std::deque<Step> &pendingSteps = *new std::deque<Step>;
bool stepTurnTaken = false;

// The devices whose attach was reported and whose detach was not yet, in
// the order in which they were reported, newest first, each retained: what
// a replay reports. Used only by the thread that holds the turn.
std::vector<KorvaneDevice *> &reportedDevices = *new std::vector<KorvaneDevice *>;

std::atomic<KorvaneAnnounceHold> announceHold{nullptr};

void holdAnnouncement(KorvaneObject *object) {
	const KorvaneAnnounceHold hold = announceHold.load();
	if (hold != nullptr)
		hold(object);
}

char *copyText(const char *text) { return text != nullptr ? zul_strdup(text) : nullptr; }

// Queues a step (the caller holds managersLock).
void queueStepLocked(void *object, StepKind kind, uint64_t opening) {
	KorvaneRetain(object);
	pendingSteps.push_back(Step{KorvaneCast(object), kind, opening});
}

// Queues a device step; answers whether it was queued (not between a
// shut-down and the next start, when there is no manager to tell).
bool queueDeviceStep(KorvaneDevice *device, StepKind kind) {
	if (managersLock == nullptr)
		return false;
	KorvaneLockManagers();
	queueStepLocked(device, kind, 0);
	KorvaneUnlockManagers();
	return true;
}

// Whether the manager hears of the device events reported from now on: it
// is open, and the replay of its current opening has been made (the events
// reported before it are in the replay; those reported after come on
// their own). The caller holds managersLock.
bool reportsReachLocked(const KorvaneManager *manager) {
	return KorvaneCKFlags(const_cast<KorvaneManager *>(manager), KORVANE_OPEN_FLAG) != 0 &&
	       manager->replayedAt == manager->openedAt;
}

void runAttachStep(KorvaneDevice *device) {
	KorvaneRetain(device); // the list's reference
	reportedDevices.insert(reportedDevices.begin(), device);
	(void)walkDeviceChannels(device, sendAttachVisitor, nullptr);
}

void runDetachStep(KorvaneDevice *device) {
	auto it = std::find(reportedDevices.begin(), reportedDevices.end(), device);
	// A device whose attach was never reported (attached before the
	// library was last started) has no detach to report either.
	if (it == reportedDevices.end())
		return;
	reportedDevices.erase(it);
	(void)walkDeviceChannels(device, sendDetachVisitor, nullptr);
	KorvaneRelease(&device); // the list's reference
}

void runReplayStep(KorvaneManager *manager, uint64_t opening) {
	// One replay per opening: the manager may have been closed (or closed
	// and opened again) since the step was queued; a later opening has a
	// replay step of its own behind this one.
	KorvaneLockManagers();
	const bool begin = KorvaneCKFlags(manager, KORVANE_OPEN_FLAG) != 0 && manager->openedAt == opening &&
	                   manager->replayedAt != opening;
	if (begin)
		manager->replayedAt = opening;
	KorvaneUnlockManagers();
	if (!begin)
		return;
	for (KorvaneDevice *device : reportedDevices)
		(void)walkDeviceChannels(device, sendAttachVisitor, manager);
}

void runStep(const Step &step) {
	switch (step.kind) {
	case StepKind::Attach:
		runAttachStep(reinterpret_cast<KorvaneDevice *>(step.object));
		break;
	case StepKind::Detach:
		runDetachStep(reinterpret_cast<KorvaneDevice *>(step.object));
		break;
	case StepKind::Replay:
		runReplayStep(reinterpret_cast<KorvaneManager *>(step.object), step.opening);
		break;
	}
}

// Runs the queued steps in order unless another thread has the turn (that
// thread then runs the steps queued meanwhile too).
void runPendingSteps() {
	if (managersLock == nullptr)
		return;
	KorvaneLockManagers();
	if (stepTurnTaken) {
		KorvaneUnlockManagers();
		return;
	}
	stepTurnTaken = true;
	while (!pendingSteps.empty()) {
		const Step step = pendingSteps.front();
		pendingSteps.pop_front();
		KorvaneUnlockManagers();
		runStep(step);
		KorvaneObject *object = step.object;
		KorvaneRelease(&object);
		KorvaneLockManagers();
	}
	stepTurnTaken = false;
	KorvaneUnlockManagers();
}

// Gives back what the steps hold at a shut-down: the steps not run and the
// list of reported devices.
void dropSteps() {
	std::deque<Step> steps;
	std::vector<KorvaneDevice *> devices;
	KorvaneLockManagers();
	steps.swap(pendingSteps);
	devices.swap(reportedDevices);
	stepTurnTaken = false;
	KorvaneUnlockManagers();
	for (Step &step : steps)
		KorvaneRelease(&step.object);
	for (KorvaneDevice *device : devices)
		KorvaneRelease(&device);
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
	if (managersLock != nullptr) {
		dropSteps();
		zul_tlock_destroy(&managersLock);
	}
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
	// The library stays started while the manager opens; between a
	// shut-down's start and the next start-up the manager list may not
	// exist.
	const korvane::LibraryHold hold;
	if (!hold.held())
		return EKORVANE_CLOSED;

	// The flags and the list membership change together under the list
	// lock, so that concurrent opens and closes of one manager agree.
	KorvaneLockManagers();
	if (KorvaneCKFlags(manager, KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG) != 0) {
		KorvaneUnlockManagers();
		logwarn("Open was called on an already opened Manager handle.");
		return EKORVANE_OK;
	}
	// The new opening is stamped before the manager counts as open, so that
	// an event of an earlier opening that a dispatcher took before the
	// queue is emptied below never finds it open in that opening.
	KorvaneLock(manager);
	manager->openedAt = ++openingClock;
	KorvaneUnlock(manager);
	KorvaneSetFlags(manager, KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG);
	// The queue is emptied (events of an earlier opening are not
	// delivered) and the replay step queued in the same hold of the list
	// lock as the manager is linked: the device steps queued before it are
	// in the replay, those queued after it come as events. The entry that
	// the queue is given runs the steps.
	queueStepLocked(manager, StepKind::Replay, manager->openedAt);
	const bool queued = startDispatch(manager) == EKORVANE_OK;
	_addManager(manager);
	KorvaneUnlockManagers();
	if (!queued)
		runPendingSteps();
	return StartCentralThread();
}

// Waits for a handler of the manager that a dispatcher began before it was
// closed: once a close has returned, none of its handlers runs. A thread
// in a library callback does not wait: the handler running may be its own
// (no other of the manager can begin meanwhile: a manager's events run one
// at a time), or one that waits for the caller's callback.
static void awaitRunningHandler(KorvaneManager *manager) {
	if (korvane::inLibraryCallback())
		return;
	KorvaneLock(manager);
	while (manager->handlerRunning)
		KorvaneWait(manager);
	KorvaneUnlock(manager);
}

KorvaneReturnCode KorvaneManager_close(KorvaneManagerHandle handle) {
	KorvaneManager *manager = KorvaneManagerCast(handle);
	if (manager == nullptr)
		return EKORVANE_FAULT;
	// Held started while it runs, as an open is; a shut-down closes every
	// manager itself.
	const korvane::LibraryHold hold;
	if (!hold.held())
		return EKORVANE_OK;
	KorvaneLockManagers();
	const bool wasOpen = KorvaneCKandCLRFlags(manager, KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG) == 0;
	if (wasOpen)
		_removeManager(manager);
	KorvaneUnlockManagers();
	if (!wasOpen)
		logverbose("Close was called on an already closed Manager handle.");
	awaitRunningHandler(manager);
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
	else
		awaitRunningHandler(manager); // closed by a handler that may still run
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
	// The device list exists only while the library is started.
	const korvane::LibraryHold hold;
	if (!hold.held())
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
	// The managers hear of the attach in the order of the registry's
	// changes (see the steps): the step is queued now, and the device's
	// attach entry runs it. Without that entry the steps are run here.
	const bool stepQueued = queueDeviceStep(device, StepKind::Attach);
	if (startDispatch(device) != EKORVANE_OK && stepQueued)
		runPendingSteps();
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
	// The managers hear of the detach before the attach of any device that
	// attaches once this detach has returned: the step is queued now, and
	// the device's detach entry runs it (with the attach step before it,
	// when the attach entry was cleared from the queue before it ran).
	const bool stepQueued = queueDeviceStep(device, StepKind::Detach);
	if (stopDispatch(device, 1) != EKORVANE_OK && stepQueued)
		runPendingSteps();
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
	runPendingSteps();
}

void announceDeviceDetached(KorvaneDevice *device) {
	holdAnnouncement(&device->header);
	runPendingSteps();
}

void replayAttachedChannels(KorvaneManager *manager) {
	holdAnnouncement(&manager->header);
	runPendingSteps();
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
		if (reportsReachLocked(only))
			res = dispatchManagerAttachChannel(only, ch);
	} else {
		for (KorvaneManager *m = korvaneManagerList; m != nullptr; m = m->next)
			if (reportsReachLocked(m))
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
		if (reportsReachLocked(m))
			(void)dispatchManagerDetachChannel(m, ch);
	KorvaneUnlockManagers();
	KorvaneRelease(&ch);
	return 0;
}

} // extern "C"

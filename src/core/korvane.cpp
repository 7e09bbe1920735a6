// Library start-up (the image's one static initializer), shut-down and
// reset, the fatal-path memory printer, and the central thread: it runs
// the run loop whose 250 ms tick scans smart hubs and mesh dongles and
// matches opened channels to attached devices, and whose signalled source
// runs one matching step on demand. The tick holds itself while it has
// nothing to do, so that an idle process sleeps.

#include "core/korvane.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "core/callbacks.h"
#include "core/channelreg.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "network/network.h"
#include "transport/platform/platform.h"
#include "transport/transport.h"
#include "core/errors.h"
#include "core/lockorder.h"
#include "korvane22/library.h"
#include "core/manager.h"
#include "core/runloop.h"
#include "core/stats.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_printf.h"
#include "zul/zul_time.h"

namespace {

constexpr const char *kChannelSrc = KORVANE_CHANNEL_LOGSRC;
constexpr uint32_t kInitPollUsec = 10000;    // StartCentralThread's wait for the run loop
constexpr uint32_t kDetachRetryUsec = 10000; // a device another thread is detaching

// Module state. The flags that other threads test without the lock are
// atomic; the rest is guarded by centralThreadLock, which is held only
// around the central thread's start, its stop and the shut-down's check:
// nothing is matched, closed or waited for under it (NotifyCentralThread
// reads the source without it, see there).
std::atomic<int> libraryInitialized{0};
// Closes in progress, which a shut-down waits for: a close running while
// the shut-down stops the dispatchers and frees the registries would use
// them as they go. Constant-initialised and never destroyed, as closes may
// be tried around start-up and shut-down.
zul_mutex closesLock = PTHREAD_MUTEX_INITIALIZER;
zul_cond closesCond = PTHREAD_COND_INITIALIZER;
int closesRunning = 0; // guarded by closesLock
// The calls that hold the library started (KorvaneEnterLibrary): their
// count, with two flags above it: a shut-down has begun (or the library
// was never started), so new holds are refused; and a shut-down waits for
// the count to reach 0, so the last call to leave wakes it. Held and left
// with one atomic operation each; constant-initialised and never
// destroyed, as calls may be tried around start-up and shut-down.
constexpr uint32_t kUseShutDown = 1u << 31;
constexpr uint32_t kUseAwaited = 1u << 30;
constexpr uint32_t kUseCount = kUseAwaited - 1;
std::atomic<uint32_t> libraryUse{kUseShutDown};
std::atomic<void (*)(void)> shutDownHold{nullptr};
zul_mutex centralThreadLock;
zul_cond centralThreadCond;
std::atomic<int> centralThreadRun{KORVANE_CENTRALTHREAD_STOPPED};
zul_task centralThread;
std::atomic<int> macInitDone{0};
// Created on the first start, kept across stops and restarts of the thread,
// given back at shut-down.
std::atomic<KorvaneRunLoop *> runLoop{nullptr};
KorvaneRunLoopTimer *timer = nullptr;
KorvaneRunLoopSource *findOpenChannelsSource = nullptr;

// In the test builds centralThreadLock takes part in the lock-order check:
// the mutex calls of this file go through these two, which report the
// central-thread lock and pass every other mutex straight on.
#ifdef KORVANE_LOCK_ORDER_CHECK
int checkedMutexLock(zul_mutex *m, const char *file, int line, const char *function) {
	if (m == &centralThreadLock)
		korvane_lockorder_acquire(m, KORVANE_LOCKRANK_CENTRALTHREAD, 0, "centralThreadLock",
		    KORVANE_LOCKORDER_EXCLUSIVE, file, line, function);
	return zul_mutex_lock(m);
}
int checkedMutexUnlock(zul_mutex *m) {
	if (m == &centralThreadLock)
		korvane_lockorder_release(m);
	return zul_mutex_unlock(m);
}
#define zul_mutex_lock(m) checkedMutexLock((m), __FILE__, __LINE__, __func__)
#define zul_mutex_unlock(m) checkedMutexUnlock(m)
#endif

// One matching step, when anything needs it. It runs without
// centralThreadLock: matching runs only on this thread, so nothing needs
// the lock to keep two steps apart, and a step may wait for other threads
// that take the lock themselves. A failed attach closes the device and may
// close its hub with it, which waits for the hub's read thread, and a read
// thread takes the lock when an error handler it runs opens a channel; a
// channel of a device served by this process waits for the server's
// thread, which opens the served channel.
void matchStep() {
	if (needCentralThread())
		matchOpenChannels();
}

// Holding the tick. A tick with nothing to do would only wake the process
// four times a second; the last tick that finds nothing to do holds the
// timer instead, and the next wake resumes it. A wake counts itself, so
// that a wake that comes while a tick looks keeps that tick from holding.
// The lock is a leaf (only the run loop's own mutex is taken under it) and
// lives for the whole process: wakes come from flag changes on any thread,
// also around start-up and shut-down.
zul_mutex tickHoldLock = PTHREAD_MUTEX_INITIALIZER;
uint64_t tickWakes = 0;             // guarded by tickHoldLock
KorvaneRunLoop *heldLoop = nullptr; // the loop whose timer is held; guarded by tickHoldLock

uint64_t tickWakeCount() {
	zul_mutex_lock(&tickHoldLock);
	const uint64_t wakes = tickWakes;
	zul_mutex_unlock(&tickHoldLock);
	return wakes;
}

// The tick logs a verbose line each time it runs; while that line is
// logged, the tick keeps running.
bool tickLogged() {
	Korvane_LogLevel level = KORVANE_LOG_INFO;
	return KorvaneLog_getLevel(&level) == 0 && level >= KORVANE_LOG_VERBOSE;
}

// Holds the tick when the next one would have nothing to do and no wake
// came since `wakes` was read (before this tick looked).
void holdTickWhenIdle(uint64_t wakes) {
	if (KorvaneBusDevicesCount() != 0 || anyChannelWaiting() || tickLogged())
		return;
	KorvaneRunLoop *loop = runLoop.load();
	zul_mutex_lock(&tickHoldLock);
	if (tickWakes == wakes && loop != nullptr) {
		KorvaneRunLoopHoldTimer(loop);
		heldLoop = loop;
	}
	zul_mutex_unlock(&tickHoldLock);
}

void macPeriodicTimerFunction(void *) {
	logverbose("running macPeriodicTimerFunction()");
	const uint64_t wakes = tickWakeCount();
	scanBusDevices();
	matchStep();
	holdTickWhenIdle(wakes);
}

void macFindOpenChannelsSource(void *) {
	logverbose("running macFindOpenChannelsSource()");
	matchStep();
}

// Detaches every registered device. Each detach runs without the device
// list held (it takes the list lock for the removal itself): a detach waits
// for attach entries in progress, whose application handlers may call back
// into the library.
void detachAllDevices() {
	for (;;) {
		KorvaneLockDevices();
		KorvaneDevice *device = korvaneDevices;
		if (device == nullptr)
			break; // keep the lock for the check below
		KorvaneRetain(device);
		KorvaneUnlockDevices();

		loginfo_src(kChannelSrc, "centralthread %P", device);
		deviceDetach(device, 1);
		// Still listed: another thread is detaching it; let it finish.
		if (KorvaneCKFlags(device, KORVANE_INDEVICELIST_FLAG))
			zul_usleep(kDetachRetryUsec);
		KorvaneRelease(&device);
	}
	ZUL_ASSERT(korvaneDevices == nullptr && korvaneDevicesCount == 0);
	korvaneDevices = nullptr;
	KorvaneUnlockDevices();
}

void CentralThreadFunction(void *) {
	logverbose("Central Thread running");

	KorvaneRunLoop *loop = runLoop.load();
	KorvaneRunLoopAddTimer(loop, timer);
	KorvaneRunLoopAddSource(loop, findOpenChannelsSource);
	macInitDone.store(1);

	const KorvaneReturnCode res = usbPlatformOps()->setupNotifications(loop);
	if (res != EKORVANE_OK)
		logerr("KorvaneUSBSetupNotifications failed: %d", res);

	logverbose("Starting CFRunLoopRun()...");
	KorvaneRunLoopRun(loop);

	detachAllDevices();
	KorvaneDispatchStop();

	zul_mutex_lock(&centralThreadLock);
	logverbose("Central Thread exiting");
	centralThreadRun.store(KORVANE_CENTRALTHREAD_STOPPED);
	zul_cond_broadcast(&centralThreadCond);
	zul_mutex_unlock(&centralThreadLock);
	zul_task_exiting();
}

void resetChannels() {
	for (;;) {
		KorvaneReadLockChannels();
		KorvaneChannel *ch = korvaneChannels;
		if (ch != nullptr)
			KorvaneRetain(ch);
		KorvaneUnlockChannels();
		if (ch == nullptr)
			return;
		(void)Korvane_close(&ch->header);
		// A channel whose open flag another thread cleared meanwhile is
		// taken out here, so that the walk always ends. Only the registry's
		// reference is given back: whether the application still holds its
		// own is not known here (it may have released it while the channel
		// was open), so its handles stay valid until it deletes them.
		if (isChannelRegistered(ch))
			removeChannel(ch);
		KorvaneRelease(&ch);
	}
}

void resetManagers() {
	for (;;) {
		// Closed as KorvaneManager_close would: the list gives back its
		// reference; the application's stays its own (see resetChannels).
		KorvaneLockManagers();
		KorvaneManager *m = korvaneManagerList;
		if (m != nullptr) {
			KorvaneRetain(m);
			KorvaneCLRFlags(m, KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG);
			_removeManager(m);
		}
		KorvaneUnlockManagers();
		if (m == nullptr)
			return;
		clearKorvaneDispatch(m);
		KorvaneRelease(&m);
	}
}

} // namespace

extern "C" {

Korvane_MallocPrinter mallocprinter = mallocprint;

// ---------------------------------------------------------------------------
// Start-up and shut-down

void _Korvane22Initialize(void) {
	zul_mutex_init(&centralThreadLock);
	zul_cond_init(&centralThreadCond);
}

void KorvaneInit(void) {
	KorvaneDeviceRegInit();
	KorvaneChannelRegInit();
}

void KorvaneFini(void) {
	KorvaneDeviceRegFini();
	KorvaneChannelRegFini();
}

int KorvaneIsInitialized(void) { return libraryInitialized.load(); }

int KorvaneEnterClose(void) {
	// The flag is read under the lock under which the shut-down, once it
	// has cleared the flag, counts the closes: a close either is counted
	// or sees the shut-down begun.
	zul_mutex_lock(&closesLock);
	const bool started = libraryInitialized.load() != 0;
	if (started)
		closesRunning++;
	zul_mutex_unlock(&closesLock);
	return started ? 1 : 0;
}

void KorvaneLeaveClose(void) {
	zul_mutex_lock(&closesLock);
	if (--closesRunning == 0)
		zul_cond_broadcast(&closesCond);
	zul_mutex_unlock(&closesLock);
}

int KorvaneEnterLibrary(void) {
	// The hold is counted first and the flag looked at in the same atomic
	// step: either the shut-down's later look finds the count, or this
	// call finds the shut-down begun and takes its count back.
	if ((libraryUse.fetch_add(1, std::memory_order_acq_rel) & kUseShutDown) == 0)
		return 1;
	KorvaneLeaveLibrary();
	return 0;
}

void KorvaneLeaveLibrary(void) {
	const uint32_t before = libraryUse.fetch_sub(1, std::memory_order_acq_rel);
	if ((before & kUseCount) == 1 && (before & kUseAwaited) != 0)
		libraryUse.notify_all();
}

int KorvaneShutDownBegun(void) { return (libraryUse.load(std::memory_order_acquire) & kUseShutDown) != 0 ? 1 : 0; }

void KorvaneSetShutDownHold(void (*hold)(void)) { shutDownHold.store(hold, std::memory_order_release); }

void Korvane22Initialize(void) {
	if (libraryInitialized.load())
		return;
	zul_init();
	FormatInit();
	KorvaneStatsInit();
	KorvaneLogInit();
	KorvaneObjectInit();
	_Korvane22Initialize();
	KorvaneManagerInit();
	KorvaneInit();
	KorvaneDispatchInit();
	KorvaneNetInit();
	libraryInitialized.store(1);
	libraryUse.fetch_and(~kUseShutDown, std::memory_order_acq_rel);
}

void Korvane22Finalize(void) {
	// After a shut-down the central-thread mutex no longer exists.
	if (!libraryInitialized.load())
		return;
	// Networking stops first, while the library still counts as started and
	// the dispatchers run: the devices mirrored from remote servers detach
	// as on a lost connection (their channels' detach events are
	// delivered), and the channels served to clients close as their
	// connections end. Every networking thread has ended when this returns,
	// before KorvaneNetFini frees what they use.
	KorvaneNetShutdown();
	// Opens and manager opens on other threads answer EKORVANE_CLOSED from
	// here on instead of starting a central thread again.
	zul_mutex_lock(&centralThreadLock);
	const int wasInitialized = libraryInitialized.exchange(0);
	zul_mutex_unlock(&centralThreadLock);
	if (!wasInitialized)
		return;
	// Calls on other threads that hold the library end next: new ones
	// answer EKORVANE_CLOSED, and those that wait (an open for its attach,
	// a synchronous request for its result) are woken to end with it.
	libraryUse.fetch_or(kUseShutDown | kUseAwaited, std::memory_order_acq_rel);
	channelRegEndAttachWaits();
	dispatchEndSyncWaits();
	if (void (*hold)(void) = shutDownHold.load(std::memory_order_acquire))
		hold();
	for (uint32_t use = libraryUse.load(std::memory_order_acquire); (use & kUseCount) != 0;
	     use = libraryUse.load(std::memory_order_acquire))
		libraryUse.wait(use, std::memory_order_acquire);
	libraryUse.fetch_and(~kUseAwaited, std::memory_order_acq_rel);
	// Closes on other threads end then (with the dispatchers still running
	// the callbacks they wait for); new ones answer EKORVANE_CLOSED.
	zul_mutex_lock(&closesLock);
	while (closesRunning > 0)
		zul_cond_wait(&closesCond, &closesLock);
	zul_mutex_unlock(&closesLock);

	joinCentralThread();
	// Devices attached while no central thread ever ran are detached here,
	// before the dispatchers stop, as the central thread would have done.
	KorvaneLockDevices();
	const bool devicesLeft = korvaneDevices != nullptr;
	KorvaneUnlockDevices();
	if (devicesLeft) {
		detachAllDevices();
		KorvaneDispatchStop();
	}
	KorvaneDispatchFini();
	KorvaneNetFini();
	KorvaneManagerFini();
	KorvaneFini();
	KorvaneObjectFini();
	KorvaneLogFini();
	KorvaneStatsFini();

	KorvaneRunLoop *loop = runLoop.exchange(nullptr);
	KorvaneRunLoopDestroy(&loop);
	KorvaneRunLoopTimerDestroy(&timer);
	KorvaneRunLoopSourceDestroy(&findOpenChannelsSource);
	zul_mutex_destroy(&centralThreadLock);
	zul_cond_destroy(&centralThreadCond);
	zul_fini();
}

// The image's one static initializer.
__attribute__((constructor)) static void korvane22Load(void) { Korvane22Initialize(); }

// A shut-down waits for every dispatcher thread and for the closes in
// progress to end; made inside a callback, it would wait for the very
// callback that made it. It is refused there instead, and the library
// stays started until it is made again outside callbacks.
KorvaneReturnCode Korvane_finalize(int /*flags*/) {
	if (korvane::inLibraryCallback()) {
		logerr("Korvane_finalize was called from a library callback; the library is not shut down. Call it "
		       "after the callback has returned.");
		return EKORVANE_OK;
	}
	Korvane22Finalize();
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_resetLibrary(void) {
	if (korvane::inLibraryCallback()) {
		logerr("Korvane_resetLibrary was called from a library callback; the library is not reset. Call it "
		       "after the callback has returned.");
		return EKORVANE_OK;
	}
	if (KorvaneIsInitialized()) {
		resetChannels();
		resetManagers();
	}
	Korvane22Finalize();
	Korvane22Initialize();
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// The central thread

KorvaneReturnCode StartCentralThread(void) {
	zul_mutex_lock(&centralThreadLock);
	if (!libraryInitialized.load()) {
		zul_mutex_unlock(&centralThreadLock);
		return EKORVANE_CLOSED;
	}
	const int state = centralThreadRun.load();
	if (state == KORVANE_CENTRALTHREAD_RUNNING) {
		// Already running: the channel is matched at the next tick.
		zul_cond_broadcast(&centralThreadCond);
		zul_mutex_unlock(&centralThreadLock);
		wakeCentralTick();
		return EKORVANE_OK;
	}
	if (state == KORVANE_CENTRALTHREAD_STOPPING) {
		// Shut-down waits for this thread to end; none may start now.
		zul_mutex_unlock(&centralThreadLock);
		return EKORVANE_CLOSED;
	}

	if (findOpenChannelsSource == nullptr)
		findOpenChannelsSource = KorvaneRunLoopSourceCreate(macFindOpenChannelsSource, nullptr);
	if (timer == nullptr)
		timer = KorvaneRunLoopTimerCreate(KORVANE_CENTRALTHREAD_TICK_MS, macPeriodicTimerFunction, nullptr);
	if (runLoop.load() == nullptr)
		runLoop.store(KorvaneRunLoopCreate());

	centralThreadRun.store(KORVANE_CENTRALTHREAD_RUNNING);
	const int res = zul_task_create(&centralThread, CentralThreadFunction, nullptr);
	if (res != 0) {
		centralThreadRun.store(KORVANE_CENTRALTHREAD_STOPPED);
		zul_mutex_unlock(&centralThreadLock);
		return static_cast<KorvaneReturnCode>(res);
	}
	zul_mutex_unlock(&centralThreadLock);

	while (macInitDone.load() == 0 && centralThreadRun.load() == KORVANE_CENTRALTHREAD_RUNNING)
		zul_usleep(kInitPollUsec);

	KorvaneRunLoop *loop = runLoop.load();
	if (loop != nullptr) {
		KorvaneRunLoopSourceSignal(findOpenChannelsSource);
		KorvaneRunLoopWakeUp(loop);
	}
	return EKORVANE_OK;
}

// Called on read threads (a hub's input path) and by the scan: it takes no
// lock that the central thread may hold while it waits for one of them,
// only the tick's hold lock and the run loop's own, which are leaves.
// A matching step runs at once, and a held tick resumes, so that the next
// scan comes within a tick. The scan itself is not run at once: a scan that
// puts a port back into its device's mode nudges the thread too, and would
// ask a hub that has not switched yet again and again.
// The source is created before the loop is published and given back only
// after the loop was taken away at shut-down, when no device (so no read
// thread) is left; a signal that comes while the source is in no loop is
// kept for the next start.
void NotifyCentralThread(void) {
	if (!libraryInitialized.load())
		return;
	wakeCentralTick();
	KorvaneRunLoop *loop = runLoop.load();
	if (loop == nullptr)
		return;
	KorvaneRunLoopSourceSignal(findOpenChannelsSource);
	KorvaneRunLoopWakeUp(loop);
}

int needCentralThread(void) {
	if (centralThreadRun.load() != KORVANE_CENTRALTHREAD_RUNNING)
		return 0;
	return KorvaneChannelCount() > 0 || !KorvaneManagerListEmpty() || KorvaneNet_isStarted();
}

void joinCentralThread(void) {
	(void)usbPlatformOps()->teardownNotifications();
	KorvaneRunLoop *loop = runLoop.load();
	if (centralThreadRun.load() == KORVANE_CENTRALTHREAD_RUNNING && loop != nullptr) {
		KorvaneRunLoopRemoveTimer(loop, timer);
		KorvaneRunLoopRemoveSource(loop, findOpenChannelsSource);
		KorvaneRunLoopStop(loop);
	}
	macInitDone.store(0);

	zul_mutex_lock(&centralThreadLock);
	while (centralThreadRun.load() != KORVANE_CENTRALTHREAD_STOPPED) {
		centralThreadRun.store(KORVANE_CENTRALTHREAD_STOPPING);
		zul_cond_broadcast(&centralThreadCond);
		zul_cond_wait(&centralThreadCond, &centralThreadLock);
	}
	zul_mutex_unlock(&centralThreadLock);

	// No tick runs any more; the loop may be given back after this, so no
	// wake may reach it. The next start adds the timer unheld.
	zul_mutex_lock(&tickHoldLock);
	heldLoop = nullptr;
	zul_mutex_unlock(&tickHoldLock);
}

int KorvaneCentralThreadState(void) { return centralThreadRun.load(); }

void wakeCentralTick(void) {
	zul_mutex_lock(&tickHoldLock);
	tickWakes++;
	if (heldLoop != nullptr) {
		KorvaneRunLoopResumeTimer(heldLoop);
		heldLoop = nullptr;
	}
	zul_mutex_unlock(&tickHoldLock);
}

int KorvaneCentralTickHeld(void) {
	zul_mutex_lock(&tickHoldLock);
	const int held = heldLoop != nullptr ? 1 : 0;
	zul_mutex_unlock(&tickHoldLock);
	return held;
}

int mallocprint(void * /*context*/, const char *format, ...) {
	char buf[1024];
	va_list ap;
	va_start(ap, format);
	const int n = zul_vsnprintf(buf, sizeof buf, format, ap);
	va_end(ap);
	if (n < 0 || n >= static_cast<int>(sizeof buf))
		buf[sizeof buf - 1] = '\0';
	fputs(buf, stderr);
	return 0;
}

} // extern "C"

// The read threads of USB and SPI devices: one per opened device, each
// reading one input packet at a time through KorvaneDevice_read and
// handing it to the driver, until the device goes, its handle is closed or
// a stop is asked for.
//
// A read thread holds a reference to its device for as long as it runs,
// so the device outlives it; the close of the device asks it to stop,
// closes the handle (which ends a pending read) and waits for its end.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "bridge/channel_bridge.h"
#include "core/device.h"
#include "core/lockorder.h"
#include "core/object.h"
#include "core/stats.h"
#include "ext/zul/zul_fatal.h"
#include "korvane22/usb.h"
#include "transport/connection.h"
#include "transport/platform/platform.h"
#include "util/log_internal.h"
#include "zul/zul_lock.h"
#include "zul/zul_time.h"

namespace {

constexpr uint64_t kPauseStepUsec = 20000;

// The application's pause and the threads' answer are plain exported
// integers (korvane22/usb.h); every access here is atomic, so that the
// read threads race neither each other nor an application that accesses
// them atomically too.
static_assert(std::atomic_ref<int32_t>::required_alignment == alignof(int32_t));

bool trafficPaused() { return std::atomic_ref<int32_t>(pause_usb_traffic).load(std::memory_order_relaxed) != 0; }

void setReadPaused(int32_t paused) {
	std::atomic_ref<int32_t>(usb_read_paused).store(paused, std::memory_order_relaxed);
}

// Models that send no input reports: no read thread, and no polling.
constexpr uint32_t kNoReadThreadUids[] = {2, 3, 4, 6, 7, 8, 18, 29, 70, 72, 74};
// Models whose firmware lets reads time out in normal use.
constexpr uint32_t kExpectedTimeoutUids[] = {13, 24, 25, 26, 47, 48, 49, 55, 75, 132, 134, 141};

template <size_t N>
bool listed(const uint32_t (&uids)[N], const KorvaneDevice *device) {
	if (device->deviceInfo.UDD == nullptr)
		return false;
	for (uint32_t uid : uids)
		if (uid == device->deviceInfo.UDD->uid)
			return true;
	return false;
}

KorvaneUSBConnection *usbConnOf(KorvaneDevice *device) {
	KorvaneUSBConnection *conn = KorvaneUSBConnectionCast(device->conn);
	if (conn == nullptr)
		zul_fatal("USB device without a USB connection");
	return conn;
}

KorvaneSPIConnection *spiConnOf(KorvaneDevice *device) {
	KorvaneSPIConnection *conn = KorvaneSPIConnectionCast(device->conn);
	if (conn == nullptr)
		zul_fatal("SPI device without an SPI connection");
	return conn;
}

bool attached(KorvaneDevice *device) { return KorvaneCKFlags(device, KORVANE_ATTACHED_FLAG) != 0; }

// The three operations on the read-thread state, shared by both kinds of
// connection (their fields have the same names).
template <typename Conn>
int32_t readState(Conn *conn) {
	zul_mutex_lock(&conn->readLock);
	const int32_t state = conn->readThreadState;
	zul_mutex_unlock(&conn->readLock);
	return state;
}

// The thread's last step: it gives back its device reference, then
// announces its end, and touches nothing after. The device cannot go
// before the announcement: while it is open only its close drops the last
// references, and the close waits for the announcement; so a close (or a
// library shut-down) that returns finds no thread still using anything.
// A thread that closed its own device (the last use went on this thread,
// for a child its bus reported gone) has no close waiting for it, and the
// device's last reference may go on another thread meanwhile: that thread
// announces first and gives back its reference after.
template <typename Conn>
void finishReadThread(Conn *conn, KorvaneDevice *device) {
	zul_mutex_lock(&conn->readLock);
	const bool unwaited = conn->readSelfStopped != 0;
	zul_mutex_unlock(&conn->readLock);
	if (!unwaited)
		KorvaneRelease(&device);
	zul_mutex_lock(&conn->readLock);
	conn->readThreadState = KORVANE_READTHREAD_NONE;
	zul_cond_broadcast(&conn->readCond);
	zul_mutex_unlock(&conn->readLock);
	if (unwaited)
		KorvaneRelease(&device);
}

template <typename Conn>
void stopReadThread(Conn *conn) {
	zul_mutex_lock(&conn->readLock);
	if (conn->readThreadState != KORVANE_READTHREAD_NONE)
		conn->readThreadState = KORVANE_READTHREAD_STOP;
	zul_cond_broadcast(&conn->readCond);
	zul_mutex_unlock(&conn->readLock);
}

// Asks the thread to stop and waits for its end. `runLock` is the run lock
// of the thread's device, the one lock the caller may hold meanwhile (the
// device's open and close hold it; see core/lockorder.h); null when the
// caller holds none.
template <typename Conn>
void joinReadThread(Conn *conn, const void *runLock, const char *file, int line, const char *function) {
	zul_mutex_lock(&conn->readLock);
	// The thread itself cannot wait for its own end: it only asks.
	const bool self = conn->readThreadState != KORVANE_READTHREAD_NONE && zul_task_equal(conn->readThread, zul_self());
	// Checked whether or not a thread runs now, so that a join made under a
	// lock the thread takes shows in every run, not only in the one where
	// the thread is in that lock's path.
	if (!self)
		KORVANE_LOCKORDER_JOIN(
		    KORVANE_LOCKRANK_READTHREAD_FLOOR, "a device read thread", runLock, file, line, function);
	while (conn->readThreadState != KORVANE_READTHREAD_NONE) {
		conn->readThreadState = KORVANE_READTHREAD_STOP;
		zul_cond_broadcast(&conn->readCond);
		if (self) {
			conn->readSelfStopped = 1;
			break;
		}
		zul_cond_wait(&conn->readCond, &conn->readLock);
	}
	zul_mutex_unlock(&conn->readLock);
}

// Starts fn on the device with a reference of its own; 28 when the thread
// cannot be started (the state and the reference are given back). A
// thread that an earlier close left ending is waited for first, so that
// its end does not clear the new thread's state.
template <typename Conn>
KorvaneReturnCode startReadThread(
    Conn *conn, KorvaneDevice *device, zul_task_fn fn, const char *everStat, const char *liveStat) {
	joinReadThread(conn, device->header.runlock, __FILE__, __LINE__, __func__);
	KorvaneRetain(device);
	zul_mutex_lock(&conn->readLock);
	conn->readThreadState = KORVANE_READTHREAD_RUNNING;
	conn->readSelfStopped = 0;
	// Counted before the thread starts, so that its end never counts below
	// zero.
	(void)incKorvaneStat(liveStat);
	if (zul_task_create(&conn->readThread, fn, device) != 0) {
		conn->readThreadState = KORVANE_READTHREAD_NONE;
		zul_mutex_unlock(&conn->readLock);
		(void)decKorvaneStat(liveStat);
		KorvaneRelease(&device);
		return EKORVANE_UNEXPECTED;
	}
	zul_mutex_unlock(&conn->readLock);
	(void)incKorvaneStat(everStat);
	return EKORVANE_OK;
}

} // namespace

extern "C" {

int usbModelHasNoReadThread(const KorvaneDevice *device) { return listed(kNoReadThreadUids, device) ? 1 : 0; }

int usbModelExpectsReadTimeouts(const KorvaneDevice *device) { return listed(kExpectedTimeoutUids, device) ? 1 : 0; }

int32_t pause_usb_traffic = 0;
int32_t usb_read_paused = 0;

KorvaneReturnCode KorvaneUSBError(KorvaneDevice *device) {
	logwarn("Resetting device because of USB error.");
	return usbPlatformOps()->resetDevice(device);
}

// ---------------------------------------------------------------------------
// USB

KorvaneReturnCode startUSBReadThread(KorvaneDevice *device) {
	KorvaneUSBConnection *conn = usbConnOf(device);
	if (usbModelHasNoReadThread(device))
		return EKORVANE_OK;
	return startReadThread(conn, device, KorvaneUSBReadThreadFunction, "usb.readthreads_ever", "usb.readthreads");
}

void stopUSBReadThread(KorvaneUSBConnection *conn) { stopReadThread(conn); }

void joinUSBReadThread(KorvaneUSBConnection *conn) { joinReadThread(conn, nullptr, __FILE__, __LINE__, __func__); }

void joinUSBReadThreadOf(KorvaneDevice *device) {
	joinReadThread(usbConnOf(device), device->header.runlock, __FILE__, __LINE__, __func__);
}

void KorvaneUSBReadThreadFunction(void *arg) {
	KorvaneDevice *device = KorvaneDeviceCast(arg);
	if (device == nullptr) {
		logerr("Invalid device handle");
		(void)decKorvaneStat("usb.readthreads");
		return;
	}
	loginfo("%P: ReadThread starting", device);
	KorvaneUSBConnection *conn = usbConnOf(device);

	bool reset = false;
	for (;;) {
		if (!attached(device) || readState(conn) != KORVANE_READTHREAD_RUNNING) {
			loginfo("%P: ReadThread exiting normally (Korvane detached)", device);
			break;
		}
		if (trafficPaused()) {
			setReadPaused(1);
			zul_usleep(kPauseStepUsec);
			continue;
		}
		setReadPaused(0);

		const int res = KorvaneDevice_read(device);
		if (res == EKORVANE_OK || res == EKORVANE_AGAIN)
			continue;
		if (res == EKORVANE_TIMEOUT) {
			if (usbModelExpectsReadTimeouts(device)) {
				logverbose("%P: KorvaneDevice_read() expected time out", device);
				continue;
			}
			logerr("%P: ReadThread exiting - unexpected timeout (could be an ESD event)", device);
			reset = true;
		} else if (res == EKORVANE_INTERRUPTED) {
			loginfo("%P: ReadThread exiting normally (signaled by Korvane_close)", device);
		} else if (res == EKORVANE_NOTATTACHED) {
			loginfo("%P: ReadThread exiting normally (Korvane detach detected in KorvaneDevice_read)", device);
		} else {
			logerr("%P: ReadThread exiting - KorvaneDevice_read() returned : 0x%08x", device, res);
			reset = true;
		}
		break;
	}

	// The reset comes before the end is announced, so that a close waiting
	// for the thread knows the platform is no longer called for the device.
	if (reset)
		(void)KorvaneUSBError(device);
	(void)decKorvaneStat("usb.readthreads");
	finishReadThread(conn, device);
}

// ---------------------------------------------------------------------------
// SPI

KorvaneReturnCode startSPIReadThread(KorvaneDevice *device) {
	return startReadThread(
	    spiConnOf(device), device, KorvaneSPIReadThreadFunction, "spi.readthreads_ever", "spi.readthreads");
}

void stopSPIReadThread(KorvaneSPIConnection *conn) { stopReadThread(conn); }

void joinSPIReadThread(KorvaneSPIConnection *conn) { joinReadThread(conn, nullptr, __FILE__, __LINE__, __func__); }

void joinSPIReadThreadOf(KorvaneDevice *device) {
	joinReadThread(spiConnOf(device), device->header.runlock, __FILE__, __LINE__, __func__);
}

void KorvaneSPIReadThreadFunction(void *arg) {
	KorvaneDevice *device = KorvaneDeviceCast(arg);
	if (device == nullptr) {
		logerr("SPI ReadThread exiting - Invalid device handle");
		(void)decKorvaneStat("spi.readthreads");
		return;
	}
	loginfo("SPI ReadThread running for %P", device);
	KorvaneSPIConnection *conn = spiConnOf(device);

	for (;;) {
		const bool isAttached = attached(device);
		if (readState(conn) != KORVANE_READTHREAD_RUNNING || !isAttached) {
			loginfo("SPI ReadThread exiting normally (Korvane %P is %s)", device, isAttached ? "attached" : "detached");
			break;
		}
		const int res = KorvaneDevice_read(device);
		if (res == EKORVANE_OK || res == EKORVANE_TIMEOUT)
			continue;
		logerr("SPI ReadThread exiting - KorvaneDevice_read returned : 0x%08x", res);
		break;
	}

	(void)decKorvaneStat("spi.readthreads");
	finishReadThread(conn, device);
}

} // extern "C"

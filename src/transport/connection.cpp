// Connection objects of the local transports, and the USB, SPI and
// phone-connector platform layers.
//
// This platform gives the library no USB, SPI or phone-connector access:
// every platform operation answers EKORVANE_UNSUPPORTED and does nothing
// else, so the devices the library drives are reached through device
// servers or are virtual.  The connection objects themselves are complete,
// since every device record holds one.

#include <stddef.h>
#include <stdint.h>

#include "core/device.h"
#include "core/devices.h"
#include "core/object.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"

namespace {

template <typename T>
void freeRecord(KorvaneObject **obj) {
	zul_free(*obj, sizeof(T));
	*obj = nullptr;
}

void usbConnectionDelete(KorvaneObject **obj) {
	auto *c = reinterpret_cast<KorvaneUSBConnection *>(*obj);
	zul_mutex_destroy(&c->platformLock);
	zul_mutex_destroy(&c->readLock);
	zul_cond_destroy(&c->readCond);
	freeRecord<KorvaneUSBConnection>(obj);
}

void spiConnectionDelete(KorvaneObject **obj) {
	auto *c = reinterpret_cast<KorvaneSPIConnection *>(*obj);
	zul_mutex_destroy(&c->readLock);
	zul_cond_destroy(&c->readCond);
	freeRecord<KorvaneSPIConnection>(obj);
}

template <typename T>
T *allocConnection(KorvaneObjectType type, korvane_delete_fn deleteFn) {
	auto *c = static_cast<T *>(zul_alloc(sizeof(T), ZULM_SLEEP | ZULM_ZERO));
	korvane_init(c, type, deleteFn);
	return c;
}

// After a failed initAfterOpen: log it and let the driver close.
void initFailed(KorvaneDevice *device, KorvaneReturnCode res) {
	logerr("Device Initialization functions failed: 0x%08x", res);
	if (res == EKORVANE_BADVERSION)
		logwarn("This Korvane requires a newer library - please upgrade.");
	if (device->close != nullptr)
		device->close(device);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Connection objects

KorvaneReturnCode KorvaneUSBConnectionCreate(KorvaneObject **conn) {
	ZUL_ASSERT(conn != nullptr);
	auto *c = allocConnection<KorvaneUSBConnection>(KORVTYPE_USBCONN, usbConnectionDelete);
	zul_mutex_init(&c->platformLock);
	zul_mutex_init(&c->readLock);
	zul_cond_init(&c->readCond);
	c->readThreadState = KORVANE_READTHREAD_NONE;
	*conn = &c->header;
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneSPIConnectionCreate(KorvaneObject **conn) {
	ZUL_ASSERT(conn != nullptr);
	auto *c = allocConnection<KorvaneSPIConnection>(KORVTYPE_SPICONN, spiConnectionDelete);
	zul_mutex_init(&c->readLock);
	zul_cond_init(&c->readCond);
	c->readThreadState = -1;
	c->platformHandle = -1;
	*conn = &c->header;
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneTARNConnectionCreate(KorvaneObject **conn) {
	ZUL_ASSERT(conn != nullptr);
	*conn = &allocConnection<KorvaneTARNConnection>(KORVTYPE_TARNCONN,
	    freeRecord<KorvaneTARNConnection>)->header;
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneMeshConnectionCreate(KorvaneObject **conn) {
	ZUL_ASSERT(conn != nullptr);
	*conn = &allocConnection<KorvaneMeshConnection>(KORVTYPE_MESHCONN,
	    freeRecord<KorvaneMeshConnection>)->header;
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneVirtualConnectionCreate(KorvaneObject **conn) {
	ZUL_ASSERT(conn != nullptr);
	*conn = &allocConnection<KorvaneVirtualConnection>(KORVTYPE_VIRTUALCONN,
	    freeRecord<KorvaneVirtualConnection>)->header;
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Opening local devices.  The USB and SPI opens stop at the platform open,
// which this platform refuses; the driver's hooks are not run.

KorvaneReturnCode openAttachedUSBDevice(KorvaneDevice *device) {
	ZUL_ASSERT(device != nullptr);
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode openAttachedSPIDevice(KorvaneDevice *device) {
	ZUL_ASSERT(device != nullptr);
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode openAttachedLightningDevice(KorvaneDevice *device) {
	ZUL_ASSERT(device != nullptr);
	if (device->initAfterOpen == nullptr)
		return EKORVANE_OK;
	KorvaneReturnCode res = device->initAfterOpen(device);
	if (res != EKORVANE_OK)
		initFailed(device, res);
	return res;
}

// ---------------------------------------------------------------------------
// USB platform layer

KorvaneReturnCode KorvaneUSBSetupNotifications(void *) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode KorvaneUSBTeardownNotifications(void) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode KorvaneUSBScanDevices(void) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode KorvaneUSBCloseHandle(KorvaneUSBConnection *) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode KorvaneUSBSetLabel(KorvaneDevice *, const uint8_t *) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode KorvaneUSBRefreshLabelString(KorvaneDevice *) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode KorvaneUSBReadPacket(KorvaneUSBConnection *, uint8_t *, size_t) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode KorvaneUSBSendPacket(KorvaneUSBConnection *, const uint8_t *, size_t) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode KorvaneUSBError(KorvaneDevice *) {
	logwarn("Resetting device because of USB error.");
	return EKORVANE_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// SPI and phone-connector platform layers

KorvaneReturnCode KorvaneSPICloseHandle(KorvaneSPIConnection *) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode KorvaneSPIReadPacket(KorvaneSPIConnection *, uint8_t *, size_t *) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode KorvaneSPISendPacket(KorvaneSPIConnection *, const uint8_t *, size_t) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode KorvaneSPISetLabel(KorvaneDevice *, const uint8_t *) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode KorvaneSPIRefreshLabelString(KorvaneDevice *) {
	return EKORVANE_UNSUPPORTED;
}

KorvaneReturnCode KorvaneLightningSendPacket(KorvaneDevice *, const uint8_t *, size_t) {
	return EKORVANE_UNSUPPORTED;
}

} // extern "C"

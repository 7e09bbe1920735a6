// Connection objects of the local transports, the operations record of
// every connection type, and the one open and close path of a local device.
//
// The USB, SPI and phone-connector records go through their platform
// layer's record (transport/platform/platform.h); hub-port and mesh
// devices send through their parent (transport/parents.cpp). The
// connection objects are complete, since every device record holds one.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "bridge/channel_bridge.h"
#include "core/device.h"
#include "core/devices.h"
#include "core/stats.h"
#include "core/object.h"
#include "ext/zul/zul_fatal.h"
#include "transport/connection.h"
#include "transport/platform/platform.h"
#include "transport/transport.h"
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

KorvaneUSBConnection *usbConn(KorvaneDevice *device) {
	KorvaneUSBConnection *conn = KorvaneUSBConnectionCast(device->conn);
	if (conn == nullptr)
		zul_fatal("USB device without a USB connection");
	return conn;
}

KorvaneSPIConnection *spiConn(KorvaneDevice *device) {
	KorvaneSPIConnection *conn = KorvaneSPIConnectionCast(device->conn);
	if (conn == nullptr)
		zul_fatal("SPI device without an SPI connection");
	return conn;
}

// The hub or mesh dongle of a child device. The device holds a reference
// to its parent for as long as it lives, and the link is set before the
// device is shared; it is read without the run lock because a driver may
// send while its device's run lock is held (initAfterOpen of a mesh member).
KorvaneDevice *parentOf(KorvaneDevice *device) { return device->header.parent; }

constexpr uint32_t kLocalTimeoutMs = 1000;
constexpr uint32_t kMeshTimeoutMs = 5000;
constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

uint32_t localTimeout(KorvaneDevice *) { return kLocalTimeoutMs; }

uint32_t noTimeout(KorvaneDevice *) { return kNoTimeout; }

// --- USB and SPI: both go through their platform layer's record and have
// a read thread; a layer names its connection, record and thread calls.

struct UsbLayer {
	using Conn = KorvaneUSBConnection;
	static const UsbPlatformOps *platform() { return usbPlatformOps(); }
	static Conn *conn(KorvaneDevice *device) { return usbConn(device); }
	static KorvaneReturnCode startThread(KorvaneDevice *device) { return startUSBReadThread(device); }
	static void stopThread(Conn *conn) { stopUSBReadThread(conn); }
	static void joinThread(KorvaneDevice *device) { joinUSBReadThreadOf(device); }
};

struct SpiLayer {
	using Conn = KorvaneSPIConnection;
	static const SpiPlatformOps *platform() { return spiPlatformOps(); }
	static Conn *conn(KorvaneDevice *device) { return spiConn(device); }
	static KorvaneReturnCode startThread(KorvaneDevice *device) { return startSPIReadThread(device); }
	static void stopThread(Conn *conn) { stopSPIReadThread(conn); }
	static void joinThread(KorvaneDevice *device) { joinSPIReadThreadOf(device); }
};

template <typename Layer>
KorvaneReturnCode layerOpenHandle(KorvaneDevice *device, KorvaneReturnCode) {
	(void)Layer::conn(device);
	return Layer::platform()->open(device);
}

template <typename Layer>
KorvaneReturnCode layerStartReading(KorvaneDevice *device) {
	return Layer::startThread(device);
}

template <typename Layer>
void layerStopReading(KorvaneDevice *device) {
	Layer::stopThread(Layer::conn(device));
}

template <typename Layer>
void layerCloseHandle(KorvaneDevice *device) {
	(void)Layer::platform()->closeHandle(Layer::conn(device));
}

template <typename Layer>
void layerJoinReading(KorvaneDevice *device) {
	(void)Layer::conn(device);
	Layer::joinThread(device);
}

// The driver is handed the bytes the platform read, never more than the
// buffer holds, so a short packet is not padded with an older one.
template <typename Layer>
int layerReadInto(KorvaneDevice *device, uint8_t *buffer, size_t capacity) {
	size_t length = capacity;
	const int res = Layer::platform()->readPacket(Layer::conn(device), buffer, &length);
	if (res != EKORVANE_OK)
		return res;
	if (length > capacity)
		length = capacity;
	return deviceHandleInputPacket(device, buffer, length);
}

template <typename Layer>
int layerSetLabel(KorvaneDevice *device, const uint8_t *descriptor) {
	return Layer::platform()->setLabel(device, descriptor);
}

template <typename Layer>
int layerRefreshLabel(KorvaneDevice *device) {
	return Layer::platform()->refreshLabelString(device);
}

// --- USB

int usbSend(KorvaneDevice *device, const uint8_t *bytes, size_t length, KorvaneTransaction *, void *) {
	const int res = usbPlatformOps()->sendPacket(usbConn(device), bytes, length);
	switch (res) {
	case EKORVANE_OK:
	case EKORVANE_INTERRUPTED:
	case EKORVANE_NOTATTACHED:
		return res;
	case EKORVANE_TIMEOUT:
		logerr("KorvaneUSBSendPacket() unexpected timeout (could be an ESD event)");
		break;
	default:
		logerr("KorvaneUSBSendPacket() returned : 0x%08x", res);
		break;
	}
	(void)KorvaneUSBError(device);
	return res;
}

int usbRead(KorvaneDevice *device) {
	KorvaneUSBConnection *conn = usbConn(device);
	return layerReadInto<UsbLayer>(device, conn->inputReport, sizeof conn->inputReport);
}

size_t usbMaxOut(KorvaneDevice *device) { return usbConn(device)->outputReportLength; }

// --- SPI

int spiSend(KorvaneDevice *device, const uint8_t *bytes, size_t length, KorvaneTransaction *, void *) {
	const int res = spiPlatformOps()->sendPacket(spiConn(device), bytes, length);
	if (res != EKORVANE_OK)
		logerr("KorvaneSPISendPacket() returned : 0x%08x", res);
	return res;
}

int spiRead(KorvaneDevice *device) {
	uint8_t buffer[KORVANE_SPI_MAX_PACKET_SIZE];
	return layerReadInto<SpiLayer>(device, buffer, sizeof buffer);
}

size_t spiMaxOut(KorvaneDevice *) { return KORVANE_SPI_MAX_PACKET_SIZE; }

// --- Phone connector: the platform connects the device before the
// library sees it, so opening is the driver's own step.

int phoneSend(KorvaneDevice *device, const uint8_t *bytes, size_t length, KorvaneTransaction *, void *) {
	const int res = phonePlatformOps()->sendPacket(device, bytes, length);
	if (res != EKORVANE_OK)
		logerr("KorvaneLightningSendPacket returned : 0x%08x", res);
	return res;
}

size_t phoneMaxOut(KorvaneDevice *) { return KORVANE_LIGHTNING_MAX_PACKET_SIZE; }

// --- Devices behind a parent. The parent was opened first.

// Answers every packet of the closing child still pending at its parent.
void failChildPackets(KorvaneDevice *device) {
	const auto parentClass = transportOps(device->connType)->parentClass;
	const ParentOps *ops = parentOps(parentClass);
	KorvaneDevice *parent = parentOf(device);
	if (parent == nullptr || parent->deviceInfo.class_ != static_cast<uint32_t>(parentClass))
		zul_fatal(ops->orphanText);
	int lowest = 0, highest = 0, key = 0;
	ops->packetIds(device, &lowest, &highest, &key);
	ops->failPending(parent, key, EKORVANE_NOTATTACHED);
}

int sendToParent(
    KorvaneDevice *device, const uint8_t *bytes, size_t length, KorvaneTransaction *transaction, void *replyContext) {
	const ParentOps *ops = parentOps(transportOps(device->connType)->parentClass);
	return sendThroughParent(ops, device, bytes, length, transaction, replyContext);
}

KorvaneReturnCode tarnOpen(KorvaneDevice *, KorvaneReturnCode parentResult) { return parentResult; }

size_t tarnMaxOut(KorvaneDevice *) { return KORVANE_TARN_MAX_OUT_PACKET_SIZE; }

uint32_t tarnTimeout(KorvaneDevice *device) {
	KorvaneDevice *hub = parentOf(device);
	return hub != nullptr ? getTimeout(hub) : kNoTimeout;
}

size_t meshMaxOut(KorvaneDevice *device) {
	KorvaneDevice *dongle = parentOf(device);
	if (dongle == nullptr)
		zul_fatal("mesh device without a mesh dongle");
	const size_t size = getMaxOutPacketSize(dongle);
	return size > KORVANE_MESH_PACKET_OVERHEAD ? size - KORVANE_MESH_PACKET_OVERHEAD : 0;
}

uint32_t meshTimeout(KorvaneDevice *) { return kMeshTimeoutMs; }

// --- Virtual devices have no transport; network devices travel by the
// network layer, never by openDevice or raw packets.

KorvaneReturnCode networkOpen(KorvaneDevice *, KorvaneReturnCode) { return EKORVANE_UNEXPECTED; }

size_t networkMaxOut(KorvaneDevice *) { return KORVANE_NETWORK_MAX_PACKET_SIZE; }

// A null field: the type has no such operation.
constexpr TransportOps kUsb = {
    .type = KORVCONN_USB,
    .parentClass = KORVCLASS_NOTHING,
    .scanned = 1,
    .initOnOpen = 1,
    .openHandle = layerOpenHandle<UsbLayer>,
    .startReading = layerStartReading<UsbLayer>,
    .stopReading = layerStopReading<UsbLayer>,
    .closeHandle = layerCloseHandle<UsbLayer>,
    .joinReading = layerJoinReading<UsbLayer>,
    .send = usbSend,
    .read = usbRead,
    .maxOutPacketSize = usbMaxOut,
    .timeout = localTimeout,
    .setLabel = layerSetLabel<UsbLayer>,
    .refreshLabel = layerRefreshLabel<UsbLayer>,
};

constexpr TransportOps kSpi = {
    .type = KORVCONN_SPI,
    .parentClass = KORVCLASS_NOTHING,
    .scanned = 0,
    .initOnOpen = 1,
    .openHandle = layerOpenHandle<SpiLayer>,
    .startReading = layerStartReading<SpiLayer>,
    .stopReading = layerStopReading<SpiLayer>,
    .closeHandle = layerCloseHandle<SpiLayer>,
    .joinReading = layerJoinReading<SpiLayer>,
    .send = spiSend,
    .read = spiRead,
    .maxOutPacketSize = spiMaxOut,
    .timeout = localTimeout,
    .setLabel = layerSetLabel<SpiLayer>,
    .refreshLabel = layerRefreshLabel<SpiLayer>,
};

constexpr TransportOps kPhone = {
    .type = KORVCONN_LIGHTNING,
    .parentClass = KORVCLASS_NOTHING,
    .scanned = 1,
    .initOnOpen = 1,
    .openHandle = nullptr,
    .startReading = nullptr,
    .stopReading = nullptr,
    .closeHandle = nullptr,
    .joinReading = nullptr,
    .send = phoneSend,
    .read = nullptr,
    .maxOutPacketSize = phoneMaxOut,
    .timeout = localTimeout,
    .setLabel = nullptr,
    .refreshLabel = nullptr,
};

constexpr TransportOps kTarn = {
    .type = KORVCONN_TARN,
    .parentClass = KORVCLASS_HUB,
    .scanned = 0,
    .initOnOpen = 0,
    .openHandle = tarnOpen,
    .startReading = nullptr,
    .stopReading = nullptr,
    .closeHandle = failChildPackets,
    .joinReading = nullptr,
    .send = sendToParent,
    .read = nullptr,
    .maxOutPacketSize = tarnMaxOut,
    .timeout = tarnTimeout,
    .setLabel = nullptr,
    .refreshLabel = nullptr,
};

constexpr TransportOps kMesh = {
    .type = KORVCONN_MESH,
    .parentClass = KORVCLASS_MESHDONGLE,
    .scanned = 1,
    .initOnOpen = 1,
    .openHandle = nullptr,
    .startReading = nullptr,
    .stopReading = nullptr,
    .closeHandle = failChildPackets,
    .joinReading = nullptr,
    .send = sendToParent,
    .read = nullptr,
    .maxOutPacketSize = meshMaxOut,
    .timeout = meshTimeout,
    .setLabel = nullptr,
    .refreshLabel = nullptr,
};

constexpr TransportOps kVirtual = {
    .type = KORVCONN_VIRTUAL,
    .parentClass = KORVCLASS_NOTHING,
    .scanned = 0,
    .initOnOpen = 1,
    .openHandle = nullptr,
    .startReading = nullptr,
    .stopReading = nullptr,
    .closeHandle = nullptr,
    .joinReading = nullptr,
    .send = nullptr,
    .read = nullptr,
    .maxOutPacketSize = nullptr,
    .timeout = noTimeout,
    .setLabel = nullptr,
    .refreshLabel = nullptr,
};

constexpr TransportOps kNetwork = {
    .type = KORVCONN_NETWORK,
    .parentClass = KORVCLASS_NOTHING,
    .scanned = 0,
    .initOnOpen = 0,
    .openHandle = networkOpen,
    .startReading = nullptr,
    .stopReading = nullptr,
    .closeHandle = nullptr,
    .joinReading = nullptr,
    .send = nullptr,
    .read = nullptr,
    .maxOutPacketSize = networkMaxOut,
    .timeout = localTimeout,
    .setLabel = nullptr,
    .refreshLabel = nullptr,
};

// By connection type; a null entry names no type.
constexpr const TransportOps *kTransports[] = {
    nullptr,
    &kUsb,
    &kTarn,
    &kMesh,
    &kSpi,
    &kPhone,
    &kVirtual,
    &kNetwork,
};

constexpr size_t kTransportCount = sizeof kTransports / sizeof kTransports[0];

constexpr bool transportsInOrder() {
	for (size_t i = 1; i < kTransportCount; i++)
		if (static_cast<size_t>(kTransports[i]->type) != i)
			return false;
	return true;
}
static_assert(transportsInOrder(), "kTransports is indexed by connection type");

// Records tests installed in place of the library's own.
std::atomic<const TransportOps *> testTransports[kTransportCount];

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
	c->readThreadState = KORVANE_READTHREAD_NONE;
	c->platformHandle = -1;
	*conn = &c->header;
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneTARNConnectionCreate(KorvaneObject **conn) {
	ZUL_ASSERT(conn != nullptr);
	*conn = &allocConnection<KorvaneTARNConnection>(KORVTYPE_TARNCONN, freeRecord<KorvaneTARNConnection>)->header;
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneMeshConnectionCreate(KorvaneObject **conn) {
	ZUL_ASSERT(conn != nullptr);
	*conn = &allocConnection<KorvaneMeshConnection>(KORVTYPE_MESHCONN, freeRecord<KorvaneMeshConnection>)->header;
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneVirtualConnectionCreate(KorvaneObject **conn) {
	ZUL_ASSERT(conn != nullptr);
	*conn =
	    &allocConnection<KorvaneVirtualConnection>(KORVTYPE_VIRTUALCONN, freeRecord<KorvaneVirtualConnection>)->header;
	return EKORVANE_OK;
}

KorvaneLightningConnection *mallocKorvaneLightningConnection(void) {
	return static_cast<KorvaneLightningConnection *>(
	    zul_alloc(sizeof(KorvaneLightningConnection), ZULM_SLEEP | ZULM_ZERO));
}

void freeKorvaneLightningConnection(KorvaneLightningConnection **conn) {
	if (conn == nullptr || *conn == nullptr)
		return;
	zul_free(*conn, sizeof(KorvaneLightningConnection));
	*conn = nullptr;
}

// ---------------------------------------------------------------------------
// Opening and closing: one path for every connection type, its steps taken
// from the type's record.

KorvaneReturnCode openTransport(KorvaneDevice *device, KorvaneReturnCode parentResult) {
	ZUL_ASSERT(device != nullptr);
	const TransportOps *ops = transportOps(device->connType);
	if (ops == nullptr)
		return EKORVANE_UNEXPECTED;
	KorvaneReturnCode res = ops->openHandle != nullptr ? ops->openHandle(device, parentResult) : EKORVANE_OK;
	if (res != EKORVANE_OK)
		return res;

	if (ops->startReading != nullptr && ops->startReading(device) != EKORVANE_OK) {
		logwarn("unable to create read thread");
		if (device->close != nullptr)
			(void)device->close(device);
		if (ops->closeHandle != nullptr)
			ops->closeHandle(device);
		return EKORVANE_UNEXPECTED;
	}

	if (!ops->initOnOpen || device->initAfterOpen == nullptr)
		return EKORVANE_OK;
	res = device->initAfterOpen(device);
	if (res == EKORVANE_OK)
		return EKORVANE_OK;
	logerr("Device Initialization functions failed: 0x%08x", res);
	if (res == EKORVANE_BADVERSION)
		logwarn("This Korvane requires a newer library - please upgrade.");
	// The read thread already runs: it is stopped and joined with the
	// close, so that nothing reads from the handle once the open failed.
	closeTransport(device);
	return res;
}

void closeTransport(KorvaneDevice *device) {
	ZUL_ASSERT(device != nullptr);
	if (device->close != nullptr)
		(void)device->close(device);
	const TransportOps *ops = transportOps(device->connType);
	if (ops == nullptr)
		return;
	// The stop comes first so that a read the close interrupts ends the
	// thread instead of being retried; the join comes last, since only the
	// close ends a read still pending on the handle.
	if (ops->stopReading != nullptr)
		ops->stopReading(device);
	if (ops->closeHandle != nullptr)
		ops->closeHandle(device);
	if (ops->joinReading != nullptr)
		ops->joinReading(device);
}

// ---------------------------------------------------------------------------
// Operations records

const TransportOps *transportOps(KorvaneConnectionType type) {
	const auto i = static_cast<size_t>(type);
	if (i == 0 || i >= kTransportCount)
		return nullptr;
	const TransportOps *installed = testTransports[i].load(std::memory_order_acquire);
	return installed != nullptr ? installed : kTransports[i];
}

const TransportOps *setTransportOpsForTest(KorvaneConnectionType type, const TransportOps *ops) {
	const auto i = static_cast<size_t>(type);
	if (i == 0 || i >= kTransportCount)
		zul_fatal("setTransportOpsForTest: not a connection type");
	const TransportOps *previous = testTransports[i].exchange(ops, std::memory_order_acq_rel);
	return previous != nullptr ? previous : kTransports[i];
}

} // extern "C"

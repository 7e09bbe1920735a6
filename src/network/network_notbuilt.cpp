// The network layer's operations that are not built yet: remote channels,
// the device messages of both ends and DNS-SD. A device server announces
// no devices and serves no channel; a client mirrors no device; nothing is
// published. Every operation that would have to reach a peer's devices
// answers EKORVANE_UNSUPPORTED.
//
// The layer's own implementation replaces this file and removes it from
// the CMakeLists.
#include <stddef.h>
#include <stdint.h>

#include "core/channel.h"
#include "core/errors.h"
#include "core/object.h"
#include "network/network.h"
#include "network/servers.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_notice.h"

#define NOTICE(iop, code, ...) zul_iop_addnotice((iop), nullptr, (code), __FILE__, __LINE__, __func__, __VA_ARGS__)

extern "C" {

// ---------------------------------------------------------------------------
// DNS-SD: there is no service; a server runs unpublished.

void ZeroconfInit(void) {}

void ZeroconfFini(void) {}

void ZeroconfStart(void) {}

void ZeroconfStop(void) {}

int Zeroconf_publish(zul_iop *iop, void **handle, const char *, const char *, const char *, int, void *) {
	if (handle != nullptr)
		*handle = nullptr;
	return NOTICE(iop, EKORVANE_UNSUPPORTED, "no DNS-SD service");
}

void Zeroconf_unpublish(void **handle) {
	if (handle != nullptr)
		*handle = nullptr;
}

// ---------------------------------------------------------------------------
// Remote channels

int openNetworkChannel(KorvaneChannel *channel, KorvaneDevice *device, int) {
	if (channel == nullptr || device == nullptr)
		return EKORVANE_FAULT;
	return EKORVANE_UNSUPPORTED;
}

int closeNetworkChannel(KorvaneChannel *channel) {
	if (channel == nullptr)
		return EKORVANE_FAULT;
	// Only a channel of a network device has a server to tell; no network
	// device is mirrored yet.
	if (KorvaneCKFlagsNoLock(channel, KORVANE_NETWORK_FLAG) == 0)
		return EKORVANE_OK;
	return EKORVANE_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// Device messages of the device server: no device is announced and no
// channel is served; requests answer 20 (logged, the connection stays).

void sendNetDeviceAttached(KorvaneDevice *, KorvaneNetConn *) {}

void sendNetDeviceDetached(KorvaneDevice *) {}

int sendDevicesToNewServer(KorvaneNetConn *) {
	return EKORVANE_OK;
}

int handleOpenChannel(zul_iop *iop, KorvaneNetConn *, NetRequest *) {
	return NOTICE(iop, EKORVANE_UNSUPPORTED, "channel open is not served");
}

int handleCloseChannel(zul_iop *iop, KorvaneNetConn *, NetRequest *) {
	return NOTICE(iop, EKORVANE_UNSUPPORTED, "channel close is not served");
}

int handleServerBridgePacket(zul_iop *iop, KorvaneNetConn *, NetRequest *) {
	return NOTICE(iop, EKORVANE_UNSUPPORTED, "bridge packets are not served");
}

// ---------------------------------------------------------------------------
// Device messages of a client: no device is mirrored.

int handleDeviceAttach(zul_iop *iop, KorvaneNetConn *, NetRequest *) {
	return NOTICE(iop, EKORVANE_UNSUPPORTED, "device attach is not handled");
}

int handleDeviceDetach(zul_iop *iop, KorvaneNetConn *, NetRequest *) {
	return NOTICE(iop, EKORVANE_UNSUPPORTED, "device detach is not handled");
}

int handleClientBridgePacket(zul_iop *iop, KorvaneNetConn *, NetRequest *) {
	return NOTICE(iop, EKORVANE_UNSUPPORTED, "bridge packets are not handled");
}

} // extern "C"

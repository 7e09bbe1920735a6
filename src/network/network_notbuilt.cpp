// The network layer's operations that are not built yet. Networking is
// never started, so no network device and no network client exists:
// nothing is ever sent, no reply is ever waited for, and the device server
// has nobody to announce devices to. Every operation that would have to
// reach a peer answers EKORVANE_UNSUPPORTED.
//
// The layer's own implementation replaces this file and removes it from
// the CMakeLists.
#include <stddef.h>
#include <stdint.h>

#include "core/channel.h"
#include "core/errors.h"
#include "core/object.h"
#include "network/network.h"
#include "util/log_internal.h"
#include "util/pconf.h"
#include "zul/zul_base.h"
#include "zul/zul_notice.h"

namespace {

constexpr const char *kNetLogSource = "korvane22net";

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Start and stop

void KorvaneNetInit(void) {}

void KorvaneNetFini(void) {}

int KorvaneNet_isStarted(void) {
	return 0;
}

// ---------------------------------------------------------------------------
// Connection objects

const char *clientGetHostName(KorvaneNetConn *) {
	return nullptr;
}

// No remote-server entry owns a connection yet.
void clientClosed(KorvaneNetConn *) {}

// Nothing is published yet.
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
	// Only a channel of a network device has a server to tell; none exists
	// without the network layer.
	if (KorvaneCKFlagsNoLock(channel, KORVANE_NETWORK_FLAG) == 0)
		return EKORVANE_OK;
	return EKORVANE_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// Device announcements: the device server has no clients to tell.

void sendNetDeviceAttached(KorvaneDevice *, KorvaneNetConn *) {}

void sendNetDeviceDetached(KorvaneDevice *) {}

// ---------------------------------------------------------------------------
// Debug-key descriptions

int netConnToPConf(KorvaneNetConn *connection, pconf **tree) {
	if (connection == nullptr || tree == nullptr)
		return EKORVANE_FAULT;
	return EKORVANE_UNSUPPORTED;
}

int openServersToPConf(pconf **tree) {
	if (tree == nullptr)
		return EKORVANE_FAULT;
	// No server-side connection is ever open.
	pconf *pc = nullptr;
	int res = pconf_create(&pc);
	if (res == 0)
		res = pconf_addi(pc, 1, "ver");
	if (res == 0)
		res = pconf_addi(pc, 0, "cnt");
	if (res == 0)
		res = pconf_addarray(pc, "connections");
	if (res != 0) {
		logerr_src(kNetLogSource, "failed to generate open servers pconf");
		pconf_release(&pc);
		return res;
	}
	*tree = pc;
	return EKORVANE_OK;
}

} // extern "C"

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

// Largest payload of one message.
constexpr size_t kMaxPayload = NETCONN_MAXPAYLOAD;

// Request flags a caller may pass to writeRequest.
constexpr uint32_t kRequestFlagMask = 0xF00u;

bool connClosed(KorvaneNetConn *netConn) {
	return KorvaneCKFlagsNoLock(netConn, NETCONN_CLOSED) != 0;
}

// The writers' common checks; without a transport every write that passes
// them fails as unsupported.
int checkWrite(zul_iop *notices, KorvaneNetConn *netConn, size_t length, const char *what) {
	if (netConn == nullptr)
		return zul_iop_addnotice(notices, nullptr, EKORVANE_FAULT, __FILE__, __LINE__, __func__,
		    "no connection");
	if (length > kMaxPayload)
		return zul_iop_addnotice(notices, nullptr, EKORVANE_NOSPC, __FILE__, __LINE__, __func__,
		    "data too large (%u > %u)", static_cast<unsigned>(length), static_cast<unsigned>(kMaxPayload));
	if (connClosed(netConn))
		return zul_iop_addnotice(notices, nullptr, EKORVANE_CLOSED, __FILE__, __LINE__, __func__,
		    "failed to write %s: connection closed", what);
	return zul_iop_addnotice(notices, nullptr, EKORVANE_UNSUPPORTED, __FILE__, __LINE__, __func__,
	    "failed to write %s", what);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Start and stop

void KorvaneNetInit(void) {}

void KorvaneNetFini(void) {}

int KorvaneNet_isStarted(void) {
	return 0;
}

const char *clientGetHostName(KorvaneNetConn *) {
	return nullptr;
}

// ---------------------------------------------------------------------------
// Writers

int writeEvent(zul_iop *notices, KorvaneNetConn *netConn, int, int, const void *, size_t length, int) {
	return checkWrite(notices, netConn, length, "event");
}

int writeRequest(zul_iop *notices, KorvaneNetConn *netConn, uint32_t flags, int, int, const void *,
    size_t length, KorvaneReplyWait **waitForReply) {
	if (waitForReply != nullptr)
		*waitForReply = nullptr;
	if ((flags & ~kRequestFlagMask) != 0)
		return zul_iop_addnotice(notices, nullptr, EKORVANE_INVALIDARG, __FILE__, __LINE__, __func__,
		    "invalid flags specified: 0x%x", flags);
	return checkWrite(notices, netConn, length, "request");
}

int writeReply(zul_iop *notices, KorvaneNetConn *netConn, uint16_t, int, int, const void *, size_t length) {
	return checkWrite(notices, netConn, length, "reply");
}

// No writer ever hands out a wait.
int setReplyWaitTimeout(KorvaneReplyWait *wait, uint32_t) {
	return wait == nullptr ? EKORVANE_FAULT : EKORVANE_UNSUPPORTED;
}

int simpleWaitForReply(KorvaneReplyWait **waitForReply, int *code, char **text) {
	if (text != nullptr)
		*text = nullptr;
	if (waitForReply == nullptr || *waitForReply == nullptr || code == nullptr) {
		if (waitForReply != nullptr)
			*waitForReply = nullptr;
		return EKORVANE_FAULT;
	}
	// No writer ever hands out a wait, so there is none to wait on.
	*waitForReply = nullptr;
	return EKORVANE_UNSUPPORTED;
}

int sendSimpleReply(KorvaneNetConn *connection, uint16_t requestId, int code, const char *) {
	if (connection == nullptr)
		return EKORVANE_FAULT;
	logdebug_src(kNetLogSource, "no transport for the reply to request %u (0x%08x)", requestId, code);
	return EKORVANE_UNSUPPORTED;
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

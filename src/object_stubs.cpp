// Stand-ins for services of other modules that object finalization and the
// %P conversion call. They are weak definitions: the dispatcher, the network
// layer, the transports and the channel registry provide the real ones,
// which take precedence at link time.
#include <stddef.h>

#include "channel.h"
#include "object.h"
#include "network/netconn.h"
#include "zul/zul_printf.h"
#include "zul/zul_base.h"
#include "zul/zul_string.h"

extern "C" {

// Dispatcher: no queues exist until it does.
__attribute__((weak)) void clearKorvaneDispatch(void *) {}

__attribute__((weak)) void freeDispatchHandle(void *) {}

// Network layer: no channel has network openers until it exists.
__attribute__((weak)) void removeChannelNetworkConnections(struct KorvaneChannel *) {}

// Transports: no packet-tracker tables exist until they do.
__attribute__((weak)) void freeKorvanePacketTrackers(struct KorvanePacketTrackers *) {}

// Network layer: the description of a network socket connection.
__attribute__((weak)) const char *netConnInfo(struct KorvaneNetConn *connection, char *buf, size_t size) {
	static thread_local char own[128];
	if (buf == nullptr) {
		buf = own;
		size = sizeof own;
	}
	if (size > 0)
		zul_snprintf(buf, size, "netconn://%s",
		    connection != nullptr && connection->peerName != nullptr ? connection->peerName : "");
	return buf;
}

// Channel registry: gives back an open-match record and its owned strings.
__attribute__((weak)) void freeKorvaneOpenInfo(KorvaneOpenInfo *info) {
	if (info == nullptr)
		return;
	if (info->label != nullptr)
		zul_free(info->label, ZUL_UNKNOWN_SIZE);
	if (info->serverName != nullptr)
		zul_free(info->serverName, ZUL_UNKNOWN_SIZE);
	zul_free(info, sizeof *info);
}

} // extern "C"

// First forms of the services of later parts of the network layer that
// closing a connection calls: the remote-server manager, DNS-SD and the
// channels served to network clients. Each part replaces its own here.
#include "core/channel.h"
#include "core/dispatch.h"
#include "korvane22/enums.h"
#include "network/netconn.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"

extern "C" {

// No remote-server entry owns a connection yet.
void clientClosed(KorvaneNetConn *) {}

// Nothing is published yet.
void Zeroconf_unpublish(void **handle) {
	if (handle != nullptr)
		*handle = nullptr;
}

int removeChannelNetworkConnection(KorvaneChannel *channel, KorvaneNetConn *conn) {
	if (channel == nullptr || conn == nullptr)
		return EKORVANE_FAULT;
	int res = EKORVANE_NOENT;
	zul_mutex_lock(&channel->netconnsLock);
	KorvaneChannelNetConn **link = &channel->netconnsHead;
	KorvaneChannelNetConn *previous = nullptr;
	while (*link != nullptr) {
		KorvaneChannelNetConn *opener = *link;
		if (opener->netConn != conn) {
			previous = opener;
			link = &opener->next;
			continue;
		}
		*link = opener->next;
		if (channel->netconnsTail == opener)
			channel->netconnsTail = previous;
		channel->netconnscnt--;
		loginfo_src(NETCONN_LOGSRC, "%P unlinked from %P", opener->netConn, channel);
		KorvaneRelease(&opener->netConn);
		zul_free(opener, sizeof *opener);
		res = EKORVANE_OK;
		break;
	}
	zul_mutex_unlock(&channel->netconnsLock);
	return res;
}

} // extern "C"

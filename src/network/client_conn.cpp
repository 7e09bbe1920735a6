// The outgoing connection to a device server: connect, open a UDP socket
// for datagram events where possible, log in, then read the server's
// messages on a reader thread until the connection ends.
#include <string.h>

#include "core/stats.h"
#include "korvane22/enums.h"
#include "network/conn.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_string.h"
#include "zul/zul_time.h"

// Opens a TCP connection and logs in on the caller's thread, then leaves the connection to a
// reader thread. clientConnect resolves the address, connects, tries for an optional UDP socket
// and starts runClient, which handles messages until a close is requested or an error comes up.
// handleDeviceClientRequest is a request handler that sorts a message by type, then by subtype.
// The caller and the reader each hold a reference to the connection, and NETCONN_RUNNING stays set
// until the reader has closed it.
#define NOTICE(iop, code, ...) zul_iop_addnotice((iop), nullptr, (code), __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr const char *kClientLogSource = NETCONN_LOGSRC;

void setupDatagram(KorvaneNetConn *nc) {
	// Datagrams are optional: each early return here leaves NETCONN_DATAGRAM unset and tells the
	// caller nothing, so clientConnect goes on with TCP alone.
	if (nc->addr.sa.sa_family != AF_INET) {
		logwarn_src(kClientLogSource, "DataGram only supported with INET4");
		return;
	}
	logdebug_src(kClientLogSource, "Creating DataGram socket");
	zul_sockaddr local;
	memset(&local, 0, sizeof local);
	// The TCP socket is already connected, so its local address is the one that reaches the
	// server. The UDP socket is bound to that address, with port 0 so that the system picks a free
	// port.
	if (zul_netop_getsockname(nullptr, &nc->sock, &local) != EKORVANE_OK) {
		logwarn_src(kClientLogSource, "Failed to start datagram communication: unable to determine local bind address");
		return;
	}
	nc->dgaddr.s4.sin_family = AF_INET;
	nc->dgaddr.s4.sin_addr = local.s4.sin_addr;
	nc->dgaddr.s4.sin_port = 0;
	if (zul_netop_udp_openserversocket(nullptr, &nc->dgsock, &nc->dgaddr) != EKORVANE_OK) {
		logwarn_src(kClientLogSource, "Failed to start datagram communication: unable to create socket");
		return;
	}
	(void)zul_netop_udp_setnonblocking(nullptr, &nc->dgsock, 1);
	(void)zul_netop_setrecvbufsize(nullptr, &nc->dgsock, 65536);
	KorvaneSetFlags(nc, NETCONN_DATAGRAM);
}

void runClient(void *arg) {
	auto *nc = static_cast<KorvaneNetConn *>(arg);
	const char *peer = nc->peerName != nullptr ? nc->peerName : "";
	netConnSetKeepAlive(nc, networkKeepAliveClient());
	logdebug_src(kClientLogSource, "client thread started for '%s'", peer);
	(void)startKeepAliveTask(nc);
	int res = EKORVANE_OK;
	int stop = 0;
	zul_iop *iop = zul_iop_alloc();
	for (;;) {
		// One atomic read of the flag word per message (flags are stored
		// with release order), without the connection's object lock.
		stop = KorvaneCKFlagsNoLock(nc, NETCONN_CLOSING) != 0 ? 1 : 0;
		// The closing flag is read again after a failed request and before this test. An error
		// that arrives while the connection is being closed therefore leaves stop at 1, counts as
		// a requested end and is not logged as a failure.
		if (stop != 0 || res != EKORVANE_OK)
			break;
		const uint32_t err = netConnGetError(nc);
		if (err != 0) {
			res = static_cast<int>(err);
			break;
		}
		res = handleNetworkRequest(iop, nc, &stop);
		// A timeout is no failure: cleared, it lets the loop go round and look at the closing flag
		// and the connection's error again.
		if (res == EKORVANE_TIMEOUT)
			res = EKORVANE_OK;
	}
	KorvaneLock(nc);
	KorvaneBroadcast(nc);
	KorvaneUnlock(nc);
	if (stop == 0 && res != EKORVANE_OK)
		logerr_src(kClientLogSource, "clientHandleMessage() for %s failed:%s\n%N", peer,
		    zul_notice_name(static_cast<uint32_t>(res)), iop);
	zul_iop_release(&iop);
	loginfo_src(kClientLogSource, "'%s': client thread closing: %sby request", peer, stop != 0 ? "" : "not ");
	// The close comes before NETCONN_RUNNING is cleared, so a thread that waits for the flag to
	// drop finds the connection closed. The release gives back the reference clientConnect took
	// for this thread; peer may point into nc and must not be used after it.
	KorvaneNetConnClose(nc);
	decKorvaneStat("client.tasks");
	KorvaneCLRFlags(nc, NETCONN_RUNNING);
	KorvaneRelease(&nc);
	netThreadEnded();
}

int handleCommandMessage(zul_iop *iop, KorvaneNetConn *nc, NetRequest *message) {
	if (message->nr_stype == SMSG_KEEPALIVE) {
		// The due time moves on from now, in microseconds: at 5000000 with an interval of 2000000
		// it becomes 7000000. The reply carries the sequence number of the request it answers.
		netConnSetKeepAliveDue(nc, static_cast<int64_t>(zul_gettime_usec()) + netConnGetKeepAlive(nc));
		return writeReplyL(iop, nc, message->nr_reqseq, MSG_COMMAND, SMSG_KEEPALIVE, nullptr, 0);
	}
	logerr_src(kClientLogSource, "unknown command smsg:%d", message->nr_stype);
	return NOTICE(iop, EKORVANE_UNEXPECTED, "unknown command msg stype:%x", message->nr_stype);
}

int handleDeviceMessage(zul_iop *iop, KorvaneNetConn *nc, NetRequest *message) {
	logverbose_src(kClientLogSource, "%P: %d/%d", nc, message->nr_type, message->nr_stype);
	switch (message->nr_stype) {
	case SMSG_DEVICE_ATTACH:
		return handleDeviceAttach(iop, nc, message);
	case SMSG_DEVICE_DETACH:
		return handleDeviceDetach(iop, nc, message);
	case SMSG_BRIDGEPACKET:
		return handleClientBridgePacket(iop, nc, message);
	default:
		logerr_src(kClientLogSource, "unsupported submsg:%d\n", message->nr_stype);
		return EKORVANE_UNEXPECTED;
	}
}

} // namespace

extern "C" {

int handleDeviceClientRequest(zul_iop *iop, KorvaneNetConn *nc, NetRequest *message, int *stop) {
	(void)stop;
	logverbose_src(kClientLogSource, "%P: %d/%d", nc, message->nr_type, message->nr_stype);
	// A MSG_CONNECT message of another subtype matches none of the tests and ends as an unknown
	// message type.
	if (message->nr_type == MSG_CONNECT && message->nr_stype == SMSG_DGRAM_START) {
		loginfo_src(kClientLogSource, "server %P starting DATAGRAM as requested", nc);
		NetConnWriteLock(nc);
		(void)writeEvent(nullptr, nc, MSG_CONNECT, SMSG_DGRAM_STARTED, nullptr, 0, DGRAM_NEVER);
		NetConnWriteUnlock(nc);
		return EKORVANE_OK;
	}
	if (message->nr_type == MSG_COMMAND)
		return handleCommandMessage(iop, nc, message);
	if (message->nr_type == MSG_DEVICE)
		return handleDeviceMessage(iop, nc, message);
	logerr_src(kClientLogSource, "unknown msg:%d", message->nr_type);
	return NOTICE(iop, EKORVANE_UNEXPECTED, "unknown msg type:%x", message->nr_type);
}

int clientConnect(int family, const char *address, int port, const char *password, const char *protocolName,
    uint32_t pmajor, uint32_t pminor, netconn_request_fn handler, void *privdata, KorvaneNetConn **out) {
	// An empty password is accepted, a null one is not. A null out is allowed too and means that
	// the caller keeps no reference.
	if (password == nullptr || (family != AF_INET && family != AF_INET6) || address == nullptr)
		return EKORVANE_INVALIDARG;
	KorvaneNetConn *nc = nullptr;
	int res = KorvaneNetConnCreate(&nc, nullptr, nullptr);
	if (res != EKORVANE_OK)
		return res;
	nc->conntype = NETCONNTYPE_CLIENT;
	nc->requestfn = handler;
	(void)setNetConnProtocol(nc, protocolName, pmajor, pminor);
	(void)setNetConnConnTypeStr(nc, protocolName != nullptr ? protocolName : NETCONN_PROTOCOL);
	// Stored before the login, because a refused login calls clientAuthFailed, which finds its
	// registry entry through privdata. The release store pairs with the acquire load in entryOf.
	__atomic_store_n(&nc->privdata, privdata, __ATOMIC_RELEASE);

	zul_iop *iop = zul_iop_alloc();
	// A break leads to the shared clean-up after the loop, which closes and releases the
	// connection; success returns from inside.
	do {
		res = zul_netop_getbyname(iop, address, family, &nc->addr);
		if (res != EKORVANE_OK) {
			logwarn_src(kClientLogSource, "failed to resolve name '%s'\n%N", address, iop);
			break;
		}
		nc->addr.sa.sa_family = static_cast<sa_family_t>(family);
		if (family == AF_INET6)
			nc->addr.s6.sin6_port = htons(static_cast<uint16_t>(port));
		else
			nc->addr.s4.sin_port = htons(static_cast<uint16_t>(port));
		memset(&nc->dgaddr, 0, sizeof nc->dgaddr);
		nc->dgaddr.sa.sa_family = static_cast<sa_family_t>(family);

		res = zul_netop_tcp_opensocket(iop, &nc->sock, &nc->addr);
		if (res != EKORVANE_OK) {
			logverbose_src(kClientLogSource, "failed to open client socket to %s:%d\n%N", address, port, iop);
			break;
		}
		(void)zul_netop_setnodelay(&nc->sock);
		zul_sockaddr peer;
		memset(&peer, 0, sizeof peer);
		char peerText[64];
		if (zul_netop_getpeername(nullptr, &nc->sock, &peer) == EKORVANE_OK)
			zul_getaddrinfo(&peer, peerText, sizeof peerText);
		else
			zul_strlcpy(peerText, address, sizeof peerText);
		// Set before the reader thread exists, since runClient reads the name without a lock.
		nc->peerName = zul_strdup(peerText);

		setupDatagram(nc);

		loginfo_src(kClientLogSource, "Starting client connection to '%s'", nc->peerName);
		NetConnWriteLock(nc);
		res = startClientConnection(iop, nc, password);
		NetConnWriteUnlock(nc);
		if (res != EKORVANE_OK) {
			logerr_src(kClientLogSource, "failed to start client connection to '%s'\n%N", nc->peerName, iop);
			// These callbacks take the registry entry's lock, so a caller that passes an entry as
			// privdata must not hold that lock here; connectOnce drops it before connecting. Other
			// errors are only returned.
			if (res == EKORVANE_ACCESS)
				clientAuthFailed(nc);
			else if (res == EKORVANE_BADVERSION)
				clientProtocolFailure(nc);
			break;
		}

		// The reference, the flag and the counters are set up before the thread starts, because
		// runClient undoes them when it ends, which may be at once. If no thread starts, the same
		// steps are undone here.
		KorvaneRetain(nc);
		KorvaneSetFlags(nc, NETCONN_RUNNING);
		incKorvaneStat("client.tasks");
		netThreadCreating();
		res = zul_task_create(&nc->task, runClient, nc);
		if (res != 0) {
			netThreadEnded();
			decKorvaneStat("client.tasks");
			KorvaneCLRFlags(nc, NETCONN_RUNNING);
			// The thread's reference is released through a second variable, because the clean-up
			// after the loop still needs nc.
			KorvaneNetConn *threadRef = nc;
			KorvaneRelease(&threadRef);
			break;
		}
		incKorvaneStat("client.tasks_ever");
		logdebug_src(kClientLogSource, "client started ok: %s:%d ", address, port);
		zul_iop_release(&iop);
		if (out != nullptr)
			*out = nc;
		else
			KorvaneRelease(&nc);
		return EKORVANE_OK;
	} while (false);
	zul_iop_release(&iop);
	KorvaneNetConnClose(nc);
	KorvaneRelease(&nc);
	return res;
}

} // extern "C"

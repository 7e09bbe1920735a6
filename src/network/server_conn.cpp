// The device server's side of one client connection: the login, the
// datagram start, the announcement of the devices, then the request loop
// with its keep-alives until the connection ends. Also the list of
// logged-in client connections that announcements go to, and its
// descriptions for the debug keys.
#include <stdlib.h>
#include <string.h>

#include "korvane22/enums.h"
#include "network/conn.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "util/log_internal.h"
#include "util/pconf.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_time.h"

// Runs a client connection on the device server from login to its end. handleDeviceClient logs the
// client in under its write lock, links it into the openServers list, sends it the devices, then
// alternates keepAlive and handleNetworkRequest until a stop, an error or the closing flag, and
// unlinks it. Announcements walk the same list, and ServerStop waits for it to empty. srvlock
// guards the list, its count and srvstarted, while the global lock guards initialized. ServerInit
// has to come before ServerStart, because without it ServerStart does nothing.
#define NOTICE(iop, code, ...) zul_iop_addnotice((iop), nullptr, (code), __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr uint64_t kNetworkGlobalLock = 1;

bool initialized = false;
bool srvstarted = false;
// Head of an intrusive list. A node's openPrevNext holds the address of the pointer that leads to
// it, either this head or the previous node's openNext, so a node can be removed without a walk. A
// null openPrevNext means the connection is not listed.
KorvaneNetConn *openServers = nullptr;
int openServersCnt = 0;
zul_mutex srvlock;
zul_cond srvcond; // broadcast whenever a connection leaves the list

bool isInitialized() {
	zul_glock(kNetworkGlobalLock);
	const bool v = initialized;
	zul_gunlock(kNetworkGlobalLock);
	return v;
}

// Harmless for a connection that never joined or has already left: the null openPrevNext skips the
// removal, so the count drops once per join.
void unlinkOpen(KorvaneNetConn *nc) {
	zul_mutex_lock(&srvlock);
	if (nc->openPrevNext != nullptr) {
		*nc->openPrevNext = nc->openNext;
		if (nc->openNext != nullptr)
			nc->openNext->openPrevNext = nc->openPrevNext;
		nc->openNext = nullptr;
		nc->openPrevNext = nullptr;
		openServersCnt--;
		if (openServersCnt < 0) {
			zul_log_err("%s", "(openServersCnt >= 0)");
			abort();
		}
		// Wakes ServerStop, which sleeps on srvcond until the list is empty.
		zul_cond_broadcast(&srvcond);
	}
	zul_mutex_unlock(&srvlock);
}

int sendKeepAlive(KorvaneNetConn *nc) {
	logverbose_src(NETCONN_LOGSRC, "sending keepalive (%s)", nc->peerName != nullptr ? nc->peerName : "");
	// The deadline runs from now, before the write lock is taken: a writer
	// stuck on a client that stopped reading holds that lock, and the
	// keep-alive thread must still see the deadline pass and fail the
	// connection (which ends the stuck write). It is woken to look at the
	// new deadline at once.
	netConnSetKeepAliveDue(nc, static_cast<int64_t>(zul_gettime_usec()) + netConnGetKeepAlive(nc));
	KorvaneLock(nc);
	KorvaneBroadcast(nc);
	KorvaneUnlock(nc);
	NetConnWriteLock(nc);
	const int res = writeEvent(nullptr, nc, MSG_COMMAND, SMSG_KEEPALIVE, nullptr, 0, DGRAM_NEVER);
	NetConnWriteUnlock(nc);
	return res;
}

// Runs before each request of the loop and sends at most one keep-alive. Clients with
// ppmajor.ppminor 1.0 get none.
int keepAlive(IKorvaneServer *srv) {
	KorvaneNetConn *nc = srv->nc;
	if (nc->ppmajor == 1 && nc->ppminor == 0)
		return EKORVANE_OK;
	const int64_t interval = netConnGetKeepAlive(nc);
	// An interval of 0 turns keep-alives off. A due time other than 0 means a deadline is already
	// running; sending again would move it forward and a silent client would be noticed later.
	if (interval == 0 || netConnGetKeepAliveDue(nc) != 0)
		return EKORVANE_OK;
	const int64_t last = netConnGetLastKeepAlive(nc);
	const int64_t now = static_cast<int64_t>(zul_gettime_usec());
	// With an interval of 2000000 and a last keep-alive at 10000000, nothing is sent at 12000000,
	// but one is at 12000001. A last time of 0 sends the first one at once.
	if (last == 0 || now - last > interval)
		return sendKeepAlive(nc);
	return EKORVANE_OK;
}

// Called with the connection's write lock held, which writeEvent relies on here. Failures are
// logged and not returned, so the login goes on without datagrams.
void openDataGramSocket(KorvaneNetConn *nc) {
	if (!allowDataGramSetting()) {
		loginfo_src(NETCONN_LOGSRC, "%P requested DATAGRAM events: administratively disabled", nc);
		return;
	}
	loginfo_src(NETCONN_LOGSRC, "%P requested DATAGRAM events: starting", nc);
	if (nc->dgaddr.sa.sa_family != AF_INET) {
		logwarn_src(NETCONN_LOGSRC, "Failed to open datagram socket:%d", EKORVANE_UNSUPPORTED);
		return;
	}
	int res = zul_netop_udp_opensocket(nullptr, &nc->dgsock, &nc->dgaddr);
	if (res != EKORVANE_OK) {
		logwarn_src(NETCONN_LOGSRC, "Failed to open datagram socket:%d", res);
		return;
	}
	// This just starts the handshake. NETCONN_DATAGRAM_ACTIVE is set later, when the client's
	// SMSG_DGRAM_STARTED reaches handleDeviceRequest.
	res = writeEvent(nullptr, nc, MSG_CONNECT, SMSG_DGRAM_START, nullptr, 0, DGRAM_FORCED);
	if (res != EKORVANE_OK)
		logwarn_src(NETCONN_LOGSRC, "Failed to send datagram start to client %P", nc);
}

} // namespace

extern "C" {

int serverSideInitialized(void) { return isInitialized() ? 1 : 0; }

// Holds srvlock for the whole walk, so no connection can leave the list meanwhile, and takes each
// write lock inside it. A caller must therefore hold neither srvlock nor a write lock. One
// client's failure is logged and the others still get the event; the result is EKORVANE_OK even
// then.
int sendEventToEachClient(zul_iop *iop, int type, int subtype, const void *payload, size_t length, int dgram) {
	zul_mutex_lock(&srvlock);
	for (KorvaneNetConn *nc = openServers; nc != nullptr; nc = nc->openNext) {
		NetConnWriteLock(nc);
		const int res = sendEventToClient(nc, iop, type, subtype, payload, length, dgram);
		NetConnWriteUnlock(nc);
		if (res != EKORVANE_OK)
			logerr_src(NETCONN_LOGSRC, "sendEventToClient() failed [%s] for %s",
			    zul_notice_name(static_cast<uint32_t>(res)), nc->peerName != nullptr ? nc->peerName : "");
	}
	zul_mutex_unlock(&srvlock);
	return EKORVANE_OK;
}

// The caller holds nc's write lock. The device announcements pass a null payload with a length
// after rendering the text into nc->payload under that same lock.
int sendEventToClient(
    KorvaneNetConn *nc, zul_iop *iop, int type, int subtype, const void *payload, size_t length, int dgram) {
	// Channel attach messages are for web clients only.
	if (type == MSG_DEVICE && subtype == SMSG_CHANNEL_ATTACH && KorvaneCKFlagsNoLock(nc, NETCONN_WWW) == 0)
		return EKORVANE_OK;
	return writeEvent(iop, nc, type, subtype, payload, length, dgram);
}

void ServerInit(void) {
	zul_glock(kNetworkGlobalLock);
	if (!initialized) {
		openServers = nullptr;
		openServersCnt = 0;
		(void)zul_mutex_init(&srvlock);
		(void)zul_cond_init(&srvcond);
		initialized = true;
	}
	zul_gunlock(kNetworkGlobalLock);
}

// No connection may still be on its way to unlinkOpen, which takes srvlock without looking at
// initialized.
void ServerFini(void) {
	zul_glock(kNetworkGlobalLock);
	if (initialized) {
		zul_mutex_destroy(&srvlock);
		zul_cond_destroy(&srvcond);
		initialized = false;
	}
	zul_gunlock(kNetworkGlobalLock);
}

void ServerStart(void) {
	// The global lock is never held with srvlock: a client connection
	// asks for the global lock with its write lock held, and the
	// announcements take write locks under srvlock.
	if (!isInitialized())
		return;
	zul_mutex_lock(&srvlock);
	srvstarted = true;
	zul_mutex_unlock(&srvlock);
}

void ServerStop(void) {
	zul_glock(kNetworkGlobalLock);
	const bool run = initialized;
	zul_gunlock(kNetworkGlobalLock);
	if (!run)
		return;
	zul_mutex_lock(&srvlock);
	if (!srvstarted) {
		zul_mutex_unlock(&srvlock);
		return;
	}
	// From here on no connection joins the list.
	srvstarted = false;
	// The connections are asked to stop but not unlinked here: each handleDeviceClient takes its
	// own off the list once its loop has ended.
	for (KorvaneNetConn *nc = openServers; nc != nullptr; nc = nc->openNext)
		(void)stopKorvaneNetConn(nc);
	// The wait gives up srvlock while it sleeps, which lets unlinkOpen in. A timeout merely checks
	// the list again, so this returns only when the list is empty.
	while (openServers != nullptr)
		(void)zul_cond_timedwait(&srvcond, &srvlock, 10000000ull);
	zul_mutex_unlock(&srvlock);
}

int handleDeviceClient(zul_iop *iop, IKorvaneServer *srv) {
	if (!isInitialized())
		return EKORVANE_CLOSED;
	KorvaneNetConn *nc = srv->nc;
	netConnSetKeepAlive(nc, networkKeepAliveServer());
	int res = zul_netop_tcp_setnonblocking(iop, &nc->sock, 1);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "failed to set connection socket non-blocking");

	// The write lock covers both the login and the datagram start, so no other writer can put a
	// message between them.
	NetConnWriteLock(nc);
	res = startServerConnection(iop, srv);
	if (res == EKORVANE_OK && KorvaneCKFlags(nc, NETCONN_DATAGRAM) != 0)
		openDataGramSocket(nc);
	NetConnWriteUnlock(nc);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "failed to start server connection");
	// Logged in: from now on counted among the logged-in connections.
	res = serverLoginComplete(srv);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "too many connections");

	// Joining comes before the device list is sent, so a device attached in between is still
	// announced to this client, though perhaps twice.
	zul_mutex_lock(&srvlock);
	// Read under the same lock as the insertion: a connection is either listed in time for
	// ServerStop to stop it, or sees false and is turned away.
	const bool started = srvstarted;
	if (started) {
		// Inserts at the head. With A listed and B joining, A's openPrevNext becomes the address
		// of B's openNext, and B's becomes the address of openServers.
		nc->openNext = openServers;
		if (openServers != nullptr)
			openServers->openPrevNext = &nc->openNext;
		nc->openPrevNext = &openServers;
		openServers = nc;
		openServersCnt++;
	}
	zul_mutex_unlock(&srvlock);
	// Networking stopped while the client logged in.
	if (!started)
		return EKORVANE_CLOSED;

	(void)sendDevicesToNewServer(nc);
	(void)startKeepAliveTask(nc);

	int stop = 0;
	res = EKORVANE_OK;
	while (stop == 0 && netConnGetError(nc) == 0) {
		res = keepAlive(srv);
		if (res != EKORVANE_OK)
			break;
		// Each request gets its own iop, so notices from a mere timeout are dropped with it
		// instead of piling up in the caller's.
		zul_iop *sub = zul_iop_alloc();
		res = handleNetworkRequest(sub, nc, &stop);
		// A timeout is an idle connection, not a failure. Going round again gives keepAlive its
		// turn and rechecks the error.
		if (res == EKORVANE_TIMEOUT) {
			zul_iop_release(&sub);
			res = EKORVANE_OK;
			if (KorvaneCKFlagsNoLock(nc, NETCONN_CLOSING) != 0)
				break;
			continue;
		}
		if (res != EKORVANE_OK) {
			netConnSetError(nc, static_cast<uint32_t>(res));
			// The request's notices are passed along before sub is released, so the caller's iop
			// can carry the cause.
			zul_iop_addnotice(
			    iop, sub, static_cast<uint32_t>(res), __FILE__, __LINE__, __func__, "handleNetworkRequest() failed");
			zul_iop_release(&sub);
			break;
		}
		zul_iop_release(&sub);
		if (KorvaneCKFlagsNoLock(nc, NETCONN_CLOSING) != 0) {
			logdebug_src(NETCONN_LOGSRC, "connection flagged as closing");
			break;
		}
	}
	// Wakes threads waiting on the connection so that they look at its state again.
	KorvaneLock(nc);
	KorvaneBroadcast(nc);
	KorvaneUnlock(nc);
	logdebug_src(NETCONN_LOGSRC, "request looped exited:%s", nc->peerName != nullptr ? nc->peerName : "");
	if (stop != 0)
		logdebug_src(NETCONN_LOGSRC, "stopped by network request");
	// Every way out of the loop has to pass here. A return between the join and this call would
	// leave the connection listed and ServerStop waiting forever.
	unlinkOpen(nc);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "failed to handle client request");
	return EKORVANE_OK;
}

// Sets stop to 0 and leaves it so: none of the messages handled here ends the request loop by
// itself.
int handleDeviceRequest(zul_iop *iop, KorvaneNetConn *nc, NetRequest *message, int *stop) {
	*stop = 0;
	if (message->nr_type == MSG_CONNECT && message->nr_stype == SMSG_DGRAM_STARTED) {
		loginfo_src(NETCONN_LOGSRC, "%P DATAGRAM handshake completed", nc);
		// The setting is read again, as it may have changed since the socket was opened. If it is
		// now off, the message is accepted but datagrams stay inactive.
		if (allowDataGramSetting())
			KorvaneSetFlags(nc, NETCONN_DATAGRAM_ACTIVE);
		return EKORVANE_OK;
	}
	if (message->nr_type == MSG_DEVICE) {
		switch (message->nr_stype) {
		case SMSG_CHANNEL_OPEN:
			return handleOpenChannel(iop, nc, message);
		case SMSG_CHANNEL_CLOSE:
			return handleCloseChannel(iop, nc, message);
		case SMSG_BRIDGEPACKET:
			return handleServerBridgePacket(iop, nc, message);
		default:
			return NOTICE(iop, EKORVANE_UNEXPECTED, "unexpected channel submsg type:%d", message->nr_stype);
		}
	}
	return NOTICE(iop, EKORVANE_UNEXPECTED, "unexpected msg type:%d/%d", message->nr_type, message->nr_stype);
}

// The first failing step skips the rest through res. On success the caller owns the tree in out;
// on failure the partial tree is released and out is left untouched. The connection must stay
// alive throughout, which openServersToPConf ensures by holding srvlock.
int netConnToPConf(KorvaneNetConn *nc, pconf **out) {
	if (nc == nullptr || out == nullptr)
		return EKORVANE_FAULT;
	pconf *pc = nullptr;
	int res = pconf_create(&pc);
	char ts[32];
	if (res == 0)
		res = pconf_addstr(pc, nc->conntypestr != nullptr ? nc->conntypestr : "", "conntype");
	if (res == 0)
		res = pconf_addstr(pc, nc->proto != nullptr ? nc->proto : "", "proto");
	if (res == 0)
		res = pconf_addi(pc, nc->pmajor, "pmajor");
	if (res == 0)
		res = pconf_addi(pc, nc->pminor, "pminor");
	if (res == 0)
		res = pconf_addi(pc, nc->ppmajor, "ppmajor");
	if (res == 0)
		res = pconf_addi(pc, nc->ppminor, "ppminor");
	if (res == 0)
		res = pconf_addstr(pc, nc->peerName != nullptr ? nc->peerName : "", "peer");
	if (res == 0)
		res = pconf_addi(pc, netConnGetKeepAlive(nc), "keepalive");
	// The counters are read one by one without a lock, so they may belong to slightly different
	// moments.
	if (res == 0)
		res = pconf_addu(pc, __atomic_load_n(&nc->ioin, __ATOMIC_RELAXED), "ioin");
	if (res == 0)
		res = pconf_addu(pc, __atomic_load_n(&nc->ioout, __ATOMIC_RELAXED), "ioout");
	if (res == 0)
		res = pconf_addu(pc, __atomic_load_n(&nc->ioev, __ATOMIC_RELAXED), "ioev");
	if (res == 0)
		res = pconf_addstr(pc, zultimestamp_string(&nc->ctime, ts, sizeof ts), "ctime");
	if (res == 0)
		res = pconf_addi(pc, __atomic_load_n(&nc->openchannels, __ATOMIC_RELAXED), "openchannels");
	if (res != 0) {
		pconf_release(&pc);
		return res;
	}
	*out = pc;
	return EKORVANE_OK;
}

int openServersToPConf(pconf **out) {
	if (out == nullptr)
		return EKORVANE_FAULT;
	pconf *pc = nullptr;
	int res = pconf_create(&pc);
	if (res == 0)
		res = pconf_addi(pc, 1, "ver");
	// srvlock exists only after ServerInit, so it is not touched before then.
	if (res == 0 && isInitialized()) {
		// Held over both the count and the walk, so that cnt matches the number of entries.
		zul_mutex_lock(&srvlock);
		res = pconf_addi(pc, openServersCnt, "cnt");
		if (res == 0)
			res = pconf_addarray(pc, "connections");
		for (KorvaneNetConn *nc = openServers; res == 0 && nc != nullptr; nc = nc->openNext) {
			pconf *one = nullptr;
			res = netConnToPConf(nc, &one);
			if (res == 0) {
				// Only a failed merge leaves the entry to be released here.
				res = pconf_merge(pc, &one, nullptr, "connections");
				if (res != 0)
					pconf_release(&one);
			}
		}
		zul_mutex_unlock(&srvlock);
	} else if (res == 0) {
		// Gives the same members as an empty list, so a reader needs no special case for an
		// uninitialized server.
		res = pconf_addi(pc, 0, "cnt");
		if (res == 0)
			res = pconf_addarray(pc, "connections");
	}
	if (res != 0) {
		logerr_src(NETCONN_LOGSRC, "failed to generate open servers pconf");
		pconf_release(&pc);
		return res;
	}
	*out = pc;
	return EKORVANE_OK;
}

} // extern "C"

// The connection object: creation, closing once, deletion, stopping its
// thread, the links a closing connection drops, the description used by
// %P, the mirrored device's connection object and the accessors.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "network/network.h"
#include "core/manager.h"
#include "core/object.h"
#include "korvane22/enums.h"
#include "korvane22/library.h"
#include "network/conn.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"
#include "zul/zul_time.h"

namespace {

constexpr const char *kChannelLogSource = "_korvane22channel";

// A null text stays null, so an unknown name is stored as null and not as an empty string; any
// other result is a copy that freeText gives back.
char *copyText(const char *text) { return text != nullptr ? zul_strdup(text) : nullptr; }

// The block size is worked out again from the current length, "tcp" giving 4 bytes with the
// terminator, so a stored text must not be shortened in place. Clearing the pointer makes a second
// call harmless.
void freeText(char **text) {
	if (*text != nullptr) {
		zul_free(*text, strlen(*text) + 1);
		*text = nullptr;
	}
}

void networkConnectionDelete(KorvaneObject **object) {
	auto *conn = reinterpret_cast<KorvaneNetworkConnection *>(*object);
	*object = nullptr;
	// Gives back this object's hold on the connection. If it was the last one,
	// KorvaneNetConnDelete runs from here.
	KorvaneRelease(&conn->netConn);
	zul_free(conn, sizeof *conn);
}

bool hasOpenSocket(const KorvaneNetConn *conn) {
	return conn->sock != ZUL_SOCKET_CLOSED || conn->dgsock != ZUL_SOCKET_CLOSED;
}

// The first attached network device of the list whose connection object
// holds this connection; devicesLock held.
KorvaneDevice *findMirroredDevice(KorvaneNetConn *conn) {
	KorvaneDevice *device;
	FOREACH_DEVICE(device) {
		if (KorvaneCKFlagsNoLock(device, KORVANE_NETWORK_FLAG) == 0)
			continue;
		if (KorvaneCKFlagsNoLock(device, KORVANE_ATTACHED_FLAG) == 0)
			continue;
		// The cast is tried only after both flag tests, because the invariant checked next holds
		// for attached network devices: one without a connection object ends the process.
		KorvaneNetworkConnection *nc = KorvaneNetworkConnectionCast(device->conn);
		if (nc == nullptr) {
			zul_log_err("network device %p without a network connection object", static_cast<void *>(device));
			abort();
		}
		if (nc->netConn == conn)
			return device;
	}
	return nullptr;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Creation and deletion

int KorvaneNetConnCreate(KorvaneNetConn **conn, const char *serverName, const char *peerName) {
	if (conn == nullptr)
		return EKORVANE_FAULT;
	// The zeroed record is relied on: rbuf, held, closefn, mdns and the owned texts start null,
	// which closing and deletion read as nothing to call or free.
	auto *c = static_cast<KorvaneNetConn *>(zul_alloc(sizeof(KorvaneNetConn), ZULM_SLEEP | ZULM_ZERO));
	korvane_init(c, KORVTYPE_NETCONN, KorvaneNetConnDelete);
	KorvaneSetFlags(c, KORVANE_ATTACHED_FLAG);
	c->payloadSize = NETCONN_MAXPAYLOAD;
	c->hdrlen = NETCONN_HEADER_SIZE;
	// Header and payload area share one block of 16 + 131072 = 131088 bytes. hdrbuf and payload
	// only point into it, at offsets 0 and 16, so writeBuffer alone is freed.
	c->writeBuffer =
	    static_cast<uint8_t *>(zul_alloc(NETCONN_HEADER_SIZE + NETCONN_MAXPAYLOAD, ZULM_SLEEP | ZULM_ZERO));
	c->hdrbuf = c->writeBuffer;
	c->payload = c->writeBuffer + NETCONN_HEADER_SIZE;
	c->tokenCount = NETCONN_MAXTOKENS;
	c->tokens = static_cast<jsmntok_t *>(zul_alloc(sizeof(jsmntok_t) * NETCONN_MAXTOKENS, ZULM_SLEEP | ZULM_ZERO));
	// Both sockets need an explicit closed value, since the 0 left by the zeroed allocation is a
	// valid descriptor number.
	c->sock = ZUL_SOCKET_CLOSED;
	c->dgsock = ZUL_SOCKET_CLOSED;
	c->readfn = deviceread;
	c->writefn = devicewrite;
	c->releasefn = devicerelease;
	(void)zultimestamp_localnow(&c->ctime);
	c->serverName = copyText(serverName);
	c->peerName = copyText(peerName);
	*conn = c;
	return EKORVANE_OK;
}

// The server pointer is stored without taking a reference here. Closing tells the two sides apart
// by this pointer and not by conntype, so a connection made with a null server takes the client
// path although its type is local.
int createKorvaneNetConn(struct IKorvaneServer *server, KorvaneNetConn **conn) {
	int res = KorvaneNetConnCreate(conn, nullptr, nullptr);
	if (res != EKORVANE_OK)
		return res;
	(*conn)->conntype = NETCONNTYPE_LOCAL;
	(*conn)->server = server;
	return EKORVANE_OK;
}

// Frees the record alone. The texts and buffers it owns must be gone already, which is why
// KorvaneNetConnDelete calls it last.
void devicerelease(KorvaneNetConn **conn) {
	if (conn == nullptr || *conn == nullptr)
		return;
	zul_free(*conn, sizeof(KorvaneNetConn));
	*conn = nullptr;
}

void KorvaneNetConnDelete(KorvaneObject **object) {
	auto *conn = reinterpret_cast<KorvaneNetConn *>(*object);
	*object = nullptr;
	// A connection that still owns a socket was never closed: its thread
	// or owner lost track of it.
	if (KorvaneCKFlagsNoLock(conn, NETCONN_CLOSED) == 0 && hasOpenSocket(conn)) {
		// Reached only when a descriptor is still open. A bare connection that never got a socket
		// may be released without having been closed.
		zul_log_err(
		    "deleting network connection %s that was never closed", conn->peerName != nullptr ? conn->peerName : "");
		abort();
	}
	freeText(&conn->peerName);
	freeText(&conn->serverName);
	freeText(&conn->proto);
	freeText(&conn->conntypestr);
	// The sizes given back here and for the tokens must match those allocated in
	// KorvaneNetConnCreate; a change to one needs the same change in the other.
	zul_free(conn->writeBuffer, NETCONN_HEADER_SIZE + NETCONN_MAXPAYLOAD);
	conn->writeBuffer = conn->hdrbuf = conn->payload = nullptr;
	zul_free(conn->tokens, sizeof(jsmntok_t) * NETCONN_MAXTOKENS);
	conn->tokens = nullptr;
	if (conn->rbuf != nullptr)
		zul_free(conn->rbuf, NETCONN_READBUFFER);
	conn->rbuf = nullptr;
	if (conn->held != nullptr)
		zul_free(conn->held, NETCONN_HOLDBUFFER);
	conn->held = nullptr;
	// A releasefn set through setNetConnHandlers replaces devicerelease, so it has to free the
	// record itself. Nothing may touch the connection after this call.
	netconn_release_fn release = conn->releasefn != nullptr ? conn->releasefn : devicerelease;
	release(&conn);
}

// ---------------------------------------------------------------------------
// Closing

void KorvaneNetConnClose(KorvaneNetConn *conn) {
	if (conn == nullptr)
		return;
	// A writer holds the write lock for a whole message: closing waits for
	// a message in progress, and every later one is swallowed.
	NetConnWriteLock(conn);
	// Testing and setting the flag under one hold of the write lock lets a single caller go on to
	// the teardown. A second caller returns at once, possibly before the first has finished.
	const bool already = KorvaneCKFlags(conn, NETCONN_CLOSED) != 0;
	if (!already) {
		// Held events were written before the close as far as their
		// writers know: they leave ahead of it.
		(void)netConnWriteHeld(conn);
		KorvaneSetFlags(conn, NETCONN_CLOSED);
	}
	// The write lock has to be dropped before the teardown: netConnDetachDevice takes devicesLock,
	// which comes before the write lock in the lock order, so keeping it could deadlock.
	NetConnWriteUnlock(conn);
	if (already)
		return;

	// The close handler runs while the sockets are still open and the device links are still in
	// place.
	if (conn->closefn != nullptr)
		conn->closefn(conn);
	(void)netConnDetachDevice(conn);
	if (conn->server == nullptr)
		clientClosed(conn);
	if (conn->mdns != nullptr)
		Zeroconf_unpublish(&conn->mdns);
	// The descriptors leave the record under the object lock, so that a
	// concurrent stop never shuts down a descriptor that was reused.
	KorvaneLock(conn);
	zul_socket sock = conn->sock;
	zul_socket dgsock = conn->dgsock;
	conn->sock = ZUL_SOCKET_CLOSED;
	conn->dgsock = ZUL_SOCKET_CLOSED;
	KorvaneUnlock(conn);
	if (sock != ZUL_SOCKET_CLOSED)
		(void)zul_netop_tcp_closesocket(nullptr, &sock);
	if (dgsock != ZUL_SOCKET_CLOSED)
		(void)zul_netop_udp_closesocket(nullptr, &dgsock);

	closeWaitsForReply(conn);
}

// Visits each channel slot of the device and answers EKORVANE_OK as soon as one link was removed,
// or EKORVANE_NOENT when this connection had none.
int netConnDetachChannels(KorvaneDevice *device, KorvaneNetConn *conn) {
	int res = EKORVANE_NOENT;
	for (int index = 0; index < KORVANE_DEVICE_MAXCHANNELS; index++) {
		KorvaneChannel *channel = getChannel(device, index);
		if (channel == nullptr)
			continue;
		if (KorvaneCKFlags(channel, KORVANE_SERVERCHANNEL_FLAG) != 0 &&
		    removeChannelNetworkConnection(channel, conn) == EKORVANE_OK) {
			res = EKORVANE_OK;
			zul_mutex_lock(&channel->netconnsLock);
			// With two connections on a channel, the first detach still finds a link in the list
			// and leaves the channel open; the second finds it empty and closes it. The list lock
			// is released before that close.
			const bool last = channel->netconnsHead == nullptr;
			zul_mutex_unlock(&channel->netconnsLock);
			if (last) {
				loginfo_src(NETCONN_LOGSRC, "%P last network reference removed: closing", channel);
				(void)Korvane_close(reinterpret_cast<KorvaneHandle>(channel));
			}
		}
		// Returns the reference from getChannel, which kept the channel valid through the
		// unlinking, the log line and the close.
		KorvaneRelease(&channel);
	}
	return res;
}

// Holds devicesLock for the whole walk. With a server, the connection is taken off the channels of
// open devices; without one, the devices mirrored through it are detached.
int netConnDetachDevice(KorvaneNetConn *conn) {
	KorvaneLockDevices();
	if (conn->server != nullptr) {
		KorvaneDevice *device;
		FOREACH_DEVICE(device) {
			if (KorvaneCKFlagsNoLock(device, KORVANE_OPEN_FLAG) != 0)
				(void)netConnDetachChannels(device, conn);
		}
	} else {
		// A detach also unlinks the device's children, so the walk starts
		// over after each one; every pass removes the device it found.
		KorvaneDevice *device;
		// The loop ends only because a detached device no longer passes findMirroredDevice, which
		// skips devices without the attached flag.
		while ((device = findMirroredDevice(conn)) != nullptr) {
			loginfo_src(kChannelLogSource, "%P", device);
			deviceDetach(device, 0);
		}
	}
	KorvaneUnlockDevices();
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Stopping the connection's thread

int stopKorvaneNetConn(KorvaneNetConn *conn) {
	if (conn == nullptr)
		return EKORVANE_FAULT;
	// Set before the shutdown, so that a thread woken by it already finds the stop request.
	KorvaneSetFlags(conn, NETCONN_CLOSING);
	// Shutting the stream down wakes a thread blocked on it, reading or
	// writing; the descriptor stays valid for that thread until the
	// connection is closed.
	KorvaneLock(conn);
	int res = EKORVANE_OK;
	// A socket that is already closed counts as success. A failed shutdown, for example on a
	// stream that is not connected, is reported, but the stop request stays set.
	if (conn->sock != ZUL_SOCKET_CLOSED && shutdown(conn->sock, SHUT_RDWR) != 0)
		res = EKORVANE_IO;
	KorvaneUnlock(conn);
	return res;
}

void waitForKorvaneNetConnThread(KorvaneNetConn *conn) {
	KorvaneLock(conn);
	// The condition is broadcast on every flag change, so a wake-up may concern another flag and
	// the test has to be repeated. Returns at once when no thread runs.
	while (KorvaneCKFlagsNoLock(conn, NETCONN_RUNNING) != 0)
		KorvaneWait(conn);
	KorvaneUnlock(conn);
}

void stopAndWaitForKorvaneNetConnThread(KorvaneNetConn *conn) {
	(void)stopKorvaneNetConn(conn);
	waitForKorvaneNetConnThread(conn);
}

// ---------------------------------------------------------------------------
// Locks and shared fields

void NetConnWriteLock(KorvaneNetConn *netConn) {
	ZUL_ASSERT(netConn != nullptr);
	// The run lock is separate from the object lock, so stopKorvaneNetConn can shut the socket
	// down while a writer is blocked in the middle of a message.
	KorvaneRunLock(netConn);
}

void NetConnWriteUnlock(KorvaneNetConn *netConn) {
	ZUL_ASSERT(netConn != nullptr);
	KorvaneRunUnlock(netConn);
}

// Acquire here pairs with the release in netConnSetError: a thread that sees the code also sees
// what the setter wrote before it.
uint32_t netConnGetError(KorvaneNetConn *conn) { return __atomic_load_n(&conn->errcode, __ATOMIC_ACQUIRE); }

void netConnSetError(KorvaneNetConn *conn, uint32_t code) { __atomic_store_n(&conn->errcode, code, __ATOMIC_RELEASE); }

// Relaxed order is enough for the keep-alive fields: the value must be read whole, but it
// publishes no other data.
int64_t netConnGetKeepAlive(KorvaneNetConn *conn) { return __atomic_load_n(&conn->keepalive, __ATOMIC_RELAXED); }

void netConnSetKeepAlive(KorvaneNetConn *conn, int64_t usec) {
	__atomic_store_n(&conn->keepalive, usec, __ATOMIC_RELAXED);
}

int64_t netConnGetKeepAliveDue(KorvaneNetConn *conn) { return __atomic_load_n(&conn->keepalivedue, __ATOMIC_RELAXED); }

void netConnSetKeepAliveDue(KorvaneNetConn *conn, int64_t usec) {
	__atomic_store_n(&conn->keepalivedue, usec, __ATOMIC_RELAXED);
}

int64_t netConnGetLastKeepAlive(KorvaneNetConn *conn) {
	return __atomic_load_n(&conn->lastkeepalive, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------
// Description

const char *netConnInfo(KorvaneNetConn *connection, char *buf, size_t size) {
	// A buffer of the calling thread's own when the caller gives none, so
	// that concurrent callers never share one.
	static thread_local char own[128];
	// The next call from the same thread overwrites this text, so two descriptions needed together
	// require buffers of their own.
	if (buf == nullptr) {
		buf = own;
		size = sizeof own;
	}
	// Without room for even the terminator the buffer is left untouched.
	if (size == 0)
		return buf;
	const char *type = "netconn";
	const char *peer = "";
	if (connection != nullptr) {
		if (connection->conntypestr != nullptr)
			type = connection->conntypestr;
		if (connection->peerName != nullptr)
			peer = connection->peerName;
	}
	zul_snprintf(buf, size, "%s://%s", type, peer);
	return buf;
}

// ---------------------------------------------------------------------------
// The connection object of a mirrored device

int KorvaneNetworkConnectionCreate(KorvaneObject **object) {
	ZUL_ASSERT(object != nullptr);
	auto *conn =
	    static_cast<KorvaneNetworkConnection *>(zul_alloc(sizeof(KorvaneNetworkConnection), ZULM_SLEEP | ZULM_ZERO));
	// The new object refers to no connection yet, as netConn is still null from the zeroed
	// allocation.
	korvane_init(conn, KORVTYPE_NETWORKCONN, networkConnectionDelete);
	*object = &conn->header;
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Accessors

int setNetConnProtocol(KorvaneNetConn *conn, const char *name, uint32_t major, uint32_t minor) {
	if (conn == nullptr)
		return EKORVANE_FAULT;
	// The old text goes before the new one is copied, so name must not point to the connection's
	// current proto.
	freeText(&conn->proto);
	conn->proto = copyText(name != nullptr ? name : NETCONN_PROTOCOL);
	// Each number falls back on its own: 0 and 0 store 2.1, while 3 and 0 store 3.1.
	conn->pmajor = major != 0 ? major : NETCONN_PROTOCOL_MAJOR;
	conn->pminor = minor != 0 ? minor : NETCONN_PROTOCOL_MINOR;
	return EKORVANE_OK;
}

// A null argument keeps the current function, so a handler can be replaced here but not removed.
int setNetConnHandlers(KorvaneNetConn *conn, netconn_close_fn closefn, netconn_release_fn releasefn,
    netconn_write_fn writefn, netconn_read_fn readfn) {
	if (conn == nullptr)
		return EKORVANE_FAULT;
	if (closefn != nullptr)
		conn->closefn = closefn;
	if (releasefn != nullptr)
		conn->releasefn = releasefn;
	if (writefn != nullptr)
		conn->writefn = writefn;
	if (readfn != nullptr)
		conn->readfn = readfn;
	return EKORVANE_OK;
}

// A null text clears the stored one, after which netConnInfo falls back to "netconn". The text
// must not be the connection's own conntypestr, which is freed first.
int setNetConnConnTypeStr(KorvaneNetConn *conn, const char *text) {
	if (conn == nullptr)
		return EKORVANE_FAULT;
	freeText(&conn->conntypestr);
	conn->conntypestr = copyText(text);
	return EKORVANE_OK;
}

int setNetConnConnectionTypeListener(KorvaneNetConn *conn) {
	if (conn == nullptr)
		return EKORVANE_FAULT;
	conn->conntype = NETCONNTYPE_LISTENER;
	return EKORVANE_OK;
}

int setNetConnConnectionTypeLocal(KorvaneNetConn *conn) {
	if (conn == nullptr)
		return EKORVANE_FAULT;
	conn->conntype = NETCONNTYPE_LOCAL;
	return EKORVANE_OK;
}

// The pointer stays the owner's: deleting the connection does not free it.
void *getNetConnPrivate(KorvaneNetConn *conn) { return conn != nullptr ? conn->privdata : nullptr; }

void setNetConnPrivate(KorvaneNetConn *conn, void *privdata) {
	if (conn != nullptr)
		conn->privdata = privdata;
}

// Returns the connection's own text, not a copy: the caller must not free it or use it after the
// connection is deleted.
const char *getNetConnPeerName(KorvaneNetConn *conn) { return conn != nullptr ? conn->peerName : nullptr; }

} // extern "C"

// Messages on a connection: the 16-byte header, the writers that put one
// whole message on the stream or into a datagram, and the readers that
// take one message off the stream or the datagram socket and validate it.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "network/network.h"
#include "korvane22/enums.h"
#include "network/conn.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_net.h"
#include "zul/zul_time.h"

#define NOTICE(iop, code, ...) zul_iop_addnotice((iop), nullptr, (code), __FILE__, __LINE__, __func__, __VA_ARGS__)

extern "C" {
int _allowDataGram = 1;
}

namespace {

// Time the stream loops wait for the socket before looking at the
// connection's error again, so that a peer that stalls in the middle of a
// message is still caught by the keep-alive check.
constexpr uint32_t kStreamPollMs = 500;

void put16(uint8_t *p, uint16_t v) {
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v) {
	for (int i = 0; i < 4; i++)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put64(uint8_t *p, uint64_t v) {
	for (int i = 0; i < 8; i++)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t *p) {
	return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
	       (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t get64(const uint8_t *p) {
	uint64_t v = 0;
	for (int i = 7; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

int makeRequestHeader(
    KorvaneNetConn *conn, uint32_t length, uint16_t flags, uint16_t seq, uint16_t repseq, int type, int subtype) {
	uint8_t *h = conn->hdrbuf;
	put32(h, NR_MAGIC);
	put32(h + 4, length);
	put16(h + 8, flags);
	put16(h + 10, seq);
	put16(h + 12, repseq);
	h[14] = static_cast<uint8_t>(type);
	h[15] = static_cast<uint8_t>(subtype);
	return EKORVANE_OK;
}

// Held events: the connections the thread holds messages on, each with
// one reference, and whether holding is on.
constexpr int kMaxHeldConns = 8;

struct HoldState {
	bool on = false;
	int count = 0;
	KorvaneNetConn *conns[kMaxHeldConns] = {};
};

thread_local HoldState holdState;

// Counts the connection as one the thread holds on; false when the thread
// holds on as many as it may.
bool registerHold(KorvaneNetConn *conn) {
	HoldState &h = holdState;
	for (int i = 0; i < h.count; i++) {
		if (h.conns[i] == conn)
			return true;
	}
	if (h.count == kMaxHeldConns)
		return false;
	KorvaneRetain(conn);
	h.conns[h.count++] = conn;
	return true;
}

// With the write lock held: writes the held messages in one write. On a
// closed connection they go the way of every later write.
int writeHeld(zul_iop *iop, KorvaneNetConn *conn) {
	if (conn->heldLength == 0)
		return EKORVANE_OK;
	const uint32_t length = conn->heldLength;
	const uint32_t payload = conn->heldPayload;
	const uint32_t events = conn->heldEvents;
	conn->heldLength = conn->heldPayload = conn->heldEvents = 0;
	if (KorvaneCKFlagsNoLock(conn, NETCONN_CLOSED) != 0)
		return EKORVANE_OK;
	const int res = conn->writefn(iop, conn, conn->held, length);
	if (res != EKORVANE_OK)
		return res;
	__atomic_fetch_add(&conn->ioout, payload, __ATOMIC_RELAXED);
	__atomic_fetch_add(&conn->ioev, events, __ATOMIC_RELAXED);
	return EKORVANE_OK;
}

// The message in the send block (header and length bytes of payload). An
// event (holdable) written while the thread holds is kept in the hold
// buffer (*held set); any other message writes what is held first, in the
// same write when both fit the hold buffer.
int ncwrite(zul_iop *iop, KorvaneNetConn *conn, uint32_t length, int dgram, bool holdable, bool *held) {
	if (KorvaneCKFlagsNoLock(conn, NETCONN_CLOSED) != 0)
		return EKORVANE_OK;
	const bool useDatagram =
	    dgram == DGRAM_FORCED ||
	    (dgram == DGRAM_ALLOWED && __atomic_load_n(&_allowDataGram, __ATOMIC_RELAXED) != 0 &&
	        KorvaneCKFlagsNoLock(conn, NETCONN_DATAGRAM_ACTIVE) != 0 && length <= NETCONN_MAXDGPAYLOAD);
	if (useDatagram) {
		if (length > NETCONN_MAXDGPAYLOAD)
			return NOTICE(iop, EKORVANE_NOSPC, "datagram too large (%u > %u)", length, NETCONN_MAXDGPAYLOAD);
		int res = writeHeld(iop, conn);
		if (res != EKORVANE_OK)
			return res;
		conn->dgseq++;
		put64(conn->payload + length, conn->dgseq);
		uint64_t size = NETCONN_HEADER_SIZE + length + NETCONN_DGSEQ_SIZE;
		zul_iop *sub = zul_iop_alloc();
		res = zul_netop_udp_send(sub, &conn->dgsock, conn->writeBuffer, &size);
		if (res == EKORVANE_OK) {
			zul_iop_release(&sub);
			__atomic_fetch_add(&conn->ioout, length, __ATOMIC_RELAXED);
			return EKORVANE_OK;
		}
		logwarn_src(NETCONN_LOGSRC, "udp send failed: %N", sub);
		zul_iop_release(&sub);
		if (dgram == DGRAM_FORCED)
			return NOTICE(iop, res, "failed to write forced datagram packet");
	}
	const uint32_t frame = NETCONN_HEADER_SIZE + length;
	// Joining messages is for the plain stream only: other stream
	// functions may frame each write of their own.
	const bool joinable = conn->writefn == devicewrite && frame <= NETCONN_HOLDBUFFER;
	if (holdable && joinable && holdState.on) {
		if (conn->heldLength + frame > NETCONN_HOLDBUFFER) {
			const int res = writeHeld(iop, conn);
			if (res != EKORVANE_OK)
				return res;
		}
		if (registerHold(conn)) {
			if (conn->held == nullptr)
				conn->held = static_cast<uint8_t *>(zul_alloc(NETCONN_HOLDBUFFER, ZULM_SLEEP));
			memcpy(conn->held + conn->heldLength, conn->writeBuffer, frame);
			conn->heldLength += frame;
			conn->heldPayload += length;
			conn->heldEvents++;
			*held = true;
			return EKORVANE_OK;
		}
	}
	if (conn->heldLength > 0) {
		if (joinable && conn->heldLength + frame <= NETCONN_HOLDBUFFER) {
			// One write: the held messages and this one after them. Its
			// payload counts with theirs; an event's count is its writer's.
			memcpy(conn->held + conn->heldLength, conn->writeBuffer, frame);
			conn->heldLength += frame;
			conn->heldPayload += length;
			return writeHeld(iop, conn);
		}
		const int res = writeHeld(iop, conn);
		if (res != EKORVANE_OK)
			return res;
	}
	int res = conn->writefn(iop, conn, conn->writeBuffer, frame);
	if (res != EKORVANE_OK)
		return res;
	__atomic_fetch_add(&conn->ioout, length, __ATOMIC_RELAXED);
	return EKORVANE_OK;
}

// The common writer; an event may be held (*held set) while the thread
// holds.
int writeMessage(zul_iop *iop, KorvaneNetConn *conn, uint32_t flags, uint16_t repseq, int type, int subtype,
    const void *payload, size_t length, int dgram, WaitForReply **wfr, bool holdable, bool *held) {
	if (wfr != nullptr)
		*wfr = nullptr;
	const uint16_t seq = ++conn->reqseq;
	if (length > NETCONN_MAXPAYLOAD)
		return NOTICE(iop, EKORVANE_NOSPC, "data too large (%u > %u)", static_cast<unsigned>(length),
		    static_cast<unsigned>(NETCONN_MAXPAYLOAD));
	WaitForReply *wait = nullptr;
	if (wfr != nullptr)
		(void)openWaitForReply(seq, conn, &wait);
	(void)makeRequestHeader(
	    conn, static_cast<uint32_t>(length), static_cast<uint16_t>(flags), seq, repseq, type, subtype);
	if (payload != nullptr && length > 0)
		memmove(conn->payload, payload, length);
	int res = ncwrite(iop, conn, static_cast<uint32_t>(length), dgram, holdable, held);
	if (res != EKORVANE_OK) {
		NOTICE(iop, res, "failed to write to network connection");
		if (wait != nullptr) {
			cancelWaitForReply(wait);
			closeWaitForReply(&wait);
		}
		return res;
	}
	if (wfr != nullptr)
		*wfr = wait;
	return EKORVANE_OK;
}

// Takes what the socket holds already without waiting: the bytes taken,
// 0 at the end of the stream, -1 when nothing is there yet or the read
// failed (the poll and the read that follow report the failure).
ssize_t readReady(KorvaneNetConn *conn, uint8_t *out, uint32_t length) {
	if (conn->sock < 0)
		return -1;
	return recv(conn->sock, out, length, MSG_DONTWAIT);
}

// Moves what the receive buffer holds, up to length bytes, to out.
uint32_t takeBuffered(KorvaneNetConn *conn, uint8_t *out, uint32_t length) {
	const uint32_t have = conn->rbufend - conn->rbufpos;
	const uint32_t n = have < length ? have : length;
	memcpy(out, conn->rbuf + conn->rbufpos, n);
	conn->rbufpos += n;
	if (conn->rbufpos == conn->rbufend)
		conn->rbufpos = conn->rbufend = 0;
	return n;
}

// One read of the rest of the length; waits for the socket in slices so
// that the connection's error is seen while a peer stalls. Bytes that have
// arrived already (a message is mostly read right after its header, and
// the reader polled before its header) are taken without a poll first.
// A rest smaller than the receive buffer is read through it: one read
// takes whatever the socket holds, and the messages that came with it are
// read from the buffer later without a system call. A larger rest is read
// straight into place.
int pnread(zul_iop *iop, KorvaneNetConn *conn, void *buffer, uint32_t *length) {
	auto *out = static_cast<uint8_t *>(buffer);
	uint32_t count = 0;
	int res = EKORVANE_OK;
	bool tryFirst = true;
	while (count < *length) {
		const uint32_t err = netConnGetError(conn);
		if (err != 0) {
			res = static_cast<int>(err);
			break;
		}
		const uint32_t want = *length - count;
		if (conn->rbufend > conn->rbufpos) {
			count += takeBuffered(conn, out + count, want);
			continue;
		}
		if (want < NETCONN_READBUFFER && conn->rbuf == nullptr)
			conn->rbuf = static_cast<uint8_t *>(zul_alloc(NETCONN_READBUFFER, ZULM_SLEEP));
		const bool viaBuffer = want < NETCONN_READBUFFER && conn->rbuf != nullptr;
		uint8_t *dst = viaBuffer ? conn->rbuf : out + count;
		const uint32_t room = viaBuffer ? NETCONN_READBUFFER : want;
		uint64_t n = 0;
		if (tryFirst) {
			tryFirst = false;
			const ssize_t got = readReady(conn, dst, room);
			if (got == 0)
				break;
			n = got > 0 ? static_cast<uint64_t>(got) : 0;
		}
		if (n == 0) {
			int pr = zul_netop_tcp_rpoll(nullptr, &conn->sock, kStreamPollMs);
			if (pr == EKORVANE_TIMEOUT)
				continue;
			n = room;
			int rc = pr != EKORVANE_OK ? pr : zul_netop_tcp_read(nullptr, &conn->sock, dst, &n);
			if (rc == EKORVANE_AGAIN)
				continue;
			if (rc != EKORVANE_OK) {
				res = NOTICE(iop, rc, "TCP read failed");
				break;
			}
			if (n == 0)
				break;
		}
		if (viaBuffer) {
			conn->rbufpos = 0;
			conn->rbufend = static_cast<uint32_t>(n);
		} else {
			count += static_cast<uint32_t>(n);
		}
	}
	*length = count;
	return res;
}

uint32_t writeTimeoutMs = NETCONN_WRITE_TIMEOUT_MS;

int64_t monotonicMs() { return static_cast<int64_t>(zul_gettime_usec() / 1000); }

// Writes the whole block without ever blocking in the system: a socket
// whose send buffer is full is waited on in slices (so that the
// connection's error is seen), and a write that has not finished within
// the write time-out fails the connection. A peer that stops reading
// therefore holds a writer, and the write lock it holds, for a bounded
// time only; the partial message it leaves behind does not matter, since
// the connection is dropped.
int pnwrite(zul_iop *iop, KorvaneNetConn *conn, const void *data, uint32_t length) {
	const auto *in = static_cast<const uint8_t *>(data);
	uint32_t sent = 0;
	const uint32_t timeout = getNetConnWriteTimeout();
	const int64_t deadline = monotonicMs() + timeout;
	while (sent < length) {
		const uint32_t err = netConnGetError(conn);
		if (err != 0)
			return static_cast<int>(err);
		if (conn->sock < 0)
			return NOTICE(iop, EKORVANE_CLOSED, "socket is closed");
		const ssize_t n = ::send(conn->sock, in + sent, length - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n > 0) {
			sent += static_cast<uint32_t>(n);
			continue;
		}
		if (n == 0)
			return NOTICE(iop, EKORVANE_IO, "stream handled %u bytes", length - sent);
		const int e = errno;
		if (e == EINTR)
			continue;
		if (e != EAGAIN && e != EWOULDBLOCK)
			return NOTICE(iop, zul_fromerrno(e), "TCP write failed");
		const int64_t left = deadline - monotonicMs();
		if (left <= 0) {
			logwarn_src(NETCONN_LOGSRC, "%P: peer took no data for %u ms (%u of %u bytes written): dropping connection",
			    conn, timeout, sent, length);
			netConnSetError(conn, EKORVANE_TIMEOUT);
			return NOTICE(iop, EKORVANE_TIMEOUT, "write timed out");
		}
		struct pollfd p = {conn->sock, POLLOUT, 0};
		(void)poll(&p, 1, static_cast<int>(left < kStreamPollMs ? left : kStreamPollMs));
	}
	return EKORVANE_OK;
}

// Validates a datagram of `size` bytes of which `available` (at most
// `size`) lie in data.
int parseDatagram(
    zul_iop *iop, KorvaneNetConn *conn, const uint8_t *data, size_t available, size_t size, NetRequest *req) {
	if (size < NETCONN_HEADER_SIZE || available < NETCONN_HEADER_SIZE)
		return NOTICE(iop, EKORVANE_IO, "failed to read complete request header");
	netDecodeHeader(data, req);
	if (req->nr_magic != NR_MAGIC) {
		logerr_src(NETCONN_LOGSRC, "bad magic read from request header: %x", req->nr_magic);
		return NOTICE(iop, EKORVANE_IO, "invalid magic in request header");
	}
	if (req->nr_len > NETCONN_MAXDGPAYLOAD) {
		logerr_src(NETCONN_LOGSRC, "invalid length: %d", static_cast<int>(req->nr_len));
		return NOTICE(iop, EKORVANE_IO, "invalid length %d", static_cast<int>(req->nr_len));
	}
	if (size != req->nr_len + NETCONN_HEADER_SIZE + NETCONN_DGSEQ_SIZE || available != size) {
		logerr_src(NETCONN_LOGSRC, "length does not calcuate: %d", static_cast<int>(size));
		return NOTICE(iop, EKORVANE_IO, "packet length does not calculate");
	}
	const uint64_t seq = get64(data + NETCONN_HEADER_SIZE + req->nr_len);
	if (seq <= conn->dgseq) {
		logwarn_src(NETCONN_LOGSRC, "packet out of order %llu vs %llu", static_cast<unsigned long long>(seq),
		    static_cast<unsigned long long>(conn->dgseq));
		return EKORVANE_INVALIDPACKET;
	}
	if (seq > conn->dgseq + 1)
		logwarn_src(NETCONN_LOGSRC, "%llu packets lost: %llu vs %llu",
		    static_cast<unsigned long long>(seq - conn->dgseq - 1), static_cast<unsigned long long>(seq),
		    static_cast<unsigned long long>(conn->dgseq));
	conn->dgseq = seq;
	memcpy(req->nr_data, data + NETCONN_HEADER_SIZE, req->nr_len);
	req->nr_data[req->nr_len] = '\0';
	return EKORVANE_OK;
}

} // namespace

void netDecodeHeader(const uint8_t *h, NetRequest *req) {
	req->nr_magic = get32(h);
	req->nr_len = get32(h + 4);
	req->nr_flags = get16(h + 8);
	req->nr_reqseq = get16(h + 10);
	req->nr_repseq = get16(h + 12);
	req->nr_type = h[14];
	req->nr_stype = h[15];
}

extern "C" {

// ---------------------------------------------------------------------------
// Stream functions

uint32_t netConnBufferedBytes(const KorvaneNetConn *conn) {
	return conn != nullptr && conn->readfn == deviceread ? conn->rbufend - conn->rbufpos : 0;
}

int deviceread(zul_iop *iop, KorvaneNetConn *conn, void *buffer, uint32_t *length) {
	return pnread(iop, conn, buffer, length);
}

int devicewrite(zul_iop *iop, KorvaneNetConn *conn, const void *data, uint32_t length) {
	return pnwrite(iop, conn, data, length);
}

void setNetConnWriteTimeout(uint32_t milliseconds) {
	__atomic_store_n(&writeTimeoutMs, milliseconds != 0 ? milliseconds : NETCONN_WRITE_TIMEOUT_MS, __ATOMIC_RELAXED);
}

uint32_t getNetConnWriteTimeout(void) { return __atomic_load_n(&writeTimeoutMs, __ATOMIC_RELAXED); }

int netConnRead(zul_iop *iop, KorvaneNetConn *conn, void *buffer, uint32_t *length) {
	if (conn == nullptr || length == nullptr)
		return EKORVANE_FAULT;
	uint64_t n = *length;
	int res = zul_netop_tcp_readfully(iop, &conn->sock, buffer, &n);
	*length = static_cast<uint32_t>(n);
	return res;
}

int netConnWrite(zul_iop *iop, KorvaneNetConn *conn, const void *data, uint32_t length) {
	if (conn == nullptr)
		return EKORVANE_FAULT;
	return zul_netop_tcp_writefully(iop, &conn->sock, data, length);
}

int netConnReadLine(zul_iop *iop, KorvaneNetConn *conn, char *buffer, uint32_t *length) {
	if (conn == nullptr || length == nullptr)
		return EKORVANE_FAULT;
	uint64_t n = *length;
	int res = zul_net_readline(iop, &conn->sock, buffer, &n);
	*length = static_cast<uint32_t>(n);
	return res;
}

// ---------------------------------------------------------------------------
// Held events

void netConnHoldEvents(int hold) { holdState.on = hold != 0; }

int netConnHoldsEvents(void) { return holdState.count > 0 ? 1 : 0; }

void netConnFlushHeldEvents(void) {
	HoldState &h = holdState;
	while (h.count > 0) {
		KorvaneNetConn *conn = h.conns[--h.count];
		h.conns[h.count] = nullptr;
		NetConnWriteLock(conn);
		(void)writeHeld(nullptr, conn);
		NetConnWriteUnlock(conn);
		KorvaneRelease(&conn);
	}
}

int netConnWriteHeld(KorvaneNetConn *conn) { return conn != nullptr ? writeHeld(nullptr, conn) : EKORVANE_FAULT; }

// ---------------------------------------------------------------------------
// Writers

int writeNetConn(zul_iop *iop, KorvaneNetConn *conn, uint32_t flags, uint16_t repseq, int type, int subtype,
    const void *payload, size_t length, int dgram, WaitForReply **wfr) {
	bool held = false;
	return writeMessage(iop, conn, flags, repseq, type, subtype, payload, length, dgram, wfr, false, &held);
}

int writeRequest(zul_iop *iop, KorvaneNetConn *conn, uint32_t flags, int type, int subtype, const void *payload,
    size_t length, WaitForReply **wfr) {
	if (wfr != nullptr)
		*wfr = nullptr;
	if (conn == nullptr)
		return NOTICE(iop, EKORVANE_FAULT, "no connection");
	if ((flags & ~NR_REQUEST_EXTRA_MASK) != 0)
		return NOTICE(iop, EKORVANE_INVALIDARG, "invalid flags specified: 0x%x", flags);
	int res = writeNetConn(iop, conn, flags | NR_REQUEST, 0, type, subtype, payload, length, DGRAM_NEVER, wfr);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "failed to write request");
	return EKORVANE_OK;
}

int writeReply(zul_iop *iop, KorvaneNetConn *conn, uint16_t requestSequence, int type, int subtype, const void *payload,
    size_t length) {
	if (conn == nullptr)
		return NOTICE(iop, EKORVANE_FAULT, "no connection");
	int res = writeNetConn(iop, conn, NR_REPLY, requestSequence, type, subtype, payload, length, DGRAM_NEVER, nullptr);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "failed to write reply");
	return EKORVANE_OK;
}

int writeReplyL(zul_iop *iop, KorvaneNetConn *conn, uint16_t requestSequence, int type, int subtype,
    const void *payload, size_t length) {
	if (conn == nullptr)
		return NOTICE(iop, EKORVANE_FAULT, "no connection");
	NetConnWriteLock(conn);
	int res = writeReply(iop, conn, requestSequence, type, subtype, payload, length);
	NetConnWriteUnlock(conn);
	return res;
}

int writeEvent(
    zul_iop *iop, KorvaneNetConn *conn, int type, int subtype, const void *payload, size_t length, int dgram) {
	if (conn == nullptr)
		return NOTICE(iop, EKORVANE_FAULT, "no connection");
	// Only the bridge packets of served channels stream: announcements and
	// the connection's own messages leave at once.
	const bool holdable = type == MSG_DEVICE && subtype == SMSG_BRIDGEPACKET;
	bool held = false;
	int res = writeMessage(iop, conn, NR_EVENT, 0, type, subtype, payload, length, dgram, nullptr, holdable, &held);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "failed to write event");
	// A held event counts once it is written.
	if (!held)
		__atomic_fetch_add(&conn->ioev, 1, __ATOMIC_RELAXED);
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Readers

int readRequestHeader(zul_iop *iop, KorvaneNetConn *conn, NetRequest *req) {
	uint8_t header[NETCONN_HEADER_SIZE];
	uint32_t n = sizeof header;
	int res = conn->readfn(iop, conn, header, &n);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "failed to read request header");
	__atomic_fetch_add(&conn->ioin, n, __ATOMIC_RELAXED);
	if (n < sizeof header)
		return NOTICE(iop, EKORVANE_IO, "failed to read complete request header");
	netDecodeHeader(header, req);
	if (req->nr_magic != NR_MAGIC) {
		logerr_src(NETCONN_LOGSRC, "bad magic read from request header: %x", req->nr_magic);
		return NOTICE(iop, EKORVANE_IO, "invalid magic in request header");
	}
	if (req->nr_len > NETCONN_MAXPAYLOAD)
		return NOTICE(iop, EKORVANE_IO, "invalid length %d", static_cast<int>(req->nr_len));
	uint32_t len = req->nr_len;
	if (len > 0) {
		res = conn->readfn(iop, conn, req->nr_data, &len);
		if (res != EKORVANE_OK || len < req->nr_len)
			return NOTICE(iop, EKORVANE_IO, "failed to read data");
	}
	req->nr_data[req->nr_len] = '\0';
	__atomic_fetch_add(&conn->ioin, req->nr_len, __ATOMIC_RELAXED);
	return EKORVANE_OK;
}

int parseDGRequest(zul_iop *iop, KorvaneNetConn *conn, const uint8_t *data, size_t size, NetRequest *req) {
	return parseDatagram(iop, conn, data, size, size, req);
}

int readDGRequestHeader(zul_iop *iop, KorvaneNetConn *conn, NetRequest *req) {
	if (KorvaneCKFlagsNoLock(conn, NETCONN_DATAGRAM) == 0)
		return EKORVANE_UNSUPPORTED;
	if (conn->dgsock == ZUL_SOCKET_CLOSED)
		return NOTICE(iop, EKORVANE_INVALID, "failed to read from dgram socket");
	uint8_t buffer[NETCONN_MAXDATAGRAM];
	zul_sockaddr from;
	memset(&from, 0, sizeof from);
	socklen_t fromLength = sizeof from;
	// MSG_TRUNC: the size of the whole datagram, so that a longer one than
	// the buffer is refused rather than taken cut.
	const ssize_t got = recvfrom(conn->dgsock, buffer, sizeof buffer, MSG_TRUNC, &from.sa, &fromLength);
	if (got < 0) {
		const int err = errno;
		if (err == EAGAIN || err == EWOULDBLOCK)
			return EKORVANE_AGAIN;
		return NOTICE(iop, zul_fromerrno(err), "failed to read from dgram socket");
	}
	const size_t size = static_cast<size_t>(got);
	__atomic_fetch_add(&conn->ioin, size, __ATOMIC_RELAXED);
	// Datagrams come only from the peer of the stream; the peer never
	// announces its UDP source port, so the address alone is checked.
	if ((from.sa.sa_family != AF_INET && from.sa.sa_family != AF_INET6) ||
	    zul_sockaddr_cmpaddr(&from, &conn->addr) != 0) {
		logwarn_src(
		    NETCONN_LOGSRC, "%P: datagram from %s dropped: not the peer", conn, zul_getaddrinfo(&from, nullptr, 0));
		return EKORVANE_INVALIDPACKET;
	}
	return parseDatagram(iop, conn, buffer, size < sizeof buffer ? size : sizeof buffer, size, req);
}

} // extern "C"

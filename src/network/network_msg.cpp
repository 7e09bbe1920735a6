// Messages on a connection: the 16-byte header, the writers that put one
// whole message on the stream or into a datagram, and the readers that
// take one message off the stream or the datagram socket and validate it.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "network/network.h"
#include "korvane22/enums.h"
#include "network/netconn.h"
#include "util/log_internal.h"
#include "zul/zul_net.h"

// Used as the operand of return in most error paths, so one statement both records the notice with
// its source position and gives the caller its result.
#define NOTICE(iop, code, ...) zul_iop_addnotice((iop), nullptr, (code), __FILE__, __LINE__, __func__, __VA_ARGS__)

extern "C" {
// Read with a relaxed atomic load in ncwrite, where it governs DGRAM_ALLOWED messages only;
// DGRAM_FORCED goes out as a datagram whatever it holds.
int _allowDataGram = 1;
}

namespace {

// Time the stream loops wait for the socket before looking at the
// connection's error again, so that a peer that stalls in the middle of a
// message is still caught by the keep-alive check.
constexpr uint32_t kStreamPollMs = 500;

// The put and get helpers fix the wire order as little-endian, byte by byte, so neither the host's
// byte order nor the pointer's alignment matters: 0x1234 is stored as 0x34, 0x12.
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
	// Starts at the highest byte, p[7], and shifts it up as the lower ones follow, which undoes
	// put64.
	for (int i = 7; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

// Only unpacks the 16 bytes. Nothing is checked here, so a caller must test nr_magic and bound
// nr_len before it uses the length. The offsets must stay in step with makeRequestHeader.
void decodeHeader(const uint8_t *h, NetRequest *req) {
	req->nr_magic = get32(h);
	req->nr_len = get32(h + 4);
	req->nr_flags = get16(h + 8);
	req->nr_reqseq = get16(h + 10);
	req->nr_repseq = get16(h + 12);
	req->nr_type = h[14];
	req->nr_stype = h[15];
}

// Fills the connection's own header buffer, so the caller must keep other writers out until
// ncwrite has sent it. Type and subtype are cut to one byte each.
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

// Sends the message that already stands in the connection's write buffer, header first and payload
// directly behind it. On a closed connection nothing is sent and the answer is still EKORVANE_OK,
// so success does not prove that the peer was sent anything.
int ncwrite(zul_iop *iop, KorvaneNetConn *conn, uint32_t length, int dgram) {
	if (KorvaneCKFlagsNoLock(conn, NETCONN_CLOSED) != 0)
		return EKORVANE_OK;
	// DGRAM_ALLOWED takes the datagram path only when the setting is on, the connection's
	// datagrams are active and the payload fits; otherwise the message quietly goes over the
	// stream. DGRAM_FORCED skips all three tests.
	const bool useDatagram =
	    dgram == DGRAM_FORCED ||
	    (dgram == DGRAM_ALLOWED && __atomic_load_n(&_allowDataGram, __ATOMIC_RELAXED) != 0 &&
	        KorvaneCKFlagsNoLock(conn, NETCONN_DATAGRAM_ACTIVE) != 0 && length <= NETCONN_MAXDGPAYLOAD);
	if (useDatagram) {
		// Only a forced datagram can fail here, since the choice above already sent longer allowed
		// ones to the stream.
		if (length > NETCONN_MAXDGPAYLOAD)
			return NOTICE(iop, EKORVANE_NOSPC, "datagram too large (%u > %u)", length, NETCONN_MAXDGPAYLOAD);
		// The number is used up even when the send fails, so the receiver then sees a gap. It is
		// written right behind the payload, outside the length in the header; the stream write
		// below leaves it out.
		conn->dgseq++;
		put64(conn->payload + length, conn->dgseq);
		uint64_t size = NETCONN_HEADER_SIZE + length + NETCONN_DGSEQ_SIZE;
		// The send gets a notice list of its own because its failure need not be the caller's: an
		// allowed datagram may still succeed over the stream. The list is logged before it is
		// released.
		zul_iop *sub = zul_iop_alloc();
		int res = zul_netop_udp_send(sub, &conn->dgsock, conn->writeBuffer, &size);
		if (res == EKORVANE_OK) {
			zul_iop_release(&sub);
			__atomic_fetch_add(&conn->ioout, length, __ATOMIC_RELAXED);
			return EKORVANE_OK;
		}
		logwarn_src(NETCONN_LOGSRC, "udp send failed: %N", sub);
		zul_iop_release(&sub);
		// A forced datagram has no second way and reports the error; an allowed one falls through
		// to the stream with the same header and sequence number.
		if (dgram == DGRAM_FORCED)
			return NOTICE(iop, res, "failed to write forced datagram packet");
	}
	int res = conn->writefn(iop, conn, conn->writeBuffer, NETCONN_HEADER_SIZE + length);
	if (res != EKORVANE_OK)
		return res;
	__atomic_fetch_add(&conn->ioout, length, __ATOMIC_RELAXED);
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

// One read of the rest of the length; waits for the socket in slices so
// that the connection's error is seen while a peer stalls. Bytes that have
// arrived already (a message is mostly read right after its header, and
// the reader polled before its header) are taken without a poll first.
int pnread(zul_iop *iop, KorvaneNetConn *conn, void *buffer, uint32_t *length) {
	// On return *length holds the bytes taken, also after an error. The end of the stream is not
	// an error here: if 16 bytes are asked for and the peer closes after 10, the result is
	// EKORVANE_OK with *length 10, and the caller has to compare.
	auto *out = static_cast<uint8_t *>(buffer);
	uint32_t count = 0;
	int res = EKORVANE_OK;
	// The read without a poll is tried once per call; after it, each further pass waits in the
	// poll first, so the loop does not spin on an empty socket.
	bool tryFirst = true;
	while (count < *length) {
		const uint32_t err = netConnGetError(conn);
		if (err != 0) {
			res = static_cast<int>(err);
			break;
		}
		if (tryFirst) {
			tryFirst = false;
			const ssize_t got = readReady(conn, out + count, *length - count);
			if (got == 0)
				break;
			if (got > 0) {
				count += static_cast<uint32_t>(got);
				continue;
			}
		}
		int pr = zul_netop_tcp_rpoll(nullptr, &conn->sock, kStreamPollMs);
		// A quiet socket never ends the loop by itself; the connection's error, looked at again at
		// the top of each pass, does.
		if (pr == EKORVANE_TIMEOUT)
			continue;
		uint64_t n = *length - count;
		// A failed poll skips the read and is reported through the same branch as a failed read.
		int rc = pr != EKORVANE_OK ? pr : zul_netop_tcp_read(nullptr, &conn->sock, out + count, &n);
		if (rc == EKORVANE_AGAIN)
			continue;
		if (rc != EKORVANE_OK) {
			res = NOTICE(iop, rc, "TCP read failed");
			break;
		}
		if (n == 0)
			break;
		count += static_cast<uint32_t>(n);
	}
	*length = count;
	return res;
}

// Unlike pnread, this has no short result: either all bytes were handed to the socket or an error
// is returned, possibly after part of the message has gone out.
int pnwrite(zul_iop *iop, KorvaneNetConn *conn, const void *data, uint32_t length) {
	const auto *in = static_cast<const uint8_t *>(data);
	uint32_t sent = 0;
	while (sent < length) {
		const uint32_t err = netConnGetError(conn);
		if (err != 0)
			return static_cast<int>(err);
		uint64_t n = length - sent;
		int rc = zul_netop_tcp_write(nullptr, &conn->sock, in + sent, &n);
		if (rc == EKORVANE_AGAIN) {
			// A non-blocking socket whose send buffer is full: wait until it
			// takes more (in slices, so that the error is seen) rather than
			// spin.
			struct pollfd p = {conn->sock, POLLOUT, 0};
			(void)poll(&p, 1, static_cast<int>(kStreamPollMs));
			continue;
		}
		if (rc != EKORVANE_OK)
			return NOTICE(iop, rc, "TCP write failed");
		// Without this a write that takes nothing would repeat for ever.
		if (n == 0)
			return NOTICE(iop, EKORVANE_IO, "stream handled %u bytes", length - sent);
		sent += static_cast<uint32_t>(n);
	}
	return EKORVANE_OK;
}

// Validates a datagram of `size` bytes of which `available` (at most
// `size`) lie in data.
int parseDatagram(
    zul_iop *iop, KorvaneNetConn *conn, const uint8_t *data, size_t available, size_t size, NetRequest *req) {
	// Both sizes are tested because decodeHeader reads 16 bytes from data whatever the datagram's
	// announced size is.
	if (size < NETCONN_HEADER_SIZE || available < NETCONN_HEADER_SIZE)
		return NOTICE(iop, EKORVANE_IO, "failed to read complete request header");
	decodeHeader(data, req);
	if (req->nr_magic != NR_MAGIC) {
		logerr_src(NETCONN_LOGSRC, "bad magic read from request header: %x", req->nr_magic);
		return NOTICE(iop, EKORVANE_IO, "invalid magic in request header");
	}
	// The limit comes before the sum below, so a huge announced length cannot wrap the addition,
	// and it also bounds the copy into nr_data.
	if (req->nr_len > NETCONN_MAXDGPAYLOAD) {
		logerr_src(NETCONN_LOGSRC, "invalid length: %d", static_cast<int>(req->nr_len));
		return NOTICE(iop, EKORVANE_IO, "invalid length %d", static_cast<int>(req->nr_len));
	}
	// The size must match exactly: a payload of 20 bytes needs the header, those 20 and the
	// sequence number, no more and no less. A datagram that was cut on receipt fails on available.
	if (size != req->nr_len + NETCONN_HEADER_SIZE + NETCONN_DGSEQ_SIZE || available != size) {
		logerr_src(NETCONN_LOGSRC, "length does not calcuate: %d", static_cast<int>(size));
		return NOTICE(iop, EKORVANE_IO, "packet length does not calculate");
	}
	const uint64_t seq = get64(data + NETCONN_HEADER_SIZE + req->nr_len);
	// Duplicates and late datagrams are dropped without a notice, and dgseq stays as it was.
	if (seq <= conn->dgseq) {
		logwarn_src(NETCONN_LOGSRC, "packet out of order %llu vs %llu", static_cast<unsigned long long>(seq),
		    static_cast<unsigned long long>(conn->dgseq));
		return EKORVANE_INVALIDPACKET;
	}
	// A gap is only logged and the datagram is accepted: with dgseq 5 and seq 9, three are
	// reported lost. Should 6 to 8 arrive later, they are refused as out of order.
	if (seq > conn->dgseq + 1)
		logwarn_src(NETCONN_LOGSRC, "%llu packets lost: %llu vs %llu",
		    static_cast<unsigned long long>(seq - conn->dgseq - 1), static_cast<unsigned long long>(seq),
		    static_cast<unsigned long long>(conn->dgseq));
	// Moved on only after every check has passed, so a malformed datagram cannot push the counter
	// ahead and shut out good ones.
	conn->dgseq = seq;
	memcpy(req->nr_data, data + NETCONN_HEADER_SIZE, req->nr_len);
	req->nr_data[req->nr_len] = '\0';
	return EKORVANE_OK;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Stream functions

int deviceread(zul_iop *iop, KorvaneNetConn *conn, void *buffer, uint32_t *length) {
	return pnread(iop, conn, buffer, length);
}

int devicewrite(zul_iop *iop, KorvaneNetConn *conn, const void *data, uint32_t length) {
	return pnwrite(iop, conn, data, length);
}

int netConnRead(zul_iop *iop, KorvaneNetConn *conn, void *buffer, uint32_t *length) {
	if (conn == nullptr || length == nullptr)
		return EKORVANE_FAULT;
	uint64_t n = *length;
	// Goes straight to the socket layer without looking at the connection's error between reads,
	// as pnread does. The count is stored even when the read fails.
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
// Writers

int writeNetConn(zul_iop *iop, KorvaneNetConn *conn, uint32_t flags, uint16_t repseq, int type, int subtype,
    const void *payload, size_t length, int dgram, WaitForReply **wfr) {
	// Cleared first, so that the caller finds no stale wait record on any failure.
	if (wfr != nullptr)
		*wfr = nullptr;
	// The sequence number, the header and the payload buffer belong to the connection and are
	// changed here without a lock; the caller holds the write lock. The number is 16 bits wide and
	// wraps from 65535 to 0.
	const uint16_t seq = ++conn->reqseq;
	// Tested on the full size_t before the casts below narrow it to 32 bits.
	if (length > NETCONN_MAXPAYLOAD)
		return NOTICE(iop, EKORVANE_NOSPC, "data too large (%u > %u)", static_cast<unsigned>(length),
		    static_cast<unsigned>(NETCONN_MAXPAYLOAD));
	WaitForReply *wait = nullptr;
	// Opened before the message is sent, since the reply may arrive on another thread before the
	// write returns.
	if (wfr != nullptr)
		(void)openWaitForReply(seq, conn, &wait);
	(void)makeRequestHeader(
	    conn, static_cast<uint32_t>(length), static_cast<uint16_t>(flags), seq, repseq, type, subtype);
	// memmove allows a payload that was already built in the connection's buffer. With a null
	// payload and a length above 0, the bytes standing in that buffer are sent.
	if (payload != nullptr && length > 0)
		memmove(conn->payload, payload, length);
	int res = ncwrite(iop, conn, static_cast<uint32_t>(length), dgram);
	if (res != EKORVANE_OK) {
		NOTICE(iop, res, "failed to write to network connection");
		// No reply can be expected for a message that failed to go out, so the wait is cancelled
		// and closed here and the caller gets none.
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

int writeRequest(zul_iop *iop, KorvaneNetConn *conn, uint32_t flags, int type, int subtype, const void *payload,
    size_t length, WaitForReply **wfr) {
	if (wfr != nullptr)
		*wfr = nullptr;
	if (conn == nullptr)
		return NOTICE(iop, EKORVANE_FAULT, "no connection");
	// Callers may pass only the extra bits; NR_REQUEST itself is added below, so a request cannot
	// be marked as another kind of message by mistake.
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
	// The reply carries the request's number in repseq, which lets the peer match it, and also
	// uses up a sequence number of its own.
	int res = writeNetConn(iop, conn, NR_REPLY, requestSequence, type, subtype, payload, length, DGRAM_NEVER, nullptr);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "failed to write reply");
	return EKORVANE_OK;
}

int writeReplyL(zul_iop *iop, KorvaneNetConn *conn, uint16_t requestSequence, int type, int subtype,
    const void *payload, size_t length) {
	if (conn == nullptr)
		return NOTICE(iop, EKORVANE_FAULT, "no connection");
	// For callers that do not hold the write lock; it covers the whole build and send, because
	// both work in the shared buffer.
	NetConnWriteLock(conn);
	int res = writeReply(iop, conn, requestSequence, type, subtype, payload, length);
	NetConnWriteUnlock(conn);
	return res;
}

int writeEvent(
    zul_iop *iop, KorvaneNetConn *conn, int type, int subtype, const void *payload, size_t length, int dgram) {
	if (conn == nullptr)
		return NOTICE(iop, EKORVANE_FAULT, "no connection");
	// The only writer here that passes the caller's datagram choice on; requests and replies
	// always use the stream.
	int res = writeNetConn(iop, conn, NR_EVENT, 0, type, subtype, payload, length, dgram, nullptr);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "failed to write event");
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
	// Counted before the completeness test, so the bytes of a broken-off header are included.
	__atomic_fetch_add(&conn->ioin, n, __ATOMIC_RELAXED);
	if (n < sizeof header)
		return NOTICE(iop, EKORVANE_IO, "failed to read complete request header");
	decodeHeader(header, req);
	if (req->nr_magic != NR_MAGIC) {
		logerr_src(NETCONN_LOGSRC, "bad magic read from request header: %x", req->nr_magic);
		return NOTICE(iop, EKORVANE_IO, "invalid magic in request header");
	}
	// Must come before the payload is read, as nr_len decides how much is written into nr_data.
	if (req->nr_len > NETCONN_MAXPAYLOAD)
		return NOTICE(iop, EKORVANE_IO, "invalid length %d", static_cast<int>(req->nr_len));
	uint32_t len = req->nr_len;
	if (len > 0) {
		res = conn->readfn(iop, conn, req->nr_data, &len);
		// A failed payload read always becomes EKORVANE_IO, whereas a failed header read keeps its
		// own code.
		if (res != EKORVANE_OK || len < req->nr_len)
			return NOTICE(iop, EKORVANE_IO, "failed to read data");
	}
	// The terminator lies outside nr_len and lets handlers treat the payload as text; nr_data
	// needs one byte beyond the largest payload.
	req->nr_data[req->nr_len] = '\0';
	__atomic_fetch_add(&conn->ioin, req->nr_len, __ATOMIC_RELAXED);
	return EKORVANE_OK;
}

// For a datagram that lies in memory as a whole, hence the same size twice. The sender is not
// checked on this path.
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
		// Nothing waiting is no failure, so no notice is added.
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
	// For a datagram longer than the buffer, available is smaller than size, and parseDatagram
	// refuses it instead of reading past the buffer.
	return parseDatagram(iop, conn, buffer, size < sizeof buffer ? size : sizeof buffer, size, req);
}

} // extern "C"

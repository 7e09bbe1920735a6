// The read step both ends of a connection run in their loops, and the
// keep-alive thread that marks a connection failed when its peer misses
// its keep-alive deadline.
#include <string.h>

#include "core/stats.h"
#include "korvane22/enums.h"
#include "network/client_guard.h"
#include "network/conn.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_time.h"

#define NOTICE(iop, code, ...) zul_iop_addnotice((iop), nullptr, (code), __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr uint32_t kReadPollMs = 500;

constexpr const char *kKeepAliveTasks = "server.keepalivetasks";
constexpr const char *kKeepAliveTasksEver = "server.keepalivetasks_ever";

// The message record of each reading thread, allocated on first use and
// kept for the thread's life, and the notice chain of one read step: a
// step's notices reach the caller's chain only when the step fails the
// connection, so a connection that carries on after failed messages keeps
// an empty chain however many of them it drops.
struct ThreadRecord {
	NetRequest *req = nullptr;
	zul_iop *step = nullptr;
	~ThreadRecord() {
		if (req != nullptr)
			zul_free(req, sizeof *req);
		if (step != nullptr)
			zul_iop_release(&step);
	}
};

ThreadRecord &threadRecord() {
	static thread_local ThreadRecord record;
	if (record.req == nullptr)
		record.req = static_cast<NetRequest *>(zul_alloc(sizeof(NetRequest), ZULM_SLEEP | ZULM_ZERO));
	return record;
}

// An empty chain for this step: the last one is replaced once it holds
// notices (after a failure, so rarely).
zul_iop *stepChain(ThreadRecord &record) {
	if (record.step != nullptr && zul_iop_getnoticecount(record.step) != 0)
		zul_iop_release(&record.step);
	if (record.step == nullptr)
		record.step = zul_iop_alloc();
	return record.step;
}

// Datagrams dropped by the read step; any local process can send them.
uint64_t droppedDatagrams = 0;

void dropDatagram(KorvaneNetConn *conn, const char *why) {
	const uint64_t dropped = __atomic_add_fetch(&droppedDatagrams, 1, __ATOMIC_RELAXED);
	logverbose_src(
	    NETCONN_LOGSRC, "%P: datagram dropped (%s), %llu so far", conn, why, static_cast<unsigned long long>(dropped));
}

// A server sends only two kinds of message by datagram: bridge-packet
// events and the datagram start.
bool comesByDatagram(const NetRequest *req) {
	if ((req->nr_flags & NR_EVENT) == 0)
		return false;
	return (req->nr_type == MSG_DEVICE && req->nr_stype == SMSG_BRIDGEPACKET) ||
	       (req->nr_type == MSG_CONNECT && req->nr_stype == SMSG_DGRAM_START);
}

bool keepAliveRuns(KorvaneNetConn *conn) {
	return netConnGetError(conn) == 0 && KorvaneCKFlagsNoLock(conn, NETCONN_CLOSING) == 0 &&
	       KorvaneCKFlagsNoLock(conn, NETCONN_RUNNING) != 0;
}

void runKeepAlive(void *arg) {
	auto *conn = static_cast<KorvaneNetConn *>(arg);
	KorvaneLock(conn);
	while (keepAliveRuns(conn)) {
		const int64_t now = static_cast<int64_t>(zul_gettime_usec());
		if (checkKeepAlive(conn) != 0)
			continue;
		const int64_t due = netConnGetKeepAliveDue(conn);
		const int64_t interval = netConnGetKeepAlive(conn);
		if (due != 0 && interval != 0) {
			const int64_t left = due - now;
			const int64_t ms = left > 0 ? left / 1000 : 0;
			(void)KorvaneTimedWait(conn, static_cast<uint32_t>(ms > 0xFFFFFFF ? 0xFFFFFFF : ms));
		} else if (interval > 0) {
			const int64_t ms = interval / 1000;
			(void)KorvaneTimedWait(conn, static_cast<uint32_t>(ms > 0xFFFFFFF ? 0xFFFFFFF : (ms > 0 ? ms : 1)));
		} else {
			// Keep-alive is off: nothing to check until a flag changes.
			KorvaneWait(conn);
		}
	}
	KorvaneUnlock(conn);
	logdebug_src(NETCONN_LOGSRC, "keepalive task exiting:%s", conn->peerName != nullptr ? conn->peerName : "");
	decKorvaneStat(kKeepAliveTasks);
	KorvaneRelease(&conn);
	netThreadEnded();
}

} // namespace

extern "C" {

uint32_t checkKeepAlive(KorvaneNetConn *conn) {
	const uint32_t err = netConnGetError(conn);
	const int64_t interval = netConnGetKeepAlive(conn);
	if (err != 0 || interval == 0)
		return err;
	if (conn->conntype != NETCONNTYPE_LOCAL && conn->conntype != NETCONNTYPE_CLIENT)
		return 0;
	const int64_t now = static_cast<int64_t>(zul_gettime_usec());
	const int64_t due = netConnGetKeepAliveDue(conn);
	if (due != 0 && due < now) {
		logerr_src(NETCONN_LOGSRC, "%P: keepalive [%lld usec] timeout [%lld usec < %lld usec]", conn,
		    static_cast<long long>(interval), static_cast<long long>(due), static_cast<long long>(now));
		netConnSetError(conn, EKORVANE_KEEPALIVE);
	}
	return netConnGetError(conn);
}

int startKeepAliveTask(KorvaneNetConn *conn) {
	if (conn == nullptr)
		return EKORVANE_FAULT;
	KorvaneRetain(conn);
	zul_task task;
	// Counted before the thread can end and count itself down.
	incKorvaneStat(kKeepAliveTasks);
	netThreadCreating();
	const int res = zul_task_create(&task, runKeepAlive, conn);
	if (res != 0) {
		netThreadEnded();
		decKorvaneStat(kKeepAliveTasks);
		KorvaneRelease(&conn);
		return res;
	}
	incKorvaneStat(kKeepAliveTasksEver);
	return EKORVANE_OK;
}

uint64_t netDroppedDatagrams(void) { return __atomic_load_n(&droppedDatagrams, __ATOMIC_RELAXED); }

int handleNetworkRequest(zul_iop *iop, KorvaneNetConn *conn, int *stop) {
	int32_t ready = 0;
	int res;
	if (netConnBufferedBytes(conn) > 0) {
		// The last read brought (part of) the next message along: it is
		// read without waiting for the socket.
		ready = 0x1;
	} else {
		zul_socket none = ZUL_SOCKET_CLOSED;
		zul_socket *udp = conn->conntype == NETCONNTYPE_CLIENT ? &conn->dgsock : &none;
		res = zul_netop_tcp_rpoll2(nullptr, &conn->sock, udp, &ready, kReadPollMs);
		if (res == EKORVANE_TIMEOUT)
			return EKORVANE_TIMEOUT;
		if (res != EKORVANE_OK)
			return NOTICE(iop, res, "failed to poll for IO");
	}

	ThreadRecord &record = threadRecord();
	NetRequest *req = record.req;
	zul_iop *step = stepChain(record);
	if (ready & 0x1) {
		res = readRequestHeader(iop, conn, req);
		if (res != EKORVANE_OK)
			return NOTICE(iop, res, "failed to read request");
	} else if (conn->conntype == NETCONNTYPE_CLIENT && (ready & 0x2)) {
		res = readDGRequestHeader(step, conn, req);
		if (res == EKORVANE_AGAIN)
			return EKORVANE_OK;
		// Without a datagram socket to read the connection is broken here.
		if (res == EKORVANE_UNSUPPORTED || res == EKORVANE_INVALID)
			return zul_iop_addnotice(
			    iop, step, static_cast<uint32_t>(res), __FILE__, __LINE__, __func__, "failed to read datagram request");
		// A datagram out of order, from another host, cut, malformed or of
		// a kind that never comes by datagram is dropped: anyone can send
		// one to the port, and the stream is unharmed.
		if (res != EKORVANE_OK) {
			dropDatagram(conn, zul_notice_name(static_cast<uint32_t>(res)));
			return EKORVANE_OK;
		}
		if (!comesByDatagram(req)) {
			dropDatagram(conn, "not an event sent by datagram");
			return EKORVANE_OK;
		}
	} else {
		return EKORVANE_TIMEOUT;
	}

	if (req->nr_flags & NR_REPLY) {
		res = handleReply(conn, req);
		if (res == EKORVANE_OK)
			return EKORVANE_OK;
		logerr_src(NETCONN_LOGSRC, "reqseq:%d msgtype:%d/%d failed:%s", req->nr_repseq, req->nr_type, req->nr_stype,
		    zul_notice_name(static_cast<uint32_t>(res)));
		// No pending request has the number, or its owner has just given up
		// waiting: the reply comes too late and is dropped.
		if (res == EKORVANE_NOENT || res == EKORVANE_UNEXPECTED)
			return EKORVANE_OK;
		return NOTICE(iop, res, "handleReply() failed");
	}

	if (conn->requestfn == nullptr)
		return EKORVANE_OK;
	res = conn->requestfn(step, conn, req, stop);
	if (res != EKORVANE_OK) {
		logerr_src(NETCONN_LOGSRC, "%P: msgtype:%d/%d failed:'%s':\n%N", conn, req->nr_type, req->nr_stype,
		    zul_notice_name(static_cast<uint32_t>(res)), step);
		if (zul_notice_isnetworkrelated(static_cast<uint32_t>(res)))
			return zul_iop_addnotice(iop, step, static_cast<uint32_t>(res), __FILE__, __LINE__, __func__,
			    "network error on %d/%d", req->nr_type, req->nr_stype);
	}
	return EKORVANE_OK;
}

} // extern "C"

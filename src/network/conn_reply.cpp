// Replies: a request that expects an answer opens a reply wait for its
// sequence number before it leaves; the connection's reader hands every
// reply to handleReply, which copies it into the matching wait and wakes
// its owner once, after it has let go of the locks, so that the owner does
// not wake only to block on the wait's lock. The simple reply
// {"E": code, "R": text} answers most requests.
#include <string.h>

#include "bridge/bridgesend.h"
#include "network/network.h"
#include "korvane22/enums.h"
#include "network/conn.h"
#include "util/json.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_time.h"

namespace {

int64_t nowMs() { return static_cast<int64_t>(zul_gettime_usec() / 1000); }

void freeWait(WaitForReply *w) {
	if (w->req != nullptr)
		zul_free(w->req, w->reqSize);
	KorvaneRelease(&w->nc);
	zul_tlock_destroy(&w->lock);
	zul_cond_destroy(&w->cond);
	zul_free(w, sizeof *w);
}

// Drops one reference; the last one frees the record. The reader holds
// one while it wakes the owner, who may have taken its reply and closed
// the record by then.
void releaseWait(WaitForReply *w) {
	if (__atomic_sub_fetch(&w->refs, 1u, __ATOMIC_ACQ_REL) == 0)
		freeWait(w);
}

void unlink(WaitForReply *w) {
	*w->prevNext = w->next;
	if (w->next != nullptr)
		w->next->prevNext = w->prevNext;
	w->next = nullptr;
	w->prevNext = nullptr;
}

} // namespace

extern "C" {

int openWaitForReply(uint16_t sequence, KorvaneNetConn *conn, WaitForReply **wfr) {
	// The reply's own buffer is allocated to its length when it arrives.
	auto *w = static_cast<WaitForReply *>(zul_alloc(sizeof(WaitForReply), ZULM_SLEEP | ZULM_ZERO));
	w->next = nullptr;
	w->prevNext = nullptr;
	w->refs = 1;
	w->lock = zul_tlock_create(WFR_LOCK_CLASS, 0);
	(void)zul_cond_init(&w->cond);
	w->timeout = WFR_DEFAULT_TIMEOUT_MS;
	KorvaneRetain(conn);
	w->nc = conn;
	w->state = WFR_WAITING;
	w->sequence = sequence;

	KorvaneLock(conn);
	if (KorvaneCKFlagsNoLock(conn, NETCONN_CLOSED) != 0) {
		// Nothing is sent on a closed connection: no reply can come.
		w->state |= WFR_CLOSED;
	} else {
		w->next = conn->wfrs;
		if (w->next != nullptr)
			w->next->prevNext = &w->next;
		w->prevNext = &conn->wfrs;
		conn->wfrs = w;
		w->state |= WFR_LINKED;
	}
	KorvaneUnlock(conn);

	logverbose_src(NETCONN_LOGSRC, "%d", sequence);
	*wfr = w;
	return EKORVANE_OK;
}

void cancelWaitForReply(WaitForReply *wfr) {
	if (wfr == nullptr)
		return;
	zul_tlock_lock(wfr->lock);
	wfr->state &= ~WFR_WAITING;
	zul_tlock_unlock(wfr->lock);
}

int waitForReply(WaitForReply *wfr) {
	const int64_t start = nowMs();
	// Events this thread holds are not kept back for the wait.
	if (netConnHoldsEvents() != 0)
		netConnFlushHeldEvents();
	zul_tlock_lock(wfr->lock);
	int res;
	for (;;) {
		if (wfr->state & WFR_REPLIED) {
			res = EKORVANE_OK;
			break;
		}
		if (wfr->state & WFR_CLOSED) {
			res = EKORVANE_UNEXPECTED;
			break;
		}
		const int64_t elapsed = nowMs() - start;
		if (elapsed >= wfr->timeout) {
			res = EKORVANE_TIMEOUT;
			break;
		}
		(void)zul_tlock_timedwait(&wfr->cond, wfr->lock, static_cast<uint64_t>(wfr->timeout - elapsed) * 1000000ull);
	}
	wfr->state &= ~WFR_WAITING;
	zul_tlock_unlock(wfr->lock);
	return res;
}

void closeWaitForReply(WaitForReply **wfr) {
	WaitForReply *w = *wfr;
	KorvaneNetConn *conn = w->nc;
	KorvaneLock(conn);
	zul_tlock_lock(w->lock);
	if (w->state & WFR_LINKED) {
		unlink(w);
		w->state &= ~WFR_LINKED;
	}
	w->state |= WFR_CLOSED;
	if (w->state & WFR_WAITING) {
		// The owner wakes with 28 and closes it again, which frees it.
		zul_cond_broadcast(&w->cond);
		zul_tlock_unlock(w->lock);
		KorvaneUnlock(conn);
		return;
	}
	zul_tlock_unlock(w->lock);
	KorvaneUnlock(conn);
	*wfr = nullptr;
	releaseWait(w);
}

void closeWaitsForReply(KorvaneNetConn *conn) {
	// The owners still hold their records: each wakes (or finds the record
	// closed when it next waits) and frees its own with closeWaitForReply.
	KorvaneLock(conn);
	while (conn->wfrs != nullptr) {
		WaitForReply *w = conn->wfrs;
		zul_tlock_lock(w->lock);
		unlink(w);
		w->state = (w->state & ~WFR_LINKED) | WFR_CLOSED;
		zul_cond_broadcast(&w->cond);
		zul_tlock_unlock(w->lock);
	}
	KorvaneUnlock(conn);
}

int handleWaitForReply(WaitForReply *wfr, NetRequest *req) {
	if ((wfr->state & WFR_WAITING) == 0 || (wfr->state & WFR_CLOSED) != 0)
		return EKORVANE_UNEXPECTED;
	if (wfr->req != nullptr)
		return EKORVANE_UNEXPECTED;
	const size_t len = req->nr_len <= NETCONN_MAXPAYLOAD ? req->nr_len : NETCONN_MAXPAYLOAD;
	const size_t size = offsetof(NetRequest, nr_data) + len + 1;
	wfr->req = static_cast<NetRequest *>(zul_alloc(size, ZULM_SLEEP));
	wfr->reqSize = size;
	memcpy(wfr->req, req, offsetof(NetRequest, nr_data) + len);
	wfr->req->nr_len = static_cast<uint32_t>(len);
	wfr->req->nr_data[len] = '\0';
	wfr->state |= WFR_REPLIED;
	return EKORVANE_OK;
}

int handleReply(KorvaneNetConn *conn, NetRequest *req) {
	if (req->nr_type == MSG_COMMAND && req->nr_stype == SMSG_KEEPALIVE) {
		logverbose_src(
		    NETCONN_LOGSRC, "keepalive reply received (%s)\n", conn->peerName != nullptr ? conn->peerName : "");
		if (conn->server != nullptr) {
			__atomic_store_n(&conn->lastkeepalive, static_cast<int64_t>(zul_gettime_usec()), __ATOMIC_RELAXED);
			netConnSetKeepAliveDue(conn, 0);
		}
		return EKORVANE_OK;
	}
	logdebug_src(NETCONN_LOGSRC, "reply %d", req->nr_repseq);
	int res = EKORVANE_NOENT;
	WaitForReply *replied = nullptr;
	KorvaneLock(conn);
	for (WaitForReply *w = conn->wfrs; w != nullptr; w = w->next) {
		zul_tlock_lock(w->lock);
		if (w->sequence == req->nr_repseq) {
			res = handleWaitForReply(w, req);
			if (res == EKORVANE_OK) {
				// Kept alive until its owner has been signalled.
				__atomic_add_fetch(&w->refs, 1u, __ATOMIC_RELAXED);
				replied = w;
			}
			zul_tlock_unlock(w->lock);
			break;
		}
		zul_tlock_unlock(w->lock);
	}
	KorvaneUnlock(conn);
	if (replied != nullptr) {
		// Only the owner waits on the record's condition. Signalled with
		// the lock free: the state it reads was set under the lock, and an
		// owner not yet waiting finds it set.
		zul_cond_signal(&replied->cond);
		releaseWait(replied);
		return EKORVANE_OK;
	}
	if (res != EKORVANE_NOENT)
		return res;
	loginfo_src(NETCONN_LOGSRC, "handleReply(): no match for reqseq %d", req->nr_repseq);
	return EKORVANE_NOENT;
}

int setReplyWaitTimeout(KorvaneReplyWait *wait, uint32_t milliseconds) {
	if (wait == nullptr)
		return EKORVANE_FAULT;
	wait->timeout = milliseconds;
	return EKORVANE_OK;
}

int simpleWaitForReply(KorvaneReplyWait **wfrp, int *code, char **text) {
	if (text != nullptr)
		*text = nullptr;
	if (wfrp == nullptr || *wfrp == nullptr || code == nullptr) {
		if (wfrp != nullptr && *wfrp != nullptr) {
			cancelWaitForReply(*wfrp);
			closeWaitForReply(wfrp);
		}
		return EKORVANE_FAULT;
	}
	WaitForReply *wfr = *wfrp;
	int res = waitForReply(wfr);
	if (res != EKORVANE_OK) {
		closeWaitForReply(wfrp);
		return res;
	}
	int members = 0;
	uint32_t value = 0;
	char *reply = nullptr;
	const int items = parseJSON(
	    wfr->req->nr_data, static_cast<int>(wfr->req->nr_len), nullptr, 0, "%O,E=%uR?=%s", &members, &value, &reply);
	if (items > 0)
		*code = static_cast<int>(value);
	if (reply != nullptr) {
		if (items == 3 && text != nullptr)
			*text = reply;
		else
			zul_free(reply, ZUL_UNKNOWN_SIZE);
	}
	closeWaitForReply(wfrp);
	return items > 0 ? EKORVANE_OK : EKORVANE_INVALIDARG;
}

int _sendSimpleReply(KorvaneNetConn *conn, uint16_t requestSequence, int code, const char *text) {
	char *buf = reinterpret_cast<char *>(conn->payload);
	const int n = text != nullptr ? mkJSON(buf, conn->payloadSize, "{E=%u,R=%s}", static_cast<uint32_t>(code), text)
	                              : mkJSON(buf, conn->payloadSize, "{E=%u}", static_cast<uint32_t>(code));
	if (n < 0 || static_cast<uint32_t>(n) >= conn->payloadSize) {
		logerr_src(NETCONN_LOGSRC, "failed to render json for reply to %P", conn);
		return EKORVANE_UNEXPECTED;
	}
	return writeReply(nullptr, conn, requestSequence, MSG_COMMAND, SMSG_REPLY, nullptr, static_cast<size_t>(n));
}

int sendSimpleReply(KorvaneNetConn *connection, uint16_t requestId, int code, const char *text) {
	if (connection == nullptr)
		return EKORVANE_FAULT;
	NetConnWriteLock(connection);
	const int res = _sendSimpleReply(connection, requestId, code, text);
	NetConnWriteUnlock(connection);
	return res;
}

} // extern "C"

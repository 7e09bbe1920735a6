// Packet trackers of a smart hub or mesh dongle: one per packet id, pairing
// a packet sent to a child with the status the parent reports for it later.
//
// The state word is written under the tracker's mutex (the claim and the
// release take it inside the parent's object lock) and read atomically, so
// the lock-free count of waitForPendingPackets sees whole values; the
// child key is read the same way.

#include "transport/tracker.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "core/object.h"
#include "ext/zul/zul_fatal.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_time.h"

struct KorvanePacketTracker {
	std::atomic<uint32_t> state; // PACKETTRACKER_ bits
	int32_t returnCode;          // 51 from the claim until the answer
	std::atomic<int32_t> childKey;
	uint64_t length; // bytes of the wrapped packet
	zul_cond cond;   // broadcast when the answer arrives
	zul_mutex lock;  // guards state changes, returnCode and length
};

struct KorvanePacketTrackers {
	KorvanePacketTracker trackers[MAX_PACKET_IDS];
};

namespace {

KorvanePacketTracker *trackersOf(KorvaneDevice *device) {
	ZUL_ASSERT(device != nullptr);
	return device->packetTracking != nullptr ? device->packetTracking->trackers : nullptr;
}

bool isAnswered(uint32_t state) {
	return (state & (PACKETTRACKER_INUSE | PACKETTRACKER_DONE)) == (PACKETTRACKER_INUSE | PACKETTRACKER_DONE);
}

// Stores the code and the done bit and wakes the waiters; the tracker's
// mutex is held.
void complete(KorvanePacketTracker *t, int code) {
	t->returnCode = code;
	t->state.store(t->state.load(std::memory_order_relaxed) | PACKETTRACKER_DONE, std::memory_order_release);
	zul_cond_broadcast(&t->cond);
}

// Answered trackers of the child (any child when all is set), counted
// without a lock: a hint for the polling waits below.
int countAnswered(const KorvanePacketTracker *trackers, int childKey, bool all) {
	int n = 0;
	for (int i = 0; i < MAX_PACKET_IDS; i++) {
		const KorvanePacketTracker *t = &trackers[i];
		if (!isAnswered(t->state.load(std::memory_order_acquire)))
			continue;
		if (all || t->childKey.load(std::memory_order_relaxed) == childKey)
			n++;
	}
	return n;
}

uint64_t elapsedMs(uint64_t startUsec) { return (zul_gettime_usec() - startUsec) / 1000; }

} // namespace

extern "C" {

KorvanePacketTrackers *mallocKorvanePacketTrackers(void) {
	auto *table =
	    static_cast<KorvanePacketTrackers *>(zul_alloc(sizeof(KorvanePacketTrackers), ZULM_SLEEP | ZULM_ZERO));
	for (KorvanePacketTracker &t : table->trackers) {
		new (&t.state) std::atomic<uint32_t>(0);
		new (&t.childKey) std::atomic<int32_t>(0);
		zul_cond_init(&t.cond);
		zul_mutex_init(&t.lock);
	}
	return table;
}

void freeKorvanePacketTrackers(KorvanePacketTrackers *table) {
	if (table == nullptr)
		zul_fatal("freeKorvanePacketTrackers: null table");
	for (KorvanePacketTracker &t : table->trackers) {
		zul_cond_destroy(&t.cond);
		zul_mutex_destroy(&t.lock);
	}
	zul_free(table, sizeof(KorvanePacketTrackers));
}

KorvanePacketTracker *getPacketTrackerById(KorvaneDevice *device, int packetId) {
	KorvanePacketTracker *trackers = trackersOf(device);
	if (trackers == nullptr || packetId < 0 || packetId >= MAX_PACKET_IDS)
		return nullptr;
	return &trackers[packetId];
}

int getPacketTracker(
    KorvaneDevice *device, int *packetId, KorvanePacketTracker **tracker, int lowestId, int highestId, int childKey) {
	ZUL_ASSERT(packetId != nullptr && tracker != nullptr);
	ZUL_ASSERT(lowestId >= 0 && highestId < MAX_PACKET_IDS);
	KorvanePacketTracker *trackers = trackersOf(device);
	// Only hubs and mesh dongles have tables; until their drivers make one
	// there is nothing to claim.
	if (trackers == nullptr) {
		*packetId = 0;
		*tracker = nullptr;
		return EKORVANE_UNSUPPORTED;
	}
	int res = EKORVANE_NOENT;
	KorvaneLock(device);
	for (int id = lowestId; id <= highestId; id++) {
		KorvanePacketTracker *t = &trackers[id];
		if ((t->state.load(std::memory_order_relaxed) & PACKETTRACKER_INUSE) != 0)
			continue;
		zul_mutex_lock(&t->lock);
		t->state.store(PACKETTRACKER_INUSE, std::memory_order_release);
		t->returnCode = EKORVANE_UNKNOWNVAL;
		t->length = 0;
		t->childKey.store(childKey, std::memory_order_relaxed);
		zul_mutex_unlock(&t->lock);
		*packetId = id;
		*tracker = t;
		res = EKORVANE_OK;
		break;
	}
	KorvaneUnlock(device);
	return res;
}

int getPacketTrackerWait(KorvaneDevice *device, int *packetId, KorvanePacketTracker **tracker, int lowestId,
    int highestId, int childKey, uint32_t milliseconds) {
	const uint64_t start = zul_gettime_usec();
	for (;;) {
		const int res = getPacketTracker(device, packetId, tracker, lowestId, highestId, childKey);
		if (res != EKORVANE_NOENT)
			return res;
		if (elapsedMs(start) > milliseconds)
			return EKORVANE_TIMEOUT;
		zul_usleep(PACKETTRACKER_POLL_MS * 1000);
	}
}

void setPacketLength(KorvanePacketTracker *tracker, size_t length) {
	ZUL_ASSERT(tracker != nullptr);
	zul_mutex_lock(&tracker->lock);
	tracker->length = length;
	zul_mutex_unlock(&tracker->lock);
}

size_t getPacketLength(KorvanePacketTracker *tracker) {
	ZUL_ASSERT(tracker != nullptr);
	zul_mutex_lock(&tracker->lock);
	const size_t length = static_cast<size_t>(tracker->length);
	zul_mutex_unlock(&tracker->lock);
	return length;
}

int setPacketReturnCode(KorvanePacketTracker *tracker, int code) {
	ZUL_ASSERT(tracker != nullptr);
	int res = EKORVANE_INVALID;
	zul_mutex_lock(&tracker->lock);
	const uint32_t state = tracker->state.load(std::memory_order_relaxed);
	// A status for an id nobody waits on, or a second one for the same
	// packet, changes nothing.
	if ((state & PACKETTRACKER_INUSE) != 0 && (state & PACKETTRACKER_DONE) == 0) {
		complete(tracker, code);
		res = EKORVANE_OK;
	}
	zul_mutex_unlock(&tracker->lock);
	return res;
}

void _setPacketsReturnCode(KorvaneDevice *device, int childKey, KorvaneReturnCode code) {
	KorvanePacketTracker *trackers = trackersOf(device);
	if (trackers == nullptr)
		return;
	for (int id = 0; id < MAX_PACKET_IDS; id++) {
		KorvanePacketTracker *t = &trackers[id];
		zul_mutex_lock(&t->lock);
		if ((t->state.load(std::memory_order_relaxed) & PACKETTRACKER_INUSE) != 0 &&
		    t->childKey.load(std::memory_order_relaxed) == childKey)
			complete(t, code);
		zul_mutex_unlock(&t->lock);
	}
}

void setPacketsReturnCode(KorvaneDevice *device, int childKey, KorvaneReturnCode code) {
	ZUL_ASSERT(device != nullptr);
	KorvaneLock(device);
	_setPacketsReturnCode(device, childKey, code);
	KorvaneUnlock(device);
}

int getPacketReturnCode(KorvanePacketTracker *tracker, int *code) {
	ZUL_ASSERT(tracker != nullptr && code != nullptr);
	int res = EKORVANE_INVALID;
	zul_mutex_lock(&tracker->lock);
	if ((tracker->state.load(std::memory_order_relaxed) & PACKETTRACKER_DONE) != 0) {
		*code = tracker->returnCode;
		res = EKORVANE_OK;
	}
	zul_mutex_unlock(&tracker->lock);
	return res;
}

int waitForPendingPacket(KorvanePacketTracker *tracker, uint32_t milliseconds) {
	ZUL_ASSERT(tracker != nullptr);
	ZUL_ASSERT((tracker->state.load(std::memory_order_acquire) & PACKETTRACKER_INUSE) != 0);
	const uint64_t deadline = zul_gettime_usec() + static_cast<uint64_t>(milliseconds) * 1000;
	int res = EKORVANE_OK;
	zul_mutex_lock(&tracker->lock);
	while ((tracker->state.load(std::memory_order_relaxed) & PACKETTRACKER_DONE) == 0) {
		const uint64_t now = zul_gettime_usec();
		if (now >= deadline) {
			if (milliseconds != 0)
				logdebug("Packet tracker waitForPendingPacket timeout (%dms).", static_cast<int>(milliseconds));
			res = EKORVANE_TIMEOUT;
			break;
		}
		zul_cond_timedwait(&tracker->cond, &tracker->lock, (deadline - now) * 1000);
	}
	zul_mutex_unlock(&tracker->lock);
	return res;
}

void waitForPendingPackets(KorvaneDevice *device, int childKey) {
	KorvanePacketTracker *trackers = trackersOf(device);
	if (trackers == nullptr)
		return;
	const uint64_t start = zul_gettime_usec();
	while (countAnswered(trackers, childKey, false) != 0 && elapsedMs(start) <= PACKETTRACKER_COLLECT_LIMIT_MS)
		zul_usleep(PACKETTRACKER_POLL_MS * 1000);
}

void waitForAllPendingPackets(KorvaneDevice *device) {
	KorvanePacketTracker *trackers = trackersOf(device);
	if (trackers == nullptr)
		return;
	const uint64_t start = zul_gettime_usec();
	for (;;) {
		KorvaneLock(device);
		const int n = countAnswered(trackers, 0, true);
		KorvaneUnlock(device);
		if (n == 0 || elapsedMs(start) > PACKETTRACKER_COLLECT_LIMIT_MS)
			return;
		zul_usleep(PACKETTRACKER_POLL_MS * 1000);
	}
}

void releasePacketTracker(KorvaneDevice *device, KorvanePacketTracker *tracker) {
	ZUL_ASSERT(device != nullptr && device->packetTracking != nullptr && tracker != nullptr);
	KorvaneLock(device);
	zul_mutex_lock(&tracker->lock);
	tracker->state.store(0, std::memory_order_release);
	zul_mutex_unlock(&tracker->lock);
	KorvaneUnlock(device);
}

} // extern "C"

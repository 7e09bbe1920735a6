// What the dispatcher's files share: the module state, its lock, and the
// operations one part of the dispatcher calls in another. Only the
// dispatcher's own files include this header.
//
//   dispatch_queue.cpp  entries, the two queues of an object, the queue
//                       limits, queueing and clearing
//   dispatch_pool.cpp   the module's life, the global lists of objects with
//                       work, the dispatcher threads
//   dispatch_run.cpp    running each kind of entry
//   dispatch.cpp        synchronous requests, requests a connection reader
//                       runs itself, routing network packets to channels
#ifndef KORVANE22_DISPATCH_INTERNAL_H
#define KORVANE22_DISPATCH_INTERNAL_H

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "core/dispatch.h"
#include "core/object.h"
#include "util/record_cache.h"
#include "zul/zul_lock.h"

namespace korvane::dispatch {

inline constexpr const char *kLogSrc = DISPATCH_LOGSRC;

// Module states.
inline constexpr int kStopped = 0;
inline constexpr int kRunning = 1;
inline constexpr int kFinalizing = 2;

inline constexpr uint64_t kWaitStepNs = 1000000000ull; // one second

// Module state. Constant-initialised: the module has no constructor of its
// own. `initialized` and `lock` are read without the lock (a queueing
// thread checks them first; a give-back after shut-down finds no lock).
struct DispatchModule {
	std::atomic<int> initialized{kStopped};
	std::atomic<zul_tlock *> lock{nullptr}; // dispatchLock
	zul_cond cond{};                        // dispatchCond

	// Everything below is guarded by the lock.
	DispatchEntry *pool = nullptr; // free entries, head insertion and removal
	// Entries in existence (pooled and in use); changed under the lock,
	// and read without it by a thread that keeps a returned entry in its
	// stash.
	std::atomic<int32_t> entryCount{0};

	KorvaneObject *outHead = nullptr; // objects whose event queue needs serving
	KorvaneObject *outTail = nullptr;
	uint32_t outCount = 0;
	KorvaneObject *inHead = nullptr; // objects whose request queue needs serving
	KorvaneObject *inTail = nullptr;
	uint32_t inCount = 0;

	struct EntryStash *stashes = nullptr; // threads' stashes of pooled entries

	int32_t dispatchers = 0;        // threads in existence
	int32_t dispatchersRunning = 0; // threads serving an object
	int32_t dispatchersWaiting = 0; // threads waiting on the condition for work
};

extern DispatchModule g; // dispatch_pool.cpp

inline zul_tlock *dispatchLock() { return g.lock.load(std::memory_order_acquire); }

inline void lockModule() { zul_tlock_lock(dispatchLock()); }

inline void unlockModule() { zul_tlock_unlock(dispatchLock()); }

// Object flags changed while the object lock is held (the flag functions of
// the object header take that lock themselves).
inline void clearFlagLocked(KorvaneObject *korv, uint32_t bits) {
	__atomic_fetch_and(&korv->__flags, ~bits, __ATOMIC_ACQ_REL);
	zul_cond_broadcast(&korv->cond);
}

inline uint32_t flagsOf(void *object) { return KorvaneCKFlagsNoLock(object, 0xffffffffu); }

// ---------------------------------------------------------------------------
// dispatch_queue.cpp

// Queues (object lock held).
DispatchHandle *queueOf(KorvaneObject *korv, bool inbound, bool create);
DispatchEntry *queuePop(DispatchHandle *q);
void queueAppend(DispatchHandle *q, DispatchEntry *e);
void queueUnlink(DispatchHandle *q, DispatchEntry *e);
// Whether entries of the type carry a bridge packet (events and requests
// from a device, a client or a server connection).
bool isPacketEntry(uint32_t type);

// Entries.
void destroyEntry(DispatchEntry *e);
void destroyEntries(DispatchEntry *e);
int getDispatchEntry(DispatchEntry **out);
void returnDispatchEntry(DispatchEntry *e);

// Pooled entries a thread took from the pool together, for the entries it
// takes next. They stay pooled (counted in entryCount and free); the stash
// is listed on the module (module lock) while it may hold any, so that a
// shut-down frees them with the pool.
//
// The memory of the entries the thread frees beyond the pool is kept in
// the stash's records (util/record_cache.h); they are destroyed after the
// stash's own end has given back, and so freed, what it held.
extern RecordCache entryCache;
struct EntryStash {
	ThreadRecords records{entryCache};
	std::mutex lock; // taken by its thread and by a shut-down only
	DispatchEntry *head = nullptr;
	int count = 0;
	bool listed = false;
	EntryStash *next = nullptr;
	EntryStash **prevNext = nullptr;
	~EntryStash();
};
// Gives the thread's stashed entries back to the pool and unlists the
// stash (module lock held).
void giveBackStashLocked();
// Frees every stashed entry of every thread and unlists the stashes
// (module lock held, at shut-down, with stashLifeLock held first).
void freeStashesLocked();
// Held by a shut-down from freeing the stashes until the module lock is
// destroyed.
std::mutex &stashLifeLock();

// The entries a dispatcher thread gives back together.
struct ReturnBatch {
	DispatchEntry *head = nullptr;
	int count = 0;
};
extern thread_local ReturnBatch *tlsReturnBatch;
DispatchEntry *takeBackBatchLocked(ReturnBatch *batch);
void flushReturnBatch();

int insertDispatchEntry(KorvaneObject *korv, DispatchEntry *e);

// ---------------------------------------------------------------------------
// dispatch_complete.cpp

// Listings of threads on objects (DispatchRun, core/dispatch.h), by kind:
// a completion callback that runs or is about to run, a close, or a queue
// clear that holds entries it took. Closes of the object on other threads
// wait until they are unlisted. Listing takes a leaf lock and may be done
// with an object lock held.
inline constexpr int kCallbackRun = 0;
inline constexpr int kCloseRun = 1;
inline constexpr int kClearRun = 2;
void registerRun(DispatchRun *run, const KorvaneObject *object, int kind = kCallbackRun);
void unregisterRun(DispatchRun *run);
// A listing for the life of a scope.
class ListedRun {
  public:
	ListedRun(const KorvaneObject *object, int kind) { registerRun(&run_, object, kind); }
	~ListedRun() { unregisterRun(&run_); }
	ListedRun(const ListedRun &) = delete;
	ListedRun &operator=(const ListedRun &) = delete;

  private:
	DispatchRun run_{};
};

// The code the callback of a dropped request receives: 56 when the
// channel is closed or the library shuts down, else 52.
int dropReason(const KorvaneObject *korv);
// An asynchronous request (a request with a callback).
bool isAsyncRequest(const DispatchEntry *e);
// A list of entries linked by next, in order.
struct EntryList {
	DispatchEntry *head = nullptr;
	DispatchEntry **tail = &head;
	EntryList() = default;
	EntryList(const EntryList &) = delete;
	EntryList &operator=(const EntryList &) = delete;
	// Appends one entry, or a list of them.
	void append(DispatchEntry *e) {
		*tail = e;
		while (*tail != nullptr)
			tail = &(*tail)->next;
	}
};
// Turns a dropped asynchronous request, or a parked completion, into a
// completion entry for the event queue with the result (the packet is
// destroyed, the channel retained); no lock held.
void asCompletion(KorvaneObject *korv, DispatchEntry *e, int result);
// Turns a dropped asynchronous request, or a completion entry, into a
// parked completion with the result: a request entry that holds neither
// its packet nor a reference to the channel; no lock held.
void asParked(DispatchEntry *e, int result);
// Calls the callbacks of a list of completions of the object (linked by
// next) and gives the entries back; no lock held.
void callCompletions(KorvaneObject *korv, DispatchEntry *list);
// Adds parked completions (linked by next) to the channel's, and takes
// them all (object lock held).
void parkLocked(KorvaneObject *korv, DispatchEntry *list);
DispatchEntry *takeParkedLocked(KorvaneObject *korv);
// Calls the test's hold of queue clears, if one is set (before the take:
// taken 0; after it: taken 1).
void holdClear(KorvaneObject *korv, int taken);
// Calls the channel's parked completions on this thread (a dispatcher; no
// lock held).
void runParkedCompletions(KorvaneObject *korv);
// The same until none is left: also those that queue clears running on
// other threads meanwhile keep, once those clears are done.
void drainParkedCompletions(KorvaneObject *korv);
// After a dispatcher ran an asynchronous request: queues its completion,
// or calls its callback at once with the reason it cannot be queued;
// nothing when a close completed the request meanwhile.
void completeAsyncRequest(KorvaneChannel *ch, DispatchEntry *req, int result);

// ---------------------------------------------------------------------------
// dispatch_pool.cpp

void listObject(bool inbound, KorvaneObject *korv);

// ---------------------------------------------------------------------------
// dispatch_run.cpp

void dispatchEntry(KorvaneObject *korv, DispatchEntry *e);

// ---------------------------------------------------------------------------
// dispatch.cpp

void dropSyncHandoff(DispatchEntry *e);
void completeSyncEntry(DispatchEntry *e, int result);

// Set while a connection reader runs a client's request itself; such runs
// are counted (dispatchReaderRunCount) before the request is delivered.
extern thread_local bool tlsReaderRun;
// A dispatcher to be woken for work such a run queued (the change event a
// dictionary request announces): it is woken once the run has written its
// reply, so that waking it does not delay the reply.
extern thread_local bool tlsWakeDue;
extern std::atomic<uint64_t> readerRuns;

} // namespace korvane::dispatch

#endif /* KORVANE22_DISPATCH_INTERNAL_H */

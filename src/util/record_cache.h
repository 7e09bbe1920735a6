// A cache of released fixed-size records for records that are mostly
// allocated on one thread and released on another (an event packet built
// by a device's thread and released by the dispatcher that ran it, a
// dispatch entry taken by a reader and given back by a dispatcher).
//
// Freed to the allocator, every such record would be a free on a thread
// that did not allocate it and a fresh allocation on the other, each under
// the allocator's arena lock and each meeting the other thread there.
// Released records are kept instead: a few per thread, handed between
// threads in batches of 32 through the cache's depot (at most 8 batches),
// so that the two threads meet on the depot's lock once per batch. A record
// from the cache is zero-filled again, as a fresh one is.
//
// A use whose records are given back already zero-filled (clean) says so:
// the record is then not filled again when it is taken, so that a thread
// taking a record another thread gave back writes only the lines it uses.
//
// Each use defines its cache and the records each thread keeps of it in
// its own file:
//
//     constinit korvane::RecordCache packetCache(sizeof(BridgePacket), false);
//     thread_local korvane::ThreadRecords packetRecords(packetCache);
//     void *p = packetRecords.take();   // zero-filled
//     packetRecords.put(p);
#ifndef KORVANE_UTIL_RECORD_CACHE_H
#define KORVANE_UTIL_RECORD_CACHE_H

#include <stddef.h>

#include <mutex>

namespace korvane {

// A cached record is linked through its first bytes.
struct CachedRecord {
	CachedRecord *next;
};

struct RecordList {
	CachedRecord *head = nullptr;
	int count = 0;
};

class RecordCache {
  public:
	static constexpr int kBatch = 32;       // records a thread keeps, and a batch of the depot
	static constexpr int kDepotBatches = 8; // batches the depot keeps at most

	constexpr RecordCache(size_t size, bool clean) : size_(size), clean_(clean) {}

	// A zero-filled record, from the thread's list or the depot when they
	// have one.
	void *take(RecordList &own);
	// Keeps a record that take() gave (with clean, zero-filled again by its
	// user) in the thread's list; what the caches cannot keep goes back to
	// the allocator.
	void put(RecordList &own, void *record);
	// Hands the thread's list to the depot, or frees it when the depot is
	// full.
	void giveToDepot(RecordList &own);

  private:
	void freeRecords(RecordList &list);

	std::mutex lock_;
	RecordList batches_[kDepotBatches];
	int count_ = 0;
	const size_t size_;
	const bool clean_;
};

// The records one thread keeps of one cache; what is left when the thread
// ends goes to the cache's depot.
class ThreadRecords {
  public:
	explicit constexpr ThreadRecords(RecordCache &cache) : cache_(cache) {}
	~ThreadRecords() { cache_.giveToDepot(list_); }
	ThreadRecords(const ThreadRecords &) = delete;
	ThreadRecords &operator=(const ThreadRecords &) = delete;

	void *take() { return cache_.take(list_); }
	void put(void *record) { cache_.put(list_, record); }

  private:
	RecordCache &cache_;
	RecordList list_;
};

} // namespace korvane

#endif

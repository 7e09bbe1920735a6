// A cache of released fixed-size records for records that are mostly
// allocated on one thread and released on another (an event packet built
// by a device's thread and released by the dispatcher that ran it, a
// dispatch entry taken by a reader and given back by a dispatcher).
//
// Freed to the allocator, every such record would be a free on a thread
// that did not allocate it and a fresh allocation on the other, each under
// the allocator's arena lock and each meeting the other thread there.
// Released records are kept instead: a few per thread, handed between
// threads in batches of 32 through a shared depot (at most 8 batches), so
// that the two threads meet on the depot's lock once per batch. A record
// from the cache is zero-filled again, as a fresh one is.
//
// A use whose records are given back already zero-filled (Clean) says so:
// the record is then not filled again when it is taken, so that a thread
// taking a record another thread gave back writes only the lines it uses.
//
// Each use names its own tag type, which gives it its own thread caches
// and depot:
//
//     struct PacketRecords {};
//     using Records = korvane::RecordCache<sizeof(BridgePacket), PacketRecords>;
//     void *p = Records::take();   // zero-filled
//     Records::put(p);
#ifndef KORVANE_UTIL_RECORD_CACHE_H
#define KORVANE_UTIL_RECORD_CACHE_H

#include <stddef.h>
#include <string.h>

#include <mutex>

#include "util/poison.h"
#include "zul/zul_base.h"

namespace korvane {

template <size_t Size, typename Tag, bool Clean = false>
class RecordCache {
  public:
	static constexpr int kBatch = 32;       // records a thread keeps, and a batch of the depot
	static constexpr int kDepotBatches = 8; // batches the depot keeps at most

	// A zero-filled record of Size bytes, from the cache when it has one.
	static void *take() {
		List &own = threadRecords.records;
		if (own.head == nullptr) {
			std::lock_guard<std::mutex> hold(depot.lock);
			if (depot.count > 0)
				own = depot.batches[--depot.count];
		}
		Cached *r = own.pop();
		if (r == nullptr)
			return zul_alloc(Size, ZULM_SLEEP | ZULM_PAGE | ZULM_ZERO);
		KORVANE_UNPOISON(r, Size);
		memset(static_cast<void *>(r), 0, Clean ? sizeof(Cached) : Size);
		return r;
	}

	// Keeps a record that take() gave for reuse (with Clean, zero-filled
	// again by its user); what the caches cannot keep goes back to the
	// allocator.
	static void put(void *record) {
		List &own = threadRecords.records;
		auto *r = static_cast<Cached *>(record);
		own.push(r);
		// A cached record is linked through its first bytes; the rest of it
		// is poisoned while it is cached, so a use of a released record is
		// still reported by the address-sanitizer build.
		KORVANE_POISON(reinterpret_cast<char *>(r) + sizeof(Cached), Size - sizeof(Cached));
		if (own.count >= kBatch)
			giveToDepot(own);
	}

  private:
	struct Cached {
		Cached *next;
	};
	static_assert(Size >= sizeof(Cached), "a record must hold the cache's link");

	struct List {
		Cached *head = nullptr;
		int count = 0;

		void push(Cached *r) {
			r->next = head;
			head = r;
			count++;
		}
		Cached *pop() {
			Cached *r = head;
			if (r != nullptr) {
				head = r->next;
				count--;
			}
			return r;
		}
	};

	// Whole lists change hands, so a transfer touches no record.
	struct Depot {
		std::mutex lock;
		List batches[kDepotBatches];
		int count = 0;
	};

	static void freeRecords(List &list) {
		while (Cached *r = list.pop()) {
			KORVANE_UNPOISON(r, Size);
			zul_free(r, Size);
		}
	}

	// Hands the thread's list to the depot, or frees it when the depot is full.
	static void giveToDepot(List &own) {
		if (own.head == nullptr)
			return;
		List batch = own;
		own = List{};
		{
			std::lock_guard<std::mutex> hold(depot.lock);
			if (depot.count < kDepotBatches) {
				depot.batches[depot.count++] = batch;
				return;
			}
		}
		freeRecords(batch);
	}

	// The records of one thread; what is left when the thread ends goes to
	// the depot.
	struct ThreadRecords {
		List records;
		~ThreadRecords() { giveToDepot(records); }
	};

	static constinit inline Depot depot{};
	static thread_local inline ThreadRecords threadRecords{};
};

} // namespace korvane

#endif

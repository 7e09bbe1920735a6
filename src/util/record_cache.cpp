// The record cache's lists and depot (util/record_cache.h).
#include "util/record_cache.h"

#include <string.h>

#include "util/poison.h"
#include "zul/zul_base.h"

namespace korvane {

namespace {

void push(RecordList &list, CachedRecord *r) {
	r->next = list.head;
	list.head = r;
	list.count++;
}

CachedRecord *pop(RecordList &list) {
	CachedRecord *r = list.head;
	if (r != nullptr) {
		list.head = r->next;
		list.count--;
	}
	return r;
}

} // namespace

void *RecordCache::take(RecordList &own) {
	if (own.head == nullptr) {
		std::lock_guard<std::mutex> hold(lock_);
		if (count_ > 0)
			own = batches_[--count_];
	}
	CachedRecord *r = pop(own);
	if (r == nullptr)
		return zul_alloc(size_, ZULM_SLEEP | ZULM_PAGE | ZULM_ZERO);
	KORVANE_UNPOISON(r, size_);
	memset(static_cast<void *>(r), 0, clean_ ? sizeof(CachedRecord) : size_);
	return r;
}

void RecordCache::put(RecordList &own, void *record) {
	auto *r = static_cast<CachedRecord *>(record);
	push(own, r);
	// The rest of a cached record is poisoned while it is cached, so a use
	// of a released record is still reported by the address-sanitizer build.
	KORVANE_POISON(reinterpret_cast<char *>(r) + sizeof(CachedRecord), size_ - sizeof(CachedRecord));
	if (own.count >= kBatch)
		giveToDepot(own);
}

void RecordCache::giveToDepot(RecordList &own) {
	if (own.head == nullptr)
		return;
	// Whole lists change hands, so a transfer touches no record.
	RecordList batch = own;
	own = RecordList{};
	{
		std::lock_guard<std::mutex> hold(lock_);
		if (count_ < kDepotBatches) {
			batches_[count_++] = batch;
			return;
		}
	}
	freeRecords(batch);
}

void RecordCache::freeRecords(RecordList &list) {
	while (CachedRecord *r = pop(list)) {
		KORVANE_UNPOISON(r, size_);
		zul_free(r, size_);
	}
}

} // namespace korvane

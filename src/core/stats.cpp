// Statistics counters: a fixed table of named unsigned 32-bit counters that
// the library changes as its threads, dispatch entries and devices come and
// go.  The set of names is built once at start-up and never changes
// afterwards, so lookups need no lock; the values are atomic words, which
// gives every update the single-writer order a mutex would, and stays safe
// for a late update after shut-down (the values outlive the library's stop).
#include "core/stats.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "zul/zul_notice.h"
#include "zul/zul_string.h"

namespace {

struct korvstat {
	const char *name;
	std::atomic<uint32_t> value;
};

// All 0 in the program image; the values live here and survive a stop and
// start of the library within one process.
korvstat korvstats[] = {
    {"bridge.readthreads", {0}},
    {"bridge.readthreads_ever", {0}},
    {"client.tasks", {0}},
    {"client.tasks_ever", {0}},
    {"device.attached", {0}},
    {"discovery.dispatchers", {0}},
    {"discovery.listeners", {0}},
    {"dispatch.desired_entries", {0}},
    {"dispatch.desired_idle_dispatchers", {0}},
    {"dispatch.dispatchers", {0}},
    {"dispatch.dispatchers_ever", {0}},
    {"dispatch.dispatchers_running", {0}},
    {"dispatch.entries", {0}},
    {"dispatch.max_dispatchers", {0}},
    {"dispatch.max_entries", {0}},
    {"server.accepttasks", {0}},
    {"server.accepttasks_ever", {0}},
    {"server.clienttasks", {0}},
    {"server.clienttasks_ever", {0}},
    {"server.keepalivetasks", {0}},
    {"server.keepalivetasks_ever", {0}},
    {"server.netcontrol.entrytasks", {0}},
    {"server.netcontrol.entrytasks_ever", {0}},
    {"spi.readthreads", {0}},
    {"spi.readthreads_ever", {0}},
    {"usb.readthreads", {0}},
    {"usb.readthreads_ever", {0}},
    {nullptr, {0}},
};

constexpr size_t kStatCount = sizeof(korvstats) / sizeof(korvstats[0]) - 1;

// The counter set: the table's entries in byte-wise name order.
std::array<korvstat *, kStatCount> statSet{};
std::atomic<size_t> statSetCount{0};

int korvstat_compare(const korvstat *a, const korvstat *b) { return zul_strcmp(a->name, b->name); }

// Position of the name in the set, or the set's count when it is absent.
size_t findIndex(const char *name) {
	size_t n = statSetCount.load(std::memory_order_acquire);
	if (name == nullptr)
		return n;
	size_t lo = 0, hi = n;
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		int c = zul_strcmp(statSet[mid]->name, name);
		if (c == 0)
			return mid;
		if (c < 0)
			lo = mid + 1;
		else
			hi = mid;
	}
	return n;
}

korvstat *find(const char *name) {
	size_t i = findIndex(name);
	return i < statSetCount.load(std::memory_order_acquire) ? statSet[i] : nullptr;
}

} // namespace

int KorvaneStatsInit(void) {
	statSetCount.store(0, std::memory_order_release);
	size_t n = 0;
	for (korvstat *s = korvstats; s->name != nullptr; s++)
		statSet[n++] = s;
	std::sort(statSet.begin(), statSet.begin() + n,
	    [](const korvstat *a, const korvstat *b) { return korvstat_compare(a, b) < 0; });
	statSetCount.store(n, std::memory_order_release);
	return ZULN_OK;
}

int KorvaneStatsFini(void) { return ZULN_OK; }

int incKorvaneStat(const char *name) {
	korvstat *s = find(name);
	if (s == nullptr)
		return ZULN_NOENT;
	s->value.fetch_add(1, std::memory_order_relaxed);
	return ZULN_OK;
}

int decKorvaneStat(const char *name) {
	korvstat *s = find(name);
	if (s == nullptr)
		return ZULN_NOENT;
	s->value.fetch_sub(1, std::memory_order_relaxed);
	return ZULN_OK;
}

int getKorvaneStat(const char *name, uint32_t *value) {
	korvstat *s = find(name);
	if (s == nullptr)
		return ZULN_NOENT;
	if (value == nullptr)
		return ZULN_FAULT;
	*value = s->value.load(std::memory_order_relaxed);
	return ZULN_OK;
}

int setKorvaneStat(const char *name, uint32_t value) {
	korvstat *s = find(name);
	if (s == nullptr)
		return ZULN_NOENT;
	s->value.store(value, std::memory_order_relaxed);
	return ZULN_OK;
}

int getKorvaneStatKeys(const char *start, char *buffer, size_t size) {
	size_t n = statSetCount.load(std::memory_order_acquire);
	size_t first = 0;
	if (start != nullptr && start[0] != '\0') {
		first = findIndex(start);
		if (first >= n)
			return ZULN_NOENT;
		first++;
	}
	if (size == 0)
		return ZULN_OK;
	if (buffer == nullptr)
		return ZULN_FAULT;

	size_t used = 0;
	buffer[0] = '\0';
	for (size_t i = first; i < n; i++) {
		size_t len = std::strlen(statSet[i]->name);
		if (used + len + 1 > size)
			break;
		std::memcpy(buffer + used, statSet[i]->name, len);
		used += len;
		buffer[used] = '\0';
		if (used + 2 > size)
			break;
		buffer[used++] = '\n';
		buffer[used] = '\0';
	}
	return ZULN_OK;
}

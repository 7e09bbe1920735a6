// The context table of the binding's C handlers.
#include "context.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "korvane22/log.h"

namespace korvane22::detail {

namespace {

// Maps numeric ids to weak references, so that a C callback carries a plain number instead of an
// object's address. Ids come from a counter without the lock, while entering, removing and finding
// an entry take the one mutex. A successful lookup hands out a strong reference, which keeps the
// object alive while its handler runs.
struct ContextTable {
	std::mutex mutex;
	std::unordered_map<uintptr_t, std::weak_ptr<void>> objects;
	std::atomic<uintptr_t> next{1};
};

// Made once and never destroyed: library threads may call a native handler
// while the process is ending.
ContextTable &table() {
	static ContextTable *t = new ContextTable;
	return *t;
}

} // namespace

uintptr_t newContextId() noexcept { return table().next.fetch_add(1, std::memory_order_relaxed); }

void registerContext(uintptr_t id, std::weak_ptr<void> object) {
	ContextTable &t = table();
	std::lock_guard<std::mutex> hold(t.mutex);
	t.objects[id] = std::move(object);
}

void unregisterContext(uintptr_t id) noexcept {
	ContextTable &t = table();
	// Declared before the lock and so destroyed after it: the weak reference is let go once the
	// mutex is free.
	std::weak_ptr<void> gone;
	std::lock_guard<std::mutex> hold(t.mutex);
	auto it = t.objects.find(id);
	if (it != t.objects.end()) {
		gone = std::move(it->second);
		t.objects.erase(it);
	}
}

std::shared_ptr<void> lookupContext(void *context) noexcept {
	const auto id = reinterpret_cast<uintptr_t>(context);
	if (id == 0)
		return nullptr;
	ContextTable &t = table();
	std::lock_guard<std::mutex> hold(t.mutex);
	auto it = t.objects.find(id);
	// An entry may outlast its object; lock() then gives null, just as a missing id does.
	return it != t.objects.end() ? it->second.lock() : nullptr;
}

void logHandlerFailure(const char *event, const char *what) noexcept {
	try {
		const std::string text =
		    std::string("korvane22 binding: a handler of the ") + event + " event threw: " + (what ? what : "?");
		(void)KorvaneLog_logs(KORVANE_LOG_ERROR, text.c_str());
	} catch (...) {
	}
}

} // namespace korvane22::detail

// The lock-order check of the test builds: each thread keeps the list of
// the ranked locks it holds, and a blocking acquisition that would take a
// lock out of order ends the process, naming the lock being taken and the
// held lock it conflicts with. The list is thread-local, so the check adds
// no shared state and no lock of its own.
#include "core/lockorder.h"

#ifdef KORVANE_LOCK_ORDER_CHECK

#include <stdio.h>
#include <stdlib.h>

#include <charconv>
#include <string>

namespace {

// Turns each ranked lock acquisition into an entry of the calling thread's list and compares new
// requests with the entries already there. Acquire looks the lock up, tests the ranks and then
// appends, release and forget take entries out, and join tests the list without changing it. A
// failed test formats both locks into one message and aborts, so callers never see an error
// result. Entries keep the name, file and function as bare pointers, so those strings must outlive
// the hold. A hold must be released on the thread that took it, since no other thread's list is
// reached.
struct Held {
	const void *lock;
	KorvaneLockRank rank;
	int32_t lockClass;
	const char *name;
	const char *file;
	int line;
	const char *function;
	uint32_t count; // read holds of a shared lock; 1 otherwise
	bool shared;
};

// Deeper nesting than this is a fault of its own.
constexpr int kMaxHeld = 32;

struct HeldList {
	Held held[kMaxHeld];
	int n;
};

// Thread storage starts zeroed, so a new thread begins with n at 0 without any set-up call.
thread_local HeldList tls;

void append_lock(
    std::string &s, const char *name, int32_t lockClass, const char *file, int line, const char *function) {
	s += name != nullptr ? name : "?";
	// An int32_t needs at most 11 characters, sign included. to_chars writes no terminating zero,
	// which is why the text is appended up to r.ptr.
	char num[16];
	if (lockClass != 0) {
		auto r = std::to_chars(num, num + sizeof num, lockClass);
		s += " (class ";
		s.append(num, r.ptr);
		s += ")";
	}
	s += " at ";
	s += file != nullptr ? file : "?";
	s += ":";
	auto r = std::to_chars(num, num + sizeof num, line);
	s.append(num, r.ptr);
	s += " in ";
	s += function != nullptr ? function : "?";
}

// Never returns, and acquire relies on that: a conflicting lock must not go on to be recorded. The
// message is built whole and written by a single fwrite, then flushed because abort need not flush
// streams.
[[noreturn]] void report(const char *what, const char *name, int32_t lockClass, const char *file, int line,
    const char *function, const Held &h) {
	std::string msg = "lock order violation: ";
	msg += what;
	msg += " ";
	append_lock(msg, name, lockClass, file, line, function);
	msg += " while holding ";
	append_lock(msg, h.name, h.lockClass, h.file, h.line, h.function);
	msg += "\n";
	fwrite(msg.data(), 1, msg.size(), stderr);
	fflush(stderr);
	abort();
}

// Answers a pointer into the thread's own array; a later drop shifts the entries, so the pointer
// must not be kept across one.
Held *find(const void *lock) {
	for (int i = tls.n - 1; i >= 0; i--) {
		if (tls.held[i].lock == lock)
			return &tls.held[i];
	}
	return nullptr;
}

// Closes the gap and keeps the order of acquisition: dropping entry 0 of 3 moves entries 1 and 2
// down and leaves n at 2.
void drop(Held *h) {
	const int i = static_cast<int>(h - tls.held);
	for (int j = i + 1; j < tls.n; j++)
		tls.held[j - 1] = tls.held[j];
	tls.n--;
}

} // namespace

extern "C" {

void korvane_lockorder_acquire(const void *lock, KorvaneLockRank rank, int32_t lockClass, const char *name, int how,
    const char *file, int line, const char *function) {
	if (rank == KORVANE_LOCKRANK_NONE)
		return;
	const bool shared = how == KORVANE_LOCKORDER_SHARED;
	// Runs for a try as well. Anything but a read on top of a read ends here, including an
	// exclusive request by a thread that only reads the lock.
	if (Held *h = find(lock)) {
		// A re-entrant read hold waits for nobody: counted, not checked.
		if (shared && h->shared) {
			h->count++;
			return;
		}
		report("taking", name, lockClass, file, line, function, *h);
	}
	if (how != KORVANE_LOCKORDER_TRY) {
		// The whole list is scanned because tries can leave it out of rank order. With a channel
		// lock (rank 21) held and the device list (9) then taken by a try, a blocking request for
		// the manager list (10) passes the newest entry but conflicts with the older one.
		for (int i = 0; i < tls.n; i++) {
			if (tls.held[i].rank >= rank)
				report("taking", name, lockClass, file, line, function, tls.held[i]);
		}
	}
	if (tls.n == kMaxHeld) {
		fprintf(stderr, "lock order check: more than %d locks held at %s:%d\n", kMaxHeld, file != nullptr ? file : "?",
		    line);
		abort();
	}
	tls.held[tls.n++] = Held{lock, rank, lockClass, name, file, line, function, 1, shared};
}

void korvane_lockorder_release(const void *lock) {
	Held *h = find(lock);
	if (h == nullptr)
		return;
	// A lock read twice has count 2: the first release leaves 1 and keeps the entry, the second
	// removes it.
	if (--h->count == 0)
		drop(h);
}

void korvane_lockorder_forget(const void *lock) {
	// Drops the entry whatever its count, but only from the calling thread's list.
	while (Held *h = find(lock))
		drop(h);
}

void korvane_lockorder_join(
    KorvaneLockRank floor, const char *thread, const void *exempt, const char *file, int line, const char *function) {
	for (int i = 0; i < tls.n; i++) {
		const Held &h = tls.held[i];
		if (h.lock != exempt && h.rank >= floor)
			report("joining", thread, 0, file, line, function, h);
	}
}

// Class numbers do not follow the order, so the rank cannot be computed from them: 14004 ranks
// after 14053. An unknown class gets the rank that acquire ignores.
KorvaneLockRank korvane_lockrank(int32_t lockClass) {
	switch (lockClass) {
	case KORVANE_LOCKCLASS_DISCOVERY:
		return KORVANE_LOCKRANK_DISCOVERY;
	case KORVANE_LOCKCLASS_REMOTESERVERS:
		return KORVANE_LOCKRANK_REMOTESERVERS;
	case KORVANE_LOCKCLASS_REMOTESERVER:
		return KORVANE_LOCKRANK_REMOTESERVER;
	case KORVANE_LOCKCLASS_DEVICESERVERS:
		return KORVANE_LOCKRANK_DEVICESERVERS;
	case KORVANE_LOCKCLASS_DEVICESERVER:
		return KORVANE_LOCKRANK_DEVICESERVER;
	case KORVANE_LOCKCLASS_CLIENTRULES:
		return KORVANE_LOCKRANK_CLIENTRULES;
	case KORVANE_LOCKCLASS_DEVICES:
		return KORVANE_LOCKRANK_DEVICES;
	case KORVANE_LOCKCLASS_MANAGERS:
		return KORVANE_LOCKRANK_MANAGERS;
	case KORVANE_RUNLOCKCLASS_MANAGER:
		return KORVANE_LOCKRANK_MANAGER_RUN;
	case KORVANE_RUNLOCKCLASS_CHANNEL:
		return KORVANE_LOCKRANK_CHANNEL_RUN;
	case KORVANE_RUNLOCKCLASS_DEVICE:
		return KORVANE_LOCKRANK_DEVICE_RUN;
	case KORVANE_RUNLOCKCLASS_CONN:
		return KORVANE_LOCKRANK_CONN_RUN;
	case KORVANE_RUNLOCKCLASS_NETCONN:
		return KORVANE_LOCKRANK_NETCONN_WRITE;
	case KORVANE_LOCKCLASS_DISPATCH:
		return KORVANE_LOCKRANK_DISPATCH;
	case KORVANE_LOCKCLASS_DEVICE_MEMBER:
		return KORVANE_LOCKRANK_DEVICE_MEMBER;
	case KORVANE_LOCKCLASS_MANAGER:
		return KORVANE_LOCKRANK_MANAGER;
	case KORVANE_LOCKCLASS_CHANNEL:
		return KORVANE_LOCKRANK_CHANNEL;
	case KORVANE_LOCKCLASS_DEVICE:
		return KORVANE_LOCKRANK_DEVICE;
	case KORVANE_LOCKCLASS_CONN:
		return KORVANE_LOCKRANK_CONN;
	case KORVANE_LOCKCLASS_NETCONN:
		return KORVANE_LOCKRANK_NETCONN;
	case KORVANE_LOCKCLASS_WAITFORREPLY:
		return KORVANE_LOCKRANK_WAITFORREPLY;
	case KORVANE_LOCKCLASS_BRIDGEPACKET:
		return KORVANE_LOCKRANK_BRIDGEPACKET;
	default:
		return KORVANE_LOCKRANK_NONE;
	}
}

// Answers string literals, which stay valid for as long as an entry points at them. A null answer
// is printed as "?" in a report.
const char *korvane_lockclass_name(int32_t lockClass) {
	switch (lockClass) {
	case KORVANE_LOCKCLASS_DISCOVERY:
		return "discovery table";
	case KORVANE_LOCKCLASS_REMOTESERVERS:
		return "remote-server list";
	case KORVANE_LOCKCLASS_REMOTESERVER:
		return "remote-server entry";
	case KORVANE_LOCKCLASS_CLIENTRULES:
		return "client rules";
	case KORVANE_LOCKCLASS_DEVICESERVERS:
		return "device-server set";
	case KORVANE_LOCKCLASS_DEVICESERVER:
		return "device-server entry";
	case KORVANE_LOCKCLASS_DEVICES:
		return "device list";
	case KORVANE_LOCKCLASS_MANAGERS:
		return "manager list";
	case KORVANE_RUNLOCKCLASS_MANAGER:
		return "manager run lock";
	case KORVANE_RUNLOCKCLASS_CHANNEL:
		return "channel run lock";
	case KORVANE_RUNLOCKCLASS_DEVICE:
		return "device run lock";
	case KORVANE_RUNLOCKCLASS_CONN:
		return "connection run lock";
	case KORVANE_RUNLOCKCLASS_NETCONN:
		return "network connection write lock";
	case KORVANE_LOCKCLASS_DISPATCH:
		return "dispatcher";
	case KORVANE_LOCKCLASS_DEVICE_MEMBER:
		return "device member lock";
	case KORVANE_LOCKCLASS_MANAGER:
		return "manager lock";
	case KORVANE_LOCKCLASS_CHANNEL:
		return "channel lock";
	case KORVANE_LOCKCLASS_DEVICE:
		return "device lock";
	case KORVANE_LOCKCLASS_CONN:
		return "connection lock";
	case KORVANE_LOCKCLASS_NETCONN:
		return "network connection lock";
	case KORVANE_LOCKCLASS_WAITFORREPLY:
		return "pending reply";
	case KORVANE_LOCKCLASS_BRIDGEPACKET:
		return "bridge packet";
	default:
		return nullptr;
	}
}

} // extern "C"

#endif // KORVANE_LOCK_ORDER_CHECK

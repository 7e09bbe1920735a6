// The discovery layer over DNS-SD: browse listeners (one thread each) whose
// events are queued for one dispatch thread, so that every listener
// callback runs there, one at a time; look-ups of a service's IPv4 address,
// port and TXT record with time limits; publications; the TXT record codec.
//
// Every DNS-SD operation is driven on the calling thread: wait for the
// reference's socket, then process it, which runs its reply callback.
//
// Lock order: a listener's mutex before the remote-server manager's locks
// (closing a listener tells the manager). The dispatch lock is held only to
// push and pop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <chrono>

#include "core/errors.h"
#include "core/stats.h"
#include "network/dnssd.h"
#include "network/conn.h"
#include "network/dnssd_layer.h"
#include "util/log_internal.h"
#include "zul/kv.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_net.h"
#include "zul/zul_notice.h"
#include "zul/zul_string.h"

#define NOTICE(iop, code, ...) zul_iop_addnotice((iop), nullptr, (code), __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// kRun is set at creation and cleared by a close. The thread answers with kStarted once its browse
// has a socket, and with kStopped as its last write to the listener, adding kFailed when it gave
// up by itself.
constexpr uint32_t kRun = 0x1;
constexpr uint32_t kStarted = 0x2;
constexpr uint32_t kStopped = 0x4;
constexpr uint32_t kFailed = 0x8;

constexpr uint64_t kSecondNs = 1000000000ull;
// The browse loop looks at kRun between polls, so an idle listener notices a close within about
// one second.
constexpr uint32_t kPollMs = 1000;
constexpr int kLookupTimeoutMs = 10000;
// The resolve a browse makes of every added service has the same bound.
constexpr int kBrowseResolveTimeoutMs = 10000;
constexpr uint64_t kNetworkGlobalLock = 1;

} // namespace

// Shared by the browse thread and the owner. The browse thread alone uses browse; type, callback
// and context do not change after creation and are read without the mutex. Once the thread runs,
// the struct may be freed only after kStopped is seen.
struct ZeroconfListener {
	uint32_t flags; // under mutex
	DnssdRefHandle browse;
	zul_mutex mutex;
	zul_cond cond;
	char *type;
	zul_task thread;
	ZeroconfListenerCallback callback;
	void *context;
};

namespace {

// Owns copies of the four strings, because the DNS-SD reply that supplied them may be over by the
// time the callback runs.
struct ZeroconfDispatchNode {
	ZeroconfListenerCallback callback;
	ZeroconfListener *listener;
	void *context;
	int added;
	uint32_t interfaceIndex;
	char *name;
	char *host;
	char *type;
	char *domain;
	ZeroconfDispatchNode *next;
};

struct ZeroconfPublishHandle {
	DnssdRefHandle ref;
	char *host;
	char *type;
};

bool initialized = false; // under the global lock
bool zcstarted = false;   // under the global lock
bool dispatcherCreated = false;
zul_mutex displock;
// Announces three things: a new event, a stop asked for or completed, and the end of a callback.
// Different waiters sleep on it, hence the broadcasts.
zul_cond dispcond;
ZeroconfDispatchNode *displist = nullptr; // last in, first out
int disprunning = 0;                      // under displock: 1 runs, 0 asked to stop, -1 ended
zul_task dispthread;
// The listener whose callback the dispatch thread runs now, under displock.
ZeroconfListener *dispatching = nullptr;

char *copyText(const char *text) { return zul_strdup(text != nullptr ? text : ""); }

void freeText(char **text) {
	if (*text != nullptr) {
		zul_free(*text, strlen(*text) + 1);
		*text = nullptr;
	}
}

bool isInitialized() {
	zul_glock(kNetworkGlobalLock);
	const bool v = initialized;
	zul_gunlock(kNetworkGlobalLock);
	return v;
}

void freeNode(ZeroconfDispatchNode *node) {
	freeText(&node->name);
	freeText(&node->host);
	freeText(&node->type);
	freeText(&node->domain);
	zul_free(node, sizeof *node);
}

void dispatch(ZeroconfListenerCallback callback, ZeroconfListener *listener, void *context, int added,
    uint32_t interfaceIndex, const char *name, const char *host, const char *type, const char *domain) {
	auto *node = static_cast<ZeroconfDispatchNode *>(zul_alloc(sizeof(ZeroconfDispatchNode), ZULM_SLEEP | ZULM_ZERO));
	node->callback = callback;
	node->listener = listener;
	node->context = context;
	node->added = added;
	node->interfaceIndex = interfaceIndex;
	node->name = copyText(name);
	node->host = copyText(host);
	node->type = copyText(type);
	node->domain = copyText(domain);
	zul_mutex_lock(&displock);
	node->next = displist;
	displist = node;
	zul_cond_broadcast(&dispcond);
	zul_mutex_unlock(&displock);
}

void listener_dispatch_thread(void *) {
	zul_mutex_lock(&displock);
	// A stop ends the loop even with events queued; ZeroconfFini() frees what is left, or a
	// dispatcher started later takes it up.
	while (disprunning == 1) {
		ZeroconfDispatchNode *node = displist;
		if (node == nullptr) {
			(void)zul_cond_timedwait(&dispcond, &displock, kSecondNs);
			continue;
		}
		displist = node->next;
		// Set in the same locked step as the pop: a close then finds the event either in the list,
		// where it can drop it, or here, where it can wait for it.
		dispatching = node->listener;
		// Callbacks run without displock, so that browse threads can go on queuing and a callback
		// can close a listener, which takes this lock.
		zul_mutex_unlock(&displock);
		node->callback(node->listener, node->context, node->added, node->interfaceIndex, node->name, node->host,
		    node->type, node->domain);
		// The callback may have closed and freed its own listener, so node->listener must not be
		// followed after the call; freeNode() frees only the strings and the node.
		freeNode(node);
		zul_mutex_lock(&displock);
		dispatching = nullptr;
		zul_cond_broadcast(&dispcond);
	}
	decKorvaneStat("discovery.dispatchers");
	disprunning = -1;
	zul_cond_broadcast(&dispcond);
	zul_mutex_unlock(&displock);
	netThreadEnded();
}

// Processes the reference until *done is set or the time limit passes.
// 0, 3 on time-out, or the failure's code.
int processUntil(DnssdRefHandle ref, const bool *done, int timeoutMs) {
	// A fixed end on the steady clock, so replies that do not finish the job cannot stretch the
	// limit: with 10000 ms given and a partial reply after 4000, the next poll gets 6000 at most.
	const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
	zul_socket fd = DnssdRefSockFD(ref);
	if (fd < 0)
		return EKORVANE_UNEXPECTED;
	// *done needs no lock: the reply callback that sets it runs inside DnssdProcessResult() on
	// this thread.
	while (!*done) {
		const auto left =
		    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
		if (left <= 0)
			return EKORVANE_TIMEOUT;
		const int res = zul_netop_tcp_rpoll(nullptr, &fd, static_cast<uint32_t>(left));
		if (res != EKORVANE_OK)
			return res;
		if (DnssdProcessResult(ref) != DNSSD_ERR_NONE)
			return EKORVANE_UNEXPECTED;
	}
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Browse

struct BrowseResolve {
	ZeroconfListener *listener;
	const char *name;
	const char *type;
	const char *domain;
	bool done;
};

void browseResolveReply(DnssdRefHandle, uint32_t flags, uint32_t interfaceIndex, DnssdError error, const char *,
    const char *hostTarget, uint16_t, uint16_t, const unsigned char *, void *context) {
	auto *br = static_cast<BrowseResolve *>(context);
	// While this flag is set more replies are about to follow, so the wait ends with the first
	// reply without it, even when that one is an error.
	if ((flags & DNSSD_FLAG_MORECOMING) == 0)
		br->done = true;
	if (error != DNSSD_ERR_NONE) {
		logerr_src(NETCONN_LOGSRC, "DNSServiceResolve() failed 0x%x", static_cast<unsigned>(error));
		return;
	}
	ZeroconfListener *l = br->listener;
	if (l->callback != nullptr)
		dispatch(l->callback, l, l->context, 1, interfaceIndex, br->name, hostTarget, br->type, br->domain);
}

void browseReply(DnssdRefHandle, uint32_t flags, uint32_t interfaceIndex, DnssdError error, const char *name,
    const char *type, const char *domain, void *context) {
	auto *l = static_cast<ZeroconfListener *>(context);
	if (error != DNSSD_ERR_NONE) {
		logerr_src(NETCONN_LOGSRC, "DNSServiceBrowse(%s) failed 0x%x", l->type, static_cast<unsigned>(error));
		return;
	}
	if ((flags & DNSSD_FLAG_ADD) == 0) {
		if (l->callback != nullptr)
			dispatch(l->callback, l, l->context, 0, interfaceIndex, name, name, type, domain);
		return;
	}
	// Resolved on the listener's thread, for up to 10 seconds, to learn the host. Meanwhile kRun
	// is not looked at, so a close has to wait for this too. If no good reply comes, the service
	// is not queued. The strings are only borrowed, which works because the resolve ends before
	// this reply returns.
	BrowseResolve br{l, name, type, domain, false};
	DnssdRefHandle ref = nullptr;
	const DnssdError res =
	    DnssdResolve(&ref, DNSSD_FLAG_FORCEMULTICAST, interfaceIndex, name, type, domain, browseResolveReply, &br);
	if (res != DNSSD_ERR_NONE) {
		logerr_src(NETCONN_LOGSRC, "DNSServiceResolve returned error %x", static_cast<unsigned>(res));
		return;
	}
	(void)processUntil(ref, &br.done, kBrowseResolveTimeoutMs);
	DnssdRefDeallocate(ref);
}

// Waits up to one second on the listener's condition (mutex held); a close
// ends the wait early.
void pauseListener(ZeroconfListener *l) {
	zul_mutex_lock(&l->mutex);
	// Tested under the mutex: a close that cleared kRun beforehand has already sent its broadcast,
	// and a wait begun now would run its full second.
	if ((l->flags & kRun) != 0)
		(void)zul_cond_timedwait(&l->cond, &l->mutex, kSecondNs);
	zul_mutex_unlock(&l->mutex);
}

void runZeroconfListener(void *arg) {
	auto *l = static_cast<ZeroconfListener *>(arg);
	int errors = 0;
	bool everStarted = false;
	for (;;) {
		zul_mutex_lock(&l->mutex);
		const bool run = (l->flags & kRun) != 0;
		zul_mutex_unlock(&l->mutex);
		if (!run)
			break;
		DnssdRefHandle ref = nullptr;
		const DnssdError berr = DnssdBrowse(&ref, 0, 0, l->type, "", browseReply, l);
		if (berr != DNSSD_ERR_NONE) {
			// If this call keeps failing from the start, four failures are each followed by a
			// pause of up to a second, and the fifth, with errors at 4, gives up;
			// Zeroconf_listen() then fails. Once a browse has worked, failures here are retried
			// until a close.
			if (!everStarted && errors > 3) {
				logerr_src(NETCONN_LOGSRC, "DNSServiceBrowse() failed: missing service?");
				errors = 3;
				goto end;
			}
			errors++;
			pauseListener(l);
			continue;
		}
		l->browse = ref;
		{
			zul_socket fd = DnssdRefSockFD(ref);
			if (fd < 0) {
				logerr_src(NETCONN_LOGSRC, "Failed to get a valid service socket descriptor");
				errors++;
				goto restart;
			}
			zul_mutex_lock(&l->mutex);
			// Counted once per thread, not per reconnection, to match the single decrement at
			// either exit.
			if (!everStarted)
				incKorvaneStat("discovery.listeners");
			everStarted = true;
			// Lets the waiting Zeroconf_listen() return. Each pass of the loop below starts with
			// the mutex held, for the test of kRun, and gives it up before polling.
			l->flags |= kStarted;
			zul_cond_broadcast(&l->cond);
			for (;;) {
				if ((l->flags & kRun) == 0) {
					zul_mutex_unlock(&l->mutex);
					goto stopped;
				}
				zul_mutex_unlock(&l->mutex);
				zul_iop *iop = zul_iop_alloc();
				const int pres = zul_netop_tcp_rpoll(iop, &fd, kPollMs);
				zul_iop_release(&iop);
				if (pres == EKORVANE_TIMEOUT) {
					zul_mutex_lock(&l->mutex);
					continue;
				}
				if (pres != EKORVANE_OK) {
					logerr_src(NETCONN_LOGSRC, "zul_netop_tcp_rpoll() failed for service browser '%s'", l->type);
					goto restart;
				}
				if (DnssdProcessResult(ref) == DNSSD_ERR_NONE) {
					errors = 0;
				} else {
					logerr_src(NETCONN_LOGSRC, "failed to process result for service browser '%s'", l->type);
					// When the count passes 3 the browse is dropped and a new one made; clearing
					// the count makes the restart below retry rather than give up.
					if (++errors > 3) {
						logerr_src(NETCONN_LOGSRC, "too many errors processing service results: reconnecting");
						errors = 0;
						goto restart;
					}
				}
				zul_mutex_lock(&l->mutex);
			}
		}
	restart:
		// Cleared before the reference goes, as the exit at stopped deallocates browse if it is
		// still set.
		l->browse = nullptr;
		DnssdRefDeallocate(ref);
		// With 3 or more counted failures the thread ends for good; three browses in a row without
		// a valid socket lead there.
		if (errors < 3) {
			// A failure right after a working browse waits before the next
			// try, so that a daemon that went away is not hammered.
			if (everStarted)
				pauseListener(l);
			continue;
		}
		goto end;
	}
stopped:
	if (l->browse != nullptr) {
		DnssdRefDeallocate(l->browse);
		l->browse = nullptr;
	}
	if (everStarted)
		decKorvaneStat("discovery.listeners");
	zul_mutex_lock(&l->mutex);
	// Replaces all flags, so kStarted disappears too. After the unlock the waiter may free the
	// listener, so nothing below may use l.
	l->flags = kStopped;
	zul_cond_broadcast(&l->cond);
	zul_mutex_unlock(&l->mutex);
	netThreadEnded();
	return;
end:
	if (everStarted)
		decKorvaneStat("discovery.listeners");
	zul_mutex_lock(&l->mutex);
	l->flags = kStopped | kFailed;
	zul_cond_broadcast(&l->cond);
	zul_mutex_unlock(&l->mutex);
	netThreadEnded();
}

void freeListener(ZeroconfListener *l) {
	(void)zul_mutex_destroy(&l->mutex);
	(void)zul_cond_destroy(&l->cond);
	freeText(&l->type);
	zul_free(l, sizeof *l);
}

// ---------------------------------------------------------------------------
// Look-up

struct AddrLookup {
	bool done;
	DnssdError error;
	uint32_t flags;
	bool inet;
	sockaddr_in address;
};

void addrReply(DnssdRefHandle, uint32_t flags, uint32_t, DnssdError error, const char *, const sockaddr *address,
    uint32_t, void *context) {
	auto *a = static_cast<AddrLookup *>(context);
	// Only the first answer counts, be it a failure or a removal; a later one in the same
	// processing step must not replace the address.
	if (a->done)
		return;
	a->done = true;
	a->error = error;
	a->flags = flags;
	if (error == DNSSD_ERR_NONE && address != nullptr && address->sa_family == AF_INET) {
		a->inet = true;
		memcpy(&a->address, address, sizeof a->address);
	}
}

struct ServiceLookup {
	bool done;
	bool answered;
	DnssdError error;
	uint16_t port; // network order
	uint16_t txtLength;
	// Holds the longest record a 16-bit length can state, so the copy in the reply needs no bound
	// check. At this size the struct is better off the stack, and the look-up allocates it.
	uint8_t txt[65535];
};

void lookupResolveReply(DnssdRefHandle, uint32_t flags, uint32_t, DnssdError error, const char *, const char *,
    uint16_t port, uint16_t txtLength, const unsigned char *txt, void *context) {
	auto *s = static_cast<ServiceLookup *>(context);
	if ((flags & DNSSD_FLAG_MORECOMING) == 0)
		s->done = true;
	if (s->answered)
		return;
	s->answered = true;
	s->error = error;
	if (error != DNSSD_ERR_NONE) {
		logerr_src(NETCONN_LOGSRC, "DNSServiceResolve() failed 0x%x", static_cast<unsigned>(error));
		return;
	}
	s->port = port;
	s->txtLength = txt != nullptr ? txtLength : 0;
	if (s->txtLength > 0)
		memcpy(s->txt, txt, s->txtLength);
}

void registerReply(
    DnssdRefHandle, uint32_t, DnssdError, const char *name, const char *type, const char *domain, void *) {
	loginfo_src(NETCONN_LOGSRC, "service register: %s %s %s", name, type, domain);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Life cycle

void ZeroconfInit(void) {
	zul_glock(kNetworkGlobalLock);
	if (!initialized) {
		DnssdPlatformInit();
		DiscoveryInit();
		(void)zul_mutex_init(&displock);
		(void)zul_cond_init(&dispcond);
		initialized = true;
	}
	zul_gunlock(kNetworkGlobalLock);
}

void ZeroconfFini(void) {
	// Comes first and outside the global lock, which ZeroconfStop() takes itself: the dispatch
	// thread must be gone before its lock and condition are destroyed.
	ZeroconfStop();
	zul_glock(kNetworkGlobalLock);
	if (initialized) {
		initialized = false;
		while (displist != nullptr) {
			ZeroconfDispatchNode *node = displist;
			displist = node->next;
			freeNode(node);
		}
		(void)zul_mutex_destroy(&displock);
		(void)zul_cond_destroy(&dispcond);
		DiscoveryFini();
	}
	zul_gunlock(kNetworkGlobalLock);
}

void ZeroconfStart(void) {
	zul_glock(kNetworkGlobalLock);
	const bool run = initialized && !zcstarted;
	if (run)
		zcstarted = true;
	zul_gunlock(kNetworkGlobalLock);
	if (!run)
		return;
	// The thread waits for the lock until its record is complete.
	zul_mutex_lock(&displock);
	disprunning = 1;
	netThreadCreating();
	if (zul_task_create(&dispthread, listener_dispatch_thread, nullptr) != 0) {
		netThreadEnded();
		disprunning = 0;
		dispatcherCreated = false;
		zul_mutex_unlock(&displock);
		logerr_src(NETCONN_LOGSRC, "Failed to create dns listener dispatch thread");
		return;
	}
	dispatcherCreated = true;
	incKorvaneStat("discovery.dispatchers");
	zul_mutex_unlock(&displock);
}

void ZeroconfStop(void) {
	zul_glock(kNetworkGlobalLock);
	const bool run = initialized && zcstarted;
	if (run)
		zcstarted = false;
	zul_gunlock(kNetworkGlobalLock);
	if (!run)
		return;
	zul_mutex_lock(&displock);
	if (dispatcherCreated) {
		disprunning = 0;
		zul_cond_broadcast(&dispcond);
		// Waits out the callback running now, then the end of the loop. A listener callback must
		// not call this, as it would wait for itself.
		while (disprunning != -1)
			(void)zul_cond_wait(&dispcond, &displock);
	}
	dispatcherCreated = false;
	zul_mutex_unlock(&displock);
}

// ---------------------------------------------------------------------------
// Listeners

int Zeroconf_listen(
    ZeroconfListenerHandle *listener, const char *type, ZeroconfListenerCallback callback, void *context) {
	if (!isInitialized())
		return EKORVANE_UNSUPPORTED;
	if (listener == nullptr || type == nullptr)
		return EKORVANE_FAULT;
	*listener = nullptr;
	auto *l = static_cast<ZeroconfListener *>(zul_alloc(sizeof(ZeroconfListener), ZULM_SLEEP | ZULM_ZERO));
	l->flags = kRun;
	(void)zul_mutex_init(&l->mutex);
	(void)zul_cond_init(&l->cond);
	l->type = copyText(type);
	l->callback = callback;
	l->context = context;
	netThreadCreating();
	if (zul_task_create(&l->thread, runZeroconfListener, l) != 0) {
		netThreadEnded();
		freeListener(l);
		return EKORVANE_UNEXPECTED;
	}
	zul_mutex_lock(&l->mutex);
	// Either flag ends the wait. A thread that started and then gave up before this test shows
	// only kStopped of the two, and counts as failed.
	while ((l->flags & (kStarted | kStopped)) == 0)
		(void)zul_cond_timedwait(&l->cond, &l->mutex, kSecondNs);
	const bool failed = (l->flags & kStopped) != 0;
	zul_mutex_unlock(&l->mutex);
	if (failed) {
		// Seeing kStopped under the mutex means the thread no longer uses l, so it can be freed
		// here, without a close.
		freeListener(l);
		return EKORVANE_UNEXPECTED;
	}
	*listener = l;
	return EKORVANE_OK;
}

void Zeroconf_listenclose(ZeroconfListenerHandle *listener) {
	if (!isInitialized() || listener == nullptr || *listener == nullptr)
		return;
	ZeroconfListener *l = *listener;
	zul_mutex_lock(&l->mutex);
	l->flags &= ~kRun;
	zul_cond_broadcast(&l->cond);
	releaseMDNSControlEntries(l);
	while ((l->flags & kStopped) == 0)
		(void)zul_cond_wait(&l->cond, &l->mutex);
	zul_mutex_unlock(&l->mutex);
	// Events of this listener still queued are dropped, and one whose
	// callback runs now is waited for (unless this is that callback): nothing
	// may use the listener once it is freed, and nothing of its kind may
	// reach the remote-server manager after the close.
	zul_mutex_lock(&displock);
	// The browse thread has stopped, so nothing queues events for l any more. p points at the link
	// to the current node, so removing the head needs no special case, and p advances only past a
	// node that stays.
	for (ZeroconfDispatchNode **p = &displist; *p != nullptr;) {
		ZeroconfDispatchNode *node = *p;
		if (node->listener == l) {
			*p = node->next;
			freeNode(node);
		} else {
			p = &node->next;
		}
	}
	// dispthread names a live thread only while dispatcherCreated is set. A callback may close its
	// own listener, and waiting for dispatching to change would then never end.
	const bool onDispatcher = dispatcherCreated && zul_task_equal(zul_self(), dispthread) != 0;
	while (!onDispatcher && dispatching == l)
		(void)zul_cond_wait(&dispcond, &displock);
	zul_mutex_unlock(&displock);
	freeListener(l);
	*listener = nullptr;
}

// ---------------------------------------------------------------------------
// Look-up

int Zeroconf_lookup(zul_iop *iop, ZeroconfListenerHandle, uint32_t interfaceIndex, const char *name, const char *host,
    const char *type, const char *domain, int protocol, zul_sockaddr *address, kv **txt) {
	if (!isInitialized())
		return NOTICE(iop, EKORVANE_UNSUPPORTED, "DNS-SD is not initialised");
	if (host == nullptr || address == nullptr)
		return NOTICE(iop, EKORVANE_FAULT, "no host or address");
	if (txt != nullptr)
		*txt = nullptr;

	AddrLookup a{};
	DnssdRefHandle ref = nullptr;
	if (DnssdGetAddrInfo(&ref, 0, 0, static_cast<uint32_t>(protocol), host, addrReply, &a) != DNSSD_ERR_NONE)
		return NOTICE(iop, EKORVANE_UNEXPECTED, "DNSServiceGetAddrInfo() failed for '%s'", host);
	int res = processUntil(ref, &a.done, kLookupTimeoutMs);
	DnssdRefDeallocate(ref);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "no address for '%s'", host);
	if (a.error != DNSSD_ERR_NONE)
		return NOTICE(
		    iop, EKORVANE_UNEXPECTED, "address look-up of '%s' failed 0x%x", host, static_cast<unsigned>(a.error));
	// An answer without this flag reports an address being withdrawn, so it is not used.
	if ((a.flags & DNSSD_FLAG_ADD) == 0)
		return NOTICE(iop, EKORVANE_NOENT, "address of '%s' went away", host);
	if (!a.inet)
		return NOTICE(iop, EKORVANE_UNEXPECTED, "'%s' has no IPv4 address", host);
	memset(address, 0, sizeof *address);
	memcpy(&address->s4, &a.address, sizeof a.address);

	auto *s = static_cast<ServiceLookup *>(zul_alloc(sizeof(ServiceLookup), ZULM_SLEEP | ZULM_ZERO));
	ref = nullptr;
	const DnssdError rerr = DnssdResolve(&ref, DNSSD_FLAG_FORCEMULTICAST, interfaceIndex, name, type,
	    domain != nullptr ? domain : "", lookupResolveReply, s);
	if (rerr != DNSSD_ERR_NONE) {
		logerr_src(NETCONN_LOGSRC, "DNSServiceResolve returned error %x", static_cast<unsigned>(rerr));
		zul_free(s, sizeof *s);
		return NOTICE(iop, EKORVANE_UNEXPECTED, "resolve of '%s' failed", name != nullptr ? name : "");
	}
	res = processUntil(ref, &s->done, kLookupTimeoutMs);
	DnssdRefDeallocate(ref);
	if (res == EKORVANE_OK && s->error != DNSSD_ERR_NONE)
		res = EKORVANE_UNEXPECTED;
	// With txt null the record is left undecoded. On failure parseTXTRecord() leaves *txt null, so
	// a caller has nothing to free after an error.
	if (res == EKORVANE_OK && txt != nullptr) {
		res = parseTXTRecord(s->txt, s->txtLength, txt);
		if (res != EKORVANE_OK)
			logerr_src(NETCONN_LOGSRC, "parseTXTRecord() failed");
	}
	// Read before s is freed. The reply holds the port in network order: bytes 0x1F 0x90 become
	// 8080.
	const uint16_t port = ntohs(s->port);
	zul_free(s, sizeof *s);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "resolve of '%s' failed", name != nullptr ? name : "");
	// The port, in host order, travels in the address's port field.
	address->s4.sin_port = port;
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Publishing

int Zeroconf_publish(
    zul_iop *iop, void **handle, const char *name, const char *host, const char *type, int port, void *txt) {
	if (!isInitialized())
		return NOTICE(iop, EKORVANE_UNSUPPORTED, "DNS-SD is not initialised");
	if (handle == nullptr || type == nullptr)
		return NOTICE(iop, EKORVANE_FAULT, "no handle or service type");
	*handle = nullptr;
	uint8_t *record = nullptr;
	uint16_t length = 0;
	if (mkTXTRecord(static_cast<const kv *>(txt), &record, &length) != EKORVANE_OK)
		return NOTICE(iop, EKORVANE_INVALID, "TXT record too large");
	DnssdRefHandle ref = nullptr;
	const DnssdError err = DnssdRegister(
	    &ref, 0, 0, name, type, "", host, htons(static_cast<uint16_t>(port)), length, record, registerReply, nullptr);
	freeTXTRecord(&record, length);
	if (err != DNSSD_ERR_NONE)
		return NOTICE(iop, EKORVANE_NETUNAVAIL, "DNSServiceRegister() failed 0x%x", static_cast<unsigned>(err));
	auto *ph = static_cast<ZeroconfPublishHandle *>(zul_alloc(sizeof(ZeroconfPublishHandle), ZULM_SLEEP | ZULM_ZERO));
	// The registration lasts as long as this reference, so it is kept until Zeroconf_unpublish()
	// deallocates it.
	ph->ref = ref;
	ph->host = host != nullptr ? copyText(host) : nullptr;
	ph->type = copyText(type);
	*handle = ph;
	return EKORVANE_OK;
}

void Zeroconf_unpublish(void **handle) {
	if (handle == nullptr || *handle == nullptr || !isInitialized())
		return;
	auto *ph = static_cast<ZeroconfPublishHandle *>(*handle);
	*handle = nullptr;
	DnssdRefDeallocate(ph->ref);
	freeText(&ph->host);
	freeText(&ph->type);
	zul_free(ph, sizeof *ph);
}

// ---------------------------------------------------------------------------
// TXT records

int mkTXTRecord(const kv *txt, uint8_t **buffer, uint16_t *length) {
	*buffer = nullptr;
	*length = 0;
	if (txt == nullptr)
		return EKORVANE_OK;
	size_t total = 0;
	// First pass: checks the limits and sums the exact size, which the second pass then fills.
	// Each entry is a length byte, the key and, if the value is not empty, an equals sign and the
	// value: auth with y takes 1 + 4 + 1 + 1 = 7 bytes.
	for (const kvent *e = txt->ents; e != nullptr; e = e->next) {
		const size_t key = strlen(e->key);
		const size_t value = e->value != nullptr ? strlen(e->value) : 0;
		if (key > 254)
			return EKORVANE_INVALID;
		// The length byte can state at most 255, which covers key, equals sign and value together:
		// a 4-letter key leaves 250 for the value.
		if (value > 0 && key + 1 + value > 255)
			return EKORVANE_INVALID;
		total += 1 + key + (value > 0 ? 1 + value : 0);
		if (total > ZEROCONF_TXT_MAX)
			return EKORVANE_INVALID;
	}
	if (total == 0)
		return EKORVANE_OK;
	auto *out = static_cast<uint8_t *>(zul_alloc(total, ZULM_SLEEP));
	size_t at = 0;
	for (const kvent *e = txt->ents; e != nullptr; e = e->next) {
		const size_t key = strlen(e->key);
		const size_t value = e->value != nullptr ? strlen(e->value) : 0;
		// The length byte does not count itself: it is 6 for auth=y. The sizes must be worked out
		// as in the first pass, or the copies would not fit the total bytes allocated.
		out[at++] = static_cast<uint8_t>(key + (value > 0 ? 1 + value : 0));
		memcpy(out + at, e->key, key);
		at += key;
		if (value > 0) {
			out[at++] = '=';
			memcpy(out + at, e->value, value);
			at += value;
		}
	}
	*buffer = out;
	*length = static_cast<uint16_t>(total);
	return EKORVANE_OK;
}

void freeTXTRecord(uint8_t **buffer, uint16_t length) {
	if (*buffer != nullptr) {
		// length must be the one mkTXTRecord() gave, which is the allocated size.
		zul_free(*buffer, length);
		*buffer = nullptr;
	}
}

int parseTXTRecord(const uint8_t *buffer, uint16_t length, kv **txt) {
	*txt = nullptr;
	// An empty record is a success with *txt null, so callers must be ready for a null kv, as
	// deviceServerListener() is.
	if (buffer == nullptr || length == 0)
		return EKORVANE_OK;
	kv *k = nullptr;
	if (newkv(&k) != 0)
		return EKORVANE_UNEXPECTED;
	char text[256];
	size_t at = 0;
	while (at < length) {
		const size_t n = buffer[at++];
		// at is already past the length byte and no greater than length, so the subtraction cannot
		// wrap. An entry that claims more than remains, such as 9 with 6 bytes left, fails the
		// whole record.
		if (n > static_cast<size_t>(length) - at) {
			kvfree(&k);
			return EKORVANE_UNEXPECTED;
		}
		// n comes from one byte, so at most 255 characters and the terminator go into text.
		memcpy(text, buffer + at, n);
		text[n] = '\0';
		at += n;
		// Splits at the first equals sign, so a=b=c gives key a and value b=c; an entry without
		// one gets an empty value.
		char *eq = strchr(text, '=');
		const char *value = "";
		if (eq != nullptr) {
			*eq = '\0';
			value = eq + 1;
		}
		if (kvset(k, nullptr, text, value) != 0) {
			kvfree(&k);
			return EKORVANE_UNEXPECTED;
		}
	}
	*txt = k;
	return EKORVANE_OK;
}

} // extern "C"

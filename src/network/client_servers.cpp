// The registry of remote device servers. Every enabled entry owns one
// connect-and-retry thread: it connects and logs in, sleeps while the
// connection lasts and, after a failure, waits a delay that grows with
// every attempt. The connection layer reports a closed connection, a
// refused login and a refused protocol version back to the entry.
//
// A removed entry leaves the registry at once: its name is free again and
// unknown to every call. It waits in a list of its own until its thread
// has ended; a reaper thread frees it then (the ending thread and the
// removal wake the reaper, which also wakes every removed entry whose
// thread still runs, so none outlives the reaper's period).
//
// Device servers found by discovery get entries of their own: they are
// looked up again before every attempt, and an entry whose server is no
// longer advertised ends after one more failed attempt.
//
// Lock order: a browse listener's mutex, the list lock (nclock), an
// entry's lock.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/lockorder.h"
#include "core/stats.h"
#include "korvane22/enums.h"
#include "korvane22/net.h"
#include "network/conn.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "network/dnssd_layer.h"
#include "util/log_internal.h"
#include "zul/kv.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_string.h"

namespace {

constexpr const char *kLogSource = "_korvane22netctl";
constexpr uint32_t kEntryMagic = 0x34f434f4;
constexpr uint64_t kSecond = 1000000000ull;
constexpr uint64_t kInitialDelay = 2 * kSecond;
constexpr uint64_t kUserDelayStep = kSecond;
constexpr uint64_t kUserDelayMax = 16 * kSecond;
constexpr uint64_t kOtherDelayMax = 3600 * kSecond;
constexpr uint64_t kReaperPeriod = 5 * kSecond;
constexpr uint64_t kNetworkGlobalLock = 1;
constexpr uint32_t kCallerFlagMask = 0xf0000000u;

constexpr int kReaperStarting = 1;
constexpr int kReaperRunning = 2;
constexpr int kReaperStopRequested = 3;
constexpr int kReaperStopped = 4;

struct NetworkControlEntry {
	uint32_t magic;
	uint32_t type;
	char *name;
	char *host;
	char *serviceType;
	char *domain;
	char *password;
	int port;
	int family;
	uint32_t flags;
	uint32_t interfaceIndex;
	zul_task thread;
	zul_tlock *lock; // class 10031
	zul_cond cond;
	void *listener;
	KorvaneNetConn *connection; // one reference while set
	uint64_t retryDelay;
	uint32_t failures;
	// Counts password changes, so that a login refused for the password of
	// before a change does not stop the entry from trying the new one.
	uint32_t passwordChanges;
	NetworkControlEntry *next;
};

// Read without a lock by the calls, which answer at once when the manager
// is gone (after the library's shut-down).
std::atomic<bool> ncInitialized{false};
int ncstarted = 0; // under the global lock
NetworkControlEntry *entries = nullptr;
// Removed entries whose thread may still run, under nclock.
NetworkControlEntry *removedEntries = nullptr;
// Under nclock: entries are added only while the manager runs, so that
// none is left once its stop has taken the lists.
bool ncAccepting = false;
zul_tlock *nclock = nullptr; // class 10030
zul_cond nccond;
int reaperState = 0;
bool reaperRunning = false;
zul_task nctask;

char *copyText(const char *text) { return text != nullptr ? zul_strdup(text) : nullptr; }

void freeText(char **text) {
	if (*text != nullptr) {
		zul_free(*text, strlen(*text) + 1);
		*text = nullptr;
	}
}

bool isStarted() {
	if (!ncInitialized.load())
		return false;
	zul_glock(kNetworkGlobalLock);
	const int v = ncstarted;
	zul_gunlock(kNetworkGlobalLock);
	return v != 0;
}

void freeNetworkControlEntry(NetworkControlEntry *e) {
	freeText(&e->name);
	freeText(&e->host);
	freeText(&e->serviceType);
	freeText(&e->domain);
	freeText(&e->password);
	zul_tlock_destroy(&e->lock);
	zul_cond_destroy(&e->cond);
	e->magic = 0;
	zul_free(e, sizeof *e);
}

NetworkControlEntry *entryOf(KorvaneNetConn *conn) {
	if (conn == nullptr)
		return nullptr;
	auto *e = static_cast<NetworkControlEntry *>(__atomic_load_n(&conn->privdata, __ATOMIC_ACQUIRE));
	if (e == nullptr || e->magic != kEntryMagic)
		return nullptr;
	return e;
}

void runNetworkControlEntry(void *arg);

// The entry's lock is held.
int enableNetworkControlEntry(NetworkControlEntry *e) {
	e->flags |= NETCONTROL_ENABLED;
	if ((e->flags & NETCONTROL_RUNNING) != 0)
		return EKORVANE_OK;
	// Marked running before the thread exists, so that a second enable
	// never starts a second thread.
	e->flags |= NETCONTROL_RUNNING;
	incKorvaneStat("server.netcontrol.entrytasks");
	netThreadCreating();
	const int res = zul_task_create(&e->thread, runNetworkControlEntry, e);
	if (res != 0) {
		netThreadEnded();
		e->flags &= ~NETCONTROL_RUNNING;
		decKorvaneStat("server.netcontrol.entrytasks");
		return res;
	}
	incKorvaneStat("server.netcontrol.entrytasks_ever");
	return EKORVANE_OK;
}

// The entry of that name with its lock held, or null.
NetworkControlEntry *getNetworkControlEntry(const char *name) {
	zul_tlock_lock(nclock);
	NetworkControlEntry *e = entries;
	while (e != nullptr && strcmp(e->name, name) != 0)
		e = e->next;
	if (e != nullptr)
		zul_tlock_lock(e->lock);
	zul_tlock_unlock(nclock);
	return e;
}

// Takes the entry out of the registry into the removed list, marked
// removed and disabled, and wakes its thread and the reaper; nclock and the
// entry's lock are held. p is the link that points at the entry.
void removeEntry(NetworkControlEntry **p, NetworkControlEntry *e) {
	*p = e->next;
	e->next = removedEntries;
	removedEntries = e;
	e->flags &= ~NETCONTROL_ENABLED;
	e->flags |= NETCONTROL_REMOVED;
	zul_cond_broadcast(&e->cond);
	zul_cond_broadcast(&nccond);
}

int addKorvaneServer(uint32_t kind, uint32_t flags, bool returnLocked, int family, const char *name, const char *host,
    int port, const char *password, NetworkControlEntry **out) {
	if (name == nullptr || password == nullptr)
		return EKORVANE_FAULT;
	if (!validServerName(name)) {
		logerr_src(kLogSource, "invalid server name '%s'", name);
		return EKORVANE_INVALIDARG;
	}
	zul_tlock_lock(nclock);
	if (!ncAccepting) {
		zul_tlock_unlock(nclock);
		return EKORVANE_CLOSED;
	}
	for (NetworkControlEntry *e = entries; e != nullptr; e = e->next) {
		if (strcmp(e->name, name) == 0) {
			zul_tlock_unlock(nclock);
			return EKORVANE_DUPLICATE;
		}
	}
	auto *e = static_cast<NetworkControlEntry *>(zul_alloc(sizeof(NetworkControlEntry), ZULM_SLEEP | ZULM_ZERO));
	e->magic = kEntryMagic;
	e->type = kind;
	e->name = copyText(name);
	e->password = copyText(password);
	if (host != nullptr) {
		e->host = copyText(host);
		e->serviceType = copyText("_korvane22server._tcp");
		e->domain = copyText("local.");
	}
	e->port = port;
	e->family = family;
	e->retryDelay = kInitialDelay;
	e->lock = zul_tlock_create(KORVANE_LOCKCLASS_REMOTESERVER, 0);
	(void)zul_cond_init(&e->cond);
	zul_tlock_lock(e->lock);
	e->flags = flags & ~NETCONTROL_ENABLED;
	if ((flags & NETCONTROL_ENABLED) != 0) {
		const int res = enableNetworkControlEntry(e);
		if (res != EKORVANE_OK) {
			zul_tlock_unlock(e->lock);
			zul_tlock_unlock(nclock);
			freeNetworkControlEntry(e);
			return res;
		}
	}
	e->next = entries;
	entries = e;
	if (!returnLocked)
		zul_tlock_unlock(e->lock);
	zul_tlock_unlock(nclock);
	if (out != nullptr)
		*out = e;
	return EKORVANE_OK;
}

void growDelay(NetworkControlEntry *e) {
	if ((e->flags & NETCONTROL_USER) != 0) {
		e->retryDelay += kUserDelayStep;
		if (e->retryDelay > kUserDelayMax)
			e->retryDelay = kUserDelayMax;
	} else {
		e->retryDelay *= 2;
		if (e->retryDelay > kOtherDelayMax)
			e->retryDelay = kOtherDelayMax;
	}
}

// A discovered entry that cannot be served any more: not connected, and
// its look-up failed or its server is no longer advertised.
bool entryFailing(const NetworkControlEntry *e) {
	if ((e->flags & NETCONTROL_CONNECTED) != 0)
		return false;
	return (e->flags & NETCONTROL_LOOKUPFAILED) != 0 ||
	       ((e->flags & NETCONTROL_MDNS) != 0 && (e->flags & NETCONTROL_ADVERTISED) == 0);
}

// The TXT record's value of key as a number, 0 when absent.
int txtNumber(kv *txt, const char *key) { return txt != nullptr ? kvgeti32(txt, key, 0) : 0; }

// One connect attempt; the entry's lock is held on entry and on return,
// and released while connecting. A discovered entry is looked up first and
// connected to by its numeric address, only when its TXT record announces
// the TXT format and the protocol major version this library speaks.
void connectOnce(NetworkControlEntry *e) {
	const uint32_t flags = e->flags;
	const bool discovered = (flags & NETCONTROL_MDNS) != 0 && e->listener != nullptr;
	char *host = copyText(e->host);
	char *serviceType = copyText(e->serviceType);
	char *domain = copyText(e->domain);
	char *password = copyText(e->password != nullptr ? e->password : "");
	const uint32_t passwordChanges = e->passwordChanges;
	int port = e->port;
	const int family = e->family;
	const uint32_t failures = e->failures;
	const uint32_t interfaceIndex = e->interfaceIndex;
	auto *listener = static_cast<ZeroconfListenerHandle>(e->listener);
	const bool tries = (flags & (NETCONTROL_AUTHFAILED | NETCONTROL_PROTOFAILED)) == 0 && host != nullptr;
	if (discovered && tries)
		e->flags &= ~NETCONTROL_LOOKUPFAILED;
	zul_tlock_unlock(e->lock);

	KorvaneNetConn *conn = nullptr;
	int res = EKORVANE_UNEXPECTED;
	bool attempted = false;
	bool lookupFailed = false;
	bool versionRefused = false;
	if ((flags & NETCONTROL_AUTHFAILED) == 0) {
		loginfo_src(
		    kLogSource, "network control entry %s not connected (failures=%d)", e->name, static_cast<int>(failures));
		if (tries && discovered) {
			zul_sockaddr address;
			kv *txt = nullptr;
			zul_iop *iop = zul_iop_alloc();
			const int lres = Zeroconf_lookup(
			    iop, listener, interfaceIndex, e->name, host, serviceType, domain, AF_INET, &address, &txt);
			zul_iop_release(&iop);
			if (lres != EKORVANE_OK) {
				lookupFailed = true;
				logerr_src(kLogSource, "Zeroconf_lookup() failed [%s] for host '%s [%s]' on interface 0x%x",
				    zul_notice_name(static_cast<uint32_t>(lres)), e->name, host, interfaceIndex);
			} else {
				char addr[33];
				if (inet_ntop(AF_INET, &address.s4.sin_addr, addr, sizeof addr) == nullptr)
					snprintf(addr, sizeof addr, "?");
				port = address.s4.sin_port;
				const int txtvers = txtNumber(txt, "txtvers");
				const int pmajor = txtNumber(txt, "protocolmajor");
				if (txtvers != 1) {
					loginfo_src(kLogSource, "server %s (%s:%d) boardcasting txtvers version %d: ignoring server",
					    e->name, addr, port, txtvers);
					versionRefused = true;
				} else if (pmajor != NETCONN_PROTOCOL_MAJOR) {
					loginfo_src(kLogSource, "server %s (%s:%d) boardcasting protocol version %d: ignoring server",
					    e->name, addr, port, pmajor);
					versionRefused = true;
				} else {
					loginfo_src(
					    kLogSource, "network control entry %s: connecting to %s (%s:%d)", e->name, host, addr, port);
					attempted = true;
					res = clientConnect(family, addr, port, password, NETCONN_PROTOCOL, NETCONN_PROTOCOL_MAJOR,
					    NETCONN_PROTOCOL_MINOR, handleDeviceClientRequest, e, &conn);
					if (res != EKORVANE_OK)
						loginfo_src(kLogSource, "failed to connect to MDNS server %s [%s] (%s:%d): %d", e->name, host,
						    addr, port, res);
				}
			}
			kvfree(&txt);
		} else if (tries) {
			attempted = true;
			res = clientConnect(family, host, port, password, NETCONN_PROTOCOL, NETCONN_PROTOCOL_MAJOR,
			    NETCONN_PROTOCOL_MINOR, handleDeviceClientRequest, e, &conn);
			if (res != EKORVANE_OK)
				logwarn_src(kLogSource, "failed to connect to server %s (%s:%d):%d", e->name, host, port, res);
		}
	}
	if (password != nullptr) {
		memset(password, 0, strlen(password));
		freeText(&password);
	}

	zul_tlock_lock(e->lock);
	// The password changed while this attempt used the old one: a refusal
	// of the old one says nothing of the new, which is tried next.
	if (e->passwordChanges != passwordChanges)
		e->flags &= ~NETCONTROL_AUTHFAILED;
	if (lookupFailed)
		e->flags |= NETCONTROL_LOOKUPFAILED;
	if (versionRefused)
		e->flags |= NETCONTROL_PROTOFAILED;
	if (attempted && res == EKORVANE_OK) {
		e->retryDelay = kInitialDelay;
		e->failures = 0;
		e->flags |= NETCONTROL_EVERCONNECTED;
		// A connection that already ended (its server closed it at once)
		// has told the entry before the entry held it.
		if (KorvaneCKFlags(conn, NETCONN_CLOSED) != 0) {
			// Its reader still reports the close to this entry: wait for it
			// without the entry's lock.
			zul_tlock_unlock(e->lock);
			waitForKorvaneNetConnThread(conn);
			KorvaneRelease(&conn);
			zul_tlock_lock(e->lock);
		} else {
			e->connection = conn;
			e->flags |= NETCONTROL_CONNECTED;
			loginfo_src(kLogSource, "network control entry %s connected to %s:%d", e->name, host, port);
		}
	} else if (attempted) {
		e->failures++;
	}
	freeText(&host);
	freeText(&serviceType);
	freeText(&domain);
}

void runNetworkControlEntry(void *arg) {
	auto *e = static_cast<NetworkControlEntry *>(arg);
	zul_tlock_lock(e->lock);
	e->flags |= NETCONTROL_RUNNING;
	loginfo_src(kLogSource, "started network control entry for %s", e->name);
	for (;;) {
		while ((e->flags & NETCONTROL_ENABLED) != 0) {
			if ((e->flags & NETCONTROL_CONNECTED) == 0 && e->type == KORVANESERVER_DEVICEREMOTE)
				connectOnce(e);
			if (entryFailing(e))
				break;
			if ((e->flags & NETCONTROL_ENABLED) == 0)
				continue;
			if ((e->flags & NETCONTROL_CONNECTED) != 0) {
				(void)zul_tlock_wait(&e->cond, e->lock);
			} else {
				if (e->retryDelay < kInitialDelay)
					e->retryDelay = kInitialDelay;
				logdebug_src(kLogSource, "%s: waiting %u (0x%x)", e->name,
				    static_cast<unsigned>(e->retryDelay / 1000000), e->flags);
				(void)zul_tlock_timedwait(&e->cond, e->lock, e->retryDelay);
				growDelay(e);
				logverbose_src(kLogSource, "%s: woke %u", e->name, static_cast<unsigned>(e->retryDelay / 1000000));
			}
			logdebug_src(kLogSource, "%s: woke", e->name);
		}
		if ((e->flags & NETCONTROL_ENABLED) == 0)
			loginfo_src(kLogSource, "network control entry %s disabled (0x%x)", e->name, e->flags);
		else
			loginfo_src(kLogSource, "network control entry %s failing (0x%x)", e->name, e->flags);
		KorvaneNetConn *conn = e->connection;
		e->connection = nullptr;
		if (conn != nullptr)
			e->flags &= ~NETCONTROL_CONNECTED;
		zul_tlock_unlock(e->lock);
		if (conn != nullptr) {
			stopAndWaitForKorvaneNetConnThread(conn);
			KorvaneRelease(&conn);
		}
		zul_tlock_lock(e->lock);
		// Enabled again while this thread was ending: it goes on serving
		// the entry instead of leaving it without a thread.
		if ((e->flags & NETCONTROL_ENABLED) != 0 && (e->flags & NETCONTROL_REMOVED) == 0 && !entryFailing(e))
			continue;
		break;
	}
	// Counted down while the entry is still known to run: a stop waits for
	// the flag, and nothing of this thread may run after it returns.
	decKorvaneStat("server.netcontrol.entrytasks");
	const bool removed = (e->flags & NETCONTROL_REMOVED) != 0;
	e->flags &= ~NETCONTROL_RUNNING;
	zul_cond_broadcast(&e->cond);
	zul_tlock_unlock(e->lock);
	// A removed entry may go now: the reaper is woken (the entry itself may
	// be freed from here on). The lock outlives every thread of the layer.
	if (removed) {
		zul_tlock_lock(nclock);
		zul_cond_broadcast(&nccond);
		zul_tlock_unlock(nclock);
	}
	netThreadEnded();
}

void runNetworkControl(void *) {
	zul_tlock_lock(nclock);
	if (reaperState != kReaperStarting) {
		reaperState = kReaperStopped;
		zul_cond_broadcast(&nccond);
		zul_tlock_unlock(nclock);
		netThreadEnded();
		return;
	}
	reaperState = kReaperRunning;
	while (reaperState == kReaperRunning) {
		for (NetworkControlEntry **p = &removedEntries; *p != nullptr;) {
			NetworkControlEntry *e = *p;
			zul_tlock_lock(e->lock);
			e->flags &= ~NETCONTROL_ENABLED;
			if ((e->flags & (NETCONTROL_RUNNING | NETCONTROL_CONNECTED)) == 0) {
				*p = e->next;
				zul_tlock_unlock(e->lock);
				freeNetworkControlEntry(e);
				continue;
			}
			// Its thread still runs (a connected one sleeps until woken):
			// woken, it ends and wakes this thread again.
			zul_cond_broadcast(&e->cond);
			zul_tlock_unlock(e->lock);
			p = &e->next;
		}
		(void)zul_tlock_timedwait(&nccond, nclock, kReaperPeriod);
	}
	reaperState = kReaperStopped;
	zul_cond_broadcast(&nccond);
	zul_tlock_unlock(nclock);
	netThreadEnded();
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Life cycle

void NetworkControlInit(void) {
	zul_glock(kNetworkGlobalLock);
	if (!ncInitialized) {
		entries = nullptr;
		removedEntries = nullptr;
		nclock = zul_tlock_create(KORVANE_LOCKCLASS_REMOTESERVERS, 0);
		(void)zul_cond_init(&nccond);
		ncInitialized = true;
	}
	zul_gunlock(kNetworkGlobalLock);
}

void NetworkControlFini(void) {
	zul_glock(kNetworkGlobalLock);
	if (ncInitialized && ncstarted == 0) {
		zul_tlock_destroy(&nclock);
		zul_cond_destroy(&nccond);
		ncInitialized = false;
	}
	zul_gunlock(kNetworkGlobalLock);
}

// Marks the control thread started or stopped when it was initialized and
// is not so yet; true when this call changed it.
static bool switchStarted(bool started) {
	zul_glock(kNetworkGlobalLock);
	const bool run = ncInitialized && (ncstarted != 0) != started;
	if (run)
		ncstarted = started ? 1 : 0;
	zul_gunlock(kNetworkGlobalLock);
	return run;
}

void NetworkControlStart(void) {
	if (!switchStarted(true))
		return;
	zul_tlock_lock(nclock);
	ncAccepting = true;
	reaperState = kReaperStarting;
	netThreadCreating();
	reaperRunning = zul_task_create(&nctask, runNetworkControl, nullptr) == 0;
	if (!reaperRunning)
		netThreadEnded();
	zul_tlock_unlock(nclock);
	if (!reaperRunning)
		logerr_src(kLogSource, "failed to start the network control thread");
}

void NetworkControlStop(void) {
	if (!switchStarted(false))
		return;
	zul_tlock_lock(nclock);
	ncAccepting = false;
	reaperState = kReaperStopRequested;
	zul_cond_broadcast(&nccond);
	// A reaper that never started is not waited for.
	while (reaperRunning && reaperState != kReaperStopped)
		(void)zul_tlock_wait(&nccond, nclock);
	reaperRunning = false;
	// The removed entries are stopped and freed with the others.
	NetworkControlEntry *list = entries;
	entries = nullptr;
	if (list == nullptr) {
		list = removedEntries;
	} else {
		NetworkControlEntry *last = list;
		while (last->next != nullptr)
			last = last->next;
		last->next = removedEntries;
	}
	removedEntries = nullptr;
	for (NetworkControlEntry *e = list; e != nullptr; e = e->next) {
		zul_tlock_lock(e->lock);
		e->flags &= ~NETCONTROL_ENABLED;
		if (e->connection != nullptr)
			(void)stopKorvaneNetConn(e->connection);
		zul_cond_broadcast(&e->cond);
		zul_tlock_unlock(e->lock);
	}
	zul_tlock_unlock(nclock);
	while (list != nullptr) {
		NetworkControlEntry *e = list;
		list = e->next;
		zul_tlock_lock(e->lock);
		e->flags &= ~NETCONTROL_ENABLED;
		zul_cond_broadcast(&e->cond);
		while ((e->flags & (NETCONTROL_RUNNING | NETCONTROL_CONNECTED)) != 0)
			(void)zul_tlock_wait(&e->cond, e->lock);
		zul_tlock_unlock(e->lock);
		freeNetworkControlEntry(e);
	}
}

void NetworkControlRemoveAll(void) {
	if (!ncInitialized)
		return;
	int drops = 0;
	zul_tlock_lock(nclock);
	while (entries != nullptr) {
		NetworkControlEntry *e = entries;
		zul_tlock_lock(e->lock);
		if ((e->flags & NETCONTROL_USER) != 0)
			drops++;
		removeEntry(&entries, e);
		zul_tlock_unlock(e->lock);
	}
	zul_tlock_unlock(nclock);
	while (drops-- > 0)
		KorvaneNet_stop();
}

int networkControlRemovedEntries(void) {
	if (!ncInitialized)
		return 0;
	int count = 0;
	zul_tlock_lock(nclock);
	for (NetworkControlEntry *e = removedEntries; e != nullptr; e = e->next)
		count++;
	zul_tlock_unlock(nclock);
	return count;
}

// ---------------------------------------------------------------------------
// Callbacks of the connection layer

void clientClosed(KorvaneNetConn *conn) {
	NetworkControlEntry *e = entryOf(conn);
	if (e == nullptr)
		return;
	KorvaneNetConn *held = nullptr;
	zul_tlock_lock(e->lock);
	logdebug_src(kLogSource, "%s: closed", e->name);
	if (e->connection == conn) {
		held = e->connection;
		e->connection = nullptr;
		e->flags &= ~NETCONTROL_CONNECTED;
	}
	__atomic_store_n(&conn->privdata, nullptr, __ATOMIC_RELEASE);
	zul_cond_broadcast(&e->cond);
	zul_tlock_unlock(e->lock);
	if (held != nullptr)
		KorvaneRelease(&held);
}

void clientAuthFailed(KorvaneNetConn *conn) {
	NetworkControlEntry *e = entryOf(conn);
	if (e == nullptr) {
		loginfo_src(kLogSource, "client auth failed");
		return;
	}
	zul_tlock_lock(e->lock);
	loginfo_src(kLogSource, "client auth failed for %s", e->name);
	e->flags |= NETCONTROL_AUTHFAILED;
	zul_tlock_unlock(e->lock);
}

void clientProtocolFailure(KorvaneNetConn *conn) {
	NetworkControlEntry *e = entryOf(conn);
	if (e == nullptr)
		return;
	zul_tlock_lock(e->lock);
	e->flags |= NETCONTROL_PROTOFAILED;
	zul_tlock_unlock(e->lock);
}

const char *clientGetHostName(KorvaneNetConn *conn) {
	NetworkControlEntry *e = entryOf(conn);
	return e != nullptr ? e->host : nullptr;
}

int networkControlEntryState(const char *name, uint32_t *flags, uint32_t *failures) {
	if (name == nullptr || !ncInitialized)
		return EKORVANE_FAULT;
	NetworkControlEntry *e = getNetworkControlEntry(name);
	if (e == nullptr)
		return EKORVANE_NOENT;
	if (flags != nullptr)
		*flags = e->flags;
	if (failures != nullptr)
		*failures = e->failures;
	zul_tlock_unlock(e->lock);
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Application functions

int KorvaneNet_addServer(const char *name, const char *address, int port, const char *password, uint32_t flags) {
	if (address == nullptr || password == nullptr)
		return EKORVANE_FAULT;
	const int started = KorvaneNet_start();
	if (started != EKORVANE_OK)
		return started;
	const int res =
	    addKorvaneServer(KORVANESERVER_DEVICEREMOTE, NETCONTROL_ENABLED | NETCONTROL_USER | (flags & kCallerFlagMask),
	        false, AF_INET, name, address, port, password, nullptr);
	if (res != EKORVANE_OK) {
		logerr_src(kLogSource, "failed to add server '%s'", address);
		KorvaneNet_stop();
	}
	return res;
}

int KorvaneNet_removeServer(const char *name) {
	if (name == nullptr)
		return EKORVANE_FAULT;
	if (!ncInitialized)
		return EKORVANE_OK;
	zul_tlock_lock(nclock);
	NetworkControlEntry **p = &entries;
	while (*p != nullptr && strcmp((*p)->name, name) != 0)
		p = &(*p)->next;
	NetworkControlEntry *e = *p;
	if (e == nullptr) {
		zul_tlock_unlock(nclock);
		return EKORVANE_OK;
	}
	zul_tlock_lock(e->lock);
	const bool dropReference = (e->flags & NETCONTROL_USER) != 0;
	removeEntry(p, e);
	zul_tlock_unlock(e->lock);
	zul_tlock_unlock(nclock);
	if (dropReference)
		KorvaneNet_stop();
	return EKORVANE_OK;
}

int KorvaneNet_enableServer(const char *name) {
	if (!isStarted())
		return EKORVANE_CLOSED;
	if (name == nullptr)
		return EKORVANE_FAULT;
	NetworkControlEntry *e = getNetworkControlEntry(name);
	if (e == nullptr)
		return EKORVANE_NOENT;
	if ((e->flags & NETCONTROL_PLACEHOLDER) != 0) {
		zul_tlock_unlock(e->lock);
		return EKORVANE_OK;
	}
	e->flags &= ~(NETCONTROL_AUTHFAILED | NETCONTROL_PROTOFAILED);
	e->retryDelay = kInitialDelay;
	e->failures = 0;
	const int res = enableNetworkControlEntry(e);
	zul_cond_broadcast(&e->cond);
	zul_tlock_unlock(e->lock);
	return res;
}

int KorvaneNet_disableServer(const char *name, uint32_t flags) {
	if (!isStarted())
		return EKORVANE_CLOSED;
	if (name == nullptr)
		return EKORVANE_FAULT;
	NetworkControlEntry *e = getNetworkControlEntry(name);
	if (e == nullptr)
		return addKorvaneServer(KORVANESERVER_NONE, 0, false, AF_INET, name, nullptr, 0, "", nullptr);
	e->flags &= ~NETCONTROL_ENABLED;
	if ((flags & KORVANENET_FLAG_RESET) != 0)
		e->flags &= ~(NETCONTROL_AUTHFAILED | NETCONTROL_PROTOFAILED);
	zul_cond_broadcast(&e->cond);
	zul_tlock_unlock(e->lock);
	return EKORVANE_OK;
}

int KorvaneNet_setServerPassword(const char *name, const char *password) {
	if (!isStarted())
		return EKORVANE_CLOSED;
	if (name == nullptr || password == nullptr)
		return EKORVANE_FAULT;
	NetworkControlEntry *e = getNetworkControlEntry(name);
	if (e == nullptr)
		return addKorvaneServer(
		    KORVANESERVER_NONE, NETCONTROL_PLACEHOLDER, false, AF_INET, name, nullptr, 0, password, nullptr);
	e->flags &= ~NETCONTROL_AUTHFAILED;
	if (e->password != nullptr) {
		memset(e->password, 0, strlen(e->password));
		freeText(&e->password);
	}
	e->password = copyText(password);
	e->passwordChanges++;
	zul_cond_broadcast(&e->cond);
	zul_tlock_unlock(e->lock);
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Discovered servers

int KorvaneNet_discoveredServer(ZeroconfListenerHandle listener, uint32_t flags, uint32_t interfaceIndex, uint32_t kind,
    const char *name, const char *host, const char *type, const char *domain, int port) {
	if (host == nullptr || type == nullptr || domain == nullptr)
		return EKORVANE_FAULT;
	if (name == nullptr || !ncInitialized)
		return EKORVANE_FAULT;
	loginfo_src(kLogSource, "Discovered Server: %s", name);
	NetworkControlEntry *e = getNetworkControlEntry(name);
	if (e != nullptr) {
		e->flags |= NETCONTROL_ADVERTISED;
		int res = EKORVANE_OK;
		if ((e->flags & NETCONTROL_PLACEHOLDER) != 0) {
			// A password was set for this name before it was found.
			e->retryDelay = kInitialDelay;
			e->failures = 0;
			e->flags &= ~NETCONTROL_PLACEHOLDER;
			e->flags |= NETCONTROL_MDNS;
			e->type = kind;
			e->interfaceIndex = interfaceIndex;
			e->listener = listener;
			e->family = AF_INET;
			freeText(&e->host);
			freeText(&e->serviceType);
			freeText(&e->domain);
			e->host = copyText(host);
			e->serviceType = copyText(type);
			e->domain = copyText(domain);
			e->port = port;
			res = enableNetworkControlEntry(e);
		} else if ((e->flags & NETCONTROL_MDNS) != 0) {
			e->retryDelay = kInitialDelay;
			e->failures = 0;
			e->flags &= ~(NETCONTROL_AUTHFAILED | NETCONTROL_PROTOFAILED | NETCONTROL_LOOKUPFAILED);
			if ((e->flags & NETCONTROL_ENABLED) != 0 && (e->flags & NETCONTROL_RUNNING) != 0) {
				loginfo_src(kLogSource, "network control entry for %s rediscovered", e->name);
			} else {
				loginfo_src(kLogSource, "network control entry for %s rediscovered (enabling)", e->name);
				e->port = port;
				e->interfaceIndex = interfaceIndex;
				e->listener = listener;
				res = enableNetworkControlEntry(e);
			}
		} else {
			logerr_src(kLogSource, "non-MDNS server already exists '%s'", host);
			res = EKORVANE_EXIST;
		}
		zul_cond_broadcast(&e->cond);
		zul_tlock_unlock(e->lock);
		return res;
	}
	int res = addKorvaneServer(kind, NETCONTROL_MDNS | NETCONTROL_ADVERTISED | (flags & kCallerFlagMask), true, AF_INET,
	    name, host, port, "", &e);
	if (res != EKORVANE_OK) {
		logerr_src(kLogSource, "failed to add MDNS discovered server '%s'", host);
		return res;
	}
	e->retryDelay = kInitialDelay;
	e->failures = 0;
	e->interfaceIndex = interfaceIndex;
	e->listener = listener;
	res = enableNetworkControlEntry(e);
	zul_tlock_unlock(e->lock);
	return res;
}

int KorvaneNet_undiscoveredServer(const char *name) {
	if (name == nullptr || !ncInitialized)
		return EKORVANE_FAULT;
	loginfo_src(kLogSource, "UnDiscovered Server: %s", name);
	NetworkControlEntry *e = getNetworkControlEntry(name);
	if (e == nullptr)
		return EKORVANE_NOENT;
	e->flags &= ~NETCONTROL_ADVERTISED;
	zul_cond_broadcast(&e->cond);
	zul_tlock_unlock(e->lock);
	return EKORVANE_OK;
}

void releaseMDNSControlEntries(ZeroconfListenerHandle listener) {
	if (!ncInitialized)
		return;
	zul_tlock_lock(nclock);
	for (NetworkControlEntry **p = &entries; *p != nullptr;) {
		NetworkControlEntry *e = *p;
		zul_tlock_lock(e->lock);
		if ((e->flags & NETCONTROL_MDNS) != 0 && e->listener == listener) {
			removeEntry(p, e);
			zul_tlock_unlock(e->lock);
			continue;
		}
		zul_tlock_unlock(e->lock);
		p = &e->next;
	}
	zul_tlock_unlock(nclock);
}

} // extern "C"

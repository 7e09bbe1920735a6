// The network layer's two levels of life: its parts are set up once with
// the library and torn down with it; their threads run only while some
// user holds a networking reference (a device server, a remote server, a
// discovery kind). The first reference starts the parts, the last one
// stops them. The library's shut-down stops whatever still runs and gives
// up the references still held; networking then refuses new references
// until the library starts again.
#include <pthread.h>
#include <stdlib.h>

#include <atomic>

#include "core/callbacks.h"

#include "korvane22/enums.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"

namespace {

// Key of the runtime's global lock that guards the counters below.
constexpr uint64_t kNetworkGlobalLock = 1;

int networkStartRefCnt = 0;
int networkStarted = 0;
// The last reference's stop is still stopping the parts: a new first start
// waits for it, so that parts are never started while they stop.
int networkStopping = 0;
// Set by the shut-down (1 while it stops networking, 2 once it is done),
// cleared by the next start-up of the library: no reference is taken
// meanwhile, and the drop of one that the shut-down gave up is ignored.
// Changed under the global lock; once it is 2 it is read without that
// lock, which no longer exists after the shut-down.
constexpr int kShuttingDown = 1;
constexpr int kShutDown = 2;
std::atomic<int> networkClosed{0};

// The threads of the network layer that have not ended yet. Statically
// initialised and never destroyed: threads that networking's own stop does
// not wait for may still end while the process exits.
pthread_mutex_t threadsLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t threadsEnded = PTHREAD_COND_INITIALIZER;
int threadsLeft = 0; // under threadsLock

// Stops the parts; the caller marked networkStopping.
void stopParts() {
	loginfo_src(NETCONN_LOGSRC, "Stopping Networking");
	ServersStop();
	ServerStop();
	NetworkControlStop();
	ZeroconfStop();
	zul_glock(kNetworkGlobalLock);
	networkStarted = 0;
	networkStopping = 0;
	zul_gunlock(kNetworkGlobalLock);
}

// References still held once every server, remote server and discovery
// kind was stopped (taken by calls that raced the shut-down) are given up:
// the parts stop, and the counts read as never started.
void giveUpReferences() {
	for (;;) {
		zul_glock(kNetworkGlobalLock);
		if (networkStopping != 0 || (networkStartRefCnt > 0 && networkStarted == 0)) {
			// A stop or a first start is under way: wait for its end.
			zul_gunlock(kNetworkGlobalLock);
			zul_yield();
			continue;
		}
		if (networkStarted == 0) {
			networkStartRefCnt = 0;
			zul_gunlock(kNetworkGlobalLock);
			return;
		}
		logwarn_src(NETCONN_LOGSRC, "shut-down gives up %d networking references", networkStartRefCnt);
		networkStartRefCnt = 0;
		networkStopping = 1;
		zul_gunlock(kNetworkGlobalLock);
		stopParts();
		return;
	}
}

} // namespace

extern "C" {

void netThreadCreating(void) {
	(void)pthread_mutex_lock(&threadsLock);
	threadsLeft++;
	(void)pthread_mutex_unlock(&threadsLock);
}

void netThreadEnded(void) {
	(void)pthread_mutex_lock(&threadsLock);
	if (--threadsLeft == 0)
		(void)pthread_cond_broadcast(&threadsEnded);
	(void)pthread_mutex_unlock(&threadsLock);
}

void waitForNetThreads(void) {
	(void)pthread_mutex_lock(&threadsLock);
	while (threadsLeft > 0)
		(void)pthread_cond_wait(&threadsEnded, &threadsLock);
	(void)pthread_mutex_unlock(&threadsLock);
}

void KorvaneNetInit(void) {
	zul_glock(kNetworkGlobalLock);
	networkClosed.store(0);
	zul_gunlock(kNetworkGlobalLock);
	NetworkControlInit();
	ServersInit();
	ServerInit();
	ZeroconfInit();
}

void KorvaneNetShutdown(void) {
	// A callback runs on a thread of the library (a networking thread
	// among them), which the stop below would wait for.
	if (korvane::inLibraryCallback())
		return;
	zul_glock(kNetworkGlobalLock);
	const int already = networkClosed.load();
	if (already == 0)
		networkClosed.store(kShuttingDown);
	zul_gunlock(kNetworkGlobalLock);
	if (already != 0) {
		// Another shut-down stops networking: it is waited for.
		for (;;) {
			zul_glock(kNetworkGlobalLock);
			const int now = networkClosed.load();
			zul_gunlock(kNetworkGlobalLock);
			if (now != kShuttingDown)
				return;
			zul_yield();
		}
	}
	// Remote servers first: their connections end as lost connections do,
	// detaching the mirrored devices (and their channels, with their
	// events) while the dispatchers still run. Each of the three drops the
	// references of what it stops, as the application's own calls do; the
	// last one stops the parts.
	NetworkControlRemoveAll();
	DiscoveryDisableAll();
	ServersStopAll();
	giveUpReferences();
	waitForNetThreads();
	zul_glock(kNetworkGlobalLock);
	networkClosed.store(kShutDown);
	zul_gunlock(kNetworkGlobalLock);
}

void KorvaneNetFini(void) {
	ServerFini();
	ServersFini();
	ZeroconfFini();
	NetworkControlFini();
}

int KorvaneNet_start(void) {
	if (networkClosed.load() == kShutDown)
		return EKORVANE_CLOSED;
	for (;;) {
		zul_glock(kNetworkGlobalLock);
		if (networkClosed.load() != 0) {
			zul_gunlock(kNetworkGlobalLock);
			return EKORVANE_CLOSED;
		}
		if (networkStopping != 0) {
			zul_gunlock(kNetworkGlobalLock);
			zul_yield();
			continue;
		}
		if (networkStartRefCnt == 0) {
			networkStartRefCnt = 1;
			zul_gunlock(kNetworkGlobalLock);
			break;
		}
		networkStartRefCnt++;
		const int started = networkStarted;
		zul_gunlock(kNetworkGlobalLock);
		if (started != 0)
			return EKORVANE_OK;
		// Another caller is starting the parts: wait until they run.
		for (;;) {
			zul_glock(kNetworkGlobalLock);
			const int now = networkStarted;
			zul_gunlock(kNetworkGlobalLock);
			if (now != 0)
				return EKORVANE_OK;
			zul_yield();
		}
	}
	loginfo_src(NETCONN_LOGSRC, "Starting Networking");
	ServerStart();
	ServersStart();
	ZeroconfStart();
	NetworkControlStart();
	zul_glock(kNetworkGlobalLock);
	networkStarted = 1;
	zul_gunlock(kNetworkGlobalLock);
	return EKORVANE_OK;
}

void KorvaneNet_stop(void) {
	// Every reference was given up by the shut-down.
	if (networkClosed.load() == kShutDown)
		return;
	zul_glock(kNetworkGlobalLock);
	if (networkStartRefCnt <= 0) {
		const int closed = networkClosed.load();
		zul_gunlock(kNetworkGlobalLock);
		// The shut-down gave this reference up already.
		if (closed != 0)
			return;
		zul_log_err("%s", "(networkStartRefCnt > 0)");
		abort();
	}
	networkStartRefCnt--;
	const bool last = networkStartRefCnt == 0;
	if (last)
		networkStopping = 1;
	zul_gunlock(kNetworkGlobalLock);
	if (!last)
		return;
	stopParts();
}

int KorvaneNet_isStarted(void) {
	if (networkClosed.load() == kShutDown)
		return 0;
	zul_glock(kNetworkGlobalLock);
	const int started = networkStarted;
	zul_gunlock(kNetworkGlobalLock);
	return started;
}

} // extern "C"

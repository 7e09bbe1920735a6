// The network layer's two levels of life: its parts are set up once with
// the library and torn down with it; their threads run only while some
// user holds a networking reference (a device server, a remote server, a
// discovery kind). The first reference starts the parts, the last one
// stops them.
#include <stdlib.h>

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

} // namespace

extern "C" {

void KorvaneNetInit(void) {
	NetworkControlInit();
	ServersInit();
	ServerInit();
	ZeroconfInit();
}

void KorvaneNetFini(void) {
	ServerFini();
	ServersFini();
	ZeroconfFini();
	NetworkControlFini();
}

void KorvaneNet_start(void) {
	for (;;) {
		zul_glock(kNetworkGlobalLock);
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
			return;
		// Another caller is starting the parts: wait until they run.
		for (;;) {
			zul_glock(kNetworkGlobalLock);
			const int now = networkStarted;
			zul_gunlock(kNetworkGlobalLock);
			if (now != 0)
				return;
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
}

void KorvaneNet_stop(void) {
	zul_glock(kNetworkGlobalLock);
	if (networkStartRefCnt <= 0) {
		zul_gunlock(kNetworkGlobalLock);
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

int KorvaneNet_isStarted(void) {
	zul_glock(kNetworkGlobalLock);
	const int started = networkStarted;
	zul_gunlock(kNetworkGlobalLock);
	return started;
}

} // extern "C"

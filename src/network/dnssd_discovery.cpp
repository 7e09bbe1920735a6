// Server discovery: one browse listener per kind of server (device servers,
// web servers, single-board computers). Found and vanished servers are
// reported to the application's server-added and server-removed handlers;
// device servers are also handed to the remote-server manager, which
// connects to them by itself. Also the publication of arbitrary services.
//
// The listener callbacks run on the discovery dispatch thread, one event
// at a time.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "core/errors.h"
#include "core/lockorder.h"
#include "korvane22/enums.h"
#include "korvane22/net.h"
#include "network/conn.h"
#include "network/network_internal.h"
#include "network/dnssd_layer.h"
#include "util/log_internal.h"
#include "zul/kv.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_net.h"
#include "zul/zul_notice.h"

struct KorvaneMDNSPublication {
	void *handle; // the DNS-SD layer's publication
};

namespace {

constexpr const char *kDeviceServerType = "_korvane22server._tcp";
constexpr const char *kWebServerType = "_korvane_www._tcp";
constexpr const char *kSbcType = "_korvane_sbc._tcp";
constexpr const char *kDeviceServerName = "Korvane22 Server";
constexpr const char *kWebServerName = "Korvne22 Web Server";
constexpr const char *kSbcName = "Korvane SBC";

void deviceServerListener(
    ZeroconfListenerHandle, void *, int, uint32_t, const char *, const char *, const char *, const char *);
void wwwServerListener(
    ZeroconfListenerHandle, void *, int, uint32_t, const char *, const char *, const char *, const char *);
void sbcServerListener(
    ZeroconfListenerHandle, void *, int, uint32_t, const char *, const char *, const char *, const char *);

// One row per browse listener. A non-null listener means the kind is on and holds one
// KorvaneNet_start() reference, which disabling gives back.
struct DiscoveryKind {
	const char *serviceType;
	ZeroconfListenerCallback callback;
	ZeroconfListenerHandle listener; // under zclock
};

// The row order is fixed by discoveryIndex(), which returns 0, 1 and 2 for these rows; if a row
// moves, the indices must follow.
DiscoveryKind zcl[] = {
    {kDeviceServerType, deviceServerListener, nullptr},
    {kWebServerType, wwwServerListener, nullptr},
    {kSbcType, sbcServerListener, nullptr},
};

// Null before DiscoveryInit() and after DiscoveryFini(); enabling then answers
// EKORVANE_UNSUPPORTED, and disabling EKORVANE_OK, without touching the table.
zul_tlock *zclock = nullptr; // class 10020

// The slot of zcl for an asked-for kind, or -1 outside 1 to 7.
int discoveryIndex(int kind) {
	// The kinds in a range share one row, so enabling a second device kind finds the listener
	// already there, and a single disable closes it for all of them. The test relies on the
	// enumerators of a range being consecutive.
	if (kind >= KORVANESERVER_DEVICELISTENER && kind <= KORVANESERVER_DEVICEREMOTE)
		return 0;
	if (kind >= KORVANESERVER_WWWLISTENER && kind <= KORVANESERVER_WWWREMOTE)
		return 1;
	if (kind == KORVANESERVER_SBC)
		return 2;
	return -1;
}

// A removal is not resolved, so address and port stay null and zero, and the layer passes the
// service name as host too. The strings belong to the dispatched event and last only until its
// callback returns.
void reportRemoved(const char *name, const char *stype, KorvaneServerType type, const char *host) {
	KorvaneServer server{name, stype, type, 0, nullptr, host, 0, nullptr};
	callServerRemovedHandler(&server);
}

// The IPv4 address of a look-up as text; its port field holds the port in
// host order.
void addressText(const zul_sockaddr *address, char *buffer, size_t size) {
	// The callers' 64 bytes exceed the 16 an IPv4 text needs with its terminator; the fallback
	// keeps the buffer a valid string for the log and the handlers.
	if (inet_ntop(AF_INET, &address->s4.sin_addr, buffer, static_cast<socklen_t>(size)) == nullptr)
		snprintf(buffer, size, "?");
}

void deviceServerListener(ZeroconfListenerHandle listener, void *, int added, uint32_t interfaceIndex, const char *name,
    const char *host, const char *type, const char *domain) {
	if (!added) {
		(void)KorvaneNet_undiscoveredServer(name);
		reportRemoved(name, kDeviceServerName, KORVANESERVER_DEVICEREMOTE, host);
		return;
	}
	// Read once, so that asking for the TXT record and making the report agree even if a handler
	// is installed meanwhile.
	const bool report = serverAddedHandlerInstalled() != 0;
	zul_sockaddr address;
	kv *txt = nullptr;
	zul_iop *iop = zul_iop_alloc();
	// Can block the dispatch thread for 10 seconds on the address and 10 more on the resolve,
	// holding up other listeners' events. Without a handler the TXT record is not asked for and
	// txt stays null.
	int res = Zeroconf_lookup(
	    iop, listener, interfaceIndex, name, host, type, domain, AF_INET, &address, report ? &txt : nullptr);
	zul_iop_release(&iop);
	if (res != EKORVANE_OK) {
		logerr_src(NETCONN_LOGSRC, "Zeroconf_lookup() failed for %s [%s]", name, host);
		return;
	}
	char addr[64];
	addressText(&address, addr, sizeof addr);
	// Already in host order, as Zeroconf_lookup() leaves it: an ntohs() here would swap it back on
	// little-endian machines.
	const int port = address.s4.sin_port;
	loginfo_src(
	    NETCONN_LOGSRC, "Discovered server '%s' [%s/%s:%d] (interface 0x%x)", name, host, addr, port, interfaceIndex);
	res = KorvaneNet_discoveredServer(
	    listener, 0, interfaceIndex, KORVANESERVER_DEVICEREMOTE, name, host, type, domain, port);
	if (res != EKORVANE_OK)
		logerr_src(
		    NETCONN_LOGSRC, "failed [%s] to add MDNS server '%s'", zul_notice_name(static_cast<uint32_t>(res)), host);
	if (report) {
		// Only the first letter counts: auth=y and auth=yes give 1, while auth=n, auth=Y and a
		// missing key give 0.
		const char *auth = txt != nullptr ? kvgetstrc(txt, "auth", "") : "";
		KorvaneServer server{
		    name, kDeviceServerName, KORVANESERVER_DEVICEREMOTE, auth[0] == 'y' ? 1 : 0, addr, host, port, nullptr};
		callServerAddedHandler(&server, txt);
	}
	// The handler has the TXT record on loan and must not keep the pointer past its call.
	kvfree(&txt);
}

// Web servers and single-board computers are only reported.
void reportOnlyListener(ZeroconfListenerHandle listener, int added, uint32_t interfaceIndex, const char *name,
    const char *host, const char *type, const char *domain, const char *stype, KorvaneServerType kind,
    bool hostInFailure) {
	logverbose_src(NETCONN_LOGSRC, "%s", host);
	if (!added) {
		reportRemoved(name, stype, kind, host);
		return;
	}
	if (serverAddedHandlerInstalled() == 0)
		return;
	zul_sockaddr address;
	kv *txt = nullptr;
	zul_iop *iop = zul_iop_alloc();
	const int res = Zeroconf_lookup(iop, listener, interfaceIndex, name, host, type, domain, AF_INET, &address, &txt);
	zul_iop_release(&iop);
	if (res != EKORVANE_OK) {
		if (hostInFailure)
			logerr_src(NETCONN_LOGSRC, "Zeroconf_lookup() failed for %s [%s]", name, host);
		else
			logerr_src(NETCONN_LOGSRC, "Zeroconf_lookup() failed for %s", name);
		return;
	}
	char addr[64];
	addressText(&address, addr, sizeof addr);
	KorvaneServer server{name, stype, kind, 0, addr, host, address.s4.sin_port, nullptr};
	callServerAddedHandler(&server, txt);
	kvfree(&txt);
}

void wwwServerListener(ZeroconfListenerHandle listener, void *, int added, uint32_t interfaceIndex, const char *name,
    const char *host, const char *type, const char *domain) {
	reportOnlyListener(
	    listener, added, interfaceIndex, name, host, type, domain, kWebServerName, KORVANESERVER_WWWREMOTE, false);
}

void sbcServerListener(ZeroconfListenerHandle listener, void *, int added, uint32_t interfaceIndex, const char *name,
    const char *host, const char *type, const char *domain) {
	reportOnlyListener(listener, added, interfaceIndex, name, host, type, domain, kSbcName, KORVANESERVER_SBC, true);
}

} // namespace

extern "C" {

void DiscoveryInit(void) {
	if (zclock == nullptr)
		zclock = zul_tlock_create(KORVANE_LOCKCLASS_DISCOVERY, 0);
}

void DiscoveryFini(void) {
	if (zclock != nullptr)
		zul_tlock_destroy(&zclock);
}

int KorvaneNet_enableServerDiscovery(KorvaneServerType kind) {
	const int index = discoveryIndex(kind);
	if (index < 0 || zclock == nullptr)
		return EKORVANE_UNSUPPORTED;
	DiscoveryKind &d = zcl[index];
	zul_tlock_lock(zclock);
	// Already on: return before taking another reference, as one disable gives back just one.
	if (d.listener != nullptr) {
		zul_tlock_unlock(zclock);
		return EKORVANE_OK;
	}
	// Under the table's lock: the shut-down, which refuses new references
	// first, finds a listener made here when it disables every kind.
	const int started = KorvaneNet_start();
	if (started != EKORVANE_OK) {
		zul_tlock_unlock(zclock);
		return started;
	}
	// Zeroconf_listen() waits until the browse runs or has failed, with zclock held throughout. An
	// event can reach the callback before the slot is filled; the callbacks work with their
	// listener argument, not with zcl.
	const int res = Zeroconf_listen(&d.listener, d.serviceType, d.callback, nullptr);
	zul_tlock_unlock(zclock);
	// The slot is still null after a failure, so no later disable would give this reference back;
	// it is dropped here.
	if (res != EKORVANE_OK) {
		KorvaneNet_stop();
		return res;
	}
	return EKORVANE_OK;
}

int KorvaneNet_disableServerDiscovery(KorvaneServerType kind) {
	const int index = discoveryIndex(kind);
	if (index < 0 || zclock == nullptr)
		return EKORVANE_OK;
	DiscoveryKind &d = zcl[index];
	zul_tlock_lock(zclock);
	if (d.listener == nullptr) {
		zul_tlock_unlock(zclock);
		return EKORVANE_OK;
	}
	// Waits for the browse thread to end and nulls the slot, which turns the kind off. The network
	// reference is dropped only after that, outside zclock.
	Zeroconf_listenclose(&d.listener);
	zul_tlock_unlock(zclock);
	KorvaneNet_stop();
	return EKORVANE_OK;
}

// One kind from each range is enough, since a range shares a row; a kind that is off is passed
// over.
void DiscoveryDisableAll(void) {
	(void)KorvaneNet_disableServerDiscovery(KORVANESERVER_DEVICELISTENER);
	(void)KorvaneNet_disableServerDiscovery(KORVANESERVER_WWWLISTENER);
	(void)KorvaneNet_disableServerDiscovery(KORVANESERVER_SBC);
}

int KorvaneNet_publishmdns(
    KorvaneMDNSPublication **handle, const char *name, const char *host, const char *type, int port, struct kv *txt) {
	if (handle == nullptr)
		return EKORVANE_FAULT;
	*handle = nullptr;
	void *published = nullptr;
	const int res = Zeroconf_publish(nullptr, &published, name, host, type, port, txt);
	if (res != EKORVANE_OK)
		return res;
	auto *box = static_cast<KorvaneMDNSPublication *>(zul_alloc(sizeof(KorvaneMDNSPublication), ZULM_SLEEP));
	box->handle = published;
	*handle = box;
	return EKORVANE_OK;
}

int KorvaneNet_unpublishmdns(KorvaneMDNSPublication **handle) {
	if (handle == nullptr || *handle == nullptr)
		return EKORVANE_FAULT;
	// The caller's variable is cleared first, so a second call with it gets EKORVANE_FAULT instead
	// of freeing twice.
	KorvaneMDNSPublication *box = *handle;
	*handle = nullptr;
	Zeroconf_unpublish(&box->handle);
	zul_free(box, sizeof *box);
	return EKORVANE_OK;
}

} // extern "C"

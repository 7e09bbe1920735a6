// The device server's records: listeners with their accept threads, and
// one record with one connection thread per accepted client. Also the
// networking settings (keep-alive, datagrams, the client admission rules)
// and the server-added and server-removed handlers.
//
// A record is freed only by its own thread (or by its creator when the
// thread cannot be started). Each listener admits at most
// SERVER_MAX_CONNECTIONS logged-in client connections and, counted apart,
// SERVER_MAX_LOGINS connections still logging in, at most
// SERVER_MAX_LOGINS_PER_ADDRESS of them from one source address; a client
// beyond that is accepted and closed at once, so it neither waits in the
// backlog nor gets a thread. Wrong passwords are remembered per source
// address, and each refusal waits longer than the one before.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/callbacks.h"
#include "core/errors.h"
#include "core/korvane.h"
#include "core/lockorder.h"
#include "core/stats.h"
#include "korvane22/enums.h"
#include "korvane22/net.h"
#include "network/conn.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "util/log_internal.h"
#include "util/pconf.h"
#include "zul/kv.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"
#include "zul/zul_time.h"

// Meant for return statements: the error text goes onto iop and the result code comes back in one
// step. It is a macro so that the file, line and function noted are those of the place that
// failed.
#define NOTICE(iop, code, ...) zul_iop_addnotice((iop), nullptr, (code), __FILE__, __LINE__, __func__, __VA_ARGS__)

// The admission counts of one listener; shared by the listener and its
// connection records, freed by the last of them. live counts the logged-in
// connections; pending (under lock) the connections still logging in, in
// all and by source address.
struct ServerAdmission {
	// Starts at one for the listener record that creates it in addServer; each accepted connection
	// adds one. Connection records can outlive their listener and still give their places back
	// here, so the counts may not simply go with the listener.
	std::atomic<int> refs{1};
	// Changed without the lock: serverLoginComplete raises it by compare-and-swap and freeServer
	// lowers it, while acceptOne only reads it.
	std::atomic<uint32_t> live{0};
	std::mutex lock;
	uint32_t pending = 0;
	// Keyed by the raw bytes from addressKey. An entry is erased when its count reaches zero, so
	// the map holds only addresses with a login in progress and the sum of its values equals
	// pending.
	std::map<std::string, uint32_t> pendingFrom;
};

namespace {

// Indexed by server kind. kindName relies on there being exactly eight entries, so a new kind
// needs both the table and that bound changed.
constexpr const char *kServerNames[] = {"Unknown Server", "Korvane22 Server listener", "Korvane22 Server connection",
    "Korvane22 Server", "Korvane22 Web Server listener", "Korvne22 Web Server connection", "Korvne22 Web Server",
    "Korvane SBC"};

constexpr const char *kServiceType = "_korvane22server._tcp";
// The longest an accept thread stays in one poll before it looks at its record's state again.
constexpr uint32_t kAcceptPollMs = 1000;
// One second. ServersStop waits in slices of this length and checks its count after each, so its
// progress does not hang on a single wake-up.
constexpr uint64_t kStopWaitNs = 1000000000ull;

// Client rules.
constexpr uint32_t kRuleAllow = 0x1;
constexpr uint32_t kRuleBlock = 0x2;
// Combined with one of the two kinds above: an allow rule that logs its matches has the flags 0x1
// | 0x8000000 = 0x8000001.
constexpr uint32_t kRuleVerbose = 0x8000000;
// Family numbers of rule texts.
constexpr int kRuleFamilyInet = 2;
// Compared only with the number in a rule's text; addRule puts the platform's own AF_INET or
// AF_INET6 into the stored address.
constexpr int kRuleFamilyInet6 = 30;

struct ClientRule {
	zul_sockaddr addr;
	uint32_t flags;
};

bool serversInitialized = false;
bool serversStarted = false;
// Taken before a record's own lock where both are needed, as ServersStop does when it calls
// stopIKorvaneServer. Code holding a record's lock must not take this one, or the two orders can
// deadlock.
zul_tlock *serversLock = nullptr; // class 10041: the listener set, the live records and the counts
// Under serversLock: listeners join the set only while networking runs,
// so that none is left once a stop has begun.
bool serversAccepting = false;
zul_cond serversCond;
// Linked through setNext and kept sorted by strcmp on the name; addServer also searches it to keep
// names unique.
IKorvaneServer *servers = nullptr; // listeners, by name
int serversCount = 0;
// Linked through liveNext, newest first. A record stays here until freeServer, which is what lets
// ServersStop wait for liveCount to reach zero.
IKorvaneServer *liveConnections = nullptr; // accepted connection records
int liveCount = 0;

zul_tlock *clientControlLock = nullptr; // class 10040
// Allocated by ServersInit and deleted by ServersFini. A stop of networking empties the vector but
// keeps it.
std::vector<ClientRule> *clients = nullptr;
// Decides for addresses that no rule matches. ServersInit does not reset it, unlike the keep-alive
// values below.
std::atomic<int> clientControlDefault{1};

// Both intervals are in microseconds; the keepalive property gives milliseconds and sets the two
// together.
std::atomic<uint32_t> networkKeepAlive{NETCONN_KEEPALIVE_SERVER};
std::atomic<uint32_t> networkKeepAliveClientValue{NETCONN_KEEPALIVE_CLIENT};
std::atomic<uint32_t> networkFlags{0};

// Keeps each handler and its context a matching pair: both are written, and both are copied out,
// under one hold of the lock.
zul_mutex handlerLock = PTHREAD_MUTEX_INITIALIZER;
KorvaneNet_OnServerAddedCallback addedHandler = nullptr;
void *addedContext = nullptr;
KorvaneNet_OnServerRemovedCallback removedHandler = nullptr;
void *removedContext = nullptr;

// Null becomes an allocated empty string, so the record's texts can be compared and freed without
// a null check of their own.
char *copyText(const char *text) { return zul_strdup(text != nullptr ? text : ""); }

// The size handed to zul_free is worked out from the text's length, so a text freed here must not
// have been shortened in place since it was allocated.
void freeText(char **text) {
	if (*text != nullptr) {
		zul_free(*text, strlen(*text) + 1);
		*text = nullptr;
	}
}

const char *kindName(int kind) { return kind >= 0 && kind < 8 ? kServerNames[kind] : kServerNames[0]; }

bool isListenerKind(int kind) { return kind == KORVANESERVER_DEVICELISTENER || kind == KORVANESERVER_WWWLISTENER; }

// Zero leaves the size of an accepted socket's send buffer to the system.
std::atomic<int> acceptSendBuffer{0};

// Failed logins by source address.
struct LoginFailure {
	uint32_t count = 0;
	int64_t last = 0; // monotonic ms of the last failure
};
std::mutex failureLock;
std::map<std::string, LoginFailure> failures; // under failureLock
std::atomic<uint32_t> failureDelayFirst{SERVER_LOGIN_DELAY_MS};
std::atomic<uint32_t> failureDelayMax{SERVER_LOGIN_DELAY_MAX_MS};

// Whole milliseconds, the unit in which acceptedAt and the login failure times are kept.
int64_t monotonicMs() { return static_cast<int64_t>(zul_gettime_usec() / 1000); }

// The address bytes of a peer (an IPv4 address mapped into IPv6 counts as
// the IPv4 address); empty for another family.
std::string addressKey(const zul_sockaddr *a) {
	// A key has 4 bytes, 16 bytes or none, so an IPv4 key cannot equal an IPv6 one. A mapped
	// address yields its last four bytes, which makes a client count as one source whether it came
	// in over an IPv4 or an IPv6 socket.
	if (a->sa.sa_family == AF_INET)
		return std::string(reinterpret_cast<const char *>(&a->s4.sin_addr), 4);
	if (a->sa.sa_family == AF_INET6) {
		const auto *b = reinterpret_cast<const char *>(&a->s6.sin6_addr);
		if (IN6_IS_ADDR_V4MAPPED(&a->s6.sin6_addr))
			return std::string(b + 12, 4);
		return std::string(b, 16);
	}
	return std::string();
}

// Takes a place among the listener's connections logging in for a peer of
// the address; false (with the reason logged) when there is none.
bool reservePending(
    ServerAdmission *a, const std::string &key, const char *kname, const char *listener, const char *peerText) {
	// Both limits are checked and both counts raised under one hold of the lock, so two callers
	// cannot take the last place together. Each success must be matched by exactly one
	// releasePending with the same key.
	std::lock_guard<std::mutex> guard(a->lock);
	if (a->pending >= SERVER_MAX_LOGINS) {
		logwarn_src(NETCONN_LOGSRC, "'%s %s':too many connections logging in (%u): dropping connection from %s", kname,
		    listener, a->pending + 1, peerText);
		return false;
	}
	uint32_t &from = a->pendingFrom[key];
	if (from >= SERVER_MAX_LOGINS_PER_ADDRESS) {
		logwarn_src(NETCONN_LOGSRC, "'%s %s':too many connections logging in from %s (%u): dropping connection", kname,
		    listener, peerText, from + 1);
		return false;
	}
	from++;
	a->pending++;
	return true;
}

// Gives back what reservePending took. For a record, its pending flag says whether this is still
// owed: serverLoginComplete clears the flag after releasing, and freeServer releases only while it
// is set.
void releasePending(ServerAdmission *a, const std::string &key) {
	std::lock_guard<std::mutex> guard(a->lock);
	auto it = a->pendingFrom.find(key);
	if (it != a->pendingFrom.end() && --it->second == 0)
		a->pendingFrom.erase(it);
	if (a->pending > 0)
		a->pending--;
}

// Rebuilds the key that acceptOne stored, since the count has to come off the same map entry it
// was added to.
std::string recordKey(const IKorvaneServer *srv) {
	return std::string(reinterpret_cast<const char *>(srv->peerKey), srv->peerKeyLength);
}

void releaseAdmission(ServerAdmission **admission) {
	ServerAdmission *a = *admission;
	*admission = nullptr;
	// fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
	if (a != nullptr && a->refs.fetch_sub(1) == 1)
		delete a;
}

// Takes the record out of its list, gives back its admission places and frees it. The caller must
// have closed and released srv->nc already, because this function does not touch it. It also
// serves records that never got into a list: the search then finds nothing and the counts stay as
// they are.
void freeServer(IKorvaneServer *srv) {
	const bool listener = isListenerKind(srv->pub.type);
	zul_tlock_lock(serversLock);
	IKorvaneServer **head = listener ? &servers : &liveConnections;
	// Walks the links rather than the records, so removing the first record needs no case of its
	// own.
	for (IKorvaneServer **p = head; *p != nullptr; p = listener ? &(*p)->setNext : &(*p)->liveNext) {
		if (*p == srv) {
			*p = listener ? srv->setNext : srv->liveNext;
			if (listener)
				serversCount--;
			else
				liveCount--;
			// Wakes ServersStop, which waits on this condition for the listener count and then the
			// connection count to reach zero.
			zul_cond_broadcast(&serversCond);
			break;
		}
	}
	zul_tlock_unlock(serversLock);
	// The places go back before the admission reference is dropped, because releaseAdmission may
	// delete the object they are counted in.
	if (srv->counted && srv->admission != nullptr)
		srv->admission->live.fetch_sub(1);
	if (srv->pending && srv->admission != nullptr)
		releasePending(srv->admission, recordKey(srv));
	releaseAdmission(&srv->admission);
	// This is the second reference, taken by addServer for ServersStop; the one in srv->nc is
	// released separately by whoever closes the record.
	if (srv->liveConn != nullptr)
		KorvaneRelease(&srv->liveConn);
	zul_tlock_destroy(&srv->lock);
	zul_cond_destroy(&srv->cond);
	freeText(&srv->name);
	freeText(&srv->password);
	freeText(&srv->hostname);
	freeText(&srv->address);
	delete srv;
}

// Releases the record's connection object, reports the end and frees it.
void closeIKorvaneServer(IKorvaneServer *srv) {
	// The pointer is cleared under the lock before the connection is released, so
	// stopIKorvaneServer and getIKorvaneServerNetConn find either a connection the record still
	// holds or null.
	zul_tlock_lock(srv->lock);
	KorvaneNetConn *nc = srv->nc;
	srv->nc = nullptr;
	zul_tlock_unlock(srv->lock);
	if (nc != nullptr) {
		KorvaneNetConnClose(nc);
		KorvaneRelease(&nc);
	}
	// Called with no lock held and before the record is freed: the handler's server points into
	// the record, and so do its texts. The record is still in its list meanwhile, so ServersStop
	// also waits for the handler to return.
	callServerRemovedHandler(&srv->pub);
	freeServer(srv);
}

// Asks a record to end and does not wait for it; the record's own thread does the closing. A
// record already stopping or stopped is left alone, so repeated calls do nothing more. For a
// connection record only the state changes, and its socket is not touched here.
void stopIKorvaneServer(IKorvaneServer *srv) {
	zul_tlock_lock(srv->lock);
	if (srv->state == ISERVER_STARTING || srv->state == ISERVER_RUNNING) {
		srv->state = ISERVER_STOPPING;
		zul_cond_broadcast(&srv->cond);
		// A listener's accept thread waits in poll on its socket: shutting
		// the socket down ends that wait now instead of at the poll's end.
		if (isListenerKind(srv->pub.type) && srv->nc != nullptr)
			(void)stopKorvaneNetConn(srv->nc);
	}
	zul_tlock_unlock(srv->lock);
}

// The connection setup that KorvaneNet_startServer hands in. addServer runs it for the listener
// and again for each accepted client, since acceptOne passes the listener's functions on.
void initDeviceNetConn(IKorvaneServer *srv, KorvaneNetConn *conn) {
	(void)setNetConnProtocol(conn, NETCONN_PROTOCOL, NETCONN_PROTOCOL_MAJOR, NETCONN_PROTOCOL_MINOR);
	switch (srv->pub.type) {
	case KORVANESERVER_NONE:
		conn->conntype = NETCONNTYPE_NONE;
		break;
	case KORVANESERVER_DEVICELISTENER:
	case KORVANESERVER_WWWLISTENER:
		conn->conntype = NETCONNTYPE_LISTENER;
		break;
	case KORVANESERVER_DEVICE:
	case KORVANESERVER_WWW:
	case KORVANESERVER_SBC:
		conn->conntype = NETCONNTYPE_LOCAL;
		break;
	default:
		zul_log_err("invalid server type");
		abort();
	}
}

// Registers a listener or an accepted connection.
int addServer(zul_iop *iop, int kind, const char *name, int family, const char *address, int port, const char *password,
    server_conninit_fn conninit, server_client_fn clientfn, netconn_request_fn requestfn, ServerAdmission *admission,
    IKorvaneServer **out) {
	// A null password is refused here; startServer turns it into an empty one beforehand.
	if (name == nullptr || password == nullptr || conninit == nullptr || clientfn == nullptr || requestfn == nullptr)
		return NOTICE(iop, EKORVANE_FAULT, "invalid argument");
	logdebug_src(NETCONN_LOGSRC, "%s", name);

	auto *srv = new IKorvaneServer();
	srv->self = srv;
	srv->lock = zul_tlock_create(KORVANE_LOCKCLASS_DEVICESERVER, 0);
	(void)zul_cond_init(&srv->cond);
	srv->name = copyText(name);
	srv->password = copyText(password);
	srv->address = copyText(address != nullptr ? address : (family == AF_INET6 ? "::" : "0.0.0.0"));
	srv->port = port;
	srv->family = family;
	srv->conninit = conninit;
	srv->clientfn = clientfn;
	srv->requestfn = requestfn;
	srv->pub.type = static_cast<KorvaneServerType>(kind);
	// With no admission given, the record makes its own, whose first reference is its own.
	// acceptOne passes the listener's, so all of a listener's connections share one set of counts.
	if (admission != nullptr) {
		admission->refs.fetch_add(1);
		srv->admission = admission;
	} else {
		srv->admission = new ServerAdmission();
	}

	int res = KorvaneNetConnCreate(&srv->nc, nullptr, nullptr);
	if (res != EKORVANE_OK) {
		logerr_src(NETCONN_LOGSRC, "failed to create netconn");
		srv->nc = nullptr;
		freeServer(srv);
		return NOTICE(iop, res, "failed to create netconn");
	}
	// The back pointer is set before conninit runs, so the setup function can reach the record
	// from the connection. requestfn is stored after it and therefore wins over any value conninit
	// put there.
	srv->nc->server = srv;
	conninit(srv, srv->nc);
	srv->nc->requestfn = requestfn;

	// Only a listener needs an address to bind to. An accepted connection gets the peer's address
	// from acceptOne instead.
	if (isListenerKind(kind)) {
		logdebug_src(NETCONN_LOGSRC, "%s: looking up address (%s)", name, srv->address);
		res = zul_netop_getbyname(iop, srv->address, family, &srv->nc->addr);
		if (res != EKORVANE_OK) {
			logerr_src(NETCONN_LOGSRC, "failed to resolve server address from '%s'", srv->address);
			// From here on each failure closes and releases the connection before freeServer,
			// which would otherwise leave it behind.
			KorvaneNetConnClose(srv->nc);
			KorvaneRelease(&srv->nc);
			freeServer(srv);
			return NOTICE(iop, res, "failed to resolve server address from '%s'", address);
		}
		logdebug_src(NETCONN_LOGSRC, "%s: looked up address", name);
		srv->nc->addr.sa.sa_family = static_cast<sa_family_t>(family);
		if (family == AF_INET6)
			srv->nc->addr.s6.sin6_port = htons(static_cast<uint16_t>(port));
		else
			srv->nc->addr.s4.sin_port = htons(static_cast<uint16_t>(port));
	}

	char host[128];
	if (zul_netop_gethostname(nullptr, host, sizeof host) != 0)
		zul_strlcpy(host, "localhost", sizeof host);
	// gethostname need not end a name it had to cut, so the end is set by hand.
	host[sizeof host - 1] = '\0';
	srv->hostname = copyText(host);

	// The public part borrows the record's own texts and is valid only as long as the record.
	// handle leads back to the record; KorvaneNet_stopServer uses it.
	srv->pub.name = srv->name;
	srv->pub.stype = kindName(kind);
	srv->pub.flags = 0;
	srv->pub.addr = srv->address;
	srv->pub.host = srv->hostname;
	srv->pub.port = port;
	srv->pub.handle = srv;

	// The name check and the insertion are one step, so names stay unique.
	// A listener holds the networking reference its start took.
	srv->holdsReference = isListenerKind(kind) ? 1 : 0;
	zul_tlock_lock(serversLock);
	bool taken = false;
	// Only listeners are searched, but an accepted connection is checked too: a client record
	// "lab-3" is refused while a listener of that name exists.
	for (IKorvaneServer *s = servers; s != nullptr; s = s->setNext) {
		if (strcmp(s->name, name) == 0) {
			taken = true;
			break;
		}
	}
	// Read under the lock with which ServersStop clears it, so a listener is either in the set
	// before the stop walks it or refused here.
	const bool closed = isListenerKind(kind) && !serversAccepting;
	if (!taken && !closed) {
		if (isListenerKind(kind)) {
			// Finds the first link whose record does not sort before the new name, which keeps the
			// set in order. With "a" and "c" present, "b" goes in at a's setNext.
			IKorvaneServer **p = &servers;
			while (*p != nullptr && strcmp((*p)->name, name) < 0)
				p = &(*p)->setNext;
			srv->setNext = *p;
			*p = srv;
			serversCount++;
		} else {
			srv->liveNext = liveConnections;
			liveConnections = srv;
			liveCount++;
			// A reference of the list's own. ServersStop can then use the connection under
			// serversLock even after the record's thread has cleared srv->nc.
			KorvaneRetain(srv->nc);
			srv->liveConn = srv->nc;
		}
		zul_cond_broadcast(&serversCond);
	}
	zul_tlock_unlock(serversLock);
	// If both reasons hold, the stop is reported rather than the duplicate name.
	if (taken || closed) {
		KorvaneNetConnClose(srv->nc);
		KorvaneRelease(&srv->nc);
		freeServer(srv);
		if (closed)
			return NOTICE(iop, EKORVANE_CLOSED, "networking stops");
		return NOTICE(iop, EKORVANE_DUPLICATE, "server '%s' already exists", name);
	}
	logdebug_src(NETCONN_LOGSRC, "%s: ok", name);
	*out = srv;
	return EKORVANE_OK;
}

void runClientConnection(void *arg) {
	auto *srv = static_cast<IKorvaneServer *>(arg);
	int res = EKORVANE_OK;
	zul_tlock_lock(srv->lock);
	// The state may have moved on before this thread first ran. The client function is then
	// skipped, but the counting down and closing below still take place.
	const bool run = srv->state == ISERVER_STARTING;
	if (run)
		srv->state = ISERVER_RUNNING;
	KorvaneNetConn *nc = srv->nc;
	zul_tlock_unlock(srv->lock);
	if (run) {
		logdebug_src(NETCONN_LOGSRC, "'%s' thread running for client %P", srv->name, nc);
		zul_iop *iop = zul_iop_alloc();
		res = srv->clientfn(iop, srv);
		if (res != EKORVANE_OK) {
			// Lost connections and refused logins are ordinary ends of a client, so they are
			// logged only as verbose; other failures are errors.
			if (res == EKORVANE_IO || res == EKORVANE_PIPE || res == EKORVANE_ACCESS)
				logverbose_src(NETCONN_LOGSRC, "'%s' failed for client %P\n%N", srv->name, nc, iop);
			else
				logerr_src(NETCONN_LOGSRC, "'%s' failed for client %P\n%N", srv->name, nc, iop);
		}
		if (res != EKORVANE_ACCESS && srv->pub.type != KORVANESERVER_WWW)
			loginfo_src(NETCONN_LOGSRC, "%P disconnected", nc);
		zul_iop_release(&iop);
		KorvaneNetConnClose(nc);
		KorvaneCLRFlags(nc, NETCONN_RUNNING);
	}
	// Counted down before the record goes: a stop waits for the records,
	// and nothing of this thread may run after it returns.
	decKorvaneStat("server.clienttasks");
	zul_tlock_lock(srv->lock);
	srv->state = ISERVER_STOPPED;
	zul_cond_broadcast(&srv->cond);
	zul_tlock_unlock(srv->lock);
	closeIKorvaneServer(srv);
	// Comes last, after the record is freed, and balances the netThreadCreating made before the
	// thread was started.
	netThreadEnded();
}

// One accepted socket: admission, registration and the connection thread.
void acceptOne(IKorvaneServer *listener, zul_socket *lsock, const char *kname) {
	logdebug_src(NETCONN_LOGSRC, "'%s %s':calling accept for connection", kname, listener->name);
	zul_iop *iop = zul_iop_alloc();
	zul_socket sock = ZUL_SOCKET_CLOSED;
	zul_sockaddr peer;
	memset(&peer, 0, sizeof peer);
	int res = zul_netop_tcp_accept(iop, lsock, &sock, &peer);
	if (res != EKORVANE_OK) {
		logerr_src(NETCONN_LOGSRC, "'%s %s': failed to accept client connection\n%N", kname, listener->name, iop);
		zul_iop_release(&iop);
		return;
	}
	// Taken before the admission checks, so their time counts towards the age of the connection.
	const int64_t acceptedAt = monotonicMs();
	// An early refusal only: nothing is reserved here, and several clients may pass while one
	// place is left. serverLoginComplete checks again when it takes the place.
	const uint32_t live = listener->admission->live.load();
	if (live >= SERVER_MAX_CONNECTIONS) {
		logwarn_src(NETCONN_LOGSRC, "'%s %s':too many connections (%d): dropping connection", kname, listener->name,
		    static_cast<int>(live + 1));
		(void)zul_netop_tcp_closesocket(nullptr, &sock);
		zul_iop_release(&iop);
		return;
	}
	logdebug_src(NETCONN_LOGSRC, "'%s %s':calling allowClient()", kname, listener->name);
	if (!allowClient(&peer)) {
		logdebug_src(NETCONN_LOGSRC, "'%s %s':client not allowed", kname, listener->name);
		(void)zul_netop_tcp_closesocket(nullptr, &sock);
		zul_iop_release(&iop);
		return;
	}
	logdebug_src(NETCONN_LOGSRC, "'%s %s':called allowClient()", kname, listener->name);
	char peerText[64];
	zul_getaddrinfo(&peer, peerText, sizeof peerText);
	const std::string key = addressKey(&peer);
	if (!reservePending(listener->admission, key, kname, listener->name, peerText)) {
		(void)zul_netop_tcp_closesocket(nullptr, &sock);
		zul_iop_release(&iop);
		return;
	}
	(void)zul_netop_setnodelay(&sock);
	// Read once, so the test and the call use the same value even if setServerSendBuffer runs in
	// between.
	const int sendBuffer = acceptSendBuffer.load();
	if (sendBuffer > 0)
		(void)setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
	// Counts the clients that passed admission and numbers their records: the third one of a
	// listener "lab" is "lab-3". Only the listener's accept thread comes through here, so no lock
	// is needed.
	listener->accepted++;
	char name[64];
	zul_snprintf(name, sizeof name, "%s-%u", listener->name, listener->accepted);
	logdebug_src(NETCONN_LOGSRC, "'%s %s':adding server: %s", kname, listener->name, name);
	IKorvaneServer *srv = nullptr;
	// Adding one to a listener kind must give the connection kind that belongs to it; the order of
	// the kinds has to keep each such pair adjacent.
	res = addServer(iop, listener->pub.type + 1, name, listener->family, listener->address, listener->port,
	    listener->password, listener->conninit, listener->clientfn, listener->requestfn, listener->admission, &srv);
	logdebug_src(NETCONN_LOGSRC, "'%s %s':added server: %s (%d)", kname, listener->name, name, res);
	if (res != EKORVANE_OK) {
		logerr_src(NETCONN_LOGSRC, "'%s %s':failed to add server for client connection", kname, listener->name);
		// The record's pending flag is set only after addServer succeeds, so freeServer has not
		// given the place back and it must be done here.
		releasePending(listener->admission, key);
		(void)zul_netop_tcp_closesocket(nullptr, &sock);
		zul_iop_release(&iop);
		return;
	}
	zul_iop_release(&iop);
	// The record holds the place taken above until it logs in or goes.
	srv->pending = 1;
	srv->peerKeyLength = static_cast<uint32_t>(key.size());
	// Copies 16 bytes at most, the longest key addressKey makes, and none for an empty key.
	memcpy(srv->peerKey, key.data(), key.size());
	srv->acceptedAt = acceptedAt;

	KorvaneNetConn *nc = srv->nc;
	char ownText[64];
	zul_getaddrinfo(&listener->nc->addr, ownText, sizeof ownText);
	nc->peerName = zul_strdup(peerText);
	nc->conntype = NETCONNTYPE_LOCAL;
	memcpy(&nc->addr, &peer, sizeof peer);
	nc->sock = sock;
	logverbose_src(
	    NETCONN_LOGSRC, "'%s %s':%s accepted connection [%s -> %s]", kname, listener->name, name, peerText, ownText);
	logdebug_src(NETCONN_LOGSRC, "'%s %s':about to create task to handle client", kname, listener->name);

	KorvaneSetFlags(nc, NETCONN_RUNNING);
	// The new thread takes this lock first, so it cannot read the state or end the record before
	// srv->task is stored and the lock released.
	zul_tlock_lock(srv->lock);
	srv->state = ISERVER_STARTING;
	// Counted before the thread exists, because the thread counts itself down and might finish at
	// once. The failure branch undoes both counts.
	incKorvaneStat("server.clienttasks");
	netThreadCreating();
	res = zul_task_create(&srv->task, runClientConnection, srv);
	zul_tlock_unlock(srv->lock);
	if (res != 0) {
		netThreadEnded();
		decKorvaneStat("server.clienttasks");
		logerr_src(NETCONN_LOGSRC, "'%s %s':failed to start server task", kname, listener->name);
		KorvaneCLRFlags(nc, NETCONN_RUNNING);
		// No thread will close this record, so it is done here. freeServer returns the login place
		// through the pending flag. The removed handler is not called, as that happens only in
		// closeIKorvaneServer.
		srv->nc = nullptr;
		KorvaneNetConnClose(nc);
		KorvaneRelease(&nc);
		freeServer(srv);
		return;
	}
	// The record now belongs to its thread and may already be freed, so nothing after the start
	// may use srv or nc; the listener and the local texts remain usable.
	incKorvaneStat("server.clienttasks_ever");
	logdebug_src(NETCONN_LOGSRC, "'%s %s':connection thread started", kname, listener->name);
}

void runAcceptServer(void *arg) {
	auto *srv = static_cast<IKorvaneServer *>(arg);
	const char *kname = kindName(srv->pub.type);
	zul_tlock_lock(srv->lock);
	if (srv->state == ISERVER_STARTING) {
		srv->state = ISERVER_RUNNING;
		logdebug_src(NETCONN_LOGSRC, "'%s %s': accept thread running", kname, srv->name);
		// The lock is held whenever the condition is tested and on leaving the loop, so every path
		// through the body has to take it again. It is released for the poll and the accept, or a
		// stop could not change the state meanwhile.
		while (srv->state != ISERVER_STOPPING) {
			zul_tlock_unlock(srv->lock);
			logverbose_src(NETCONN_LOGSRC, "'%s %s':polling for connection", kname, srv->name);
			zul_iop *iop = zul_iop_alloc();
			// srv->nc is read without the lock because, once this thread runs, only its own
			// closeIKorvaneServer clears it.
			const int res = zul_netop_tcp_rpoll(iop, &srv->nc->sock, kAcceptPollMs);
			// A stop shuts the socket down to end the poll: nothing to accept.
			zul_tlock_lock(srv->lock);
			const bool stopping = srv->state == ISERVER_STOPPING;
			zul_tlock_unlock(srv->lock);
			if (stopping) {
				zul_iop_release(&iop);
				zul_tlock_lock(srv->lock);
				break;
			}
			if (res == EKORVANE_OK)
				acceptOne(srv, &srv->nc->sock, kname);
			else if (res != EKORVANE_TIMEOUT)
				logerr_src(NETCONN_LOGSRC, "'%s %s': failed to poll for client connection\n%N", kname, srv->name, iop);
			zul_iop_release(&iop);
			zul_tlock_lock(srv->lock);
		}
	}
	loginfo_src(NETCONN_LOGSRC, "'%s %s':no longer accepting connections", kname, srv->name);
	srv->state = ISERVER_STOPPED;
	zul_cond_broadcast(&srv->cond);
	zul_tlock_unlock(srv->lock);
	decKorvaneStat("server.accepttasks");
	closeIKorvaneServer(srv);
	netThreadEnded();
}

// Opens the socket and starts the accept thread. On failure the record is left as it is for
// startServer to take apart; on success the thread owns it and frees it.
int startIKorvaneServer(zul_iop *iop, IKorvaneServer *srv) {
	KorvaneNetConn *nc = srv->nc;
	if (nc->peerName != nullptr)
		freeText(&nc->peerName);
	nc->peerName = zul_strdup("<listener>");
	int res = zul_netop_tcp_openserversocket(iop, &nc->sock, &nc->addr);
	if (res != EKORVANE_OK) {
		logerr_src(NETCONN_LOGSRC, "failed to open server socket\n%N", iop);
		return res;
	}
	// As in acceptOne, the thread is created with the record locked and the counts already raised,
	// so it cannot run ahead of either.
	zul_tlock_lock(srv->lock);
	srv->state = ISERVER_STARTING;
	incKorvaneStat("server.accepttasks");
	netThreadCreating();
	res = zul_task_create(&srv->task, runAcceptServer, srv);
	zul_tlock_unlock(srv->lock);
	if (res != 0) {
		netThreadEnded();
		decKorvaneStat("server.accepttasks");
		return NOTICE(iop, res, "failed to create accept thread");
	}
	incKorvaneStat("server.accepttasks_ever");
	logdebug_src(NETCONN_LOGSRC, "server started ok");
	return EKORVANE_OK;
}

// *referenceLeft tells a failed start's caller whether the networking
// reference it took is still its own to drop: once the listener is in the
// set it holds the reference, and the shut-down may have dropped it.
int startServer(KorvaneServerType kind, int flags, int family, const char *name, const char *address, int port,
    const char *password, server_conninit_fn conninit, server_client_fn clientfn, netconn_request_fn requestfn,
    KorvaneServer **out, bool *referenceLeft) {
	*referenceLeft = true;
	// The argument checks come before anything is allocated, so they can return directly. Every
	// later way out has to free both txt and iop.
	if (name == nullptr || out == nullptr)
		return EKORVANE_FAULT;
	if (family != AF_INET && family != AF_INET6)
		return EKORVANE_INVALIDARG;
	if (!validServerName(name)) {
		logerr_src(NETCONN_LOGSRC, "server name contains invalid characters ('\"' or '\\')? '%s'", name);
		return EKORVANE_INVALIDARG;
	}
	if (password == nullptr)
		password = "";
	kv *txt = nullptr;
	// The keys that go out with the discovery announcement. auth tells a client whether it will
	// need a password: "y" for any non-empty one.
	if (newkv(&txt) != 0 || kvadd(txt, nullptr, "txtvers", "1") != 0 || kvadd(txt, nullptr, "srvname", name) != 0 ||
	    kvadd(txt, nullptr, "protocolmajor", "2") != 0 || kvadd(txt, nullptr, "protocolpminor", "1") != 0 ||
	    kvadd(txt, nullptr, "auth", password[0] != '\0' ? "y" : "n") != 0) {
		kvfree(&txt);
		logerr_src(NETCONN_LOGSRC, "failed to create kv for server keys");
		return EKORVANE_UNEXPECTED;
	}
	zul_iop *iop = zul_iop_alloc();
	IKorvaneServer *srv = nullptr;
	int res = addServer(iop, kind, name, family, address, port, password, conninit, clientfn, requestfn, nullptr, &srv);
	if (res != EKORVANE_OK) {
		kvfree(&txt);
		logerr_src(NETCONN_LOGSRC, "failed to add server");
		zul_iop_release(&iop);
		return res;
	}
	res = startIKorvaneServer(iop, srv);
	if (res != EKORVANE_OK) {
		// ServersStopAll and KorvaneNet_stopServer clear holdsReference under this lock when they
		// take the reference over. Reading and clearing it here in one step means it is dropped by
		// one side only.
		zul_tlock_lock(serversLock);
		*referenceLeft = srv->holdsReference != 0;
		srv->holdsReference = 0;
		zul_tlock_unlock(serversLock);
		KorvaneNetConn *nc = srv->nc;
		srv->nc = nullptr;
		KorvaneNetConnClose(nc);
		KorvaneRelease(&nc);
		freeServer(srv);
		kvfree(&txt);
		logerr_src(NETCONN_LOGSRC, "failed to start server");
		zul_iop_release(&iop);
		return res;
	}
	if ((static_cast<uint32_t>(flags) & KORVANENET_FLAG_PUBLISH) != 0) {
		zul_iop *piop = zul_iop_alloc();
		void *handle = nullptr;
		// Discovery is an extra: when publishing fails, the error is logged and the server runs
		// on, reachable by address and port.
		const int pres = Zeroconf_publish(piop, &handle, name, nullptr, kServiceType, port, txt);
		if (pres == EKORVANE_OK) {
			// The lock is needed because the accept thread may be closing the record already, in
			// which case srv->nc is null.
			zul_tlock_lock(srv->lock);
			if (srv->nc != nullptr)
				srv->nc->mdns = handle;
			zul_tlock_unlock(srv->lock);
			loginfo_src(NETCONN_LOGSRC, "Published '%s' on port %d for discovery", kServiceType, port);
		} else {
			logerr_src(NETCONN_LOGSRC, "failed (%s) to publish '%s' on port %d",
			    zul_notice_name(static_cast<uint32_t>(pres)), kServiceType, port);
		}
		zul_iop_release(&piop);
	}
	kvfree(&txt);
	zul_iop_release(&iop);
	*out = &srv->pub;
	callServerAddedHandler(&srv->pub, nullptr);
	return EKORVANE_OK;
}

void freeRules() {
	zul_tlock_lock(clientControlLock);
	if (clients != nullptr)
		clients->clear();
	zul_tlock_unlock(clientControlLock);
}

// Turns a JSON text into a rule. Only addr is required; without family it is taken as IPv4, and
// without verbose the matches are logged.
int addRule(const char *text, uint32_t kind) {
	pconf *pc = nullptr;
	int res = pconf_parsejson(&pc, text, strlen(text));
	if (res != 0)
		return res;
	const char *addr = pconf_exists(pc, "addr") ? pconf_getstr(pc, nullptr, "addr") : nullptr;
	const int family = pconf_get32(pc, kRuleFamilyInet, "family");
	const int verbose = pconf_getbool(pc, 1, "verbose");
	ClientRule rule;
	// Cleared so that the address fields the text does not supply, such as the port, are zero in
	// every stored rule.
	memset(&rule, 0, sizeof rule);
	res = EKORVANE_OK;
	if (addr == nullptr) {
		res = EKORVANE_INVALIDARG;
	} else if (family == kRuleFamilyInet) {
		rule.addr.s4.sin_family = AF_INET;
		if (inet_pton(AF_INET, addr, &rule.addr.s4.sin_addr) != 1)
			res = EKORVANE_INVALIDARG;
	} else if (family == kRuleFamilyInet6) {
		rule.addr.s6.sin6_family = AF_INET6;
		if (inet_pton(AF_INET6, addr, &rule.addr.s6.sin6_addr) != 1)
			res = EKORVANE_INVALIDARG;
	} else {
		res = EKORVANE_INVALIDARG;
	}
	// addr points into the parsed text, so it has to be converted before this release.
	pconf_release(&pc);
	if (res != EKORVANE_OK)
		return res;
	rule.flags = kind | (verbose ? kRuleVerbose : 0);
	// The rules and their lock exist only while the library is started:
	// it is held started while the rule is added.
	const korvane::LibraryHold hold;
	if (!hold.held())
		return EKORVANE_CLOSED;
	zul_tlock_lock(clientControlLock);
	// One address has one rule at most, whatever its kind: blocking an address that already has an
	// allow rule gives EKORVANE_DUPLICATE and leaves the first in force.
	for (const ClientRule &r : *clients) {
		if (zul_sockaddr_cmpaddr(&r.addr, &rule.addr) == 0) {
			res = EKORVANE_DUPLICATE;
			break;
		}
	}
	if (res == EKORVANE_OK)
		clients->push_back(rule);
	zul_tlock_unlock(clientControlLock);
	return res;
}

} // namespace

extern "C" {

// Moves a connection from the login places to the logged-in ones. When the listener is full the
// login place is already gone and counted stays 0, so freeServer has nothing to give back. A
// second call after a success changes nothing.
int serverLoginComplete(IKorvaneServer *srv) {
	ServerAdmission *a = srv->admission;
	if (a == nullptr || srv->counted)
		return EKORVANE_OK;
	if (srv->pending) {
		releasePending(a, recordKey(srv));
		srv->pending = 0;
	}
	// Counted once the login is done: several logins may finish together.
	uint32_t live = a->live.load();
	// A failed exchange reloads live, and the limit is tested again. With one place left and two
	// logins finishing together, one takes it and the other then sees the limit and gets
	// EKORVANE_NOSPC.
	do {
		if (live >= SERVER_MAX_CONNECTIONS) {
			logwarn_src(NETCONN_LOGSRC, "'%s':too many connections (%u): dropping connection", srv->name, live + 1);
			return EKORVANE_NOSPC;
		}
	} while (!a->live.compare_exchange_weak(live, live + 1));
	srv->counted = 1;
	return EKORVANE_OK;
}

// Records a failure and returns the wait in milliseconds; the waiting itself is left to the
// caller. Clients behind one source address share one count.
uint32_t loginFailed(const zul_sockaddr *address, uint32_t *count) {
	const std::string key = addressKey(address);
	const int64_t now = monotonicMs();
	std::lock_guard<std::mutex> guard(failureLock);
	auto it = failures.find(key);
	if (it == failures.end()) {
		// Keeps the map bounded: a new address pushes out the one whose last failure lies furthest
		// back, found by a scan of the whole map.
		if (failures.size() >= SERVER_LOGIN_TRACKED) {
			auto oldest = failures.begin();
			for (auto f = failures.begin(); f != failures.end(); ++f) {
				if (f->second.last < oldest->second.last)
					oldest = f;
			}
			failures.erase(oldest);
		}
		it = failures.emplace(key, LoginFailure()).first;
	} else if (now - it->second.last > SERVER_LOGIN_FORGET_MS) {
		it->second.count = 0;
	}
	LoginFailure &f = it->second;
	// The count stops at its maximum, since wrapping to zero would bring back the shortest wait.
	if (f.count < UINT32_MAX)
		f.count++;
	f.last = now;
	if (count != nullptr)
		*count = f.count;
	const uint64_t first = failureDelayFirst.load();
	const uint64_t max = failureDelayMax.load();
	uint64_t delay = first;
	// Doubles once for each failure after the first. With a first delay of 1000 and a limit of
	// 10000, failures one to five give 1000, 2000, 4000, 8000 and 10000. The loop ends once the
	// limit is reached, so the 64-bit value cannot overflow however high the count.
	for (uint32_t i = 1; i < f.count && delay < max; i++)
		delay *= 2;
	return static_cast<uint32_t>(delay < max ? delay : max);
}

// One good login wipes the address's history, and its next failure starts again at the first
// delay.
void loginSucceeded(const zul_sockaddr *address) {
	const std::string key = addressKey(address);
	std::lock_guard<std::mutex> guard(failureLock);
	failures.erase(key);
}

uint32_t loginFailureCount(const zul_sockaddr *address) {
	const std::string key = addressKey(address);
	std::lock_guard<std::mutex> guard(failureLock);
	auto it = failures.find(key);
	return it != failures.end() ? it->second.count : 0;
}

// Zero selects the built-in value for that setting. Counts already recorded stay and are turned
// into delays with the new values at the next failure.
void setLoginFailureDelay(uint32_t firstMs, uint32_t maxMs) {
	failureDelayFirst.store(firstMs != 0 ? firstMs : SERVER_LOGIN_DELAY_MS);
	failureDelayMax.store(maxMs != 0 ? maxMs : SERVER_LOGIN_DELAY_MAX_MS);
}

void setServerSendBuffer(int bytes) { acceptSendBuffer.store(bytes > 0 ? bytes : 0); }

void *getKorvaneServerHandle(struct IKorvaneServer *server) { return server; }

// The pointer comes without a reference of its own: the lock covers only the read, so the caller
// must know that the connection lasts as long as it is used.
struct KorvaneNetConn *getIKorvaneServerNetConn(struct IKorvaneServer *server) {
	if (server == nullptr)
		return nullptr;
	zul_tlock_lock(server->lock);
	KorvaneNetConn *nc = server->nc;
	zul_tlock_unlock(server->lock);
	return nc;
}

int validServerName(const char *name) {
	if (name == nullptr)
		return 0;
	// Read as unsigned, because bytes of 0x80 and above would be negative in a signed char and
	// fail the control character test; UTF-8 names therefore pass. So does an empty name.
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; p++) {
		if (*p < 0x20 || *p == '"' || *p == '\\')
			return 0;
	}
	return 1;
}

// A rule for the address decides first, then the default. Other address families are refused even
// when the default allows everyone. The rules must exist, so this may run only between ServersInit
// and ServersFini.
int allowClient(const zul_sockaddr *address) {
	if (address->sa.sa_family != AF_INET && address->sa.sa_family != AF_INET6)
		return 0;
	uint32_t flags = 0;
	zul_tlock_lock(clientControlLock);
	for (const ClientRule &r : *clients) {
		if (zul_sockaddr_cmpaddr(address, &r.addr) == 0) {
			// The flags are copied out so that the logging below runs without the lock. Zero means
			// no rule matched, as every stored rule has its allow or block bit set.
			flags = r.flags;
			break;
		}
	}
	zul_tlock_unlock(clientControlLock);
	if (flags & kRuleBlock) {
		if (flags & kRuleVerbose)
			logerr_src(NETCONN_LOGSRC, "client '%s' blocked", zul_getaddrinfo(address, nullptr, 0));
		return 0;
	}
	if (flags & kRuleAllow) {
		if (flags & kRuleVerbose)
			loginfo_src(NETCONN_LOGSRC, "client '%s' allowed", zul_getaddrinfo(address, nullptr, 0));
		return 1;
	}
	return clientControlDefault.load() != 0 ? 1 : 0;
}

uint32_t networkKeepAliveServer(void) { return networkKeepAlive.load(); }

uint32_t networkKeepAliveClient(void) { return networkKeepAliveClientValue.load(); }

int allowDataGramSetting(void) { return __atomic_load_n(&_allowDataGram, __ATOMIC_RELAXED); }

void callServerAddedHandler(KorvaneServer *server, void *txt) {
	// The pair is copied and the lock released before the call, so a handler may itself install or
	// remove handlers. A handler replaced at this moment can still be called once more with its
	// old context.
	zul_mutex_lock(&handlerLock);
	KorvaneNet_OnServerAddedCallback fn = addedHandler;
	void *ctx = addedContext;
	zul_mutex_unlock(&handlerLock);
	if (fn != nullptr) {
		const korvane::CallbackScope inCallback;
		fn(ctx, server, txt);
	}
}

void callServerRemovedHandler(KorvaneServer *server) {
	zul_mutex_lock(&handlerLock);
	KorvaneNet_OnServerRemovedCallback fn = removedHandler;
	void *ctx = removedContext;
	zul_mutex_unlock(&handlerLock);
	if (fn != nullptr) {
		const korvane::CallbackScope inCallback;
		fn(ctx, server);
	}
}

int serverAddedHandlerInstalled(void) {
	zul_mutex_lock(&handlerLock);
	const int installed = addedHandler != nullptr ? 1 : 0;
	zul_mutex_unlock(&handlerLock);
	return installed;
}

int KorvaneNet_setOnServerAddedHandler(KorvaneNet_OnServerAddedCallback handler, void *ctx) {
	zul_mutex_lock(&handlerLock);
	addedHandler = handler;
	addedContext = ctx;
	zul_mutex_unlock(&handlerLock);
	return EKORVANE_OK;
}

// A null handler turns the reports off. A call already under way is not waited for, so the old
// context must stay valid until it has returned.
int KorvaneNet_setOnServerRemovedHandler(KorvaneNet_OnServerRemovedCallback handler, void *ctx) {
	zul_mutex_lock(&handlerLock);
	removedHandler = handler;
	removedContext = ctx;
	zul_mutex_unlock(&handlerLock);
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Start and stop of the records

void ServersInit(void) {
	// The global lock makes the check and the setup one step; further calls leave a running setup
	// and its settings unchanged.
	zul_glock(1);
	if (!serversInitialized) {
		serversLock = zul_tlock_create(KORVANE_LOCKCLASS_DEVICESERVERS, 0);
		clientControlLock = zul_tlock_create(KORVANE_LOCKCLASS_CLIENTRULES, 0);
		(void)zul_cond_init(&serversCond);
		clients = new std::vector<ClientRule>();
		servers = nullptr;
		serversCount = 0;
		liveConnections = nullptr;
		liveCount = 0;
		networkKeepAlive.store(NETCONN_KEEPALIVE_SERVER);
		networkKeepAliveClientValue.store(NETCONN_KEEPALIVE_CLIENT);
		networkFlags.store(0);
		serversInitialized = true;
	}
	zul_gunlock(1);
}

// Destroys the locks that record threads use, so the records must be gone first; ServersStop waits
// for that.
void ServersFini(void) {
	zul_glock(1);
	if (serversInitialized) {
		zul_tlock_destroy(&serversLock);
		zul_tlock_destroy(&clientControlLock);
		zul_cond_destroy(&serversCond);
		delete clients;
		clients = nullptr;
		serversInitialized = false;
	}
	zul_gunlock(1);
}

void ServersStart(void) {
	zul_glock(1);
	const bool run = serversInitialized;
	if (run)
		serversStarted = true;
	// The global lock is released before serversLock is taken, so the two are never held together
	// here.
	zul_gunlock(1);
	if (!run)
		return;
	zul_tlock_lock(serversLock);
	serversAccepting = true;
	zul_tlock_unlock(serversLock);
}

// Ends the listeners first and the connections after them. Only accept threads add connection
// records, so once no listener is left the list of connections can no longer grow and one pass
// over it reaches them all.
void ServersStop(void) {
	zul_glock(1);
	const bool run = serversInitialized && serversStarted;
	zul_gunlock(1);
	if (!run)
		return;
	zul_tlock_lock(serversLock);
	serversAccepting = false;
	for (IKorvaneServer *s = servers; s != nullptr; s = s->setNext)
		stopIKorvaneServer(s);
	// The wait releases serversLock, which freeServer needs to take each record out.
	while (serversCount > 0)
		(void)zul_tlock_timedwait(&serversCond, serversLock, kStopWaitNs);
	// Connections still logging in are not yet known to the request side:
	// they are stopped here, so that none outlives networking.
	std::vector<KorvaneNetConn *> conns;
	for (IKorvaneServer *s = liveConnections; s != nullptr; s = s->liveNext) {
		KorvaneRetain(s->liveConn);
		conns.push_back(s->liveConn);
	}
	zul_tlock_unlock(serversLock);
	// Stopped with serversLock released; the references taken above keep each connection in
	// existence even if its record is freed meanwhile.
	for (KorvaneNetConn *nc : conns) {
		(void)stopKorvaneNetConn(nc);
		KorvaneRelease(&nc);
	}
	zul_tlock_lock(serversLock);
	while (liveCount > 0)
		(void)zul_tlock_timedwait(&serversCond, serversLock, kStopWaitNs);
	zul_tlock_unlock(serversLock);
	// Only now, because accept threads consult the rules for as long as they run. Rules and
	// recorded login failures therefore last for one run of networking.
	freeRules();
	{
		std::lock_guard<std::mutex> guard(failureLock);
		failures.clear();
	}
	zul_glock(1);
	serversStarted = false;
	zul_gunlock(1);
}

// Takes over the networking reference of each listener that still has one and asks it to stop.
// With three listeners, one of them already stopped through KorvaneNet_stopServer, two references
// are dropped.
void ServersStopAll(void) {
	zul_glock(1);
	const bool run = serversInitialized;
	zul_gunlock(1);
	if (!run)
		return;
	int drops = 0;
	zul_tlock_lock(serversLock);
	for (IKorvaneServer *s = servers; s != nullptr; s = s->setNext) {
		if (s->holdsReference != 0) {
			s->holdsReference = 0;
			drops++;
			stopIKorvaneServer(s);
		}
	}
	zul_tlock_unlock(serversLock);
	// Dropped only after serversLock is free, since ServersStop takes that lock and waits for the
	// listeners to leave the set.
	while (drops-- > 0)
		KorvaneNet_stop();
}

// ---------------------------------------------------------------------------
// Application functions

int KorvaneNet_startServer2(KorvaneServerType kind, int flags, int family, const char *name, const char *address,
    int port, const char *password, server_conninit_fn conninit, server_client_fn clientfn,
    netconn_request_fn requestfn, KorvaneServer **server) {
	// Connection kinds are refused: such records come only from acceptOne.
	if (!isListenerKind(kind))
		return EKORVANE_INVALIDARG;
	// Networking has to run before the listener is added, because addServer refuses listeners
	// until ServersStart has opened the set.
	const int started = KorvaneNet_start();
	if (started != EKORVANE_OK)
		return started;
	bool referenceLeft = true;
	const int res = startServer(
	    kind, flags, family, name, address, port, password, conninit, clientfn, requestfn, server, &referenceLeft);
	if (res != EKORVANE_OK && referenceLeft)
		KorvaneNet_stop();
	return res;
}

int KorvaneNet_startServer(int flags, int family, const char *name, const char *address, int port, const char *password,
    KorvaneServer **server) {
	return KorvaneNet_startServer2(KORVANESERVER_DEVICELISTENER, flags, family, name, address, port, password,
	    initDeviceNetConn, handleDeviceClient, handleDeviceRequest, server);
}

// Returns without waiting: the accept thread closes and frees the record later. The caller's
// pointer is cleared since it leads into that record. Clients already accepted are not stopped by
// this request itself.
int KorvaneNet_stopServer(KorvaneServer **server) {
	if (server == nullptr || *server == nullptr)
		return EKORVANE_FAULT;
	auto *srv = static_cast<IKorvaneServer *>((*server)->handle);
	*server = nullptr;
	zul_tlock_lock(serversLock);
	// Whoever finds the flag set drops the reference, so this call and ServersStopAll cannot both
	// drop it for one listener.
	const bool held = srv->holdsReference != 0;
	srv->holdsReference = 0;
	zul_tlock_unlock(serversLock);
	stopIKorvaneServer(srv);
	if (held)
		KorvaneNet_stop();
	return EKORVANE_OK;
}

int KorvaneNet_setPropertyv(const char *key, const char *format, va_list va) {
	if (key == nullptr || format == nullptr)
		return EKORVANE_FAULT;
	char value[1024];
	const int n = zul_vsnprintf(value, sizeof value, format, va);
	// A value of more than 1023 characters is refused rather than used in part.
	if (n < 0 || n >= static_cast<int>(sizeof value))
		return EKORVANE_NOSPC;
	if (strcmp(key, "keepalive") == 0) {
		uint32_t ms = 0;
		if (zul_strtou32(value, 0, &ms) != 0)
			return EKORVANE_INVALIDARG;
		// The intervals are kept in microseconds in 32 bits.
		if (ms > UINT32_MAX / 1000)
			return EKORVANE_INVALIDARG;
		// A client's deadline runs from each keep-alive it receives, while
		// the server sends the next one an interval after the answer, and
		// only at its next read step (up to 500 ms later): the client allows
		// twice the interval, as the defaults do, and at least one second
		// more than it, so that it never drops a server that keeps time.
		networkKeepAlive.store(ms * 1000);
		// With 10000 ms the client gets 20000 ms; with 500 ms the extra second counts for more and
		// it gets 1500 ms. Above 2147483 ms the doubled value no longer fits 32 bits in
		// microseconds and is capped. The sums are done in 64 bits for that reason.
		const uint64_t twice = static_cast<uint64_t>(ms) * 2;
		const uint64_t client = (twice > ms + 1000 ? twice : ms + 1000) * 1000;
		networkKeepAliveClientValue.store(client > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(client));
		return EKORVANE_OK;
	}
	if (strcmp(key, "allowclients") == 0) {
		int32_t v = 0;
		// Takes numbers only; "true" and "false" are refused here, unlike for allowdatagram below.
		if (zul_strto32(value, 0, &v) != 0)
			return EKORVANE_INVALIDARG;
		clientControlDefault.store(v);
		if (v != 0)
			loginfo_src(NETCONN_LOGSRC, "Client network connections allowed by default");
		else
			loginfo_src(NETCONN_LOGSRC, "Client network connections denied by default");
		return EKORVANE_OK;
	}
	if (strcmp(key, "allowclient") == 0)
		return addRule(value, kRuleAllow);
	if (strcmp(key, "blockclient") == 0)
		return addRule(value, kRuleBlock);
	if (strcmp(key, "allowdatagram") == 0) {
		int32_t v = 0;
		int on;
		// Any number other than zero is stored as 1, so readers see only 0 or 1.
		if (zul_strto32(value, 0, &v) == 0)
			on = v != 0 ? 1 : 0;
		else if (zul_strcasecmp(value, "true") == 0)
			on = 1;
		else if (zul_strcasecmp(value, "false") == 0)
			on = 0;
		else
			return EKORVANE_INVALIDARG;
		__atomic_store_n(&_allowDataGram, on, __ATOMIC_RELAXED);
		return EKORVANE_OK;
	}
	if (strcmp(key, "resolveaddrs") == 0) {
		// A value that istrue does not accept clears the bit, so no text is refused as invalid
		// here.
		if (istrue(value))
			networkFlags.fetch_or(0x1);
		else
			networkFlags.fetch_and(~0x1u);
		return EKORVANE_OK;
	}
	// An unknown key has a code of its own, apart from the EKORVANE_INVALIDARG of a known key with
	// a bad value.
	return EKORVANE_INVALID;
}

int KorvaneNet_setProperty(const char *key, const char *format, ...) {
	va_list va;
	va_start(va, format);
	const int res = KorvaneNet_setPropertyv(key, format, va);
	va_end(va);
	return res;
}

} // extern "C"

// Socket addresses: ordering, text forms and name resolution.
#include "zul/zul_net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <locale.h>

#include "zul/zul_base.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"

namespace {

// Compares and prints IPv4 and IPv6 addresses and wraps the system resolver. Each function picks
// the matching member of the address union by its family field and turns other families away. Name
// lookups go through resolve, whose result list is owned by a local AddrInfoList and so is
// released on every return path. Failed lookups by name are reported as notices on the caller's
// iop, while the reverse lookup returns only a code.
constexpr const char *kNetSrc = "src/ext/zul/zul_net";
constexpr const char *kOpsSrc = "src/ext/zul/zul_netops-unix";

// A macro rather than a function, so that __LINE__ and __func__ name the place that reports the
// failure.
#define NET_NOTICE(iop, code, ...) \
	zul_iop_addnotice((iop), nullptr, (code), kOpsSrc, __LINE__, __func__, __VA_ARGS__)

// Per-thread buffers for callers that pass none: the result stays valid
// until the same thread calls the same function again.
thread_local char g_addrinfo_text[ZUL_NET_STATIC_TEXT_SIZE];
// Kept apart from g_addrinfo_text so that one expression can use the results of both functions.
thread_local char g_ntoa_text[ZUL_NET_STATIC_TEXT_SIZE];

// The resolver's error texts may be translated by the message catalogue;
// they are taken in the C locale so that notices read the same
// everywhere.
locale_t c_locale() {
	// Created on first use and then shared by all threads for the life of the process; it is never
	// freed.
	static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
	return loc;
}

class CLocaleScope {
public:
	// uselocale affects only the calling thread. If the C locale could not be created, old_ stays
	// null, the thread keeps its locale and the destructor has nothing to restore.
	CLocaleScope() : old_(c_locale() ? uselocale(c_locale()) : static_cast<locale_t>(nullptr)) {}
	~CLocaleScope() {
		if (old_ != static_cast<locale_t>(nullptr))
			uselocale(old_);
	}
	CLocaleScope(const CLocaleScope &) = delete;
	CLocaleScope &operator=(const CLocaleScope &) = delete;

private:
	locale_t old_;
};

int family_of(const zul_sockaddr *a) {
	// A null address counts as AF_UNSPEC, which sends it down the same path as an unsupported
	// family.
	return a == nullptr ? AF_UNSPEC : a->sa.sa_family;
}

bool supported_family(int family) {
	return family == AF_INET || family == AF_INET6;
}

// Writes the presentation form of an IPv4 or IPv6 address; false for
// another family.
bool address_text(const zul_sockaddr *a, char *text, socklen_t size) {
	switch (family_of(a)) {
	case AF_INET:
		return inet_ntop(AF_INET, &a->s4.sin_addr, text, size) != nullptr;
	case AF_INET6:
		return inet_ntop(AF_INET6, &a->s6.sin6_addr, text, size) != nullptr;
	default:
		return false;
	}
}

// Owns a resolver result list.
struct AddrInfoList {
	addrinfo *head = nullptr;
	~AddrInfoList() {
		if (head != nullptr)
			freeaddrinfo(head);
	}
};

// One resolver request for name with hints that set only the family.
int resolve(const char *name, int family, AddrInfoList &out) {
	addrinfo hints;
	// Zeroed hints leave the socket type open, so the resolver may list the same address several
	// times.
	std::memset(&hints, 0, sizeof(hints));
	hints.ai_family = family;
	return getaddrinfo(name, nullptr, &hints, &out.head);
}

const char *resolver_text(int rc) {
	CLocaleScope scope;
	return gai_strerror(rc);
}

} // namespace

extern "C" {

int32_t zul_sockaddr_cmpaddr(const zul_sockaddr *a, const zul_sockaddr *b) {
	if (a == nullptr || !supported_family(a->sa.sa_family))
		_zul_assert_fail("(a->sa.sa_family == AF_INET || a->sa.sa_family == AF_INET6)", kNetSrc,
		    __LINE__, __func__);
	if (b == nullptr)
		_zul_assert_fail("(b != NULL)", kNetSrc, __LINE__, __func__);

	const int fa = a->sa.sa_family;
	const int fb = b->sa.sa_family;
	if (fa != fb)
		return fa - fb;
	if (fa == AF_INET)
		return std::memcmp(&a->s4.sin_addr, &b->s4.sin_addr, sizeof(a->s4.sin_addr));
	// Only AF_INET6 can reach this line: a was checked above and b has the same family.
	return std::memcmp(&a->s6.sin6_addr, &b->s6.sin6_addr, sizeof(a->s6.sin6_addr));
}

char *zul_getaddrinfo(const zul_sockaddr *address, char *buffer, size_t size) {
	if (buffer == nullptr) {
		buffer = g_addrinfo_text;
		size = sizeof(g_addrinfo_text);
	}

	// INET6_ADDRSTRLEN is enough for the longest form of either family.
	char text[INET6_ADDRSTRLEN];
	if (!address_text(address, text, sizeof(text))) {
		zul_snprintf(buffer, size, "<unsupported address>");
		return buffer;
	}
	const unsigned port =
	    ntohs(address->sa.sa_family == AF_INET ? address->s4.sin_port : address->s6.sin6_port);
	zul_snprintf(buffer, size, "%s:%u", text, port);
	return buffer;
}

char *zul_ntoa(const zul_sockaddr *address, char *buffer, size_t size) {
	if (buffer == nullptr) {
		buffer = g_ntoa_text;
		size = sizeof(g_ntoa_text);
	}

	char text[INET6_ADDRSTRLEN];
	if (!address_text(address, text, sizeof(text))) {
		// For a null address this prints family 0, the value of AF_UNSPEC.
		zul_snprintf(buffer, size, "<unsupported address family:%d>", family_of(address));
		return buffer;
	}
	zul_strlcpy(buffer, text, size);
	return buffer;
}

int zul_netop_getbyname(zul_iop *iop, const char *name, int family, zul_sockaddr *address) {
	if (name == nullptr)
		return NET_NOTICE(iop, ZULN_INVALARG, "null name specified");
	if (!supported_family(family))
		return NET_NOTICE(iop, ZULN_NOSUP, "unsupported address family %d", family);
	if (address == nullptr)
		return NET_NOTICE(iop, ZULN_INVALARG, "null address specified");

	AddrInfoList list;
	const int rc = resolve(name, family, list);
	if (rc != 0)
		return NET_NOTICE(iop, ZULN_ERR, "failed to get address info for %s: %s", name,
		    resolver_text(rc));
	if (list.head == nullptr || list.head->ai_addr == nullptr)
		return NET_NOTICE(iop, ZULN_ERR, "failed to get address info for %s: %s", name,
		    "no address returned");

	// Only the first result is used. The length is capped at the caller's union and the rest is
	// zeroed, so no old bytes remain after a shorter IPv4 address.
	size_t len = list.head->ai_addrlen;
	if (len > sizeof(*address))
		len = sizeof(*address);
	std::memset(address, 0, sizeof(*address));
	std::memcpy(address, list.head->ai_addr, len);
	return 0;
}

int zul_netop_addrmatchesname(zul_iop *iop, const zul_sockaddr *address, const char *name,
    int family, int32_t *match) {
	// Cleared before any check, so every failure leaves a non-match behind.
	if (match != nullptr)
		*match = 0;
	if (!supported_family(family))
		return NET_NOTICE(iop, ZULN_NOSUP, "unsupported address family %d", family);
	if (address == nullptr)
		return NET_NOTICE(iop, ZULN_INVALARG, "null address specified");
	if (match == nullptr)
		return NET_NOTICE(iop, ZULN_INVALARG, "null match specified");

	AddrInfoList list;
	const int rc = resolve(name, family, list);
	if (rc != 0)
		return NET_NOTICE(iop, ZULN_ERR, "failed to get address info: %s", resolver_text(rc));

	for (const addrinfo *ai = list.head; ai != nullptr; ai = ai->ai_next) {
		if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(*address))
			continue;
		// Compares the whole resolver structure, port field included, and not just the address
		// bytes.
		if (std::memcmp(ai->ai_addr, address, ai->ai_addrlen) == 0) {
			*match = 1;
			break;
		}
	}
	return 0;
}

int zul_netop_getnameinfo(const zul_sockaddr *address, char *host, size_t hostsize,
    char *service, size_t servicesize) {
	// The length passed on must be that of the actual family's structure, not of the union.
	socklen_t len;
	switch (family_of(address)) {
	case AF_INET:
		len = sizeof(address->s4);
		break;
	case AF_INET6:
		len = sizeof(address->s6);
		break;
	default:
		return ZULN_INVAL;
	}

	const int rc = getnameinfo(&address->sa, len, host, static_cast<socklen_t>(hostsize), service,
	    static_cast<socklen_t>(servicesize), 0);
	switch (rc) {
	case 0:
		return 0;
	case EAI_AGAIN:
		return ZULN_AGAIN;
	case EAI_BADFLAGS:
	case EAI_FAMILY:
	case EAI_NONAME:
	case EAI_OVERFLOW:
		return ZULN_INVAL;
	// Here the real cause is in errno, so it is read before any other call can change it.
	case EAI_SYSTEM:
		return zul_fromerrno(errno);
	default:
		return ZULN_ERR;
	}
}

int zul_netop_gethostname(zul_iop *iop, char *buffer, size_t size) {
	(void)iop;
	// Follows the gethostname convention of -1 with errno set, not the ZULN codes of its
	// neighbours.
	if (buffer == nullptr) {
		errno = EINVAL;
		return -1;
	}
	return gethostname(buffer, size);
}

} // extern "C"

// The DNS-SD calls on Avahi, the platform's DNS-SD service on Linux.
//
// Browse, resolve and register go to Avahi's DNS-SD compatibility library
// (dns_sd.h), which keeps one daemon connection per reference and runs a
// reference's callbacks in DNSServiceProcessResult on the calling thread.
// That library has no address look-up; it is built here on Avahi's own
// client library: a host-name resolver on a threaded poll whose result is
// handed over through a pipe, so that the look-up is a reference like the
// others (wait for its socket, process it, deallocate it).
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include <dns_sd.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include "network/dnssd.h"
#include "zul/zul_lock.h"

struct DnssdRef {
	// A reference of the compatibility library, or null for a look-up.
	DNSServiceRef sd;
	void *callback;
	void *context;

	// The address look-up.
	AvahiThreadedPoll *poll;
	AvahiClient *client;
	AvahiHostNameResolver *resolver;
	bool pollRunning;
	int pipeFds[2];
	zul_mutex lock; // guards the result below, written on the poll thread
	bool answered;
	bool delivered;
	uint32_t replyFlags;
	uint32_t interfaceIndex;
	DnssdError error;
	char hostName[AVAHI_DOMAIN_NAME_MAX];
	sockaddr_in address;
};

namespace {

DnssdRef *newRef(void *callback, void *context) {
	auto *r = static_cast<DnssdRef *>(calloc(1, sizeof(DnssdRef)));
	if (r == nullptr)
		return nullptr;
	r->callback = callback;
	r->context = context;
	r->pipeFds[0] = -1;
	r->pipeFds[1] = -1;
	return r;
}

void browseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex, DNSServiceErrorType error,
    const char *name, const char *type, const char *domain, void *context) {
	auto *r = static_cast<DnssdRef *>(context);
	reinterpret_cast<DnssdBrowseReply>(r->callback)(r, flags, interfaceIndex, error, name, type, domain, r->context);
}

// The compatibility library hands a resolved TXT record over with its
// entries in the reverse of their order on the wire (it rebuilds the record
// from the daemon's string list, which it collects back to front). Puts
// them back in wire order; a record that does not parse is passed on as it
// came, for the caller to refuse.
std::vector<unsigned char> wireOrder(const unsigned char *txt, uint16_t length) {
	std::vector<std::pair<size_t, size_t>> entries;
	size_t at = 0;
	while (at < length) {
		const size_t n = txt[at];
		if (n > static_cast<size_t>(length) - at - 1)
			return std::vector<unsigned char>(txt, txt + length);
		entries.emplace_back(at, n + 1);
		at += n + 1;
	}
	std::vector<unsigned char> out;
	out.reserve(length);
	for (auto it = entries.rbegin(); it != entries.rend(); ++it)
		out.insert(out.end(), txt + it->first, txt + it->first + it->second);
	return out;
}

void resolveReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex, DNSServiceErrorType error,
    const char *fullName, const char *hostTarget, uint16_t port, uint16_t txtLength, const unsigned char *txt,
    void *context) {
	auto *r = static_cast<DnssdRef *>(context);
	std::vector<unsigned char> ordered;
	if (txt != nullptr && txtLength > 0)
		ordered = wireOrder(txt, txtLength);
	reinterpret_cast<DnssdResolveReply>(r->callback)(r, flags, interfaceIndex, error, fullName, hostTarget, port,
	    static_cast<uint16_t>(ordered.size()), ordered.empty() ? nullptr : ordered.data(), r->context);
}

void registerReply(DNSServiceRef, DNSServiceFlags flags, DNSServiceErrorType error, const char *name, const char *type,
    const char *domain, void *context) {
	auto *r = static_cast<DnssdRef *>(context);
	if (r->callback != nullptr)
		reinterpret_cast<DnssdRegisterReply>(r->callback)(r, flags, error, name, type, domain, r->context);
}

// Stores the first answer of a look-up and wakes its socket; runs on the
// poll thread.
void answerLookup(DnssdRef *r, DnssdError error, uint32_t flags, uint32_t interfaceIndex, const char *name,
    const AvahiAddress *address) {
	zul_mutex_lock(&r->lock);
	if (!r->answered) {
		r->answered = true;
		r->error = error;
		r->replyFlags = flags;
		r->interfaceIndex = interfaceIndex;
		if (name != nullptr)
			snprintf(r->hostName, sizeof r->hostName, "%s", name);
		if (address != nullptr && address->proto == AVAHI_PROTO_INET) {
			r->address.sin_family = AF_INET;
			r->address.sin_addr.s_addr = address->data.ipv4.address;
		} else if (address != nullptr) {
			// Another family: reported as such, without its bytes.
			r->address.sin_family = AF_INET6;
		}
		const char byte = 1;
		(void)!write(r->pipeFds[1], &byte, 1);
	}
	zul_mutex_unlock(&r->lock);
}

void hostResolved(AvahiHostNameResolver *, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
    const char *name, const AvahiAddress *address, AvahiLookupResultFlags, void *context) {
	auto *r = static_cast<DnssdRef *>(context);
	const uint32_t index = interface >= 0 ? static_cast<uint32_t>(interface) : 0;
	if (event == AVAHI_RESOLVER_FOUND) {
		answerLookup(r, DNSSD_ERR_NONE, DNSSD_FLAG_ADD, index, name, address);
		return;
	}
	// The resolver gives up on a name nobody answers after a few seconds;
	// a DNS-SD look-up never does, so that is no answer at all and the
	// caller's own time limit decides.
	if (avahi_client_errno(r->client) == AVAHI_ERR_TIMEOUT)
		return;
	answerLookup(r, DNSSD_ERR_UNKNOWN, 0, index, name, nullptr);
}

void clientState(AvahiClient *client, AvahiClientState state, void *context) {
	auto *r = static_cast<DnssdRef *>(context);
	// Also called from avahi_client_new, before the reference is complete.
	if (state == AVAHI_CLIENT_FAILURE && r->pollRunning && client != nullptr)
		answerLookup(r, DNSSD_ERR_NOTRUNNING, 0, 0, nullptr, nullptr);
}

DnssdError fromCompat(DNSServiceErrorType error) { return static_cast<DnssdError>(error); }

} // namespace

extern "C" {

void DnssdPlatformInit(void) {
	// The compatibility library prints a warning about itself to standard
	// error on its first call unless this variable is set; only this
	// process's copy of the environment is touched, and a value the user
	// set stays.
	setenv("AVAHI_COMPAT_NOWARN", "1", 0);
}

DnssdError DnssdBrowse(DnssdRefHandle *ref, uint32_t flags, uint32_t interfaceIndex, const char *serviceType,
    const char *domain, DnssdBrowseReply callback, void *context) {
	if (ref == nullptr || callback == nullptr)
		return DNSSD_ERR_BADPARAM;
	*ref = nullptr;
	DnssdRef *r = newRef(reinterpret_cast<void *>(callback), context);
	if (r == nullptr)
		return DNSSD_ERR_NOMEMORY;
	const DNSServiceErrorType res =
	    DNSServiceBrowse(&r->sd, flags, interfaceIndex, serviceType, domain, browseReply, r);
	if (res != kDNSServiceErr_NoError) {
		free(r);
		return fromCompat(res);
	}
	*ref = r;
	return DNSSD_ERR_NONE;
}

DnssdError DnssdResolve(DnssdRefHandle *ref, uint32_t flags, uint32_t interfaceIndex, const char *name,
    const char *serviceType, const char *domain, DnssdResolveReply callback, void *context) {
	if (ref == nullptr || callback == nullptr)
		return DNSSD_ERR_BADPARAM;
	*ref = nullptr;
	DnssdRef *r = newRef(reinterpret_cast<void *>(callback), context);
	if (r == nullptr)
		return DNSSD_ERR_NOMEMORY;
	// Avahi resolves services of the link-local domain by multicast
	// anyway, and its compatibility library refuses any flag here.
	const DNSServiceErrorType res = DNSServiceResolve(
	    &r->sd, flags & ~DNSSD_FLAG_FORCEMULTICAST, interfaceIndex, name, serviceType, domain, resolveReply, r);
	if (res != kDNSServiceErr_NoError) {
		free(r);
		return fromCompat(res);
	}
	*ref = r;
	return DNSSD_ERR_NONE;
}

DnssdError DnssdRegister(DnssdRefHandle *ref, uint32_t flags, uint32_t interfaceIndex, const char *name,
    const char *serviceType, const char *domain, const char *host, uint16_t port, uint16_t txtLength, const void *txt,
    DnssdRegisterReply callback, void *context) {
	if (ref == nullptr)
		return DNSSD_ERR_BADPARAM;
	*ref = nullptr;
	DnssdRef *r = newRef(reinterpret_cast<void *>(callback), context);
	if (r == nullptr)
		return DNSSD_ERR_NOMEMORY;
	const DNSServiceErrorType res = DNSServiceRegister(
	    &r->sd, flags, interfaceIndex, name, serviceType, domain, host, port, txtLength, txt, registerReply, r);
	if (res != kDNSServiceErr_NoError) {
		free(r);
		return fromCompat(res);
	}
	*ref = r;
	return DNSSD_ERR_NONE;
}

DnssdError DnssdGetAddrInfo(DnssdRefHandle *ref, uint32_t, uint32_t interfaceIndex, uint32_t protocol,
    const char *hostName, DnssdAddrInfoReply callback, void *context) {
	if (ref == nullptr || callback == nullptr || hostName == nullptr)
		return DNSSD_ERR_BADPARAM;
	*ref = nullptr;
	DnssdRef *r = newRef(reinterpret_cast<void *>(callback), context);
	if (r == nullptr)
		return DNSSD_ERR_NOMEMORY;
	(void)zul_mutex_init(&r->lock);
	DnssdError res = DNSSD_ERR_UNKNOWN;
	int error = 0;
	if (pipe2(r->pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
		goto fail;
	r->poll = avahi_threaded_poll_new();
	if (r->poll == nullptr)
		goto fail;
	r->client =
	    avahi_client_new(avahi_threaded_poll_get(r->poll), static_cast<AvahiClientFlags>(0), clientState, r, &error);
	if (r->client == nullptr) {
		if (error == AVAHI_ERR_NO_DAEMON)
			res = DNSSD_ERR_NOTRUNNING;
		goto fail;
	}
	r->resolver = avahi_host_name_resolver_new(r->client,
	    interfaceIndex == 0 ? AVAHI_IF_UNSPEC : static_cast<AvahiIfIndex>(interfaceIndex), AVAHI_PROTO_UNSPEC, hostName,
	    protocol == DNSSD_PROTOCOL_IPV4 ? AVAHI_PROTO_INET : AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0),
	    hostResolved, r);
	if (r->resolver == nullptr)
		goto fail;
	r->pollRunning = true;
	if (avahi_threaded_poll_start(r->poll) != 0) {
		r->pollRunning = false;
		goto fail;
	}
	*ref = r;
	return DNSSD_ERR_NONE;
fail:
	DnssdRefDeallocate(r);
	return res;
}

int DnssdRefSockFD(DnssdRefHandle ref) {
	if (ref == nullptr)
		return -1;
	if (ref->sd != nullptr)
		return DNSServiceRefSockFD(ref->sd);
	return ref->pipeFds[0];
}

DnssdError DnssdProcessResult(DnssdRefHandle ref) {
	if (ref == nullptr)
		return DNSSD_ERR_BADPARAM;
	if (ref->sd != nullptr)
		return fromCompat(DNSServiceProcessResult(ref->sd));
	char byte;
	(void)!read(ref->pipeFds[0], &byte, 1);
	zul_mutex_lock(&ref->lock);
	const bool deliver = ref->answered && !ref->delivered;
	ref->delivered = ref->delivered || deliver;
	const uint32_t flags = ref->replyFlags;
	const uint32_t interfaceIndex = ref->interfaceIndex;
	const DnssdError error = ref->error;
	sockaddr_in address = ref->address;
	zul_mutex_unlock(&ref->lock);
	if (deliver) {
		const sockaddr *sa = error == DNSSD_ERR_NONE ? reinterpret_cast<const sockaddr *>(&address) : nullptr;
		reinterpret_cast<DnssdAddrInfoReply>(ref->callback)(
		    ref, flags, interfaceIndex, error, ref->hostName, sa, 0, ref->context);
	}
	return DNSSD_ERR_NONE;
}

void DnssdRefDeallocate(DnssdRefHandle ref) {
	if (ref == nullptr)
		return;
	if (ref->sd != nullptr) {
		DNSServiceRefDeallocate(ref->sd);
		free(ref);
		return;
	}
	// The poll thread ends before anything it uses goes away.
	if (ref->pollRunning)
		(void)avahi_threaded_poll_stop(ref->poll);
	if (ref->resolver != nullptr)
		avahi_host_name_resolver_free(ref->resolver);
	if (ref->client != nullptr)
		avahi_client_free(ref->client);
	if (ref->poll != nullptr)
		avahi_threaded_poll_free(ref->poll);
	for (int fd : ref->pipeFds) {
		if (fd >= 0)
			close(fd);
	}
	(void)zul_mutex_destroy(&ref->lock);
	free(ref);
}

} // extern "C"

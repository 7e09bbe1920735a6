/*
 * The DNS Service Discovery calls of the discovery layer (dnssd_layer.cpp),
 * with the platform's meaning: browse for a service type, resolve one
 * service, look a host's address up, register a service; every operation
 * is a reference whose socket becomes readable when a reply waits, and
 * processing the reference runs its reply callback on the calling thread.
 * Flag and error values are those of the published DNS-SD C API.
 *
 * One platform file (selected by the build) provides them: the system's
 * DNS-SD service, or nothing at all (every call then answers
 * DNSSD_ERR_NOTRUNNING).
 */
#ifndef KORVANE_NETWORK_DNSSD_H
#define KORVANE_NETWORK_DNSSD_H

#include <stdint.h>
#include <sys/socket.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

typedef struct DnssdRef *DnssdRefHandle;
typedef int32_t DnssdError;

#define DNSSD_FLAG_MORECOMING 0x1u
#define DNSSD_FLAG_ADD 0x2u
#define DNSSD_FLAG_FORCEMULTICAST 0x400u
#define DNSSD_PROTOCOL_IPV4 0x1u

#define DNSSD_ERR_NONE 0
#define DNSSD_ERR_UNKNOWN (-65537)
#define DNSSD_ERR_NOMEMORY (-65539)
#define DNSSD_ERR_BADPARAM (-65540)
#define DNSSD_ERR_NOTRUNNING (-65563)

typedef void (*DnssdBrowseReply)(DnssdRefHandle ref, uint32_t flags, uint32_t interfaceIndex, DnssdError error,
    const char *serviceName, const char *serviceType, const char *domain, void *context);
/* port in network byte order; txt is the wire form of the TXT record. */
typedef void (*DnssdResolveReply)(DnssdRefHandle ref, uint32_t flags, uint32_t interfaceIndex, DnssdError error,
    const char *fullName, const char *hostTarget, uint16_t port, uint16_t txtLength, const unsigned char *txt,
    void *context);
typedef void (*DnssdAddrInfoReply)(DnssdRefHandle ref, uint32_t flags, uint32_t interfaceIndex, DnssdError error,
    const char *hostName, const struct sockaddr *address, uint32_t ttl, void *context);
typedef void (*DnssdRegisterReply)(DnssdRefHandle ref, uint32_t flags, DnssdError error, const char *name,
    const char *serviceType, const char *domain, void *context);

DnssdError DnssdBrowse(DnssdRefHandle *ref, uint32_t flags, uint32_t interfaceIndex, const char *serviceType,
    const char *domain, DnssdBrowseReply callback, void *context);
DnssdError DnssdResolve(DnssdRefHandle *ref, uint32_t flags, uint32_t interfaceIndex, const char *name,
    const char *serviceType, const char *domain, DnssdResolveReply callback, void *context);
DnssdError DnssdGetAddrInfo(DnssdRefHandle *ref, uint32_t flags, uint32_t interfaceIndex, uint32_t protocol,
    const char *hostName, DnssdAddrInfoReply callback, void *context);
/* port in network byte order; txt is the wire form (null with length 0). */
DnssdError DnssdRegister(DnssdRefHandle *ref, uint32_t flags, uint32_t interfaceIndex, const char *name,
    const char *serviceType, const char *domain, const char *host, uint16_t port, uint16_t txtLength, const void *txt,
    DnssdRegisterReply callback, void *context);
/* The socket to wait on, or -1. */
int DnssdRefSockFD(DnssdRefHandle ref);
/* Reads the waiting reply and runs its callback on this thread. */
DnssdError DnssdProcessResult(DnssdRefHandle ref);
void DnssdRefDeallocate(DnssdRefHandle ref);

/* Prepares the platform's service for this process before its first use. */
void DnssdPlatformInit(void);

KORVANE_END_DECLS

#endif /* KORVANE_NETWORK_DNSSD_H */

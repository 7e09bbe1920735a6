// The DNS-SD calls where the build found no DNS-SD service: every call
// answers that the service is not running, so discovery reports its
// failures and device servers run unpublished.
#include "network/dnssd.h"

extern "C" {

void DnssdPlatformInit(void) {}

DnssdError DnssdBrowse(DnssdRefHandle *ref, uint32_t, uint32_t, const char *, const char *, DnssdBrowseReply, void *) {
	if (ref != nullptr)
		*ref = nullptr;
	return DNSSD_ERR_NOTRUNNING;
}

DnssdError DnssdResolve(
    DnssdRefHandle *ref, uint32_t, uint32_t, const char *, const char *, const char *, DnssdResolveReply, void *) {
	if (ref != nullptr)
		*ref = nullptr;
	return DNSSD_ERR_NOTRUNNING;
}

DnssdError DnssdGetAddrInfo(
    DnssdRefHandle *ref, uint32_t, uint32_t, uint32_t, const char *, DnssdAddrInfoReply, void *) {
	if (ref != nullptr)
		*ref = nullptr;
	return DNSSD_ERR_NOTRUNNING;
}

DnssdError DnssdRegister(DnssdRefHandle *ref, uint32_t, uint32_t, const char *, const char *, const char *,
    const char *, uint16_t, uint16_t, const void *, DnssdRegisterReply, void *) {
	if (ref != nullptr)
		*ref = nullptr;
	return DNSSD_ERR_NOTRUNNING;
}

int DnssdRefSockFD(DnssdRefHandle) { return -1; }

DnssdError DnssdProcessResult(DnssdRefHandle) { return DNSSD_ERR_NOTRUNNING; }

void DnssdRefDeallocate(DnssdRefHandle) {}

} // extern "C"

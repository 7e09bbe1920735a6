// DNS-SD publishing: no DNS-SD service is available to this build, so a
// device server runs unpublished and a publish answers
// EKORVANE_UNSUPPORTED.
#include <stddef.h>
#include <stdint.h>

#include "core/errors.h"
#include "network/netconn.h"
#include "network/servers.h"
#include "zul/zul_base.h"
#include "zul/zul_notice.h"

#define NOTICE(iop, code, ...) zul_iop_addnotice((iop), nullptr, (code), __FILE__, __LINE__, __func__, __VA_ARGS__)

extern "C" {

void ZeroconfInit(void) {}

void ZeroconfFini(void) {}

void ZeroconfStart(void) {}

void ZeroconfStop(void) {}

int Zeroconf_publish(zul_iop *iop, void **handle, const char *, const char *, const char *, int, void *) {
	if (handle != nullptr)
		*handle = nullptr;
	return NOTICE(iop, EKORVANE_UNSUPPORTED, "no DNS-SD service");
}

void Zeroconf_unpublish(void **handle) {
	if (handle != nullptr)
		*handle = nullptr;
}

} // extern "C"

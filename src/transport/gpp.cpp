// The parts of the general packet protocol the input path needs: which
// devices speak it (data of the device definition table), and the response
// byte a command leaves.
#include "transport/gpp.h"

#include <stddef.h>
#include <stdint.h>

#include "core/devices.h"

extern "C" {

int deviceSupportsGeneralPacketProtocol(KorvaneDevice *device) {
	if (device == nullptr || device->deviceInfo.UDD == nullptr)
		return 0;
	return rowSpeaksGeneralPacketProtocol(device->deviceInfo.UDD->uid);
}

int KorvaneGPP_dataInput(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	if (device == nullptr || bytes == nullptr || length == 0)
		return EKORVANE_OK;
	if ((bytes[0] & 0x3F) != 0)
		device->GPPResponse = bytes[0];
	return EKORVANE_OK;
}

} // extern "C"

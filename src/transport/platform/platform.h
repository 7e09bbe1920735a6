/*
 * The platform layers under the local transports: USB, SPI and the phone
 * connector, one const record each. The build links exactly one
 * implementation of each record (src/transport/CMakeLists.txt chooses the
 * file by KORVANE_USB_PLATFORM, KORVANE_SPI_PLATFORM and
 * KORVANE_PHONE_PLATFORM); on a platform without the layer its file
 * answers EKORVANE_UNSUPPORTED for every operation.
 */
#ifndef KORVANE_TRANSPORT_PLATFORM_H
#define KORVANE_TRANSPORT_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include "core/device.h"
#include "core/devices.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* The USB layer. */
typedef struct UsbPlatformOps {
	/* Starts hot-plug notices on the central thread's run loop. */
	KorvaneReturnCode (*setupNotifications)(void *runLoop);
	/* Stops them again. */
	KorvaneReturnCode (*teardownNotifications)(void);
	/* Attaches new devices and marks the ones still present. */
	KorvaneReturnCode (*scanDevices)(void);
	/* Opens the device's handle and sets its report lengths. */
	KorvaneReturnCode (*open)(KorvaneDevice *device);
	/* Closes the handle of an open connection. */
	KorvaneReturnCode (*closeHandle)(KorvaneUSBConnection *conn);
	/* Writes a label descriptor into the device. */
	KorvaneReturnCode (*setLabel)(KorvaneDevice *device, const uint8_t *descriptor);
	/* Reads the label string back into the device record. */
	KorvaneReturnCode (*refreshLabelString)(KorvaneDevice *device);
	/* Reads one input report into buffer and sets conn->inputReportLength. */
	KorvaneReturnCode (*readPacket)(KorvaneUSBConnection *conn, uint8_t *buffer, size_t length);
	/* Sends one output report. */
	KorvaneReturnCode (*sendPacket)(KorvaneUSBConnection *conn, const uint8_t *bytes, size_t length);
	/* Resets the device after a transfer error. */
	KorvaneReturnCode (*resetDevice)(KorvaneDevice *device);
} UsbPlatformOps;

/* The SPI layer. */
typedef struct SpiPlatformOps {
	/* Opens the device's handle. */
	KorvaneReturnCode (*open)(KorvaneDevice *device);
	/* Closes the handle of an open connection. */
	KorvaneReturnCode (*closeHandle)(KorvaneSPIConnection *conn);
	/* Reads one packet into buffer (capacity in *length, then its length). */
	KorvaneReturnCode (*readPacket)(KorvaneSPIConnection *conn, uint8_t *buffer, size_t *length);
	/* Sends one packet. */
	KorvaneReturnCode (*sendPacket)(KorvaneSPIConnection *conn, const uint8_t *bytes, size_t length);
	/* Writes a label descriptor into the device. */
	KorvaneReturnCode (*setLabel)(KorvaneDevice *device, const uint8_t *descriptor);
	/* Reads the label string back into the device record. */
	KorvaneReturnCode (*refreshLabelString)(KorvaneDevice *device);
} SpiPlatformOps;

/* The phone-connector layer. */
typedef struct PhonePlatformOps {
	/* Sends one packet to the device. */
	KorvaneReturnCode (*sendPacket)(KorvaneDevice *device, const uint8_t *bytes, size_t length);
} PhonePlatformOps;

/* The records of this build's platform files. */
extern const UsbPlatformOps usbPlatform;
extern const SpiPlatformOps spiPlatform;
extern const PhonePlatformOps phonePlatform;

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_PLATFORM_H */

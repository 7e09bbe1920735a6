/*
 * The platform layers under the local transports: USB, SPI and the phone
 * connector, one const record each. The build links exactly one
 * implementation of each record (src/transport/CMakeLists.txt chooses the
 * file by KORVANE_USB_PLATFORM, KORVANE_SPI_PLATFORM and
 * KORVANE_PHONE_PLATFORM); on a platform without the layer its file
 * answers EKORVANE_UNSUPPORTED for every operation.
 *
 * The library calls every platform operation through the current record
 * (usbPlatformOps(), spiPlatformOps(), phonePlatformOps()). Tests install
 * a scripted layer with the set...ForTest functions; the library itself
 * never calls those.
 */
#ifndef KORVANE_TRANSPORT_PLATFORM_H
#define KORVANE_TRANSPORT_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include "core/device.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "transport/connection.h"

KORVANE_BEGIN_DECLS

/* Capacity of the text buffer of getString and getTARNDevicesString. */
#define KORVANE_PLATFORM_STRING_SIZE 256

/* The USB layer. */
typedef struct UsbPlatformOps {
	/* Starts hot-plug notices on the central thread's run loop; a
	 * non-zero answer is logged and otherwise ignored. */
	KorvaneReturnCode (*setupNotifications)(void *runLoop);
	/* Stops them again; the answer is ignored. */
	KorvaneReturnCode (*teardownNotifications)(void);
	/* Attaches new devices (createKorvaneUSBDevice, deviceAttach) and marks
	 * every device it still finds with KORVANE_SCANNED_FLAG; the poll then
	 * detaches the unmarked ones. */
	KorvaneReturnCode (*scanDevices)(void);
	/* Opens the device's handle and sets its report lengths. */
	KorvaneReturnCode (*open)(KorvaneDevice *device);
	/* Closes the handle of an open connection: a read pending on it ends
	 * with EKORVANE_INTERRUPTED. */
	KorvaneReturnCode (*closeHandle)(KorvaneUSBConnection *conn);
	/* Writes a label descriptor into the device. */
	KorvaneReturnCode (*setLabel)(KorvaneDevice *device, const uint8_t *descriptor);
	/* Reads the label string back into the device record. */
	KorvaneReturnCode (*refreshLabelString)(KorvaneDevice *device);
	/* Reads one input report into buffer (capacity in *length, then the
	 * bytes read, which the driver is handed; a full report has the
	 * connection's inputReportLength). 0: a report; 3: a read
	 * time-out; 4: the handle was closed; 52: the device is gone; 22: call
	 * again; any other code ends the read thread with a reset. */
	KorvaneReturnCode (*readPacket)(KorvaneUSBConnection *conn, uint8_t *buffer, size_t *length);
	/* Sends one output report. 0; 3 on a time-out; 4 and 52 pass without
	 * a reset; 3 and every other code make the sender reset the device. */
	KorvaneReturnCode (*sendPacket)(KorvaneUSBConnection *conn, const uint8_t *bytes, size_t length);
	/* Resets the device after a transfer error. */
	KorvaneReturnCode (*resetDevice)(KorvaneDevice *device);
	/* Reads string descriptor index of the device as zero-terminated UTF-8
	 * into text (KORVANE_PLATFORM_STRING_SIZE bytes); 0 on success. */
	KorvaneReturnCode (*getString)(KorvaneUSBConnection *conn, int index, char *text);
	/* Releases what the layer holds; nothing in the library calls it. */
	void (*cleanup)(void);
} UsbPlatformOps;

/* The SPI layer. */
typedef struct SpiPlatformOps {
	/* Opens the device's handle. */
	KorvaneReturnCode (*open)(KorvaneDevice *device);
	/* Closes the handle of an open connection: a read pending on it ends. */
	KorvaneReturnCode (*closeHandle)(KorvaneSPIConnection *conn);
	/* Reads one packet into buffer (capacity in *length, then its length):
	 * 0, 3 on a time-out; any other code ends the read thread. */
	KorvaneReturnCode (*readPacket)(KorvaneSPIConnection *conn, uint8_t *buffer, size_t *length);
	/* Sends one packet. */
	KorvaneReturnCode (*sendPacket)(KorvaneSPIConnection *conn, const uint8_t *bytes, size_t length);
	/* Writes a label descriptor into the device. */
	KorvaneReturnCode (*setLabel)(KorvaneDevice *device, const uint8_t *descriptor);
	/* Reads the label string back into the device record. */
	KorvaneReturnCode (*refreshLabelString)(KorvaneDevice *device);
	/* Fills text (capacity size) with the zero-terminated port string of
	 * the hub attached over SPI; 0 on success. */
	KorvaneReturnCode (*getTARNDevicesString)(char *text, size_t size);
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

/* The current records: the build's own unless a test installed another. */
const UsbPlatformOps *usbPlatformOps(void);
const SpiPlatformOps *spiPlatformOps(void);
const PhonePlatformOps *phonePlatformOps(void);

/* For tests only: install a record (null restores the build's own) and
 * answer the one it replaces. Install while no device of the layer is
 * open. */
const UsbPlatformOps *setUsbPlatformForTest(const UsbPlatformOps *ops);
const SpiPlatformOps *setSpiPlatformForTest(const SpiPlatformOps *ops);
const PhonePlatformOps *setPhonePlatformForTest(const PhonePlatformOps *ops);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_PLATFORM_H */

/*
 * Device drivers: one const definition per driver, found by device class
 * from the device-class table (core/devicetable.cpp).
 *
 * A driver's record begins with the common device record (core/device.h)
 * and is recordSize bytes long; creation allocates it zero-filled, copies
 * the driver's hooks into the device's slots and runs the driver's init,
 * and the last release frees recordSize bytes again.
 *
 * What differs per model is data, not code: the driver lists its models
 * (generated from tools/data/devices.txt, one per definition row of its
 * class), and the device gets its model's row when it is created, so the
 * slots read the model's constants instead of switching on the uid. Adding
 * a driver is its line in tools/data/devices.txt and its file here.
 */
#ifndef KORVANE_DEVICE_DRIVER_H
#define KORVANE_DEVICE_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#include "core/device.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "korvane22/types.h"

KORVANE_BEGIN_DECLS

/* One model a driver serves: a row of the device definition table and that
 * model's constants (report layout, counts, scales), of the driver's own
 * constants type; null while the driver keeps none for it. The tables are
 * generated from tools/data/devices.txt. */
typedef struct DriverModel {
	uint32_t uid;          /* the definition row's uid */
	const void *constants; /* the driver's own record of the model's constants */
} DriverModel;

/* Driver records are written with designated initializers; the optional
 * hooks default to none. */
typedef struct DeviceDriver {
	/* The device class the driver drives. */
	Korvane_DeviceClass deviceClass;
	/* The driver's name: its device class's name. */
	const char *name;
	/* The models the driver serves, one per definition row of its class;
	 * creation gives each device the row of its own model. */
	const DriverModel *models;
	size_t modelCount;
	/* Bytes of the driver's record; at least sizeof(KorvaneDevice). */
	size_t recordSize;
	/* Sets up the driver's own part of a fresh record; null: nothing to do. */
	KorvaneReturnCode (*init)(KorvaneDevice *device) = nullptr;
	/* The device's first step once its transport is open. */
	KorvaneDevice_initAfterOpen_t initAfterOpen;
	/* A request of one of the device's channels. */
	KorvaneDevice_bridgeInput_t bridgeInput;
	/* The device's last step before its transport closes; null: none. */
	KorvaneDevice_close_t close = nullptr;
	/* One input packet of the device. */
	KorvaneDevice_dataInput_t dataInput;
	/* The latest reading the driver keeps for an input, which a channel
	 * class copies when a local channel attaches; null: the driver keeps
	 * none (the classes see their unknown values). */
	KorvaneDevice_reading_t reading = nullptr;
	/* Releases what the driver's record owns, at the record's last release
	 * (before the record itself is freed); null: nothing. */
	void (*fini)(KorvaneDevice *device) = nullptr;
	/* The request packet types the driver answers itself, in this process,
	 * without waiting on anything and without running application code
	 * (a network connection's reader may then run them itself); null: none. */
	const uint32_t *inProcessRequests = nullptr;
	size_t inProcessRequestCount = 0;
	/* Whether those requests are answered that way right now; null: always. */
	int (*answersInProcess)(const KorvaneDevice *device) = nullptr;
} DeviceDriver;

/* Creates a device record of the driver with one reference: zero-filled,
 * of the driver's record size, with the device class and the driver's
 * hooks in the device's slots. Answers the driver init's failure (nothing
 * is left allocated then). */
KorvaneReturnCode createDriverDevice(const DeviceDriver *driver, KorvaneDevice **device);

/* The driver of a device class, or null for a value that names none. */
const DeviceDriver *deviceDriverOfClass(uint32_t deviceClass);
/* The driver's model of a definition row's uid, or null when the driver
 * serves no such model (or driver is null). */
const DriverModel *driverModel(const DeviceDriver *driver, uint32_t uid);

/* Whether the device's driver answers a request of the packet type itself,
 * in this process and without waiting on anything, with no application
 * code run on the way (see DeviceDriver.inProcessRequests). A null device
 * answers 0. */
int driverAnswersInProcess(const KorvaneDevice *device, uint32_t packetType);
/* Whether any driver lists the packet type among its in-process requests:
 * a check of the const driver table alone, which takes no lock, for callers
 * that must not wait before they know a request could qualify. */
int anyDriverAnswersInProcess(uint32_t packetType);

/* The driver records, their model tables and the generated part of each
 * record. Until a class has a driver of its own, the plain hooks of
 * generic.cpp serve it. */
#include "device/drivers.gen.h"

KORVANE_END_DECLS

#endif /* KORVANE_DEVICE_DRIVER_H */

/*
 * The common device record.
 *
 * Every driver's record embeds KorvaneDevice as its first member, so a
 * device handle is at the same time a KorvaneObject, a KorvaneDevice and the
 * driver's own record.  The registry, open/close and slot functions that
 * work on these fields live with the device registry.
 */
#ifndef KORVANE_DEVICE_H
#define KORVANE_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/types.h"
#include "korvane22/enums.h"
#include "korvane22/devices.h"
#include "korvane22/bridgepacket.h"
#include "zul/zul_lock.h"
#include "core/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KorvaneDevice KorvaneDevice;
typedef struct KorvaneChannel KorvaneChannel;

/* The packet-tracker table of a hub or mesh dongle, and one row of the
 * hub-port codec table: both belong to the transports. */
struct KorvanePacketTrackers;
struct KorvaneTARNIO;
/* The driver definition the record was created from, and its model row
 * (device/driver.h). */
struct DeviceDriver;
struct DriverModel;

#define KORVANE_DEVICE_LABEL_SIZE 41       /* 40 characters and the terminating zero */
#define KORVANE_DEVICE_SERVERNAME_SIZE 256 /* server name, peer name and host name */
#define KORVANE_DEVICE_MAXCHILDREN 50      /* child slots (hub ports, mesh slots) */
#define KORVANE_DEVICE_MAXCHANNELS 64      /* channel slots, by unique channel index */
#define KORVANE_DEVICE_FWSTR_SIZE 64       /* firmware-upgrade string */
#define KORVANE_DEVICE_NAMEBUF_SIZE 128    /* composed firmware-upgrade product name */

/* Lock class of the device member lock. */
#define KORVANE_DEVICE_MEMBERLOCK_CLASS KORVANE_LOCKCLASS_DEVICE_MEMBER

/* Driver slots. */
typedef KorvaneReturnCode (*KorvaneDevice_initAfterOpen_t)(KorvaneDevice *device);
typedef KorvaneReturnCode (*KorvaneDevice_bridgeInput_t)(KorvaneChannel *channel, BridgePacket *bp);
typedef KorvaneReturnCode (*KorvaneDevice_close_t)(KorvaneDevice *device);
typedef KorvaneReturnCode (*KorvaneDevice_dataInput_t)(KorvaneDevice *device, const uint8_t *buffer, size_t length);

/* The latest readings a driver keeps per input, by channel index, which a
 * channel class copies when a local channel attaches. */
typedef enum KorvaneDeviceReading {
	KORVANE_READING_INPUTSTATE = 1, /* digital input state: 0, 1, or 2 until reported */
	KORVANE_READING_CURRENT,        /* amperes */
	KORVANE_READING_TEMPERATURE,    /* degrees Celsius */
	KORVANE_READING_MINTEMPERATURE, /* a thermocouple input's usable limits, degrees Celsius */
	KORVANE_READING_MAXTEMPERATURE,
	KORVANE_READING_PROGRESS,        /* a firmware loader's upgrade progress, 0 to 1 */
	KORVANE_READING_INPACKETLENGTH,  /* a raw-packet device's input packet size, bytes */
	KORVANE_READING_OUTPACKETLENGTH, /* the size its output packets must have, bytes */
	KORVANE_READING_VOLTAGE,         /* volts */
	KORVANE_READING_VOLTAGERATIO,    /* volts per volt, as the voltage ratio class keeps it */
	KORVANE_READING_BACKEMF,         /* a motor's back EMF, volts */
	KORVANE_READING_POSITION,        /* a servo's pulse width in microseconds, a stepper's raw count */
	KORVANE_READING_VELOCITY,        /* in the same units per second */
	KORVANE_READING_ISMOVING,        /* 0, 1, or 2 until reported */
	KORVANE_READING_PH,              /* a pH input's last pH */
	KORVANE_READING_TAGPRESENT,      /* an RFID reader's tag state: 0, 1, or 2 until decided */
	KORVANE_READING_TOUCHVALUE,      /* a capacitive input's last touch value, 0 to 1 */
	KORVANE_READING_ISTOUCHED,       /* its touched state: 0, 1, or 2 until reported */
	/* The last sample of an accelerometer, gyroscope or magnetometer: its
	 * three axes (g, degrees per second, gauss) and its time stamp (ms). */
	KORVANE_READING_ACCELERATION0,
	KORVANE_READING_ACCELERATION1,
	KORVANE_READING_ACCELERATION2,
	KORVANE_READING_ACCELERATIONTIME,
	KORVANE_READING_ANGULARRATE0,
	KORVANE_READING_ANGULARRATE1,
	KORVANE_READING_ANGULARRATE2,
	KORVANE_READING_ANGULARRATETIME,
	KORVANE_READING_MAGNETICFIELD0,
	KORVANE_READING_MAGNETICFIELD1,
	KORVANE_READING_MAGNETICFIELD2,
	KORVANE_READING_MAGNETICFIELDTIME,
} KorvaneDeviceReading;
/* The reading of the input at the index; 1e300 (2 for a state of 0 or 1:
 * input state, moving, tag present, touched) while the driver has none. */
typedef double (*KorvaneDevice_reading_t)(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t index);

/* What the library knows of a device's identity and place. */
typedef struct KorvaneDeviceInfo {
	uint32_t class_;                                     /* Korvane_DeviceClass of the definition row */
	const KorvaneUniqueDeviceDef *UDD;                   /* the device's row of Korvane_Unique_Device_Def */
	int32_t version;                                     /* firmware version */
	char label[KORVANE_DEVICE_LABEL_SIZE];               /* null-terminated; empty when none */
	int32_t serialNumber;                                /* a hub-port device carries its hub's */
	uint8_t isHubPort;                                   /* 1: a hub port used in a port mode (bus id below 16) */
	int32_t hubPort;                                     /* the hub port of a hub-port device */
	int32_t meshMode;                                    /* mesh mode of a mesh member */
	char serverName[KORVANE_DEVICE_SERVERNAME_SIZE];     /* Korvane_getServerName */
	char serverPeerName[KORVANE_DEVICE_SERVERNAME_SIZE]; /* Korvane_getServerPeerName */
	char serverHostName[KORVANE_DEVICE_SERVERNAME_SIZE]; /* Korvane_getServerHostname */
	int32_t uniqueIndex;                                 /* slot among the parent's child slots */
} KorvaneDeviceInfo;

struct KorvaneDevice {
	KorvaneObject header;  /* KORVTYPE_DEVICE; header.parent: the hub or mesh dongle */
	zul_tlock *memberLock; /* class 13053: guards children[] and channels[] */

	KorvaneDevice *listNext; /* device registry link; under devicesLock */
	KorvaneDevice *listPrev;

	KorvaneConnectionType connType;
	KorvaneObject *conn; /* connection object: one reference held by the device,
	                              one more per successful open (under the run lock) */

	KorvaneDeviceInfo deviceInfo;

	KorvaneDevice *children[KORVANE_DEVICE_MAXCHILDREN];  /* one reference per slot */
	KorvaneChannel *channels[KORVANE_DEVICE_MAXCHANNELS]; /* attached channels by unique index,
	                                                          one reference per slot */
	int32_t readCount;                                    /* input packets handled; under the device lock */

	struct KorvanePacketTrackers *packetTracking; /* hub or mesh dongle; null otherwise */
	uint8_t GPPResponse;                          /* last general-packet-protocol response byte */

	const struct DeviceDriver *driver;           /* its record size frees the record */
	const struct DriverModel *model;             /* the driver's row of the device's model; null: none */
	KorvaneDevice_initAfterOpen_t initAfterOpen; /* slots: the driver's hooks, copied at creation */
	KorvaneDevice_bridgeInput_t bridgeInput;
	KorvaneDevice_close_t close; /* optional */
	KorvaneDevice_dataInput_t dataInput;
	KorvaneDevice_reading_t reading; /* optional: null for a driver that keeps no readings */

	const struct KorvaneTARNIO *tarnIO;           /* hub-port bus codec row, chosen by the row's uid */
	char fwstr[KORVANE_DEVICE_FWSTR_SIZE];        /* firmware-upgrade string */
	char nameBuffer[KORVANE_DEVICE_NAMEBUF_SIZE]; /* composed product name; empty until asked */
};

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_DEVICE_H */

/*
 * The spatial boards' driver record, shared by the sample path
 * (spatial.cpp) and the gyroscope zeroing and compass correction
 * (spatial_calibration.cpp).
 */
#ifndef KORVANE_DEVICE_SPATIAL_H
#define KORVANE_DEVICE_SPATIAL_H

#include <stdint.h>

#include "core/device.h"
#include "device/usbdriver.h"

/* How a model's reports read. */
enum SpatialFamily {
	SPATIAL_FAMILY_A, /* accelerometer samples with range flags */
	SPATIAL_FAMILY_B, /* accelerometer, gyroscope and compass, calibrated on the board */
	SPATIAL_FAMILY_C, /* accelerometer, calibrated by the driver from the board's report */
	SPATIAL_FAMILY_D, /* all three, calibrated and corrected by the driver */
};

/* What a model's compass correction and gyroscope zeroing are done by. */
enum SpatialCalibrator {
	SPATIAL_CALIBRATES_NONE,     /* no gyroscope, no compass */
	SPATIAL_CALIBRATES_FIRMWARE, /* the board, through its configuration table */
	SPATIAL_CALIBRATES_DRIVER,   /* the driver, on the samples */
};

struct SpatialModel {
	enum SpatialFamily family;
	enum SpatialCalibrator calibrator;
	double accelerationLimit; /* symmetric; 0 where the model has no such sensor */
	double angularRateLimit;
	double fieldLimit;
	int32_t minDataInterval; /* ms */
	int32_t samplePeriod;    /* ms between two samples of a report */
	int signedGyroGains;     /* the gyroscope gains of the calibration report are signed */
};

#define SPATIAL_RING 2200
#define SPATIAL_MAX_OUTPUTS 16

/* One ring entry: acceleration x, y, z, angular rate x, y, z, field x, y,
 * z, the sample's time in ms; an unknown component holds 1e300. */
enum { SP_ACC = 0, SP_GYRO = 3, SP_FIELD = 6, SP_TIME = 9, SP_ENTRY = 10 };

/* The compass correction: field strength, offsets, gains, cross terms. */
typedef struct SpatialCorrection {
	double magneticField;
	double offset[3];
	double gain[3];
	double T[6];
} SpatialCorrection;

typedef struct KorvaneSpatialDevice {
	KorvaneDevice korv;
	int32_t dataInterval;
	double timestamp;
	double accelerationChangeTrigger;
	double magneticFieldChangeTrigger;
	double gyroOffset[3];
	uint8_t gyroZeroing;
	int32_t gyroZeroStart;
	double samples[SPATIAL_RING][SP_ENTRY];
	int32_t readIndex, writeIndex;
	double accelerationMax, accelerationMin, angularRateMax, angularRateMin, magneticFieldMax, magneticFieldMin;
	uint8_t calibrationReceived;
	/* Accelerometer gain for positive values (3), for negative values (3),
	 * offset (3), cross factors (3 + 3); then the gyroscope's likewise. */
	double factoryCalibration[30];
	int32_t compassGain[3];
	int32_t compassOffset[3];
	SpatialCorrection correction;
	double lastEventTime;
	double latestDataTime;
	uint8_t timestampKnown;
	uint32_t lastDeviceTime;
	int32_t minDataInterval;
	int32_t samplePeriod;
	double lastAcceleration[3];
	double lastMagneticField[3];
	/* The last sample of the accelerometer, the gyroscope and the compass,
	 * in that order, which their channels start from when they attach:
	 * x, y, z (1e300 before the first sample and after a saturated one)
	 * and the sample's time stamp (0 at open). */
	double latest[3][4];
	const struct SpatialModel *model;
	UsbDriverLock lock; /* guards every field above (see device/usbdriver.h) */
} KorvaneSpatialDevice;

static inline KorvaneSpatialDevice *spatialOf(KorvaneDevice *device) {
	return reinterpret_cast<KorvaneSpatialDevice *>(device);
}

/* The identity correction, in force after every open. */
void spatialIdentityCorrection(SpatialCorrection *c);

/* Requests of the gyroscope, magnetometer and spatial channels; each takes
 * the driver's lock itself. */
KorvaneReturnCode KorvaneSpatialDevice_zeroGyro(KorvaneDevice *device);
KorvaneReturnCode KorvaneSpatialDevice_setCompassCorrectionParameters(KorvaneDevice *device, const double values[13]);
KorvaneReturnCode KorvaneSpatialDevice_resetCompassCorrectionParameters(KorvaneDevice *device);
KorvaneReturnCode KorvaneSpatialDevice_saveCompassCorrectionParameters(KorvaneDevice *device);

/* The corrected component (axis 0, 1, 2) of a field vector. */
double getCorrectedField(const KorvaneSpatialDevice *dev, const double field[3], int axis);

/* The zeroing step of a reporting step, under the lock: answers 1 when the
 * zeroing completed in this report (the new offset is in force). */
int spatialZeroingStep(KorvaneSpatialDevice *dev);

/* Builds the 56-byte compass correction table of the firmware boards. */
#define SPATIAL_CORRECTION_TABLE 56
void spatialCorrectionTable(const double values[13], uint8_t table[SPATIAL_CORRECTION_TABLE]);

#endif /* KORVANE_DEVICE_SPATIAL_H */

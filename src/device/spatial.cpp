// The spatial boards: a 3-axis accelerometer and, on the larger models, a
// gyroscope and a compass. The board sends timestamped samples, several
// per report; the driver converts them (with the board's factory
// calibration where it has one), keeps them in a ring with their times,
// and at each data interval averages what has accumulated into one set of
// values for the accelerometer, gyroscope, magnetometer and spatial
// channels (several sets per report when the interval is below the
// board's minimum).

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/errors.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/spatial.h"
#include "device/usbdriver.h"
#include "korvane22/bridgepacket_types.h"
#include "transport/deviceio.h"
#include "util/log_internal.h"

// Carries each board report through three stages. spatialDataInput() takes the device lock and
// calls decode() to put samples into the ring, then buildStep() to average the due ones and mark
// what changed; the result is a Step, which sendStep() queues to the channels after the lock is
// let go. spatialInitAfterOpen() must come first: it sets the model and empties the ring, and
// reports are dropped as long as no model is set. Families C and D also need their calibration
// report before samples count. Channel requests change the settings that the next step works with.
extern const struct SpatialModel spatialQZ521 = {SPATIAL_FAMILY_A, SPATIAL_CALIBRATES_NONE, 8, 0, 0, 8, 1, 0};
extern const struct SpatialModel spatialQZ523 = {SPATIAL_FAMILY_A, SPATIAL_CALIBRATES_NONE, 8, 0, 0, 8, 1, 0};
extern const struct SpatialModel spatialQZ529 = {SPATIAL_FAMILY_C, SPATIAL_CALIBRATES_NONE, 5, 0, 0, 8, 1, 0};
extern const struct SpatialModel spatialQZ522 = {SPATIAL_FAMILY_B, SPATIAL_CALIBRATES_FIRMWARE, 8, 2000, 5.6, 4, 4, 0};
extern const struct SpatialModel spatialQZ524 = {SPATIAL_FAMILY_B, SPATIAL_CALIBRATES_FIRMWARE, 8, 2000, 5.6, 4, 4, 0};
extern const struct SpatialModel spatialQZ536v1 = {SPATIAL_FAMILY_D, SPATIAL_CALIBRATES_DRIVER, 5, 400, 4, 8, 4, 0};
extern const struct SpatialModel spatialQZ536v2 = {SPATIAL_FAMILY_D, SPATIAL_CALIBRATES_DRIVER, 5, 400, 4, 8, 4, 1};

namespace {

constexpr double kUnknown = USB_UNKNOWN_DOUBLE;
enum { CH_ACCEL = 0, CH_GYRO = 1, CH_MAG = 2, CH_SPATIAL = 3 };
// factoryCalibration: gains for positive and negative values, offset,
// cross factors, per axis; the gyroscope's from 15.
enum { FC_GP = 0, FC_GN = 3, FC_OFF = 6, FC_C1 = 9, FC_C2 = 12, FC_GYRO = 15 };

const SpatialModel *modelOf(KorvaneDevice *device) {
	return static_cast<const SpatialModel *>(usbModelConstants(device));
}

// USB_UNKNOWN_DOUBLE marks a missing value; sums, limits and triggers all pass it over.
bool known(double v) { return v != kUnknown; }

unsigned u16be(const uint8_t *b) { return static_cast<unsigned>((b[0] << 8) | b[1]); }
int s16be(const uint8_t *b) { return static_cast<int16_t>(u16be(b)); }

// No sensor has a sample: unknown axes, with the time stamp given.
void forgetLatest(KorvaneSpatialDevice *dev, double stamp) {
	for (double *latest : dev->latest) {
		// Each row holds three axes and then the time, in the order in which spatialReading()
		// indexes them.
		latest[0] = latest[1] = latest[2] = kUnknown;
		latest[3] = stamp;
	}
}

KorvaneReturnCode spatialInit(KorvaneDevice *device) {
	usbDriverLockInit(&spatialOf(device)->lock);
	// What the classes read is unknown until the board is opened and
	// reports.
	forgetLatest(spatialOf(device), kUnknown);
	return EKORVANE_OK;
}

void spatialFini(KorvaneDevice *device) { usbDriverLockFini(&spatialOf(device)->lock); }

KorvaneReturnCode spatialInitAfterOpen(KorvaneDevice *device) {
	const SpatialModel *m = modelOf(device);
	if (m == nullptr)
		return usbUnexpectedDevice();
	KorvaneSpatialDevice *dev = spatialOf(device);
	usbDriverLock(&dev->lock);
	// Once the model is set, spatialDataInput() decodes reports; the lock keeps it from seeing the
	// settings half made.
	dev->model = m;
	dev->accelerationMax = m->accelerationLimit;
	dev->accelerationMin = -m->accelerationLimit;
	dev->angularRateMax = m->angularRateLimit;
	dev->angularRateMin = -m->angularRateLimit;
	dev->magneticFieldMax = m->fieldLimit;
	dev->magneticFieldMin = -m->fieldLimit;
	dev->minDataInterval = m->minDataInterval;
	dev->samplePeriod = m->samplePeriod;
	dev->dataInterval = 8;
	dev->accelerationChangeTrigger = 0;
	dev->magneticFieldChangeTrigger = 0;
	for (int i = 0; i < 30; i++)
		dev->factoryCalibration[i] = kUnknown;
	for (int i = 0; i < 3; i++) {
		dev->gyroOffset[i] = 0;
		// With no last value known, the first output with a known axis counts as changed whatever
		// the trigger.
		dev->lastAcceleration[i] = kUnknown;
		dev->lastMagneticField[i] = kUnknown;
	}
	forgetLatest(dev, 0);
	spatialIdentityCorrection(&dev->correction);
	dev->readIndex = dev->writeIndex = 0;
	dev->timestamp = dev->lastEventTime = dev->latestDataTime = 0;
	dev->timestampKnown = 0;
	dev->gyroZeroing = 0;
	// Cleared before the board is asked, so that only a calibration received from now on ends the
	// wait below.
	dev->calibrationReceived = 0;
	usbDriverUnlock(&dev->lock);

	if (m->family == SPATIAL_FAMILY_C || m->family == SPATIAL_FAMILY_D) {
		// The board sends its calibration when asked, and no usable data
		// before it.
		static const uint8_t ask[1] = {0x01};
		usbDriverLock(&dev->lock);
		const int res = KorvaneDevice_sendpacket(device, ask, sizeof ask);
		usbDriverUnlock(&dev->lock);
		if (res != EKORVANE_OK)
			return static_cast<KorvaneReturnCode>(res);
		bool received = false;
		// At most 125 waits, with the lock let go in between so that the read side can store the
		// calibration. Its flag decides, not the result of the wait.
		for (int i = 0; i < 125 && !received; i++) {
			usbDriverLock(&dev->lock);
			received = dev->calibrationReceived != 0;
			usbDriverUnlock(&dev->lock);
			if (!received)
				(void)waitForReads(device, 1, 100);
		}
		if (!received)
			return EKORVANE_UNEXPECTED;
	}
	(void)waitForReads(device, 1, 100);
	return EKORVANE_OK;
}

// --- Decoding

void decodeAccelerometerCalibration(KorvaneSpatialDevice *dev, const uint8_t *report) {
	// Seven bytes per axis from byte 1: two 12-bit gains, a 16-bit offset and two one-byte cross
	// factors. A gain field of 2048 gives 2048 / 10240 + 0.8 = 1.0, and a cross factor byte of 128
	// gives 0.
	double *fc = dev->factoryCalibration;
	for (int j = 0; j < 3; j++) {
		const uint8_t *b = report + 7 * j + 1;
		fc[FC_GP + j] = ((b[0] << 4) | (b[1] >> 4)) / 10240.0 + 0.8;
		fc[FC_GN + j] = (((b[1] & 0x0F) << 8) | b[2]) / 10240.0 + 0.8;
		fc[FC_OFF + j] = (b[3] * 256 + b[4]) / 65535.0 - 0.5;
		fc[FC_C1 + j] = b[5] / 1280.0 - 0.1;
		fc[FC_C2 + j] = b[6] / 1280.0 - 0.1;
	}
}

double signedGain(int field) {
	// The 12 bits are two's complement: 1024 gives 1.0 and 3072, that is -1024, gives -1.0. Zero
	// falls on the negative side and gives -0.9, so a gain is between 0.9 and 1.1 in size.
	const int d = field >= 2048 ? field - 4096 : field;
	return d > 0 ? d / 10240.0 + 0.9 : d / 10240.0 - 0.9;
}

void decodeGyroscopeCalibration(KorvaneSpatialDevice *dev, const uint8_t *report) {
	double *fc = dev->factoryCalibration + FC_GYRO;
	for (int j = 0; j < 3; j++) {
		// The three gyroscope axes follow the accelerometer's, from byte 22.
		const uint8_t *b = report + 7 * (j + 3) + 1;
		const int first = (b[0] << 4) | (b[1] >> 4);
		const int second = ((b[1] & 0x0F) << 8) | b[2];
		if (dev->model->signedGyroGains) {
			fc[FC_GP + j] = signedGain(first);
			fc[FC_GN + j] = signedGain(second);
		} else {
			fc[FC_GP + j] = first / 10240.0 + 0.8;
			fc[FC_GN + j] = second / 10240.0 + 0.8;
		}
		// This offset stays in raw counts; decode() adds it before scaling.
		fc[FC_OFF + j] = s16be(b + 3);
		fc[FC_C1 + j] = b[5] / 2560.0 - 0.05;
		fc[FC_C2 + j] = b[6] / 2560.0 - 0.05;
		logverbose("Gyro(%d) Calib: %1.4lf, %1.4lf, %1.4lf, %1.4lf, %1.4lf", j, fc[FC_GP + j], fc[FC_GN + j],
		    fc[FC_OFF + j], fc[FC_C1 + j], fc[FC_C2 + j]);
	}
}

void calibrateAcceleration(const KorvaneSpatialDevice *dev, double a[3]) {
	const double *fc = dev->factoryCalibration;
	// Offsets come off first and into a copy, so each axis is worked out from values not yet
	// changed by gains or cross factors.
	double v[3];
	for (int j = 0; j < 3; j++)
		v[j] = a[j] - fc[FC_OFF + j];
	auto gain = [&](int j) { return v[j] > 0 ? fc[FC_GP + j] : fc[FC_GN + j]; };
	a[0] = v[0] * gain(0) + v[1] * fc[FC_C1 + 0] + v[2] * fc[FC_C2 + 0];
	a[1] = v[1] * gain(1) + v[0] * fc[FC_C1 + 1] + v[2] * fc[FC_C2 + 1];
	a[2] = v[2] * gain(2) + v[0] * fc[FC_C1 + 2] + v[1] * fc[FC_C2 + 2];
}

void calibrateAngularRate(const KorvaneSpatialDevice *dev, double g[3]) {
	const double *fc = dev->factoryCalibration + FC_GYRO;
	const double v[3] = {g[0], g[1], g[2]};
	// A signed gain may be negative, so the sign of the product picks it: a rate of -3 with a
	// first gain of -1.0 gives 3 and keeps that gain.
	auto gain = [&](int j) { return v[j] * fc[FC_GP + j] > 0 ? fc[FC_GP + j] : fc[FC_GN + j]; };
	g[0] = v[0] * gain(0) - v[1] * fc[FC_C1 + 0] - v[2] * fc[FC_C2 + 0];
	g[1] = v[1] * gain(1) - v[0] * fc[FC_C1 + 1] - v[2] * fc[FC_C2 + 1];
	g[2] = v[2] * gain(2) - v[0] * fc[FC_C1 + 2] - v[1] * fc[FC_C2 + 2];
}

// One axis of a family D field sample, in gauss; the limits plus 0.1
// where the raw value or the board's compass calibration is out of range.
double fieldAxis(const KorvaneSpatialDevice *dev, int axis, unsigned raw) {
	// The 0.1 puts the value past the limit, which is how beyond() recognises saturation.
	if (raw < 3277)
		return dev->magneticFieldMin - 0.1;
	if (raw > 62258)
		return dev->magneticFieldMax + 0.1;
	const int32_t gain = dev->compassGain[axis], offset = dev->compassOffset[axis];
	// A calibration outside these bounds is not used: the raw value's side of 32767 only picks
	// which limit is passed.
	if (gain < 2500 || gain > 6068 || offset < -5460 || offset > 5460)
		return raw > 32767 ? dev->magneticFieldMax + 0.1 : dev->magneticFieldMin - 0.1;
	// With offset 0 and gain 5000, a raw value of 37767 gives -1.0. The cast keeps the unsigned
	// raw value from wrapping in the subtraction.
	return -(static_cast<double>(raw) - 32767 - offset) / gain;
}

// The next ring entry to fill; a full ring lets its oldest unreported
// sample go.
double *nextEntry(KorvaneSpatialDevice *dev) {
	// The index moves on before the caller has filled the entry; the lock held around decode()
	// hides that from readers.
	double *e = dev->samples[dev->writeIndex];
	dev->writeIndex = (dev->writeIndex + 1) % SPATIAL_RING;
	if (dev->writeIndex == dev->readIndex)
		dev->readIndex = (dev->readIndex + 1) % SPATIAL_RING;
	// The zeroing range must not begin at the entry that is overwritten next, so its start moves
	// along.
	if (dev->gyroZeroing && dev->writeIndex == dev->gyroZeroStart)
		dev->gyroZeroStart = (dev->gyroZeroStart + 1) % SPATIAL_RING;
	return e;
}

// Adds the step of the board's 16-bit clock to a running time. The cast handles the wrap: from
// 65530 to 4 is a step of 10. The first report only records the clock.
void advanceTime(KorvaneSpatialDevice *dev, unsigned t) {
	if (dev->timestampKnown)
		dev->timestamp += static_cast<uint16_t>(t - dev->lastDeviceTime);
	dev->timestampKnown = 1;
	dev->lastDeviceTime = t;
}

void stamp(KorvaneSpatialDevice *dev, double *e, int i) {
	// Samples of a report lie one period apart: with a period of 4 they come 4, 8 and 12 after the
	// report's time.
	e[SP_TIME] = dev->timestamp + (i + 1) * static_cast<double>(dev->samplePeriod);
	dev->latestDataTime = e[SP_TIME];
}

// Decodes the report into the ring: the samples it carried (0 for a
// report that carries none), or -1 for a report too short for its count.
int decode(KorvaneSpatialDevice *dev, const uint8_t *r, size_t length, bool *carriesData) {
	const SpatialModel *m = dev->model;
	*carriesData = true;
	switch (m->family) {
	case SPATIAL_FAMILY_A: {
		if (length < 5)
			return -1;
		// In every family the count is checked against the length before the clock or the ring
		// changes, so a refused report leaves both as they were.
		const int n = r[0];
		if (5 + 6 * static_cast<size_t>(n) > length)
			return -1;
		const unsigned flags = u16be(r + 1);
		advanceTime(dev, u16be(r + 3));
		for (int i = 0; i < n; i++) {
			double *e = nextEntry(dev);
			// A flag bit picks the coarse scale for its sample, 1024 counts per unit instead of
			// 13107.2. Samples past the 16 flag bits use the fine one.
			const double scale = (i < 16 && (flags & (1u << i))) ? 1024.0 : 13107.2;
			for (int j = 0; j < 3; j++)
				e[SP_ACC + j] = s16be(r + 5 + 6 * i + 2 * j) / scale;
			stamp(dev, e, i);
		}
		return n;
	}
	case SPATIAL_FAMILY_B: {
		if (length < 4)
			return -1;
		const int n = r[0];
		if (4 + 18 * static_cast<size_t>(n) > length)
			return -1;
		const unsigned flags = r[1];
		advanceTime(dev, u16be(r + 2));
		for (int i = 0; i < n; i++) {
			double *e = nextEntry(dev);
			const uint8_t *s = r + 4 + 18 * i;
			// The flags cover the first two samples, from the higher bit down: 0x02 is the wide
			// range of sample 0 and 0x01 that of sample 1.
			const bool wideAcc = i < 2 && (flags & (0x02u >> i));
			const bool wideGyro = i < 2 && (flags & (0x08u >> i));
			const bool compass = i < 2 && (flags & (0x20u >> i));
			for (int j = 0; j < 3; j++)
				e[SP_ACC + j] = s16be(s + 2 * j) / (wideAcc ? 1024.0 : 13107.2);
			for (int j = 0; j < 3; j++) {
				const double narrow = j < 2 ? 49.64848484848485 : 74.51244606060607;
				e[SP_GYRO + j] = s16be(s + 6 + 2 * j) / (wideGyro ? 14.285714285714285 : narrow);
			}
			// Samples without a compass reading stay unknown, so average() does not count them.
			for (int j = 0; j < 3; j++)
				e[SP_FIELD + j] = compass ? s16be(s + 12 + 2 * j) / 330.03300330033 : kUnknown;
			stamp(dev, e, i);
		}
		return n;
	}
	case SPATIAL_FAMILY_C: {
		if (length < 1)
			return -1;
		// The top two bits tell the kind: 2 is the calibration, 0 is data. For data the byte
		// counts values, three to a sample, so 6 means two samples.
		const unsigned kind = r[0] >> 6;
		if (kind == 2) {
			if (length < 22)
				return -1;
			decodeAccelerometerCalibration(dev, r);
			dev->calibrationReceived = 1;
			*carriesData = false;
			return 0;
		}
		// Without the calibration the gains are still unknown, and samples worked out with them
		// would be meaningless.
		if (kind != 0 || !dev->calibrationReceived) {
			*carriesData = false;
			return 0;
		}
		const int n = r[0] / 3;
		if (length < 3 || 3 + 6 * static_cast<size_t>(n) > length)
			return -1;
		advanceTime(dev, u16be(r + 1));
		for (int i = 0; i < n; i++) {
			double *e = nextEntry(dev);
			double a[3];
			// The cast to double comes before the subtraction, as an unsigned raw value below 4095
			// would otherwise wrap.
			for (int j = 0; j < 3; j++)
				a[j] = (static_cast<double>(u16be(r + 3 + 6 * i + 2 * j)) - 4095) / 546.066667;
			// The sign is turned before the calibration, whose gains depend on it.
			a[1] = -a[1];
			calibrateAcceleration(dev, a);
			for (int j = 0; j < 3; j++)
				e[SP_ACC + j] = a[j];
			stamp(dev, e, i);
		}
		return n;
	}
	case SPATIAL_FAMILY_D: {
		if (length < 1)
			return -1;
		if (r[0] == 0x80) {
			if (length < 61)
				return -1;
			decodeAccelerometerCalibration(dev, r);
			decodeGyroscopeCalibration(dev, r);
			for (int k = 0; k < 3; k++) {
				// Four bytes per axis from byte 49, offset then gain, up to byte 60; hence the
				// length of 61.
				dev->compassOffset[k] = s16be(r + 49 + 4 * k);
				dev->compassGain[k] = static_cast<int32_t>(u16be(r + 51 + 4 * k));
			}
			dev->calibrationReceived = 1;
			*carriesData = false;
			return 0;
		}
		if (r[0] != 0x00 || !dev->calibrationReceived) {
			*carriesData = false;
			return 0;
		}
		if (length < 4)
			return -1;
		// The low five bits count values, nine to a sample, and the top three flag the samples
		// with a compass reading. 0x92 means two samples, the first with a field.
		const int n = (r[1] & 0x1F) / 9;
		if (4 + 18 * static_cast<size_t>(n) > length)
			return -1;
		advanceTime(dev, u16be(r + 2));
		const double *fc = dev->factoryCalibration + FC_GYRO;
		for (int i = 0; i < n; i++) {
			double *e = nextEntry(dev);
			const uint8_t *s = r + 4 + 18 * i;
			double a[3], g[3];
			for (int j = 0; j < 3; j++)
				a[j] = (static_cast<double>(u16be(s + 2 * j)) - 32767) / 4369;
			a[1] = -a[1];
			calibrateAcceleration(dev, a);
			for (int j = 0; j < 3; j++) {
				const double raw = u16be(s + 6 + 2 * j);
				// 24427 is the zero rate before the offset; axes 0 and 2 run the other way from
				// axis 1. The offset is added in raw counts, before the scale.
				g[j] = (j == 1 ? raw - 24427 + fc[FC_OFF + j] : 24427 - raw + fc[FC_OFF + j]) / 49.6477;
			}
			calibrateAngularRate(dev, g);
			const bool compass = i < 3 && (r[1] & (0x80u >> i));
			for (int j = 0; j < 3; j++) {
				e[SP_ACC + j] = a[j];
				e[SP_GYRO + j] = g[j];
				e[SP_FIELD + j] = compass ? fieldAxis(dev, j, u16be(s + 12 + 2 * j)) : kUnknown;
			}
			stamp(dev, e, i);
		}
		return n;
	}
	}
	return -1;
}

// --- Reporting

struct Output {
	double acc[3], gyro[3], field[3];
	double time;
};

// What one reporting step sends, decided under the lock.
struct Step {
	// Only the first count entries are filled. A Step that buildStep() was not called for has
	// count 0, so sendStep() sends nothing.
	Output outputs[SPATIAL_MAX_OUTPUTS];
	int count = 0;
	bool accChanged[SPATIAL_MAX_OUTPUTS] = {};
	bool fieldChanged[SPATIAL_MAX_OUTPUTS] = {};
	// Copied so that sendStep() needs no lock to check for saturation.
	double accelerationMax, accelerationMin, angularRateMax, angularRateMin, magneticFieldMax, magneticFieldMin;
};

void average(KorvaneSpatialDevice *dev, int from, int to, bool zeroRate, Output *o) {
	double sum[9] = {0};
	int count[9] = {0};
	// The entry at to is not included, and the range may wrap around the ring.
	for (int i = from; i != to; i = (i + 1) % SPATIAL_RING) {
		const double *e = dev->samples[i];
		for (int c = 0; c < 9; c++)
			if (known(e[c])) {
				sum[c] += c >= SP_GYRO && c < SP_FIELD ? e[c] - dev->gyroOffset[c - SP_GYRO] : e[c];
				// Each column has its own count: one compass reading among four samples is
				// reported as it is, not as a quarter.
				count[c]++;
			}
	}
	double v[9];
	for (int c = 0; c < 9; c++)
		v[c] = count[c] > 0 ? round_double(sum[c] / count[c], 5) : kUnknown;
	if (zeroRate)
		v[SP_GYRO] = v[SP_GYRO + 1] = v[SP_GYRO + 2] = 0;
	memcpy(o->acc, v + SP_ACC, sizeof o->acc);
	memcpy(o->gyro, v + SP_GYRO, sizeof o->gyro);
	memcpy(o->field, v + SP_FIELD, sizeof o->field);
}

// A vector moved by the trigger from the last one sent, or none was sent.
bool changed(const double v[3], const double last[3], double trigger) {
	// With a trigger of 0, an output with a known axis counts as changed even if nothing moved, as
	// a difference of 0 reaches it.
	for (int j = 0; j < 3; j++)
		if (known(v[j]) && (!known(last[j]) || fabs(v[j] - last[j]) >= trigger))
			return true;
	return false;
}

bool beyond(const double v[3], double max, double min);
bool anyKnown(const double v[3]);

// A sensor's part of an output becomes its last sample; a saturated one
// is not known.
void keepLatest(double latest[4], const double v[3], double time, double max, double min) {
	const bool saturated = beyond(v, max, min);
	// An output with nothing measured leaves the older sample in place. This happens with the
	// compass, which not every sample carries.
	if (!saturated && !anyKnown(v))
		return;
	for (int j = 0; j < 3; j++)
		latest[j] = saturated ? kUnknown : v[j];
	latest[3] = time;
}

void buildStep(KorvaneSpatialDevice *dev, bool attached[4], Step *step) {
	// Runs before the averaging, so the outputs of the step that completes the zeroing already
	// show real rates again.
	const bool completed = spatialZeroingStep(dev) != 0;
	const int32_t interval = dev->dataInterval;
	// Until a full interval of samples has come in, nothing is sent and they wait in the ring.
	if (dev->latestDataTime - dev->lastEventTime >= interval) {
		// Below the board's minimum interval the samples are split by time: with an interval of 2,
		// stamps 1 to 8 make four outputs of two. Otherwise one output takes them all.
		const bool grouping = interval < dev->minDataInterval;
		// Samples that do not fit into the outputs stay in the ring for the next step.
		while (step->count < SPATIAL_MAX_OUTPUTS && dev->readIndex != dev->writeIndex) {
			const int from = dev->readIndex;
			const double t0 = dev->samples[from][SP_TIME];
			// Every output takes at least its first sample.
			int to = (from + 1) % SPATIAL_RING;
			while (to != dev->writeIndex && (!grouping || dev->samples[to][SP_TIME] - t0 < interval))
				to = (to + 1) % SPATIAL_RING;
			dev->readIndex = to;
			Output &o = step->outputs[step->count];
			average(dev, from, to, dev->gyroZeroing && !completed, &o);
			// An averaged output carries the time of its first sample.
			o.time = t0;
			if (dev->model->calibrator == SPATIAL_CALIBRATES_DRIVER) {
				// All three axes are worked out before one is replaced, as each call gets the
				// whole o.field.
				double corrected[3];
				for (int j = 0; j < 3; j++)
					corrected[j] = getCorrectedField(dev, o.field, j);
				for (int j = 0; j < 3; j++)
					if (known(o.field[j]))
						o.field[j] = corrected[j];
			}
			keepLatest(dev->latest[CH_ACCEL], o.acc, o.time, dev->accelerationMax, dev->accelerationMin);
			keepLatest(dev->latest[CH_GYRO], o.gyro, o.time, dev->angularRateMax, dev->angularRateMin);
			keepLatest(dev->latest[CH_MAG], o.field, o.time, dev->magneticFieldMax, dev->magneticFieldMin);
			// The last value is kept only for an attached channel, so a change is not used up
			// while nobody is there to get it.
			if (attached[CH_ACCEL] && changed(o.acc, dev->lastAcceleration, dev->accelerationChangeTrigger)) {
				step->accChanged[step->count] = true;
				memcpy(dev->lastAcceleration, o.acc, sizeof o.acc);
			}
			if (attached[CH_MAG] && changed(o.field, dev->lastMagneticField, dev->magneticFieldChangeTrigger)) {
				step->fieldChanged[step->count] = true;
				memcpy(dev->lastMagneticField, o.field, sizeof o.field);
			}
			step->count++;
			if (!grouping)
				break;
		}
		dev->lastEventTime = dev->latestDataTime;
	}
	if (completed)
		dev->gyroZeroing = 0;
	step->accelerationMax = dev->accelerationMax;
	step->accelerationMin = dev->accelerationMin;
	step->angularRateMax = dev->angularRateMax;
	step->angularRateMin = dev->angularRateMin;
	step->magneticFieldMax = dev->magneticFieldMax;
	step->magneticFieldMin = dev->magneticFieldMin;
}

bool beyond(const double v[3], double max, double min) {
	for (int j = 0; j < 3; j++)
		if (known(v[j]) && (v[j] > max || v[j] < min))
			return true;
	return false;
}

bool anyKnown(const double v[3]) { return known(v[0]) || known(v[1]) || known(v[2]); }

void sendStep(KorvaneDevice *device, const Step &s, const int channels) {
	static const char *const kAccSat = "Accelerometer Saturation Detected.";
	static const char *const kGyroSat = "Gyroscope Saturation Detected.";
	static const char *const kMagSat = "Magnetometer Saturation Detected.";
	for (int i = 0; i < s.count; i++) {
		const Output &o = s.outputs[i];
		const bool accSat = beyond(o.acc, s.accelerationMax, s.accelerationMin);
		const bool gyroSat = beyond(o.gyro, s.angularRateMax, s.angularRateMin);
		const bool magSat = beyond(o.field, s.magneticFieldMax, s.magneticFieldMin);
		if (channels > CH_SPATIAL) {
			// For one output the spatial channel gets either the errors or the data, never both; a
			// single sensor's channel may get both.
			if (accSat || gyroSat || magSat) {
				if (accSat)
					usbSendErrorEvent(device, CH_SPATIAL, EEKORVANE_SATURATION, "%s", kAccSat);
				if (gyroSat)
					usbSendErrorEvent(device, CH_SPATIAL, EEKORVANE_SATURATION, "%s", kGyroSat);
				if (magSat)
					usbSendErrorEvent(device, CH_SPATIAL, EEKORVANE_SATURATION, "%s", kMagSat);
			} else {
				(void)usbSendToChannel(
				    device, CH_SPATIAL, BP_SPATIALDATA, "%3G%3G%3G%g", o.acc, o.gyro, o.field, o.time);
			}
		}
		if (accSat)
			usbSendErrorEvent(device, CH_ACCEL, EEKORVANE_SATURATION, "%s", kAccSat);
		if (s.accChanged[i])
			(void)usbSendToChannel(device, CH_ACCEL, BP_ACCELERATIONCHANGE, "%3G%g", o.acc, o.time);
		if (channels > CH_GYRO) {
			if (gyroSat)
				usbSendErrorEvent(device, CH_GYRO, EEKORVANE_SATURATION, "%s", kGyroSat);
			// The gyroscope has no change trigger: each output with a known rate is sent.
			if (anyKnown(o.gyro))
				(void)usbSendToChannel(device, CH_GYRO, BP_ANGULARRATEUPDATE, "%3G%g", o.gyro, o.time);
		}
		if (channels > CH_MAG) {
			if (magSat)
				usbSendErrorEvent(device, CH_MAG, EEKORVANE_SATURATION, "%s", kMagSat);
			if (s.fieldChanged[i])
				(void)usbSendToChannel(device, CH_MAG, BP_FIELDSTRENGTHCHANGE, "%3G%g", o.field, o.time);
		}
	}
}

int channelCount(const SpatialModel *m) {
	// Families A and C have the accelerometer channel alone.
	return m->family == SPATIAL_FAMILY_B || m->family == SPATIAL_FAMILY_D ? 4 : 1;
}

KorvaneReturnCode spatialDataInput(KorvaneDevice *device, const uint8_t *report, size_t length) {
	const SpatialModel *m = modelOf(device);
	if (m == nullptr)
		return usbUnexpectedDevice();
	if (report == nullptr || length == 0)
		return EKORVANE_OK;
	const int channels = channelCount(m);
	bool attached[4] = {false, false, false, false};
	for (int i = 0; i < channels; i++) {
		// The channel is looked up before the driver's lock is taken and released at once, as only
		// its presence matters.
		KorvaneChannel *ch = getChannel(device, i);
		attached[i] = ch != nullptr;
		KorvaneRelease(&ch);
	}
	KorvaneSpatialDevice *dev = spatialOf(device);
	Step step;
	usbDriverLock(&dev->lock);
	if (dev->model == nullptr) {
		// A report before the open's set-up: nothing to decode it with.
		usbDriverUnlock(&dev->lock);
		return EKORVANE_OK;
	}
	bool carriesData = true;
	const int n = decode(dev, report, length, &carriesData);
	// A report that cannot be decoded is dropped with a log line, written after the lock is let
	// go, and the call still succeeds.
	if (n < 0) {
		usbDriverUnlock(&dev->lock);
		logwarn("Spatial report of %zu bytes too short for its samples: dropped", length);
		return EKORVANE_OK;
	}
	if (n > 0 || !carriesData)
		buildStep(dev, attached, &step);
	usbDriverUnlock(&dev->lock);
	sendStep(device, step, channels);
	return EKORVANE_OK;
}

// --- Requests

KorvaneReturnCode setDataRate(KorvaneSpatialDevice *dev, uint32_t r) {
	usbDriverLock(&dev->lock);
	// At least 1, so that the division below works even with no minimum set.
	const int32_t min = dev->minDataInterval > 0 ? dev->minDataInterval : 1;
	// Below the minimum the interval becomes a power of two, otherwise the nearest multiple of it:
	// with a minimum of 8, 18 gives 16 and 21 gives 24.
	if (r < static_cast<uint32_t>(min))
		dev->dataInterval = static_cast<int32_t>(upper_power_of_two(r));
	else
		dev->dataInterval = static_cast<int32_t>(round_double(static_cast<double>(r) / min, 0)) * min;
	usbDriverUnlock(&dev->lock);
	return EKORVANE_OK;
}

KorvaneReturnCode spatialRequest(KorvaneChannel *channel, KorvaneDevice *device, BridgePacket *bp) {
	KorvaneSpatialDevice *dev = spatialOf(device);
	const uint32_t cls = channel->class_;
	const bool gyroOrSpatial = cls == KORVCHCLASS_GYROSCOPE || cls == KORVCHCLASS_SPATIAL;
	const bool magOrSpatial = cls == KORVCHCLASS_MAGNETOMETER || cls == KORVCHCLASS_SPATIAL;
	switch (bp->packetType) {
	case BP_OPENRESET:
	case BP_CLOSERESET:
	case BP_ENABLE:
		return EKORVANE_OK;
	case BP_SETDATAINTERVAL:
		return setDataRate(dev, getBridgePacketUInt32(bp, 0));
	case BP_SETCHANGETRIGGER:
		if (cls == KORVCHCLASS_ACCELEROMETER) {
			usbDriverLock(&dev->lock);
			dev->accelerationChangeTrigger = getBridgePacketDouble(bp, 0);
			usbDriverUnlock(&dev->lock);
			return EKORVANE_OK;
		}
		if (cls == KORVCHCLASS_MAGNETOMETER) {
			usbDriverLock(&dev->lock);
			dev->magneticFieldChangeTrigger = getBridgePacketDouble(bp, 0);
			usbDriverUnlock(&dev->lock);
			return EKORVANE_OK;
		}
		// A class without a change trigger ends up at usbUnexpectedPacket() below.
		break;
	case BP_ZERO:
		if (gyroOrSpatial)
			return KorvaneSpatialDevice_zeroGyro(device);
		break;
	case BP_SETCORRECTIONPARAMETERS:
		if (magOrSpatial) {
			if (bp->entrycnt < 13)
				return EKORVANE_INVALIDPACKET;
			double v[13];
			for (int i = 0; i < 13; i++)
				v[i] = getBridgePacketDouble(bp, i);
			return KorvaneSpatialDevice_setCompassCorrectionParameters(device, v);
		}
		break;
	case BP_RESETCORRECTIONPARAMETERS:
		if (magOrSpatial)
			return KorvaneSpatialDevice_resetCompassCorrectionParameters(device);
		break;
	case BP_SAVECORRECTIONPARAMETERS:
		if (magOrSpatial)
			return KorvaneSpatialDevice_saveCompassCorrectionParameters(device);
		break;
	default:
		break;
	}
	return usbUnexpectedPacket();
}

KorvaneReturnCode spatialBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	switch (channel->class_) {
	case KORVCHCLASS_ACCELEROMETER:
	case KORVCHCLASS_GYROSCOPE:
	case KORVCHCLASS_MAGNETOMETER:
	case KORVCHCLASS_SPATIAL:
		break;
	default:
		return usbUnexpectedChannelClass();
	}
	// The parent comes with a reference, so once it is not null the path must reach the release
	// below.
	KorvaneDevice *device = getParent(channel);
	if (device == nullptr)
		return EKORVANE_NOTATTACHED;
	KorvaneReturnCode res = modelOf(device) != nullptr ? spatialRequest(channel, device, bp) : usbUnexpectedDevice();
	KorvaneRelease(&device);
	return res;
}

// The last sample of a sensor, which its channel starts from when it
// attaches.
double spatialReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t index) {
	// The first of each sensor's four readings, by its channel.
	static const KorvaneDeviceReading kFirst[] = {
	    KORVANE_READING_ACCELERATION0, KORVANE_READING_ANGULARRATE0, KORVANE_READING_MAGNETICFIELD0};
	// Each sensor has a single channel, so only index 0 has readings.
	if (index != 0)
		return kUnknown;
	for (int sensor = CH_ACCEL; sensor <= CH_MAG; sensor++) {
		// The place within the sensor's four readings: 0 to 2 are the axes, 3 is the time. This
		// relies on the four constants being consecutive.
		const int k = reading - kFirst[sensor];
		if (k < 0 || k > 3)
			continue;
		KorvaneSpatialDevice *dev = spatialOf(device);
		usbDriverLock(&dev->lock);
		const double v = dev->latest[sensor][k];
		usbDriverUnlock(&dev->lock);
		return v;
	}
	return kUnknown;
}

} // namespace

extern "C" {

const DeviceDriver spatialDriver = {
    KORVANE_DRIVER_IDENTITY(spatialDriver),
    .recordSize = sizeof(KorvaneSpatialDevice),
    .init = spatialInit,
    .initAfterOpen = spatialInitAfterOpen,
    .bridgeInput = spatialBridgeInput,
    .dataInput = spatialDataInput,
    .reading = spatialReading,
    .fini = spatialFini,
};

} // extern "C"

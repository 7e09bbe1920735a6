// The spatial boards' gyroscope zeroing and compass correction: the boards
// that calibrate in their firmware get a zeroing command and a
// configuration table (saved to flash on request, through the general
// packet protocol); for the others the driver zeroes the gyroscope from
// its own sample ring and corrects the field values itself.

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "core/errors.h"
#include "device/spatial.h"
#include "transport/deviceio.h"
#include "transport/gpp.h"

namespace {

const SpatialModel *modelOf(KorvaneDevice *device) {
	return static_cast<const SpatialModel *>(usbModelConstants(device));
}

// A device with no model constants counts as SPATIAL_CALIBRATES_NONE, so the requests below refuse
// it in their default branches instead of reading through null.
enum SpatialCalibrator calibratorOf(KorvaneDevice *device) {
	const SpatialModel *m = modelOf(device);
	return m != nullptr ? m->calibrator : SPATIAL_CALIBRATES_NONE;
}

void putLE32(uint8_t *p, int32_t v) {
	// Shifting the unsigned copy keeps negative values well defined: -1 comes out as FF FF FF FF.
	const uint32_t u = static_cast<uint32_t>(v);
	p[0] = static_cast<uint8_t>(u);
	p[1] = static_cast<uint8_t>(u >> 8);
	p[2] = static_cast<uint8_t>(u >> 16);
	p[3] = static_cast<uint8_t>(u >> 24);
}

// The parameter times its scale, half away from zero; the checks keep it
// far inside 32 bits.
int32_t scaled(double v, double scale) { return static_cast<int32_t>(round_double(v * scale, 0)); }

KorvaneReturnCode writeTable(KorvaneDevice *device, const double values[13]) {
	if (!deviceSupportsGeneralPacketProtocol(device))
		return EKORVANE_UNSUPPORTED;
	uint8_t table[SPATIAL_CORRECTION_TABLE];
	spatialCorrectionTable(values, table);
	return static_cast<KorvaneReturnCode>(GPP_setDeviceSpecificConfigTable(device, table, sizeof table, 4));
}

// The 13 values of the identity: field 1, offsets 0, gains 1, T 0.
void identityValues(double v[13]) {
	memset(v, 0, 13 * sizeof v[0]);
	v[0] = 1;
	v[4] = v[5] = v[6] = 1;
}

// Both bounds are included. A NaN fails both comparisons, so the range checks reject it too.
bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

} // namespace

// With these values getCorrectedField returns the field as it came: 1 * (1 * x + 0 * y + 0 * z).
void spatialIdentityCorrection(SpatialCorrection *c) {
	memset(c, 0, sizeof *c);
	c->magneticField = 1;
	c->gain[0] = c->gain[1] = c->gain[2] = 1;
}

// The table holds four header bytes, the field at 4, the gains at 8 to 19, the offsets at 20 to 31
// and the cross terms at 32 to 55. The gains go before the offsets although v lists them the other
// way round. Factors are stored times 65536, so a gain of 1 becomes the bytes 00 00 01 00; an
// offset of 1 becomes 330.
void spatialCorrectionTable(const double v[13], uint8_t table[SPATIAL_CORRECTION_TABLE]) {
	memset(table, 0, SPATIAL_CORRECTION_TABLE);
	table[0] = SPATIAL_CORRECTION_TABLE;
	table[1] = 0;
	table[2] = 0xA0;
	table[3] = 0x3E;
	putLE32(table + 4, scaled(v[0], 65536));
	for (int i = 0; i < 3; i++) {
		putLE32(table + 8 + 4 * i, scaled(v[4 + i], 65536));            // gains
		putLE32(table + 20 + 4 * i, scaled(v[1 + i], 330.03300330033)); // offsets
	}
	for (int i = 0; i < 6; i++)
		putLE32(table + 32 + 4 * i, scaled(v[7 + i], 65536));
}

KorvaneReturnCode KorvaneSpatialDevice_zeroGyro(KorvaneDevice *device) {
	KorvaneSpatialDevice *dev = spatialOf(device);
	switch (calibratorOf(device)) {
	case SPATIAL_CALIBRATES_FIRMWARE: {
		static const uint8_t zero[1] = {0x03};
		usbDriverLock(&dev->lock);
		const int res = KorvaneDevice_sendpacket(device, zero, sizeof zero);
		usbDriverUnlock(&dev->lock);
		return static_cast<KorvaneReturnCode>(res);
	}
	case SPATIAL_CALIBRATES_DRIVER:
		usbDriverLock(&dev->lock);
		// The request just marks where averaging starts and returns; spatialZeroingStep works out
		// the offset later. While gyroZeroing is set, a repeated request leaves the start index
		// alone, so it can't push the end further away.
		if (!dev->gyroZeroing) {
			dev->gyroZeroStart = dev->readIndex;
			dev->gyroZeroing = 1;
		}
		usbDriverUnlock(&dev->lock);
		return EKORVANE_OK;
	default:
		return EKORVANE_UNEXPECTED;
	}
}

KorvaneReturnCode KorvaneSpatialDevice_setCompassCorrectionParameters(KorvaneDevice *device, const double v[13]) {
	// The ranges are checked before the model, so a refused call changes nothing, and bad values
	// answer EKORVANE_INVALIDARG even on a board with no compass. In v, 0 is the field, 1 to 3 the
	// offsets, 4 to 6 the gains and 7 to 12 the cross terms.
	if (!within(v[0], 0.1, 1000))
		return EKORVANE_INVALIDARG;
	for (int i = 1; i <= 3; i++)
		if (!within(v[i], -5, 5))
			return EKORVANE_INVALIDARG;
	for (int i = 4; i <= 6; i++)
		if (!within(v[i], 0, 15))
			return EKORVANE_INVALIDARG;
	for (int i = 7; i <= 12; i++)
		if (!within(v[i], -5, 5))
			return EKORVANE_INVALIDARG;
	switch (calibratorOf(device)) {
	case SPATIAL_CALIBRATES_FIRMWARE:
		return writeTable(device, v);
	case SPATIAL_CALIBRATES_DRIVER: {
		KorvaneSpatialDevice *dev = spatialOf(device);
		// All 13 values change under one lock, so a reader holding it can't see a mix of old and
		// new.
		usbDriverLock(&dev->lock);
		dev->correction.magneticField = v[0];
		for (int i = 0; i < 3; i++) {
			dev->correction.offset[i] = v[1 + i];
			dev->correction.gain[i] = v[4 + i];
		}
		for (int i = 0; i < 6; i++)
			dev->correction.T[i] = v[7 + i];
		usbDriverUnlock(&dev->lock);
		return EKORVANE_OK;
	}
	default:
		return EKORVANE_UNSUPPORTED;
	}
}

KorvaneReturnCode KorvaneSpatialDevice_resetCompassCorrectionParameters(KorvaneDevice *device) {
	switch (calibratorOf(device)) {
	case SPATIAL_CALIBRATES_FIRMWARE: {
		double v[13];
		identityValues(v);
		return writeTable(device, v);
	}
	case SPATIAL_CALIBRATES_DRIVER: {
		KorvaneSpatialDevice *dev = spatialOf(device);
		usbDriverLock(&dev->lock);
		spatialIdentityCorrection(&dev->correction);
		usbDriverUnlock(&dev->lock);
		return EKORVANE_OK;
	}
	default:
		return EKORVANE_UNSUPPORTED;
	}
}

KorvaneReturnCode KorvaneSpatialDevice_saveCompassCorrectionParameters(KorvaneDevice *device) {
	// In the driver's case the correction lives in the device record alone and there is no table
	// to save; it has to be set again after an open.
	if (calibratorOf(device) != SPATIAL_CALIBRATES_FIRMWARE)
		return EKORVANE_UNSUPPORTED;
	return static_cast<KorvaneReturnCode>(GPP_writeFlash(device));
}

// The offsets come off first, then the axis's gain and its two cross terms apply, then the field
// strength scales the sum. With field 0.5, x offset 0.1 and x gain 2, the vector (0.3, 0, 0) gives
// 0.5 * 2 * 0.2 = 0.2 on axis 0 when the cross terms are 0. The caller must hold the lock and pass
// known components, as 1e300 would be summed like a number.
double getCorrectedField(const KorvaneSpatialDevice *dev, const double v[3], int axis) {
	const SpatialCorrection &c = dev->correction;
	const double x = v[0] - c.offset[0], y = v[1] - c.offset[1], z = v[2] - c.offset[2];
	switch (axis) {
	case 0:
		return c.magneticField * (c.gain[0] * x + c.T[0] * y + c.T[1] * z);
	case 1:
		return c.magneticField * (c.gain[1] * y + c.T[2] * x + c.T[3] * z);
	default:
		return c.magneticField * (c.gain[2] * z + c.T[4] * x + c.T[5] * y);
	}
}

int spatialZeroingStep(KorvaneSpatialDevice *dev) {
	// When the start index equals writeIndex no sample has arrived since the start, and the entry
	// there has no usable time yet.
	if (!dev->gyroZeroing || dev->gyroZeroStart == dev->writeIndex)
		return 0;
	// The average needs samples spanning 2000 ms: with a start entry at 5000, a latest time of
	// 6992 still waits and 7000 goes on.
	if (dev->latestDataTime - dev->samples[dev->gyroZeroStart][SP_TIME] < 2000)
		return 0;
	double sum[3] = {0, 0, 0};
	int count[3] = {0, 0, 0};
	// The entry at writeIndex is not part of the walk, and the index wraps from 2199 to 0. Axes
	// are counted apart because a sample can be unknown on one axis and good on the others.
	while (dev->gyroZeroStart != dev->writeIndex) {
		const double *e = dev->samples[dev->gyroZeroStart];
		for (int j = 0; j < 3; j++)
			if (e[SP_GYRO + j] != USB_UNKNOWN_DOUBLE) {
				sum[j] += e[SP_GYRO + j];
				count[j]++;
			}
		dev->gyroZeroStart = (dev->gyroZeroStart + 1) % SPATIAL_RING;
	}
	// An axis without a known sample gets offset 0, which also avoids dividing by zero.
	for (int j = 0; j < 3; j++)
		dev->gyroOffset[j] = count[j] > 0 ? sum[j] / count[j] : 0;
	return 1;
}

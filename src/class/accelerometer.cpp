// The accelerometer class: its seven hooks around the generated statics.

#include "class/accelerometer.gen.inc"

namespace {

// The USB boards start from their driver's last sample.
const uint16_t kUsbUids[] = {13, 59, 60, 64, 65, 78, 96, 99, 103, 110, 0};

KorvaneReturnCode KorvaneAccelerometer_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res == EKORVANE_OK && kcUidIn(ch, kUsbUids))
		kcCopyDeviceSample(ch, &KorvaneAccelerometer_def, KORVANE_READING_ACCELERATION0, kF_acceleration, kF_timestamp);
	return res;
}

// A saturated sensor's acceleration and time stamp are unknown until its
// next sample.
void KorvaneAccelerometer_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code != EEKORVANE_SATURATION)
		return;
	kcSetUnknown(ch, &KorvaneAccelerometer_def, kF_acceleration);
	kcSetUnknown(ch, &KorvaneAccelerometer_def, kF_timestamp);
}

} // namespace

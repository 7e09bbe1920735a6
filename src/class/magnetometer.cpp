// The magnetometer class: its seven hooks around the generated statics.

#include "class/magnetometer.gen.inc"

namespace {

// The USB boards start from their driver's last sample.
const uint16_t kUsbUids[] = {62, 67, 101, 105, 0};

KorvaneReturnCode KorvaneMagnetometer_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res == EKORVANE_OK && kcUidIn(ch, kUsbUids))
		kcCopyDeviceSample(
		    ch, &KorvaneMagnetometer_def, KORVANE_READING_MAGNETICFIELD0, kF_magneticField, kF_timestamp);
	return res;
}

// A saturated sensor's field and time stamp are unknown until its next
// sample.
void KorvaneMagnetometer_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code != EEKORVANE_SATURATION)
		return;
	kcSetUnknown(ch, &KorvaneMagnetometer_def, kF_magneticField);
	kcSetUnknown(ch, &KorvaneMagnetometer_def, kF_timestamp);
}

} // namespace

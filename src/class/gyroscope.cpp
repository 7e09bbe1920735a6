// The gyroscope class: its seven hooks around the generated statics.

#include "class/gyroscope.gen.inc"

namespace {

// The USB boards start from their driver's last sample.
const uint16_t kUsbUids[] = {61, 66, 100, 104, 0};

KorvaneReturnCode KorvaneGyroscope_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res == EKORVANE_OK && kcUidIn(ch, kUsbUids))
		kcCopyDeviceSample(ch, &KorvaneGyroscope_def, KORVANE_READING_ANGULARRATE0, kF_angularRate, kF_timestamp);
	return res;
}

// A saturated sensor's angular rate and time stamp are unknown until its
// next sample.
void KorvaneGyroscope_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code != EEKORVANE_SATURATION)
		return;
	kcSetUnknown(ch, &KorvaneGyroscope_def, kF_angularRate);
	kcSetUnknown(ch, &KorvaneGyroscope_def, kF_timestamp);
}

} // namespace

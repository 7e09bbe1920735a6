// The pH sensor class: its seven hooks around the generated statics, and
// the USB board's pH at attach.

#include "class/phsensor.gen.inc"

namespace {

// The USB board's input starts with the pH its driver last computed.
KorvaneReturnCode KorvanePHSensor_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res == EKORVANE_OK && kcUid(ch) == 109)
		kcSetDouble(ch, &KorvanePHSensor_def, kF_PH, kcDeviceReading(ch, KORVANE_READING_PH));
	return res;
}

} // namespace

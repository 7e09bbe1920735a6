// The current input class: its seven hooks around the generated statics.
// On the USB controllers the current at attach is the driver's latest
// reading for the channel.

#include "class/currentinput.gen.inc"

namespace {

bool isUsbCurrent(uint32_t uid) {
	switch (uid) {
	case 114:
	case 116:
	case 118:
	case 122:
	case 124:
	case 131:
	case 133:
		return true;
	default:
		return false;
	}
}

KorvaneReturnCode KorvaneCurrentInput_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res != EKORVANE_OK || !isUsbCurrent(kcUid(ch)))
		return res;
	kcSetDouble(ch, &KorvaneCurrentInput_def, kF_current, kcDeviceReading(ch, KORVANE_READING_CURRENT));
	return EKORVANE_OK;
}

// A saturated input's current is unknown until its next reading.
void KorvaneCurrentInput_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code == EEKORVANE_SATURATION)
		kcSetUnknown(ch, &KorvaneCurrentInput_def, kF_current);
}

} // namespace

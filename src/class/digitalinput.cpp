// The digital input class: its seven hooks around the generated statics.
// On the USB boards the state at attach is the one the device's driver
// already holds for the input.

#include "class/digitalinput.gen.inc"

namespace {

bool isUsbInput(uint32_t uid) {
	switch (uid) {
	case 2:
	case 16:
	case 18:
	case 20:
	case 22:
	case 26:
	case 30:
	case 39:
	case 74:
	case 91:
	case 93:
	case 95:
	case 112:
	case 121:
	case 126:
	case 137:
	case 141:
	case 146:
	case 152:
		return true;
	default:
		return false;
	}
}

KorvaneReturnCode KorvaneDigitalInput_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res != EKORVANE_OK || !isUsbInput(kcUid(ch)))
		return res;
	// The driver's state byte is 0, 1, or 2 before the first report.
	kcSetInt32(ch, &KorvaneDigitalInput_def, kF_state, kcDeviceFlag(ch, KORVANE_READING_INPUTSTATE));
	return EKORVANE_OK;
}

} // namespace

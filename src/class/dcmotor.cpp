// The DC motor class: its seven hooks around the generated statics, the
// +-maxVelocity check of target velocity and target braking strength, and
// the last braking strength that hub-port codecs read on a device's read
// thread.

#include "class/dcmotor.gen.inc"

namespace {

const KorvaneClassDef *def() { return &KorvaneDCMotor_def; }

// The QZ545 controller's motor starts with the back EMF its driver last
// measured.
KorvaneReturnCode KorvaneDCMotor_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res != EKORVANE_OK || kcUid(ch) != 125)
		return res;
	kcSetDouble(ch, def(), kF_backEMF, kcDeviceReading(ch, KORVANE_READING_BACKEMF));
	return EKORVANE_OK;
}

// Target velocity and target braking strength are duty cycles within
// -maxVelocity..maxVelocity (a negative braking strength passes); a value
// outside is refused before the device sees it.
KorvaneReturnCode KorvaneDCMotor_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	if (bp->packetType == BP_SETDUTYCYCLE || bp->packetType == BP_SETBRAKINGDUTYCYCLE) {
		if (validateBridgePacket(bp, "%g") != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		const double value = getBridgePacketDouble(bp, 0);
		const double max = kcGetDouble(ch, def(), kF_maxVelocity);
		if (!(value >= -max && value <= max))
			return EKORVANE_INVALIDARG;
	}
	return _bridgeInput(ch, bp);
}

} // namespace

extern "C" {

// The braking strength last reported (1e300 while unknown), for codecs on
// a device's read thread: no checks and no lock, the field is atomic.
double KorvaneDCMotor_getLastBrakingStrength(KorvaneDCMotorHandle ch) {
	return kcGetDouble(ch, def(), kF_brakingStrength);
}

} // extern "C"

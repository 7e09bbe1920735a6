// The distance sensor class: its seven hooks around the generated statics,
// the sonar's echoes and their getter.  The echo slots are 8 whatever a
// device or peer reports: a larger count is cut to 8.

#include "class/distancesensor.gen.inc"

namespace {

constexpr uint32_t kEchoSlots = 8;

const KorvaneClassDef *def() { return &KorvaneDistanceSensor_def; }

// A count of valid echo slots, at most the slots there are.
void setEchoCount(KorvaneChannel *ch, uint32_t count) {
	kcSetUInt32(ch, def(), kF_count, count > kEchoSlots ? kEchoSlots : count);
}

KorvaneReturnCode KorvaneDistanceSensor_initAfterOpen(KorvaneChannel *ch) {
	return _initAfterOpen(ch); // empties the echoes: count 0
}

KorvaneReturnCode KorvaneDistanceSensor_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	if (bp->packetType != BP_SONARUPDATE)
		return _bridgeInput(ch, bp);
	// Distances, amplitudes (8 slots each) and the count of valid slots.
	if (validateBridgePacket(bp, "%8U,%8U,%u") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	kcStoreEntry(ch, def(), kF_distances, bp, 0);
	kcStoreEntry(ch, def(), kF_amplitudes, bp, 1);
	setEchoCount(ch, getBridgePacketUInt32(bp, 2));
	uint32_t distances[kEchoSlots];
	uint32_t amplitudes[kEchoSlots];
	kcCopyArray(ch, def(), kF_distances, distances);
	kcCopyArray(ch, def(), kF_amplitudes, amplitudes);
	fireSonarReflectionsUpdate(ch, distances, amplitudes, kcGetUInt32(ch, def(), kF_count));
	return EKORVANE_OK;
}

// A saturated sensor's distance is unknown until its next reading; the
// echoes stay.
void KorvaneDistanceSensor_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	if (code == EEKORVANE_SATURATION)
		kcSetUnknown(ch, def(), kF_distance);
}

KorvaneReturnCode KorvaneDistanceSensor_setStatus(KorvaneChannel *ch, BridgePacket *bp) {
	const KorvaneReturnCode res = _setStatus(ch, bp);
	if (res == EKORVANE_OK)
		setEchoCount(ch, kcGetUInt32(ch, def(), kF_count));
	return res;
}

} // namespace

extern "C" {

// The echoes of the last sonar update: every slot from the count on reads
// as unknown (0xFFFFFFFF) in both arrays.
KorvaneReturnCode KorvaneDistanceSensor_getSonarReflections(
    KorvaneDistanceSensorHandle ch, uint32_t distances[8], uint32_t amplitudes[8], uint32_t *count) {
	const bool outs = distances != nullptr && amplitudes != nullptr && count != nullptr;
	const KorvaneReturnCode res = kcCheck(def(), KC_SITE, ch, true, outs ? count : nullptr, true);
	if (res != EKORVANE_OK)
		return res;
	uint32_t n = kcGetUInt32(ch, def(), kF_count);
	if (n > kEchoSlots)
		n = kEchoSlots;
	kcCopyArray(ch, def(), kF_distances, distances);
	kcCopyArray(ch, def(), kF_amplitudes, amplitudes);
	for (uint32_t i = n; i < kEchoSlots; i++) {
		distances[i] = 0xFFFFFFFFu;
		amplitudes[i] = 0xFFFFFFFFu;
	}
	*count = n;
	return EKORVANE_OK;
}

} // extern "C"

// The encoder class: its seven hooks around the generated statics, the
// position accumulated from position-change events and the index position
// taken from an index pulse, both kept under the channel's run lock, and
// setPosition, which moves them on this handle only.

#include "class/encoder.gen.inc"

#include "core/object.h"

namespace {

const KorvaneClassDef *def() { return &KorvaneEncoder_def; }

// Positions add with two's-complement wrap-around: a position copied from a
// peer may lie anywhere in the 64-bit range, and a sum past its end must not
// be undefined.
int64_t addWrapping(int64_t a, int64_t b) {
	return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t subWrapping(int64_t a, int64_t b) {
	return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// A position change: entry 0 the change in counts, entry 1 the time since
// the previous event, entry 2 non-zero when an index pulse came within the
// change, entry 3 the pulse's offset from the position before the change
// (read, and so required, only with an index pulse).
KorvaneReturnCode positionChange(KorvaneChannel *ch, BridgePacket *bp) {
	if (validateBridgePacket(bp, "%d,%g,%c") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	const int32_t change = getBridgePacketInt32(bp, 0);
	const double timeChange = getBridgePacketDouble(bp, 1);
	const uint8_t indexTriggered = getBridgePacketUInt8(bp, 2);
	if (indexTriggered != 0 && validateBridgePacket(bp, "%d,%g,%c,%d") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;

	KorvaneRunLock(ch);
	const int64_t before = kcGetInt64(ch, def(), kF_position);
	if (indexTriggered != 0)
		kcSetInt64(ch, def(), kF_indexPosition, addWrapping(before, getBridgePacketInt32(bp, 3)));
	kcSetInt64(ch, def(), kF_position, addWrapping(before, change));
	KorvaneRunUnlock(ch);

	firePositionChange(ch, change, timeChange, indexTriggered);
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneEncoder_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	if (bp->packetType == BP_POSITIONCHANGE)
		return positionChange(ch, bp);
	return _bridgeInput(ch, bp);
}

} // namespace

extern "C" {

// Moves the accumulated position of this handle; a known index position
// moves with it, keeping its distance.  Nothing goes to the device, and
// other handles on the same channel keep their own positions.
KorvaneReturnCode KorvaneEncoder_setPosition(KorvaneEncoderHandle ch, int64_t position) {
	const KorvaneReturnCode res = kcCheckQuiet(def(), ch);
	if (res != EKORVANE_OK)
		return res;
	KorvaneRunLock(ch);
	const int64_t index = kcGetInt64(ch, def(), kF_indexPosition);
	if (index != INT64_MAX) {
		const int64_t moved = subWrapping(position, kcGetInt64(ch, def(), kF_position));
		kcSetInt64(ch, def(), kF_indexPosition, addWrapping(index, moved));
	}
	kcSetInt64(ch, def(), kF_position, position);
	KorvaneRunUnlock(ch);
	return EKORVANE_OK;
}

} // extern "C"

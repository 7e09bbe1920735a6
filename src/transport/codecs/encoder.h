// The encoder input that the motor controllers and the encoder boards share
// (header only, internal): its settings and its position report. The boards
// differ only in the unit of the report's time field.
#ifndef KORVANE_TRANSPORT_CODECS_ENCODER_H
#define KORVANE_TRANSPORT_CODECS_ENCODER_H

#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/codec_forms.h"
#include "util/packing.h"

namespace korvane::codecs {

// An encoder channel's requests.
inline KorvaneReturnCode encodeEncoder(const BridgePacket *bp, HubPortPackets *out) {
	switch (bp->packetType) {
	case BP_SETCHANGETRIGGER:
		return sendU32Entry(out, 0x30, bp);
	case BP_SETDATAINTERVAL:
		return hubPortAddDataInterval(out, bp);
	case BP_SETENABLED:
		return sendByteEntry(out, 0x33, bp);
	case BP_SETIOMODE:
		return sendByteEntry(out, 0x32, bp);
	default:
		return hubPortUnexpectedType();
	}
}

// The position report (type 0x31, r after its type byte): the change, the
// time it took in the board's ticks of `tickNumerator` / `tickDenominator`
// nanoseconds (floored, exact in 64 bits), and the index position when the
// index was seen.
inline KorvaneReturnCode decodeEncoder(
    uint8_t type, ByteReader *r, HubPortEvents *out, uint64_t tickNumerator, uint64_t tickDenominator) {
	if (type != 0x31)
		return hubPortUnexpectedType();
	const int32_t change = readI32(r);
	const uint32_t ticks = readU32(r);
	const uint8_t indexed = readU8(r);
	const int32_t indexPosition = indexed != 0 ? readI32(r) : 0;
	if (!byteReaderOk(r))
		return hubPortShortPacket(type);
	const uint64_t ns = static_cast<uint64_t>(ticks) * tickNumerator / tickDenominator;
	return hubPortEmit(out, BP_POSITIONCHANGE, "%d%g%c%d", change, static_cast<double>(ns) / 1000000.0,
	    indexed != 0 ? 1 : 0, indexPosition);
}

} // namespace korvane::codecs

#endif // KORVANE_TRANSPORT_CODECS_ENCODER_H

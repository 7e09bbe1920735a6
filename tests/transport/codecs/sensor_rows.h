// Short spellings for the byte tables of the measuring and output models'
// codecs: requests built from a constant, and expected entries rendered as
// the harness renders them.
#ifndef KORVANE_TEST_TRANSPORT_CODECS_SENSOR_ROWS_H
#define KORVANE_TEST_TRANSPORT_CODECS_SENSOR_ROWS_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "bridge/bridgepacket.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"

namespace korvane_test {

// A request of packet type T whose entry 0 is V.
template <uint32_t T, double V>
BridgePacket *reqD() {
	BridgePacket *bp = nullptr;
	createBridgePacket(&bp, T, "%g", V);
	return bp;
}

template <uint32_t T, int32_t V>
BridgePacket *reqI() {
	BridgePacket *bp = nullptr;
	createBridgePacket(&bp, T, "%d", V);
	return bp;
}

template <uint32_t T, uint32_t V>
BridgePacket *reqU() {
	BridgePacket *bp = nullptr;
	createBridgePacket(&bp, T, "%u", V);
	return bp;
}

inline const ExpectedPacket kSaturation = {BP_ERROREVENT, errorEntries(EEKORVANE_SATURATION, "Saturation Detected.")};

} // namespace korvane_test

#endif // KORVANE_TEST_TRANSPORT_CODECS_SENSOR_ROWS_H

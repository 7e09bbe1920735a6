// Channels of raw bytes and decoded codes served by this library's device
// server and opened remotely by a client of it: generic packet, IR and
// RFID, and a data adapter on a hub port (the rows of served_rows.h).
#include "served_rows.h"

#include <stdlib.h>

#include "core/korvane.h"

namespace {

using served_test::Row;

const uint8_t kBytes[5] = {1, 2, 3, 250, 0};

// Bytes heard as one number: their count and a weighted sum.
double mixBytes(const uint8_t *data, size_t length) {
	double v = static_cast<double>(length) * 1e6;
	for (size_t i = 0; i < length; i++)
		v += static_cast<double>(data[i]) * static_cast<double>(i + 1);
	return v;
}

// A hexadecimal code text, its bit count and repeat flag heard as one
// number.
double mixCode(const char *code, uint32_t bits, int32_t other) {
	return static_cast<double>(strtoull(code, nullptr, 16)) + 1e10 * bits + 1e13 * other;
}

const Row kRows[] = {
    {"Generic", 253, nullptr,
        [](KorvaneChannel *ch, served_test::Heard *h) {
	        return KorvaneGeneric_setOnPacketHandler(
	            ch,
	            [](KorvaneGenericHandle, void *c, const uint8_t *d, size_t n) { served_test::hear(c, mixBytes(d, n)); },
	            h);
        },
        [](korvane_test::FakeDevice &dev, int index) { return dev.injectEvent(index, BP_PACKET, "%*R", 5, kBytes); },
        mixBytes(kBytes, 5), nullptr, BP_SENDPACKET,
        [](KorvaneChannel *ch, double v) {
	        const uint8_t data[2] = {static_cast<uint8_t>(v), 7};
	        return KorvaneGeneric_sendPacket(ch, data, sizeof data);
        },
        nullptr, 1, 2},
    {"IR", 98, nullptr,
        [](KorvaneChannel *ch, served_test::Heard *h) {
	        return KorvaneIR_setOnCodeHandler(
	            ch,
	            [](KorvaneIRHandle, void *c, const char *code, uint32_t bits, int32_t repeat) {
		            served_test::hear(c, mixCode(code, bits, repeat));
	            },
	            h);
        },
        [](korvane_test::FakeDevice &dev, int index) {
	        return dev.injectEvent(index, BP_CODE, "%s,%d,%d,%d", "E0E040BF", 32, 1, IR_ENCODING_SPACE);
        },
        mixCode("E0E040BF", 32, 1),
        // The last code's text; its bit count is not part of the status.
        [](KorvaneChannel *ch) {
	        char code[64] = "";
	        uint32_t bits = 0;
	        const KorvaneReturnCode res = KorvaneIR_getLastCode(ch, code, sizeof code, &bits);
	        return served_test::Value{res, res == EKORVANE_OK ? mixCode(code, 0, 0) : 0};
        },
        BP_TRANSMITREPEAT, [](KorvaneChannel *ch, double) { return KorvaneIR_transmitRepeat(ch); }, nullptr, 0, 0,
        mixCode("E0E040BF", 0, 0)},
    {"RFID", 43, SERVED_GET(KorvaneRFID, AntennaEnabled, int),
        [](KorvaneChannel *ch, served_test::Heard *h) {
	        return KorvaneRFID_setOnTagHandler(
	            ch,
	            [](KorvaneRFIDHandle, void *c, const char *tag, KorvaneRFID_Protocol protocol) {
		            served_test::hear(c, mixCode(tag, 0, protocol));
	            },
	            h);
        },
        [](korvane_test::FakeDevice &dev, int index) {
	        return dev.injectEvent(index, BP_TAG, "%s,%d", "0A1B2C3D4E", PROTOCOL_EM4100);
        },
        mixCode("0A1B2C3D4E", 0, PROTOCOL_EM4100), SERVED_GET(KorvaneRFID, TagPresent, int), BP_SETANTENNAON,
        SERVED_SET(KorvaneRFID, AntennaEnabled, int), SERVED_GET(KorvaneRFID, AntennaEnabled, int), 0, 1, 1},
    // On a hub port: three bytes in, with the overrun flag.
    {"DataAdapter", 160, SERVED_GET(KorvaneDataAdapter, MaxPacketLength, uint32_t),
        [](KorvaneChannel *ch, served_test::Heard *h) {
	        return KorvaneDataAdapter_setOnPacketHandler(
	            ch,
	            [](KorvaneDataAdapterHandle, void *c, const uint8_t *d, size_t n, int32_t overrun) {
		            served_test::hear(c, mixBytes(d, n) + 1e9 * overrun);
	            },
	            h);
        },
        [](korvane_test::FakeDevice &dev, int index) {
	        return dev.injectEvent(index, BP_DATAIN, "%*R,%d", 3, kBytes, 1);
        },
        mixBytes(kBytes, 3) + 1e9, nullptr, BP_DATAOUT,
        [](KorvaneChannel *ch, double v) {
	        const uint8_t data[2] = {static_cast<uint8_t>(v), 7};
	        return KorvaneDataAdapter_sendPacket(ch, data, sizeof data);
        },
        nullptr, 1, 2},
};

SERVED_ROWS_TEST(ServedBytesTest, kRows, 56000);

} // namespace

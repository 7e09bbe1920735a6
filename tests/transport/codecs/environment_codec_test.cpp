// The environment sensors' codecs through the byte-table harness: humidity
// with temperature (QZ657), light (QZ660) and pressure (QZ667).
#include <gtest/gtest.h>

#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/sensor_rows.h"

extern const HubPortCodec tarnCodec_QZ657;
extern const HubPortCodec tarnCodec_QZ660;
extern const HubPortCodec tarnCodec_QZ667;

namespace {

using korvane_test::DecodeRow;
using korvane_test::EncodeRow;
using korvane_test::g;
using korvane_test::kSaturation;
using korvane_test::reqD;
using korvane_test::reqI;
using korvane_test::reqU;

// ---------------------------------------------------------------------------
// QZ657: humidity 203, temperature 204

const DecodeRow kQZ657Decodes[] = {
    {"humidity", 203, {0x45, 0x00, 0x2D, 0x80, 0x00}, 0, {{BP_HUMIDITYCHANGE, g(45.5)}}},
    {"humidity rounded to 2 decimals", 203, {0x45, 0x00, 0x2D, 0x14, 0x7B}, 0, {{BP_HUMIDITYCHANGE, g(45.08)}}},
    {"humidity saturated", 203, {0x46}, 0, {kSaturation}},
    {"a negative temperature", 204, {0x3B, 0xFF, 0xF6, 0x00, 0x00}, 0, {{BP_TEMPERATURECHANGE, g(-10.0)}}},
    {"temperature saturated", 204, {0x3C}, 0, {kSaturation}},
    {"a humidity report on the temperature channel", 204, {0x45, 0x00, 0x2D, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"a temperature report on the humidity channel", 203, {0x3B, 0xFF, 0xF6, 0x00, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"a trigger type coming in", 203, {0x44, 0x00, 0x00, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 207, {0x45, 0x00, 0x2D, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
};

const EncodeRow kQZ657Encodes[] = {
    {"humidity trigger", 203, 0, reqD<BP_SETCHANGETRIGGER, 0.5>, 0, {{0x05, 0x44, 0x00, 0x00, 0x80, 0x00}}},
    {"temperature trigger", 204, 1, reqD<BP_SETCHANGETRIGGER, 2.5>, 0, {{0x46, 0x01, 0x3A, 0x00, 0x02, 0x80, 0x00}}},
    {"a trigger beyond s16.16", 203, 0, reqD<BP_SETCHANGETRIGGER, 32768.0>, EKORVANE_INVALIDARG, {}},
    {"humidity data interval", 203, 0, reqU<BP_SETDATAINTERVAL, 500u>, 0, {{0x03, 0xFC, 0x01, 0xF4}}},
    {"temperature data interval", 204, 1, reqU<BP_SETDATAINTERVAL, 500u>, 0, {{0x44, 0x01, 0xFC, 0x01, 0xF4}}},
    {"a setting the sensor has not", 204, 1, reqI<BP_SETTHERMOCOUPLETYPE, 1>, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 214, 0, reqD<BP_SETCHANGETRIGGER, 0.5>, EKORVANE_UNEXPECTED, {}},
};

TEST(QZ657Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ657, kQZ657Decodes); }
TEST(QZ657Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ657, kQZ657Encodes); }

// ---------------------------------------------------------------------------
// QZ660: light 207

const DecodeRow kQZ660Decodes[] = {
    {"45.125 lux", 207, {0x51, 0x00, 0x0B, 0x48, 0x00}, 0, {{BP_ILLUMINANCECHANGE, g(45.125)}}},
    {"4 decimals below 100 lux", 207, {0x51, 0x00, 0x0B, 0x47, 0xE6}, 0, {{BP_ILLUMINANCECHANGE, g(45.1234)}}},
    {"just below 100 lux", 207, {0x51, 0x00, 0x18, 0xFF, 0xFF}, 0, {{BP_ILLUMINANCECHANGE, g(99.9999)}}},
    {"exactly 100 lux takes 2 decimals", 207, {0x51, 0x00, 0x19, 0x00, 0x00}, 0, {{BP_ILLUMINANCECHANGE, g(100)}}},
    {"2 decimals above 100 lux", 207, {0x51, 0x00, 0x25, 0x87, 0xDF}, 0, {{BP_ILLUMINANCECHANGE, g(150.12)}}},
    {"saturated", 207, {0x52}, 0, {kSaturation}},
    {"an unknown type", 207, {0x45, 0x00, 0x2D, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 203, {0x51, 0x00, 0x0B, 0x48, 0x00}, EKORVANE_UNEXPECTED, {}},
};

const EncodeRow kQZ660Encodes[] = {
    {"trigger 1.5 lux", 207, 0, reqD<BP_SETCHANGETRIGGER, 1.5>, 0, {{0x05, 0x50, 0x00, 0x00, 0x60, 0x00}}},
    {"a trigger beyond 14 fractional bits' range", 207, 0, reqD<BP_SETCHANGETRIGGER, 131072.0>, EKORVANE_INVALIDARG,
        {}},
    {"data interval", 207, 0, reqU<BP_SETDATAINTERVAL, 125u>, 0, {{0x03, 0xFC, 0x00, 0x7D}}},
    {"a setting the sensor has not", 207, 0, reqI<BP_SETENABLED, 1>, EKORVANE_UNEXPECTED, {}},
};

TEST(QZ660Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ660, kQZ660Decodes); }
TEST(QZ660Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ660, kQZ660Encodes); }

// ---------------------------------------------------------------------------
// QZ667: pressure 214

const DecodeRow kQZ667Decodes[] = {
    {"101.325 kPa", 214, {0x41, 0x00, 0x65, 0x53, 0x33}, 0, {{BP_PRESSURECHANGE, g(101.325)}}},
    {"saturated", 214, {0x42}, 0, {kSaturation}},
    {"an unknown type", 214, {0x51, 0x00, 0x0B, 0x48, 0x00}, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 207, {0x41, 0x00, 0x65, 0x53, 0x33}, EKORVANE_UNEXPECTED, {}},
};

const EncodeRow kQZ667Encodes[] = {
    {"trigger 0.25 kPa", 214, 0, reqD<BP_SETCHANGETRIGGER, 0.25>, 0, {{0x05, 0x40, 0x00, 0x00, 0x40, 0x00}}},
    {"data interval", 214, 0, reqU<BP_SETDATAINTERVAL, 1000u>, 0, {{0x03, 0xFC, 0x03, 0xE8}}},
    {"a data interval beyond 16 bits", 214, 0, reqU<BP_SETDATAINTERVAL, 65536u>, EKORVANE_INVALIDARG, {}},
};

TEST(QZ667Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ667, kQZ667Decodes); }
TEST(QZ667Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ667, kQZ667Encodes); }

} // namespace

// A byte-table harness for hub-port codecs: rows of device bytes in and the
// bridge packets expected out, and rows of a bridge packet in and the bus
// bytes expected out (framed for the channel's slot, as the shell sends
// them). A codec's test is its rows; the harness runs them, and also feeds
// every shorter prefix of each accepted fixed-length packet to show that a
// short packet is refused, never read past its end.
//
//   const korvane_test::DecodeRow rows[] = {
//       {"voltage", kUid, {0x10, 0x00, 0x01, 0x80, 0x00}, 0, {{BP_VOLTAGECHANGE, "g:1.5"}}},
//   };
//   korvane_test::expectDecodes(myCodec, rows);
//
// Expected bridge packets are written as their type and their entries, one
// "<format letter>:<value>" per entry separated by spaces ("d:4105
// s:Saturation Detected."); describePacket renders an actual packet the
// same way.
#ifndef KORVANE_TEST_TRANSPORT_CODEC_HARNESS_H
#define KORVANE_TEST_TRANSPORT_CODEC_HARNESS_H

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "bridge/bridgepacket.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/shell.h"
#include "transport/deviceio.h"

namespace korvane_test {

using Bytes = std::vector<uint8_t>;

struct ExpectedPacket {
	uint32_t type;
	std::string entries;
};

struct DecodeRow {
	const char *name;
	uint32_t channelUid;
	Bytes data; // packet type first, then the payload
	int result;
	std::vector<ExpectedPacket> packets;
	// An accepted packet of a fixed layout: each shorter prefix is refused.
	bool fixedLength = true;
};

// The build function of an encode row: a request of the packet type, with
// entries of the format language.
//   {"data interval", kUid, 0, KORVANE_TEST_REQUEST(BP_SETDATAINTERVAL, "%u", 250u), 0, {{...}}}
#define KORVANE_TEST_REQUEST(...)                                                                                      \
	[] {                                                                                                               \
		BridgePacket *bp_ = nullptr;                                                                                   \
		(void)createBridgePacket(&bp_, __VA_ARGS__);                                                                   \
		return bp_;                                                                                                    \
	}

struct EncodeRow {
	const char *name;
	uint32_t channelUid;
	int uniqueIndex;
	BridgePacket *(*build)(); // the request; the harness releases it
	int result;
	std::vector<Bytes> frames; // bus packets in send order
};

// "<letter>:<value> ..." for the packet's entries.
inline std::string describeEntries(const BridgePacket *bp) {
	std::string out;
	char buf[64];
	for (int i = 0; i < bp->entrycnt; i++) {
		const BridgePacketEntry &e = bp->entry[i];
		if (!out.empty())
			out += ' ';
		switch (e.type) {
		case BPE_I32:
			snprintf(buf, sizeof buf, "d:%d", getBridgePacketInt32(bp, i));
			break;
		case BPE_UI32:
			snprintf(buf, sizeof buf, "u:%u", getBridgePacketUInt32(bp, i));
			break;
		case BPE_I64:
			snprintf(buf, sizeof buf, "l:%lld", static_cast<long long>(getBridgePacketInt64(bp, i)));
			break;
		case BPE_DBL:
			snprintf(buf, sizeof buf, "g:%.17g", getBridgePacketDouble(bp, i));
			break;
		case BPE_STR:
			out += "s:";
			out += getBridgePacketString(bp, i) != nullptr ? getBridgePacketString(bp, i) : "";
			continue;
		default:
			snprintf(buf, sizeof buf, "type%d", static_cast<int>(e.type));
			break;
		}
		out += buf;
	}
	return out;
}

// The entry of a double, as describeEntries writes it.
inline std::string g(double v) {
	char buf[40];
	snprintf(buf, sizeof buf, "g:%.17g", v);
	return buf;
}

// The entries of an error event.
inline std::string errorEntries(int code, const char *text) { return "d:" + std::to_string(code) + " s:" + text; }

inline std::string hex(const Bytes &b) {
	std::string out;
	char buf[4];
	for (uint8_t x : b) {
		snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", x);
		out += buf;
	}
	return out;
}

inline HubPortCodecChannel codecChannel(uint32_t channelUid, int uniqueIndex = 0) {
	HubPortCodecChannel ch = {};
	ch.channelUid = channelUid;
	ch.uniqueIndex = uniqueIndex;
	return ch;
}

// Runs the rows against `base` (each row's uid replacing base's), with the
// packets each row raises rendered by `describe`. An accepted fixed-length
// row also has every shorter prefix refused, raising nothing whatever the
// codec decoded before it saw the end.
inline void expectDecodesWith(const HubPortCodec &codec, HubPortCodecChannel base, std::span<const DecodeRow> rows,
    std::string (*describe)(const BridgePacket *)) {
	for (const DecodeRow &row : rows) {
		SCOPED_TRACE(row.name);
		HubPortCodecChannel ch = base;
		ch.channelUid = row.channelUid;
		HubPortEvents out = {};
		EXPECT_EQ(codec.decode(&ch, row.data.data(), row.data.size(), &out), row.result);
		std::vector<ExpectedPacket> got;
		for (size_t i = 0; i < out.count; i++)
			got.push_back({out.packet[i]->packetType, describe(out.packet[i])});
		hubPortEventsClear(&out);
		ASSERT_EQ(got.size(), row.packets.size());
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(got[i].type, row.packets[i].type) << "packet " << i;
			EXPECT_EQ(got[i].entries, row.packets[i].entries) << "packet " << i;
		}
		if (row.result != 0 || !row.fixedLength)
			continue;
		for (size_t n = 0; n < row.data.size(); n++) {
			const Bytes prefix(row.data.begin(), row.data.begin() + static_cast<ptrdiff_t>(n));
			HubPortEvents shortOut = {};
			EXPECT_NE(codec.decode(&ch, prefix.empty() ? nullptr : prefix.data(), n, &shortOut), 0)
			    << "prefix of " << n << " bytes";
			EXPECT_EQ(shortOut.count, 0u) << "prefix of " << n << " bytes raised events";
			hubPortEventsClear(&shortOut);
		}
	}
}

inline void expectDecodes(const HubPortCodec &codec, std::span<const DecodeRow> rows) {
	expectDecodesWith(codec, codecChannel(0), rows, describeEntries);
}

inline void expectEncodes(const HubPortCodec &codec, std::span<const EncodeRow> rows) {
	for (const EncodeRow &row : rows) {
		SCOPED_TRACE(row.name);
		const HubPortCodecChannel ch = codecChannel(row.channelUid, row.uniqueIndex);
		BridgePacket *bp = row.build();
		ASSERT_NE(bp, nullptr);
		HubPortPackets out = {};
		EXPECT_EQ(codec.encode(&ch, bp, &out), row.result);
		destroyBridgePacket(&bp);
		std::vector<Bytes> got;
		for (size_t i = 0; i < out.count; i++) {
			uint8_t frame[KORVANE_TARN_MAX_OUT_PACKET_SIZE];
			size_t length = 0;
			ASSERT_EQ(hubPortFramePacket(row.uniqueIndex, &out.packet[i], frame, sizeof frame, &length), 0);
			got.emplace_back(frame, frame + length);
		}
		ASSERT_EQ(got.size(), row.frames.size());
		for (size_t i = 0; i < got.size(); i++)
			EXPECT_EQ(hex(got[i]), hex(row.frames[i])) << "frame " << i;
	}
}

} // namespace korvane_test

#endif // KORVANE_TEST_TRANSPORT_CODEC_HARNESS_H

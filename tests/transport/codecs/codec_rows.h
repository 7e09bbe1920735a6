// Byte tables for hub-port codecs whose packets depend on more of the
// channel than its definition uid (its index, the class's last values), and
// whose events carry arrays. Built on the rows of codec_harness.h:
//
//   - DecodeRow tables run against a channel record the test fills in
//     (the row's uid replaces the record's), with array entries rendered as
//     "G:[1,-1,0]" (doubles) or "U:[5,4294967295]" (unsigned 32-bit);
//   - SetRow tables give a request as its type and entries and expect the
//     packets the codec produces as type byte and payload, unframed (the
//     form the models' byte examples are written in).
#ifndef KORVANE_TEST_TRANSPORT_CODECS_CODEC_ROWS_H
#define KORVANE_TEST_TRANSPORT_CODECS_CODEC_ROWS_H

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <span>
#include <string>
#include <vector>

#include "bridge/bridgepacket.h"
#include "transport/codec_harness.h"
#include "transport/codecs/codec.h"

namespace korvane_test {

// One entry of a request.
struct Arg {
	enum Kind { Double, Int32, UInt32, Int64, Text, Bytes8 } kind;
	double d = 0;
	int64_t i = 0;
	std::string s = {};
};

inline Arg dbl(double v) { return {Arg::Double, v, 0}; }
inline Arg i32(int32_t v) { return {Arg::Int32, 0, v}; }
inline Arg u32(uint32_t v) { return {Arg::UInt32, 0, v}; }
inline Arg i64(int64_t v) { return {Arg::Int64, 0, v}; }
inline Arg text(const char *v) { return {Arg::Text, 0, 0, v}; }

inline BridgePacket *buildRequest(uint32_t type, const std::vector<Arg> &args) {
	BridgePacket *bp = nullptr;
	if (allocBridgePacket(&bp) != 0)
		return nullptr;
	bp->packetType = type;
	for (const Arg &a : args) {
		switch (a.kind) {
		case Arg::Double:
			addBridgePacketDouble(bp, a.d, nullptr);
			break;
		case Arg::Int32:
			addBridgePacketInt32(bp, static_cast<int32_t>(a.i), nullptr);
			break;
		case Arg::UInt32:
			addBridgePacketUInt32(bp, static_cast<uint32_t>(a.i), nullptr);
			break;
		case Arg::Int64:
			addBridgePacketInt64(bp, a.i, nullptr);
			break;
		case Arg::Text:
			addBridgePacketString(bp, a.s.c_str(), nullptr);
			break;
		case Arg::Bytes8:
			addBridgePacketUInt8Array(
			    bp, reinterpret_cast<const uint8_t *>(a.s.data()), static_cast<int>(a.s.size()), nullptr);
			break;
		}
	}
	return bp;
}

struct SetRow {
	const char *name;
	uint32_t channelUid;
	uint32_t packetType;
	std::vector<Arg> args;
	int result;
	std::vector<Bytes> packets; // type byte then payload, in send order
};

inline std::string renderArray(const BridgePacket *bp, int i) {
	std::string out;
	char buf[40];
	const BridgePacketEntry &e = bp->entry[i];
	const int n = getBridgePacketArrayCnt(bp, i);
	out += e.type == BPE_DBLARRAY ? "G:[" : "U:[";
	for (int k = 0; k < n; k++) {
		if (e.type == BPE_DBLARRAY)
			snprintf(buf, sizeof buf, "%.17g", getBridgePacketDoubleArray(bp, i)[k]);
		else
			snprintf(buf, sizeof buf, "%u", getBridgePacketUInt32Array(bp, i)[k]);
		if (k > 0)
			out += ',';
		out += buf;
	}
	return out + "]";
}

// describeEntries, with arrays of doubles and unsigned 32-bit values and
// bytes rendered too.
inline std::string describeAll(const BridgePacket *bp) {
	std::string out;
	for (int i = 0; i < bp->entrycnt; i++) {
		if (!out.empty())
			out += ' ';
		const BridgePacketEntry &e = bp->entry[i];
		if (e.type == BPE_DBLARRAY || e.type == BPE_UI32ARRAY) {
			out += renderArray(bp, i);
		} else if (e.type == BPE_UI8) {
			out += "c:" + std::to_string(getBridgePacketUInt8(bp, i));
		} else {
			// One entry at a time through the harness's renderer.
			BridgePacket *one = nullptr;
			allocBridgePacket(&one);
			switch (e.type) {
			case BPE_I32:
				addBridgePacketInt32(one, getBridgePacketInt32(bp, i), nullptr);
				break;
			case BPE_UI32:
				addBridgePacketUInt32(one, getBridgePacketUInt32(bp, i), nullptr);
				break;
			case BPE_I64:
				addBridgePacketInt64(one, getBridgePacketInt64(bp, i), nullptr);
				break;
			case BPE_DBL:
				addBridgePacketDouble(one, getBridgePacketDouble(bp, i), nullptr);
				break;
			case BPE_STR:
				addBridgePacketString(one, getBridgePacketString(bp, i), nullptr);
				break;
			default:
				break;
			}
			out += one->entrycnt == 1 ? describeEntries(one) : "type" + std::to_string(e.type);
			destroyBridgePacket(&one);
		}
	}
	return out;
}

// Runs the rows against `base` (each row's uid replacing base's); accepted
// fixed-length rows also have every shorter prefix refused.
inline void expectDecodesOn(const HubPortCodec &codec, HubPortCodecChannel base, std::span<const DecodeRow> rows) {
	expectDecodesWith(codec, base, rows, describeAll);
}

inline void expectSetsOn(const HubPortCodec &codec, HubPortCodecChannel base, std::span<const SetRow> rows) {
	for (const SetRow &row : rows) {
		SCOPED_TRACE(row.name);
		HubPortCodecChannel ch = base;
		ch.channelUid = row.channelUid;
		BridgePacket *bp = buildRequest(row.packetType, row.args);
		ASSERT_NE(bp, nullptr);
		HubPortPackets out = {};
		EXPECT_EQ(codec.encode(&ch, bp, &out), row.result);
		destroyBridgePacket(&bp);
		ASSERT_EQ(out.count, row.packets.size());
		for (size_t i = 0; i < out.count; i++) {
			Bytes got{out.packet[i].type};
			got.insert(got.end(), out.packet[i].payload, out.packet[i].payload + out.packet[i].length);
			EXPECT_EQ(hex(got), hex(row.packets[i])) << "packet " << i;
		}
	}
}

inline void expectSets(const HubPortCodec &codec, std::span<const SetRow> rows) {
	expectSetsOn(codec, HubPortCodecChannel{}, rows);
}

} // namespace korvane_test

#endif // KORVANE_TEST_TRANSPORT_CODECS_CODEC_ROWS_H

// Set packets as a peer's requests arrive at a channel, and the property
// changes they raise.
#ifndef KORVANE_TEST_CLASS_PEER_PACKETS_H
#define KORVANE_TEST_CLASS_PEER_PACKETS_H

#include <gtest/gtest.h>

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridgepacket.h"
#include "bridge/channel_bridge.h"
#include "korvane22.h"

namespace class_test {

// The property names a set packet from a peer raises, in order.
struct Properties {
	std::mutex mu;
	std::vector<std::string> names;
};

inline void recordProperty(KorvaneHandle, void *ctx, const char *name) {
	auto *p = static_cast<Properties *>(ctx);
	std::lock_guard<std::mutex> g(p->mu);
	p->names.push_back(name);
}

// Hands a set packet with one value to the channel as a peer's request
// would arrive (an integer value when fmt is "%u" or "%d").
inline KorvaneReturnCode fromPeer(KorvaneChannel *ch, uint32_t type, const char *fmt, double value) {
	BridgePacket *bp = nullptr;
	int made;
	if (strcmp(fmt, "%g") == 0)
		made = createBridgePacket(&bp, type, fmt, value);
	else if (strcmp(fmt, "%u") == 0)
		made = createBridgePacket(&bp, type, fmt, static_cast<unsigned>(value));
	else
		made = createBridgePacket(&bp, type, fmt, static_cast<int>(value));
	if (made != 0)
		return static_cast<KorvaneReturnCode>(made);
	bridgePacketSetIsFromNet(bp, nullptr);
	const int res = KorvaneChannel_bridgeInput(ch, bp);
	destroyBridgePacket(&bp);
	return static_cast<KorvaneReturnCode>(res);
}

// One set packet from a peer: its type, format and value, the answer, and
// the property name it raises (null: none).
struct PeerCase {
	uint32_t type;
	const char *fmt;
	double value;
	KorvaneReturnCode code;
	const char *property;
};

// Runs the cases in order on an attached channel: each gives its answer and
// raises its property change, and only the accepted ones raise one.
inline void expectPeerCases(KorvaneChannel *ch, const PeerCase *cases, size_t n) {
	Properties props;
	ASSERT_EQ(Korvane_setOnPropertyChangeHandler(&ch->header, recordProperty, &props), EKORVANE_OK);
	std::vector<std::string> expected;
	for (size_t i = 0; i < n; i++) {
		const PeerCase &c = cases[i];
		SCOPED_TRACE(testing::Message() << "packet " << c.type << " " << c.fmt << " " << c.value);
		EXPECT_EQ(fromPeer(ch, c.type, c.fmt, c.value), c.code);
		if (c.property != nullptr)
			expected.push_back(c.property);
		std::lock_guard<std::mutex> g(props.mu);
		EXPECT_EQ(props.names, expected);
	}
	ASSERT_EQ(Korvane_setOnPropertyChangeHandler(&ch->header, nullptr, nullptr), EKORVANE_OK);
}

} // namespace class_test

#endif // KORVANE_TEST_CLASS_PEER_PACKETS_H

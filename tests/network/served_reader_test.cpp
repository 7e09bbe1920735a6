// Client requests to a served dictionary channel that the connection's
// reader runs itself: such a request is answered right and in order, and
// it goes to a dispatcher instead while a change callback is set, while
// another connection has the channel open, and while the channel's request
// queue is being served.
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "core/korvane.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/dictionary.h"
#include "korvane22/devices.h"
#include "korvane22/dictionarydevice.h"
#include "korvane22/enums.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "netpeer.h"
#include "network/network.h"
#include "support/eventually.h"
#include "util/json.h"

namespace {

using korvane_test::jsonU64;
using korvane_test::packetJson;
using korvane_test::packetTypeOf;
using korvane_test::RawClient;
using korvane_test::replyCode;
using korvane_test::WireMessage;
using namespace std::chrono_literals;

constexpr const char *kPassword = "pw";

// A raw client logged in to the server, opener of the dictionary channel.
class Client {
  public:
	explicit Client(int port) : c_(port) {
		EXPECT_TRUE(c_.connected());
		EXPECT_EQ(korvane_test::logIn(c_, kPassword), 0);
	}

	uint16_t send(uint8_t type, uint8_t subtype, const std::string &payload) {
		EXPECT_TRUE(c_.sendMessage(type, subtype, payload));
		return c_.sequence();
	}
	uint16_t set(uint64_t korv, const char *key, const char *value) {
		return send(MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, 0, BP_DICTIONARYSET, "%s%s", key, value));
	}
	uint16_t get(uint64_t korv, const char *key) {
		return send(MSG_DEVICE, SMSG_BRIDGEPACKET, packetJson(korv, 0, BP_DICTIONARYGET, "%s", key));
	}
	// A request the reader answers at once (a close of no channel).
	uint16_t probe(uint64_t korv) {
		return send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, "{\"korv\":" + std::to_string(korv) + ",\"index\":63}");
	}

	// The server's id of the dictionary with the serial number.
	uint64_t deviceId(int serial) {
		WireMessage m;
		while (c_.receiveAnsweringKeepAlives(m, 5000)) {
			if (m.type == MSG_DEVICE && m.subtype == SMSG_DEVICE_ATTACH &&
			    static_cast<int>(jsonU64(m.payload, "serialNumber")) == serial)
				return jsonU64(m.payload, "korv");
		}
		return 0;
	}
	// Opens channel 0 of the dictionary; true once its status came.
	bool open(uint64_t korv) {
		const KorvaneChannelAttributeDef *a = getKorvaneChannelAttributesByClass(KORVCHCLASS_DICTIONARY);
		const uint16_t seq = send(MSG_DEVICE, SMSG_CHANNEL_OPEN,
		    "{\"korv\":" + std::to_string(korv) +
		        ",\"channel\":1,\"class\":" + std::to_string(static_cast<int>(KORVCHCLASS_DICTIONARY)) +
		        ",\"index\":0,\"version\":" + std::to_string(a != nullptr ? static_cast<int>(a->version) : -1) + "}");
		WireMessage m;
		while (c_.receiveAnsweringKeepAlives(m, 5000)) {
			if (m.type == MSG_DEVICE && m.subtype == SMSG_BRIDGEPACKET && (m.flags & NR_REPLY) != 0 && m.repseq == seq)
				return true;
		}
		return false;
	}

	// The next reply (device events are kept in events); false at time-out.
	bool reply(WireMessage &m) {
		while (c_.receiveAnsweringKeepAlives(m, 5000)) {
			if (m.type == MSG_DEVICE && m.subtype == SMSG_BRIDGEPACKET && (m.flags & NR_EVENT) != 0) {
				events.push_back(packetTypeOf(m));
				continue;
			}
			if (m.type == MSG_COMMAND && m.subtype == SMSG_REPLY)
				return true;
		}
		return false;
	}
	// The code of the next reply, which must answer seq; -1 otherwise.
	int replyTo(uint16_t seq, std::string *payload = nullptr) {
		WireMessage m;
		if (!reply(m))
			return -1;
		EXPECT_EQ(m.repseq, seq) << "replies out of order: " << m.payload;
		if (m.repseq != seq)
			return -1;
		if (payload != nullptr)
			*payload = m.payload;
		return replyCode(m);
	}
	// Waits for a device event of the type.
	bool event(uint32_t type) {
		for (;;) {
			for (uint32_t t : events)
				if (t == type)
					return true;
			WireMessage m;
			if (!c_.receiveAnsweringKeepAlives(m, 5000))
				return false;
			if (m.type == MSG_DEVICE && m.subtype == SMSG_BRIDGEPACKET && (m.flags & NR_EVENT) != 0)
				events.push_back(packetTypeOf(m));
		}
	}

	std::vector<uint32_t> events;

  private:
	RawClient c_;
};

// A change callback that can hold the thread that runs it.
struct Holder {
	std::mutex mu;
	std::condition_variable cv;
	bool hold = false;
	bool open = false;
	int calls = 0;
	std::string lastKey;
};
void onChange(int, const char *, void *ctx, int, const char *key, const char *) {
	auto *h = static_cast<Holder *>(ctx);
	std::unique_lock<std::mutex> lock(h->mu);
	h->calls++;
	h->lastKey = key != nullptr ? key : "";
	h->cv.notify_all();
	if (h->hold)
		h->cv.wait_for(lock, korvane_test::scaled(30s), [h] { return h->open; });
}

class ServedReader : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	static void TearDownTestSuite() { Korvane22Finalize(); }
	void SetUp() override {
		port_ = korvane_test::freePort();
		ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "lab", "127.0.0.1", port_, kPassword, &server_), 0);
		serial_ = 62000 + count_++;
		ASSERT_EQ(KorvaneDictionary_addDictionary(serial_, "reader"), 0);
	}
	void TearDown() override {
		{
			std::lock_guard<std::mutex> lock(holder_.mu);
			holder_.open = true;
			holder_.cv.notify_all();
		}
		(void)KorvaneDictionary_setOnChangeCallbackHandler(nullptr, nullptr);
		if (server_ != nullptr) {
			EXPECT_EQ(KorvaneNet_stopServer(&server_), 0);
		}
		EXPECT_EQ(KorvaneDictionary_removeDictionary(serial_), 0);
	}

	// A client that opened the dictionary channel; korv_ is the device id.
	std::unique_ptr<Client> opener() {
		auto c = std::make_unique<Client>(port_);
		const uint64_t korv = c->deviceId(serial_);
		EXPECT_NE(korv, 0u);
		if (korv_ == 0)
			korv_ = korv;
		EXPECT_TRUE(c->open(korv_));
		return c;
	}

	static inline int count_ = 0;
	int port_ = 0;
	int serial_ = 0;
	uint64_t korv_ = 0;
	KorvaneServer *server_ = nullptr;
	Holder holder_;
};

TEST_F(ServedReader, PipelinedRequestsRunOnTheReaderAndAreAnsweredInOrder) {
	auto a = opener();
	const uint64_t before = dispatchReaderRunCount();
	// Sent back to back, before any answer is read.
	std::vector<uint16_t> seqs;
	const char *values[] = {"one", "two", "three", "four", "five"};
	for (const char *v : values)
		seqs.push_back(a->set(korv_, "key", v));
	const uint16_t got = a->get(korv_, "key");
	for (uint16_t seq : seqs)
		EXPECT_EQ(a->replyTo(seq), 0);
	std::string payload;
	EXPECT_EQ(a->replyTo(got, &payload), 0);
	EXPECT_NE(payload.find("five"), std::string::npos) << payload;
	EXPECT_EQ(dispatchReaderRunCount() - before, 6u);
	// A request the device refuses is answered with its code.
	EXPECT_EQ(a->replyTo(a->get(korv_, "missing")), EKORVANE_NOENT);
}

TEST_F(ServedReader, WithAChangeCallbackADispatcherRunsTheRequest) {
	auto a = opener();
	ASSERT_EQ(KorvaneDictionary_setOnChangeCallbackHandler(onChange, &holder_), 0);
	const uint64_t before = dispatchReaderRunCount();
	EXPECT_EQ(a->replyTo(a->set(korv_, "watched", "1")), 0);
	EXPECT_EQ(dispatchReaderRunCount(), before);
	std::lock_guard<std::mutex> lock(holder_.mu);
	EXPECT_EQ(holder_.calls, 1);
	EXPECT_EQ(holder_.lastKey, "watched");
}

TEST_F(ServedReader, WithASecondOpenerADispatcherRunsTheRequestAndTheOtherGetsTheChange) {
	auto a = opener();
	auto b = opener();
	const uint64_t before = dispatchReaderRunCount();
	EXPECT_EQ(a->replyTo(a->set(korv_, "shared", "1")), 0);
	EXPECT_EQ(dispatchReaderRunCount(), before);
	EXPECT_TRUE(b->event(BP_DICTIONARYADDED));
	// Once B has gone, A's requests run on its reader again.
	b.reset();
	ASSERT_TRUE(korvane_test::eventually([&] {
		const uint64_t n = dispatchReaderRunCount();
		return a->replyTo(a->set(korv_, "shared", "2")) == 0 && dispatchReaderRunCount() == n + 1;
	}));
}

TEST_F(ServedReader, WhileTheRequestQueueIsServedTheRequestWaitsItsTurn) {
	auto a = opener();
	ASSERT_EQ(KorvaneDictionary_setOnChangeCallbackHandler(onChange, &holder_), 0);
	{
		std::lock_guard<std::mutex> lock(holder_.mu);
		holder_.hold = true;
	}
	// The first request holds its dispatcher in the callback.
	const uint16_t first = a->set(korv_, "held", "1");
	{
		std::unique_lock<std::mutex> lock(holder_.mu);
		ASSERT_TRUE(holder_.cv.wait_for(lock, korvane_test::scaled(10s), [&] { return holder_.calls == 1; }));
	}
	// With the callback gone the second request would run on the reader,
	// but the queue is being served: it is queued behind the first. The
	// probe's answer shows the reader handled it and goes on reading.
	ASSERT_EQ(KorvaneDictionary_setOnChangeCallbackHandler(nullptr, nullptr), 0);
	const uint64_t before = dispatchReaderRunCount();
	const uint16_t second = a->set(korv_, "held", "2");
	const uint16_t probe = a->probe(korv_);
	EXPECT_EQ(a->replyTo(probe), EKORVANE_INVALIDARG);
	{
		std::lock_guard<std::mutex> lock(holder_.mu);
		holder_.open = true;
		holder_.cv.notify_all();
	}
	EXPECT_EQ(a->replyTo(first), 0);
	EXPECT_EQ(a->replyTo(second), 0);
	EXPECT_EQ(dispatchReaderRunCount(), before);
	std::string payload;
	EXPECT_EQ(a->replyTo(a->get(korv_, "held"), &payload), 0);
	EXPECT_NE(payload.find("\"2\""), std::string::npos) << payload;
}

} // namespace

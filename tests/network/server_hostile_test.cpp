// The device server against clients that misbehave on purpose: a client
// that stops reading is dropped without holding up the other openers of
// its channel, connections that never log in cannot keep others out, the
// login has one deadline, wrong passwords are logged and slowed per
// address, and the client's login texts are compared as received. Also
// the accessors of the server record.
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/devicereg.h"
#include "core/devices.h"
#include "core/korvane.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "korvane22/library.h"
#include "korvane22/log.h"
#include "korvane22/net.h"
#include "netpeer.h"
#include "network/conn.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "served_peer.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/scripted_peer.h"
#include "transport/transport.h"
#include "util/json.h"
#include "util/pconf.h"
#include "zul/zul_base.h"

namespace {

using korvane_test::eventually;
using korvane_test::FakeDevice;
using korvane_test::jsonU64;
using korvane_test::packetTypeOf;
using korvane_test::RawClient;
using korvane_test::replyCode;
using korvane_test::scaled;
using korvane_test::uniqueIndexOf;
using korvane_test::WireMessage;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char *kPassword = "pw";

int loggedInCount() {
	pconf *pc = nullptr;
	if (openServersToPConf(&pc) != 0)
		return -1;
	const int cnt = pconf_get32(pc, -1, "cnt");
	pconf_release(&pc);
	return cnt;
}

std::string field(const std::string &json, const char *key) {
	char *value = nullptr;
	int members = 0;
	const std::string tmpl = std::string("%O,") + key + "=%s";
	if (parseJSON(json.c_str(), static_cast<int>(json.size()), nullptr, 0, tmpl.c_str(), &members, &value) != 2 ||
	    value == nullptr)
		return std::string();
	std::string out = value;
	zul_free(value, ZUL_UNKNOWN_SIZE);
	return out;
}

bool isKeepAlive(const WireMessage &m) {
	return m.type == MSG_COMMAND && m.subtype == SMSG_KEEPALIVE && (m.flags & NR_EVENT) != 0;
}

int64_t msSince(Clock::time_point start) {
	return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

class HostileClients : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	static void TearDownTestSuite() { Korvane22Finalize(); }

	void SetUp() override {
		(void)setTransportOpsForTest(KORVCONN_USB, transportOps(KORVCONN_VIRTUAL));
		port_ = korvane_test::freePort();
		ASSERT_GT(port_, 0);
	}
	void TearDown() override {
		stopServer();
		(void)setTransportOpsForTest(KORVCONN_USB, nullptr);
		setLoginTimeout(NETCONN_LOGIN_TIMEOUT_MS);
		setLoginFailureDelay(0, 0);
		setServerSendBuffer(0);
		setNetConnWriteTimeout(0);
		EXPECT_EQ(KorvaneNet_setProperty("keepalive", "%d", NETCONN_KEEPALIVE_SERVER / 1000), 0);
	}
	void startServer() {
		ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "lab", "127.0.0.1", port_, kPassword, &server_), 0);
	}
	void stopServer() {
		if (server_ != nullptr) {
			EXPECT_EQ(KorvaneNet_stopServer(&server_), 0);
		}
	}

	int port_ = 0;
	KorvaneServer *server_ = nullptr;
};

// ---------------------------------------------------------------------------
// A client that stops reading

// A logged-in raw client whose messages a thread of its own reads all the
// time, answering keep-alives; the test sends through it.
class Reader {
  public:
	explicit Reader(int port) : c_(port) {
		EXPECT_EQ(korvane_test::logIn(c_, kPassword), 0);
		thread_ = std::thread([this] { run(); });
	}
	~Reader() {
		stop_ = true;
		thread_.join();
	}

	uint16_t send(uint8_t type, uint8_t subtype, const std::string &payload) {
		std::lock_guard<std::mutex> guard(sendLock_);
		const uint16_t seq = ++seq_;
		EXPECT_TRUE(c_.send(korvane_test::message(NR_REQUEST, seq, 0, type, subtype, payload)));
		return seq;
	}
	int errorEvents() { return errorEvents_.load(); }
	// The device id of the announced device of the serial number, or 0.
	uint64_t deviceId(int serial) {
		uint64_t id = 0;
		(void)eventually([&] {
			std::lock_guard<std::mutex> guard(lock_);
			auto it = devices_.find(serial);
			id = it != devices_.end() ? it->second : 0;
			return id != 0;
		});
		return id;
	}
	// The first answer (reply) to the request, waited for.
	bool answer(uint16_t seq, WireMessage &out, milliseconds deadline = std::chrono::seconds(5)) {
		return eventually(
		    [&] {
			    std::lock_guard<std::mutex> guard(lock_);
			    auto it = replies_.find(seq);
			    if (it == replies_.end())
				    return false;
			    out = it->second;
			    return true;
		    },
		    deadline);
	}

  private:
	void run() {
		while (!stop_) {
			// Waits on the socket; the bound only lets the stop flag be seen.
			if (!c_.readableWithin(50))
				continue;
			WireMessage m;
			if (!c_.receiveMessage(m))
				return;
			if (isKeepAlive(m)) {
				std::lock_guard<std::mutex> guard(sendLock_);
				EXPECT_TRUE(c_.send(korvane_test::message(NR_REPLY, 0, m.reqseq, MSG_COMMAND, SMSG_KEEPALIVE, "")));
				continue;
			}
			std::lock_guard<std::mutex> guard(lock_);
			if (m.type == MSG_DEVICE && m.subtype == SMSG_DEVICE_ATTACH)
				devices_[static_cast<int>(jsonU64(m.payload, "serialNumber"))] = jsonU64(m.payload, "korv");
			else if ((m.flags & NR_REPLY) != 0)
				replies_.emplace(m.repseq, m);
			else if (m.type == MSG_DEVICE && m.subtype == SMSG_BRIDGEPACKET && packetTypeOf(m) == BP_ERROREVENT)
				errorEvents_++;
		}
	}

	RawClient c_;
	std::mutex sendLock_;
	uint16_t seq_ = 0;
	std::mutex lock_;
	std::map<int, uint64_t> devices_;
	std::map<uint16_t, WireMessage> replies_;
	std::atomic<int> errorEvents_{0};
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

std::string openJson(uint64_t korv, int chclass, int index) {
	const KorvaneChannelAttributeDef *a =
	    getKorvaneChannelAttributesByClass(static_cast<Korvane_ChannelClass>(chclass));
	return "{\"korv\":" + std::to_string(korv) + ",\"channel\":1,\"class\":" + std::to_string(chclass) +
	       ",\"index\":" + std::to_string(index) + ",\"version\":" + std::to_string(a != nullptr ? a->version : 0) +
	       "}";
}

struct StallCase {
	const char *name;
	int keepAliveMs;      // the server's keep-alive interval (0: off)
	uint32_t writeTimeMs; // the write time-out
};

class StoppedReader : public HostileClients, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StoppedReader, IsDroppedAndTheOtherOpenerKeepsBeingServed) {
	const StallCase &c = GetParam();
	ASSERT_EQ(KorvaneNet_setProperty("keepalive", "%d", c.keepAliveMs), 0);
	setNetConnWriteTimeout(c.writeTimeMs);
	// Small buffers on the server's side, so that a client that stops
	// reading fills them with a few events.
	setServerSendBuffer(4096);
	startServer();

	constexpr int kSerial = 63001;
	const uint32_t uid = korvane_test::findRowWithChannel(KORVCONN_USB, KORVCHCLASS_DIGITALOUTPUT);
	ASSERT_NE(uid, 0u);
	FakeDevice dev(uid, kSerial);
	KorvaneLockDevices();
	dev.device()->connType = KORVCONN_USB;
	KorvaneUnlockDevices();
	ASSERT_EQ(dev.attach(), 0);
	const int index = uniqueIndexOf(dev.row(), KORVCHCLASS_DIGITALOUTPUT);

	// A reads all the time; B opens the channel after it and then stops
	// reading.
	Reader a(port_);
	const uint64_t korv = a.deviceId(kSerial);
	ASSERT_NE(korv, 0u);
	WireMessage status;
	ASSERT_TRUE(
	    a.answer(a.send(MSG_DEVICE, SMSG_CHANNEL_OPEN, openJson(korv, KORVCHCLASS_DIGITALOUTPUT, index)), status));

	RawClient b(port_, "127.0.0.1", 2048);
	ASSERT_EQ(korvane_test::logIn(b, kPassword), 0);
	ASSERT_TRUE(b.sendMessage(MSG_DEVICE, SMSG_CHANNEL_OPEN, openJson(korv, KORVCHCLASS_DIGITALOUTPUT, index)));
	const uint16_t bOpen = b.sequence();
	WireMessage m;
	bool opened = false;
	while (!opened && b.receiveAnsweringKeepAlives(m))
		opened = (m.flags & NR_REPLY) != 0 && m.repseq == bOpen;
	ASSERT_TRUE(opened);
	ASSERT_TRUE(eventually([] { return loggedInCount() == 2; }));

	// With keep-alives on, B answers one and stops reading right after it:
	// the next keep-alive is not due for an interval, and the events fill
	// the way to B before then.
	if (c.keepAliveMs != 0) {
		bool answered = false;
		while (!answered && b.receiveMessage(m, 3 * c.keepAliveMs)) {
			if (isKeepAlive(m))
				answered = b.send(korvane_test::message(NR_REPLY, 0, m.reqseq, MSG_COMMAND, SMSG_KEEPALIVE, ""));
		}
		ASSERT_TRUE(answered);
	}
	const std::string text(100, 'x');
	const bool dropped = eventually(
	    [&] {
		    for (int i = 0; i < 20; i++)
			    (void)dev.injectError(index, EEKORVANE_OVERTEMP, text.c_str());
		    return loggedInCount() == 1;
	    },
	    std::chrono::seconds(15));
	EXPECT_TRUE(dropped) << "the client that stopped reading is dropped";

	// A still gets the events and its requests are answered.
	const int before = a.errorEvents();
	EXPECT_TRUE(eventually([&] {
		(void)dev.injectError(index, EEKORVANE_OVERTEMP, "hot");
		return a.errorEvents() > before;
	}));
	WireMessage reply;
	ASSERT_TRUE(a.answer(
	    a.send(MSG_DEVICE, SMSG_CHANNEL_CLOSE, "{\"korv\":" + std::to_string(korv) + ",\"index\":63}"), reply));
	EXPECT_EQ(replyCode(reply), EKORVANE_INVALIDARG);
	// B's stream ends once what was sent to it is read.
	b.close();
	stopServer();
	dev.detach();
}

INSTANTIATE_TEST_SUITE_P(Stalls, StoppedReader,
    ::testing::Values(
        StallCase{"AtTheKeepAliveDeadline", 1500, 600000}, StallCase{"AtTheWriteTimeOutWithKeepAliveOff", 0, 300}),
    [](const ::testing::TestParamInfo<StallCase> &info) { return std::string(info.param.name); });

TEST(StalledWrite, FailsTheConnectionAtTheWriteTimeOut) {
	// The suites above shut the library down after their last test; the
	// close of the connection needs it running.
	Korvane22Initialize();
	setNetConnWriteTimeout(200);
	korvane_test::ScriptedPeer peer;
	int small = 2048;
	ASSERT_EQ(::setsockopt(peer.librarySocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
	KorvaneNetConn *nc = peer.connectNetConn(NETCONNTYPE_LOCAL);
	const std::string payload(8192, 'v');
	std::atomic<int> result{-1};
	std::thread writer([&] {
		int res = EKORVANE_OK;
		// The peer reads nothing: the writes stop going through.
		for (int i = 0; i < 100000 && res == EKORVANE_OK; i++) {
			NetConnWriteLock(nc);
			res = writeEvent(nullptr, nc, MSG_DEVICE, SMSG_BRIDGEPACKET, payload.data(), payload.size(), DGRAM_NEVER);
			NetConnWriteUnlock(nc);
		}
		result = res;
	});
	const bool ended = eventually([&] { return result.load() != -1; }, std::chrono::seconds(10));
	EXPECT_TRUE(ended) << "the write ends";
	if (!ended)
		(void)stopKorvaneNetConn(nc);
	writer.join();
	EXPECT_EQ(result.load(), EKORVANE_TIMEOUT);
	EXPECT_EQ(netConnGetError(nc), static_cast<uint32_t>(EKORVANE_TIMEOUT)) << "the connection is failed";
	korvane_test::closeNetConn(&nc);
	setNetConnWriteTimeout(0);
}

// ---------------------------------------------------------------------------
// Connections that do not log in

std::string handshake() { return "{\"type\":\"korv22device\",\"pmajor\":2,\"pminor\":1}"; }

// True when the connection is served: its handshake is answered.
bool served(RawClient &c) {
	WireMessage m;
	return c.sendMessage(MSG_CONNECT, SMSG_HANDSHAKE, handshake()) && c.receiveMessage(m) &&
	       m.subtype == SMSG_HANDSHAKE_REPLY;
}

TEST_F(HostileClients, SilentConnectionsFromOneAddressKeepNoOneElseOut) {
	startServer();
	RawClient early(port_, "127.0.0.1");
	ASSERT_EQ(korvane_test::logIn(early, kPassword), 0);

	std::vector<std::unique_ptr<RawClient>> silent;
	for (int i = 0; i < SERVER_MAX_CONNECTIONS + 10; i++) {
		silent.push_back(std::make_unique<RawClient>(port_, "127.0.0.2"));
		ASSERT_TRUE(silent.back()->connected());
	}
	// Beyond its share, the address's connections are closed at once.
	const int beyond = static_cast<int>(silent.size()) - SERVER_MAX_LOGINS_PER_ADDRESS;
	EXPECT_TRUE(eventually([&] {
		int closed = 0;
		for (auto &c : silent)
			closed += c->closedByServer() ? 1 : 0;
		return closed == beyond;
	})) << "all but "
	    << SERVER_MAX_LOGINS_PER_ADDRESS << " are closed";

	// A good client of another address logs in, and the logged-in one is
	// still served.
	RawClient good(port_, "127.0.0.3");
	EXPECT_EQ(korvane_test::logIn(good, kPassword), 0);
	ASSERT_TRUE(early.sendMessage(MSG_DEVICE, SMSG_CHANNEL_CLOSE, "{\"korv\":1,\"index\":63}"));
	WireMessage m;
	ASSERT_TRUE(early.receiveAnsweringKeepAlives(m));
	EXPECT_EQ(m.repseq, early.sequence());

	// The address's own places are its limit: one more from it is closed,
	// and once one of its connections goes, a new one from it is served.
	RawClient more(port_, "127.0.0.2");
	EXPECT_TRUE(more.receiveEnd());
	silent.clear();
	EXPECT_TRUE(eventually([&] {
		RawClient again(port_, "127.0.0.2");
		return served(again);
	}));
}

TEST_F(HostileClients, TheLoginHasOneDeadlineFromTheAccept) {
	const auto limit = scaled(milliseconds(1500));
	setLoginTimeout(static_cast<uint32_t>(limit.count()));
	startServer();
	// The deadline runs from the accept, which comes after the connect.
	const auto start = Clock::now();
	RawClient slow(port_);
	ASSERT_TRUE(served(slow));
	// Each message comes well within the time-out of its own, but the
	// exchange as a whole takes longer than the deadline.
	EXPECT_FALSE(slow.receiveEnd(nullptr, static_cast<int>(limit.count() * 6 / 10 / korvane_test::timeScale())));
	ASSERT_TRUE(slow.sendMessage(
	    MSG_CONNECT, SMSG_AUTH_C0, "{\"ident\":\"" NETCONN_CLIENT_IDENT "\",\"nonceC\":\"abcdefghijklmno\"}"));
	WireMessage m;
	ASSERT_TRUE(slow.receiveMessage(m));
	ASSERT_EQ(m.subtype, SMSG_AUTH_S0);
	EXPECT_TRUE(slow.receiveEnd(nullptr, static_cast<int>(limit.count() * 8 / 10 / korvane_test::timeScale())))
	    << "closed at the deadline";
	EXPECT_GE(msSince(start), limit.count() - 50);
}

TEST_F(HostileClients, LoggedInConnectionsAreLimitedByThemselves) {
	// No keep-alives: the logged-in raw clients answer none.
	ASSERT_EQ(KorvaneNet_setProperty("keepalive", "0"), 0);
	startServer();
	std::vector<std::unique_ptr<RawClient>> in;
	for (int i = 0; i < SERVER_MAX_CONNECTIONS; i++) {
		in.push_back(std::make_unique<RawClient>(port_));
		ASSERT_EQ(korvane_test::logIn(*in.back(), kPassword), 0) << i;
	}
	ASSERT_TRUE(eventually([] { return loggedInCount() == SERVER_MAX_CONNECTIONS; }));
	{
		RawClient over(port_);
		korvane_test::Bytes rest;
		EXPECT_TRUE(over.receiveEnd(&rest)) << "the connection beyond the limit is closed at once";
		EXPECT_TRUE(rest.empty());
	}
	in.front()->close();
	EXPECT_TRUE(eventually([&] {
		RawClient next(port_);
		return korvane_test::logIn(next, kPassword) == 0;
	}));
}

// ---------------------------------------------------------------------------
// Wrong passwords

class FailedLogins : public HostileClients {
  protected:
	void SetUp() override {
		HostileClients::SetUp();
		char tmpl[] = "/tmp/korvhostileXXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, (dir_ + "/test.log").c_str()), 0);
	}
	void TearDown() override {
		KorvaneLog_disable();
		unlink((dir_ + "/test.log").c_str());
		rmdir(dir_.c_str());
		HostileClients::TearDown();
	}
	std::string logText() {
		KorvaneLog_disable();
		std::ifstream f(dir_ + "/test.log");
		std::stringstream ss;
		ss << f.rdbuf();
		return ss.str();
	}
	std::string dir_;
};

zul_sockaddr inet(const char *address) {
	zul_sockaddr a{};
	a.s4.sin_family = AF_INET;
	inet_pton(AF_INET, address, &a.s4.sin_addr);
	return a;
}

TEST_F(FailedLogins, AreLoggedAndSlowedPerAddressWithoutSlowingOthers) {
	const int64_t first = scaled(milliseconds(300)).count();
	const int64_t max = 4 * first;
	setLoginFailureDelay(static_cast<uint32_t>(first), static_cast<uint32_t>(max));
	startServer();
	const zul_sockaddr guesser = inet("127.0.0.2");

	// Each refusal in a row waits twice as long as the one before, up to
	// the bound.
	const int64_t expected[] = {first, 2 * first, max, max};
	for (int i = 0; i < 4; i++) {
		SCOPED_TRACE(i);
		RawClient c(port_, "127.0.0.2");
		const auto start = Clock::now();
		EXPECT_EQ(korvane_test::logIn(c, "guess-one"), EKORVANE_ACCESS);
		EXPECT_GE(msSince(start), expected[i]);
		EXPECT_EQ(loginFailureCount(&guesser), static_cast<uint32_t>(i + 1));
	}

	// While the next refusal of that address waits, a good client of
	// another address logs in, and a first wrong password of a third
	// address counts once.
	RawClient waiting(port_, "127.0.0.2");
	std::atomic<int> waitingResult{-2};
	std::thread guess([&] { waitingResult = korvane_test::logIn(waiting, "guess-two"); });
	ASSERT_TRUE(eventually([&] { return loginFailureCount(&guesser) == 5; }));
	RawClient good(port_, "127.0.0.3");
	EXPECT_EQ(korvane_test::logIn(good, kPassword), 0);
	EXPECT_EQ(waitingResult.load(), -2) << "the good login did not wait for the refusal";
	guess.join();
	EXPECT_EQ(waitingResult.load(), EKORVANE_ACCESS);
	{
		RawClient other(port_, "127.0.0.4");
		EXPECT_EQ(korvane_test::logIn(other, "guess-three"), EKORVANE_ACCESS);
	}
	const zul_sockaddr third = inet("127.0.0.4");
	EXPECT_EQ(loginFailureCount(&third), 1u);

	// The right password from the address forgets its failures.
	RawClient right(port_, "127.0.0.2");
	EXPECT_EQ(korvane_test::logIn(right, kPassword), 0);
	EXPECT_EQ(loginFailureCount(&guesser), 0u);

	const std::string log = logText();
	EXPECT_NE(log.find("127.0.0.2"), std::string::npos) << log;
	EXPECT_NE(log.find("login refused: wrong password (5 in a row"), std::string::npos) << log;
	EXPECT_NE(log.find("127.0.0.4"), std::string::npos);
	EXPECT_EQ(log.find("guess-"), std::string::npos) << "no password in the log";
}

TEST_F(FailedLogins, AStopEndsTheWaitBeforeARefusal) {
	setLoginFailureDelay(600000, 600000);
	startServer();
	RawClient c(port_, "127.0.0.2");
	std::atomic<int> result{-2};
	std::thread guess([&] { result = korvane_test::logIn(c, "guess-four"); });
	const zul_sockaddr guesser = inet("127.0.0.2");
	ASSERT_TRUE(eventually([&] { return loginFailureCount(&guesser) == 1; }));
	stopServer();
	// Networking stops only once the connection has ended.
	EXPECT_FALSE(KorvaneNet_isStarted());
	guess.join();
	EXPECT_NE(result.load(), 0);
}

// ---------------------------------------------------------------------------
// Login texts as received

struct TextCase {
	const char *name;
	const char *c0;       // the C0 payload; null: the regular one
	bool escapedC1Nonces; // C1 echoes the nonces with an escaped character
};

class LoginTexts : public HostileClients, public ::testing::WithParamInterface<TextCase> {};

TEST_P(LoginTexts, AreRefusedUnlessExactlyAsExpected) {
	startServer();
	RawClient c(port_);
	ASSERT_TRUE(served(c));
	const std::string nonceC = "abcdefghijklmno";
	const TextCase &t = GetParam();
	ASSERT_TRUE(c.sendMessage(MSG_CONNECT, SMSG_AUTH_C0,
	    t.c0 != nullptr ? std::string(t.c0)
	                    : "{\"ident\":\"" NETCONN_CLIENT_IDENT "\",\"nonceC\":\"" + nonceC + "\"}"));
	WireMessage m;
	if (t.c0 != nullptr) {
		korvane_test::Bytes rest;
		EXPECT_TRUE(c.receiveEnd(&rest));
		EXPECT_TRUE(rest.empty()) << "no S0";
		return;
	}
	ASSERT_TRUE(c.receiveMessage(m));
	ASSERT_EQ(m.subtype, SMSG_AUTH_S0);
	const std::string nonceS = field(m.payload, "nonceS");
	char proof[64];
	ASSERT_EQ(computeLoginProof(NETCONN_CLIENT_IDENT, kPassword, nonceC.c_str(), nonceS.c_str(),
	              field(m.payload, "salt").c_str(), proof, sizeof proof),
	    0);
	// The first character of each nonce written as an escape: the same
	// text once decoded.
	char escaped[8];
	snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(nonceS[0]));
	const std::string c1 = "{\"nonceC\":\"\\u0061" + nonceC.substr(1) + "\",\"nonceS\":\"" + escaped +
	                       nonceS.substr(1) + "\",\"proof\":\"" + proof + "\"}";
	ASSERT_TRUE(c.sendMessage(MSG_CONNECT, SMSG_AUTH_C1, c1));
	korvane_test::Bytes rest;
	EXPECT_TRUE(c.receiveEnd(&rest));
	EXPECT_TRUE(rest.empty()) << "no login result";
}

INSTANTIATE_TEST_SUITE_P(Texts, LoginTexts,
    ::testing::Values(TextCase{"IdentWithANulSuffix",
                          "{\"ident\":\"" NETCONN_CLIENT_IDENT "\\u0000\",\"nonceC\":\"abcdefghijklmno\"}", false},
        TextCase{
            "IdentWithAnEscapedLetter", "{\"ident\":\"korv22client\\u0041\",\"nonceC\":\"abcdefghijklmno\"}", false},
        TextCase{"NonceWithAnEscapedLetter",
            "{\"ident\":\"" NETCONN_CLIENT_IDENT "\",\"nonceC\":\"abcdefghijklmn\\u006f\"}", false},
        TextCase{"NonceWithAnEscapedSlash", "{\"ident\":\"" NETCONN_CLIENT_IDENT "\",\"nonceC\":\"abcdefghijklmn\\/\"}",
            false},
        TextCase{"C1WithEscapedNonces", nullptr, true}),
    [](const ::testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

// The client reads the server's S0 the same way: the values it echoes or
// sends back are taken as received.
TEST(ServerAnswerTexts, AreTakenAsReceived) {
	struct Case {
		const char *name;
		const char *nonceC;
		const char *nonceS;
		const char *salt;
		int expected;
	} cases[] = {
	    {"plain", "abcdefghijklmno", "ABCDEFGHIJKLMNO", "0123456789abcde", 0},
	    {"escaped letter in nonceS", "abcdefghijklmno", "\\u0041BCDEFGHIJKLMNO", "0123456789abcde",
	        EKORVANE_UNEXPECTED},
	    {"escaped slash in salt", "abcdefghijklmno", "ABCDEFGHIJKLMNO", "0123456789abcd\\/", EKORVANE_UNEXPECTED},
	    {"escaped echo of nonceC", "\\u0061bcdefghijklmno", "ABCDEFGHIJKLMNO", "0123456789abcde", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string text = std::string("{\"srvname\":\"lab\",\"result\":0,\"nonceC\":\"") + c.nonceC +
		                         "\",\"nonceS\":\"" + c.nonceS + "\",\"salt\":\"" + c.salt + "\",\"count\":1}";
		LoginServerAuth0 s0;
		EXPECT_EQ(parseLoginServerAuth0(text.c_str(), text.size(), &s0), c.expected);
		if (c.expected == 0) {
			// The echo is compared with the client's own nonce as it came.
			EXPECT_STREQ(s0.nonceC, c.nonceC);
			EXPECT_STREQ(s0.nonceS, c.nonceS);
		}
	}
}

TEST_F(HostileClients, TheRegularLoginStillWorksAfterTheChecks) {
	startServer();
	RawClient c(port_);
	EXPECT_EQ(korvane_test::logIn(c, kPassword), 0);
	// The library's own client too.
	ASSERT_EQ(KorvaneNet_addServer("near", "127.0.0.1", port_, kPassword, 0), 0);
	EXPECT_TRUE(eventually([] { return loggedInCount() == 2; }));
	EXPECT_EQ(KorvaneNet_removeServer("near"), 0);
}

// ---------------------------------------------------------------------------
// Accessors of the server record

TEST_F(HostileClients, TheServerRecordGivesItsHandleAndConnection) {
	startServer();
	auto *record = static_cast<IKorvaneServer *>(server_->handle);
	EXPECT_EQ(getKorvaneServerHandle(record), static_cast<void *>(record));
	KorvaneNetConn *nc = getIKorvaneServerNetConn(record);
	ASSERT_NE(nc, nullptr);
	EXPECT_EQ(nc, record->nc);
	EXPECT_EQ(nc->conntype, static_cast<uint32_t>(NETCONNTYPE_LISTENER));
	EXPECT_STREQ(getNetConnPeerName(nc), "<listener>");
	EXPECT_EQ(getKorvaneServerHandle(nullptr), nullptr);
	EXPECT_EQ(getIKorvaneServerNetConn(nullptr), nullptr);
}

} // namespace

// The device server against raw clients and the library's own client:
// the login exchange byte by byte, refusals of malformed exchanges (the
// server closes that connection and keeps serving the others), the
// pre-login time-out, the client rules, the admission limit, the settings
// and a server stopped and started again.
#include <arpa/inet.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/korvane.h"
#include "korvane22/enums.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "netpeer.h"
#include "network/conn.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "support/eventually.h"
#include "util/json.h"
#include "util/pconf.h"
#include "zul/zul_base.h"

using korvane_test::Bytes;
using korvane_test::eventually;
using korvane_test::freePort;
using korvane_test::RawClient;
using korvane_test::WireMessage;

namespace {

// The fixture starts its servers with this password and rawLogin uses it by default, so a login
// with no other fault succeeds.
constexpr const char *kPassword = "secret";

// Reads one string member of a JSON object. For the key "salt" the template becomes "%O,salt=%s",
// and parseJSON must count 2 matches, the object and the member. A missing member gives
// "<missing>", whose 9 characters also fail the 15-character checks on nonces and salts.
std::string field(const std::string &json, const char *key) {
	char *value = nullptr;
	int members = 0;
	char tmpl[64];
	snprintf(tmpl, sizeof tmpl, "%%O,%s=%%s", key);
	if (parseJSON(json.c_str(), static_cast<int>(json.size()), nullptr, 0, tmpl, &members, &value) != 2 ||
	    value == nullptr)
		return "<missing>";
	// The parsed string belongs to the caller, so it is copied before it is freed.
	std::string out = value;
	zul_free(value, ZUL_UNKNOWN_SIZE);
	return out;
}

// The minor number is fixed at 1, since only the major number decides whether the server goes on.
std::string handshakeText(int major) {
	return "{\"type\":\"korv22device\",\"pmajor\":" + std::to_string(major) + ",\"pminor\":1}";
}

// How a raw client breaks the exchange.
enum class Fault {
	// The faults follow the order of the exchange: handshake, C0, C1. None and WrongPassword are
	// the two that still bring a login result; Silence sends nothing at all.
	None,
	TruncatedHandshake,
	HandshakeMissingKeys,
	NotAHandshake,
	BadMagic,
	OverLongAnnounced,
	OverLongHandshake,
	WrongIdent,
	C0MissingNonce,
	TruncatedC1,
	WrongEchoedNonceC,
	WrongEchoedNonceS,
	WrongPassword,
	Silence,
};

// Drives the exchange by hand up to the fault; answers the login result
// (the "E" of the server's last message) or -1 when none came.
int rawLogin(RawClient &c, Fault fault, const char *password = kPassword) {
	WireMessage m;
	switch (fault) {
	case Fault::Silence:
		return -1;
	case Fault::TruncatedHandshake:
		c.sendMessage(10, 10, "{\"type\":\"korv22device\",\"pmajor\":2");
		return -1;
	case Fault::HandshakeMissingKeys:
		c.sendMessage(10, 10, "{\"type\":\"korv22device\"}");
		return -1;
	case Fault::NotAHandshake:
		// This is a C0 with both its keys, sent where the handshake belongs, so what is wrong is
		// its place and not its form.
		c.sendMessage(10, 30, "{\"ident\":\"" NETCONN_CLIENT_IDENT "\",\"nonceC\":\"AAAAAAAAAAAAAAA\"}");
		return -1;
	case Fault::BadMagic: {
		// The announced length of 2 matches the two braces that follow, which leaves the magic as
		// the only fault in the framing.
		Bytes b = korvane_test::header(0x11223344, 2, NR_REQUEST, 1, 0, 10, 10);
		b.push_back('{');
		b.push_back('}');
		c.send(b);
		return -1;
	}
	case Fault::OverLongAnnounced:
		// Only the header is sent. The server has to refuse on the announced 100000 bytes alone,
		// as waiting for them would leave the connection open.
		c.send(korvane_test::header(NR_MAGIC, 100000, NR_REQUEST, 1, 0, 10, 10));
		return -1;
	case Fault::OverLongHandshake:
		// The JSON is complete and has every handshake key; the 300 characters of padding make it
		// too long.
		c.sendMessage(
		    10, 10, "{\"type\":\"korv22device\",\"pmajor\":2,\"pminor\":1,\"pad\":\"" + std::string(300, 'x') + "\"}");
		return -1;
	default:
		break;
	}
	// Everything below needs an accepted handshake, so a refusal or a closed connection ends here
	// with -1.
	if (!c.sendMessage(10, 10, handshakeText(2)) || !c.receiveMessage(m))
		return -1;
	EXPECT_EQ(m.type, 10);
	EXPECT_EQ(m.subtype, 11);
	EXPECT_EQ(m.flags, NR_REQUEST);
	EXPECT_NE(m.payload.find("\"result\":0"), std::string::npos) << m.payload;
	const std::string nonceC = "abcdefghijklmno";
	switch (fault) {
	case Fault::WrongIdent:
		c.sendMessage(10, 30, "{\"ident\":\"korv22clientB\",\"nonceC\":\"" + nonceC + "\"}");
		return -1;
	case Fault::C0MissingNonce:
		c.sendMessage(10, 30, "{\"ident\":\"" NETCONN_CLIENT_IDENT "\"}");
		return -1;
	default:
		break;
	}
	c.sendMessage(10, 30, "{\"ident\":\"" NETCONN_CLIENT_IDENT "\",\"nonceC\":\"" + nonceC + "\"}");
	if (!c.receiveMessage(m))
		return -1;
	EXPECT_EQ(m.type, 10);
	EXPECT_EQ(m.subtype, 31);
	const std::string nonceS = field(m.payload, "nonceS");
	const std::string salt = field(m.payload, "salt");
	// The server must send the client's nonce back unchanged, next to a nonce and a salt of its
	// own.
	EXPECT_EQ(field(m.payload, "nonceC"), nonceC);
	EXPECT_EQ(nonceS.size(), 15u);
	EXPECT_EQ(salt.size(), 15u);
	EXPECT_NE(m.payload.find("\"count\":1"), std::string::npos) << m.payload;
	char proof[64];
	// The proof is computed from the true nonces, even when a wrong one is echoed further down. In
	// those cases the echo is then the only fault, and with WrongPassword the password is the only
	// one.
	EXPECT_EQ(computeLoginProof(NETCONN_CLIENT_IDENT, fault == Fault::WrongPassword ? "guess" : password,
	              nonceC.c_str(), nonceS.c_str(), salt.c_str(), proof, sizeof proof),
	    0);
	std::string echoedC = nonceC;
	std::string echoedS = nonceS;
	// The fixed nonce begins with 'a', so 'Z' is sure to differ.
	if (fault == Fault::WrongEchoedNonceC)
		echoedC[0] = 'Z';
	// The server's nonce is not known beforehand, so the replacement depends on its first
	// character: "Ab..." becomes "Bb...", and "qb..." becomes "Ab...". Writing 'A' every time
	// would sometimes leave the nonce correct.
	if (fault == Fault::WrongEchoedNonceS)
		echoedS[0] = echoedS[0] == 'A' ? 'B' : 'A';
	if (fault == Fault::TruncatedC1) {
		// The text stops inside the nonceS string, so neither the string nor the object is closed
		// and no proof is sent.
		c.sendMessage(10, 32, "{\"nonceC\":\"" + echoedC + "\",\"nonceS\":\"");
		return -1;
	}
	// C1 is the third message on this connection, after the handshake and C0, and the server's
	// reply must name it in repseq.
	const uint16_t c1seq = 3;
	c.sendMessage(10, 32,
	    "{\"nonceC\":\"" + echoedC + "\",\"nonceS\":\"" + echoedS + "\",\"proof\":\"" + std::string(proof) + "\"}");
	if (!c.receiveMessage(m))
		return -1;
	EXPECT_EQ(m.type, 20);
	EXPECT_EQ(m.subtype, 40);
	EXPECT_EQ(m.flags, NR_REPLY);
	EXPECT_EQ(m.repseq, c1seq);
	int members = 0;
	uint32_t code = 0;
	// A last message without a readable "E" counts as no result, the same as a closed connection.
	if (parseJSON(m.payload.c_str(), static_cast<int>(m.payload.size()), nullptr, 0, "%O,E=%u", &members, &code) != 2)
		return -1;
	return static_cast<int>(code);
}

// Gives each test a running server on a port of its own, while the library is initialised once per
// suite. TearDown also checks that the server left no networking reference behind, so a test that
// starts another server must stop it itself.
class DeviceServerTest : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	static void TearDownTestSuite() { Korvane22Finalize(); }

	void SetUp() override {
		// The time-out is shared by the whole process, so it is set before the server starts and
		// again in TearDown, whatever an earlier test left.
		setLoginTimeout(NETCONN_LOGIN_TIMEOUT_MS);
		port_ = freePort();
		ASSERT_GT(port_, 0);
		ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "lab", "127.0.0.1", port_, kPassword, &server_), 0);
		ASSERT_NE(server_, nullptr);
		EXPECT_EQ(server_->port, port_);
		EXPECT_TRUE(KorvaneNet_isStarted());
	}
	void TearDown() override {
		// Stopping clears the pointer, so a test that has already stopped its server arrives here
		// with null and nothing is stopped twice.
		if (server_ != nullptr) {
			EXPECT_EQ(KorvaneNet_stopServer(&server_), 0);
		}
		EXPECT_EQ(server_, nullptr);
		EXPECT_FALSE(KorvaneNet_isStarted()) << "the server held the only networking reference";
		// A test may have turned the default to deny, which would shut out the clients of the
		// tests after it.
		EXPECT_EQ(KorvaneNet_setProperty("allowclients", "%d", 1), 0);
		setLoginTimeout(NETCONN_LOGIN_TIMEOUT_MS);
	}

	int port_ = 0;
	KorvaneServer *server_ = nullptr;
};

TEST_F(DeviceServerTest, ARawClientLogsInWithTheRightProof) {
	RawClient c(port_);
	ASSERT_TRUE(c.connected());
	EXPECT_EQ(rawLogin(c, Fault::None), 0);
	// Logged in: the connection is listed for announcements.
	EXPECT_TRUE(eventually([] {
		// Polled, because the login reply does not tell that the connection is in the list yet.
		// The count is 1 with the listener also running, so the listener is not part of it. The
		// pconf is released on every try that obtained one.
		pconf *pc = nullptr;
		if (openServersToPConf(&pc) != 0)
			return false;
		const int cnt = pconf_get32(pc, -1, "cnt");
		pconf_release(&pc);
		return cnt == 1;
	}));
}

TEST_F(DeviceServerTest, AWrongPasswordGetsLoginResult7AndTheConnectionEnds) {
	RawClient c(port_);
	// Unlike a malformed exchange, a well-formed C1 with a wrong proof is answered with a code
	// before the connection is closed.
	EXPECT_EQ(rawLogin(c, Fault::WrongPassword), EKORVANE_ACCESS);
	EXPECT_TRUE(c.receiveEnd());
}

TEST_F(DeviceServerTest, AnotherMajorVersionGetsResult20AndTheConnectionEnds) {
	RawClient c(port_);
	ASSERT_TRUE(c.sendMessage(10, 10, handshakeText(3)));
	WireMessage m;
	ASSERT_TRUE(c.receiveMessage(m));
	EXPECT_EQ(m.type, 10);
	EXPECT_EQ(m.subtype, 11);
	int members = 0;
	// Starting from -1 keeps a value that was never filled in from passing for a real one. The
	// parse must count 3: the object and its two members.
	int32_t result = -1;
	int32_t major = -1;
	ASSERT_EQ(parseJSON(m.payload.c_str(), static_cast<int>(m.payload.size()), nullptr, 0, "%O,pmajor=%d,result=%d",
	              &members, &major, &result),
	    3)
	    << m.payload;
	EXPECT_EQ(result, EKORVANE_UNSUPPORTED);
	// The refusal carries the server's own major number, 2, not the 3 that the client sent.
	EXPECT_EQ(major, 2);
	EXPECT_TRUE(c.receiveEnd());
}

TEST_F(DeviceServerTest, AnotherMinorVersionLogsIn) {
	RawClient c(port_);
	// A minor number of 7 instead of 1 still gets result 0 in the handshake reply.
	ASSERT_TRUE(c.sendMessage(10, 10, "{\"type\":\"korv22device\",\"pmajor\":2,\"pminor\":7}"));
	WireMessage m;
	ASSERT_TRUE(c.receiveMessage(m));
	EXPECT_NE(m.payload.find("\"result\":0"), std::string::npos) << m.payload;
}

struct FaultCase {
	// Becomes part of the test's name, so it must be unique and made of letters, digits and
	// underscores.
	const char *name;
	Fault fault;
};

// The fixture is not itself parameterised, so the parameter interface is added beside it. Each
// fault thus meets a freshly started server.
class MalformedLogin : public DeviceServerTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(MalformedLogin, TheServerClosesThatConnectionAndKeepsServingOthers) {
	// Another client is half-way through its login when the faulty one
	// comes, and finishes it afterwards.
	RawClient good(port_);
	// The handshake is answered before the faulty client connects, so this login is already under
	// way on the server when the fault arrives.
	ASSERT_TRUE(good.sendMessage(10, 10, handshakeText(2)));
	WireMessage m;
	ASSERT_TRUE(good.receiveMessage(m));
	if (GetParam().fault == Fault::Silence)
		setLoginTimeout(300);

	RawClient bad(port_);
	ASSERT_TRUE(bad.connected());
	EXPECT_EQ(rawLogin(bad, GetParam().fault), -1);
	// Collects what the server sent between the last message rawLogin read and the close. It may
	// be empty or hold several messages.
	Bytes rest;
	ASSERT_TRUE(bad.receiveEnd(&rest)) << "the server closes the connection";
	// Nothing that could be taken for a login result came.
	for (size_t i = 0; i + 16 <= rest.size();) {
		// Walks the leftover bytes message by message, each a 16-byte header plus its payload.
		// With 50 bytes and a first length of 34, the offset goes from 0 to 50 and the loop ends.
		// A tail shorter than a header is not decoded.
		WireMessage r = korvane_test::decode(Bytes(rest.begin() + static_cast<long>(i), rest.end()));
		EXPECT_FALSE(r.type == 20 && r.subtype == 40) << GetParam().name;
		i += 16 + r.length;
	}
	// Put back before the last client connects, so that its login is not held to the 300 ms meant
	// for the silent one.
	setLoginTimeout(NETCONN_LOGIN_TIMEOUT_MS);

	// The first client's C0 is still answered, and it logs in.
	const std::string nonceC = "ABCDEFGHIJKLMNO";
	// The rest of this login is written out by hand, because rawLogin would start again with a
	// handshake.
	ASSERT_TRUE(good.sendMessage(10, 30, "{\"ident\":\"" NETCONN_CLIENT_IDENT "\",\"nonceC\":\"" + nonceC + "\"}"));
	ASSERT_TRUE(good.receiveMessage(m));
	char proof[64];
	ASSERT_EQ(computeLoginProof(NETCONN_CLIENT_IDENT, kPassword, nonceC.c_str(), field(m.payload, "nonceS").c_str(),
	              field(m.payload, "salt").c_str(), proof, sizeof proof),
	    0);
	ASSERT_TRUE(good.sendMessage(10, 32,
	    "{\"nonceC\":\"" + nonceC + "\",\"nonceS\":\"" + field(m.payload, "nonceS") + "\",\"proof\":\"" + proof +
	        "\"}"));
	ASSERT_TRUE(good.receiveMessage(m));
	EXPECT_EQ(m.payload, "{\"E\":0}");

	// And a new client still logs in.
	RawClient later(port_);
	EXPECT_EQ(rawLogin(later, Fault::None), 0);
}

// None and WrongPassword are left out: both bring a login result, and this test requires that none
// comes.
INSTANTIATE_TEST_SUITE_P(Faults, MalformedLogin,
    ::testing::Values(FaultCase{"TruncatedHandshake", Fault::TruncatedHandshake},
        FaultCase{"HandshakeMissingKeys", Fault::HandshakeMissingKeys},
        FaultCase{"NotAHandshake", Fault::NotAHandshake}, FaultCase{"BadMagic", Fault::BadMagic},
        FaultCase{"OverLongAnnounced", Fault::OverLongAnnounced},
        FaultCase{"OverLongHandshake", Fault::OverLongHandshake}, FaultCase{"WrongIdent", Fault::WrongIdent},
        FaultCase{"C0MissingNonce", Fault::C0MissingNonce}, FaultCase{"TruncatedC1", Fault::TruncatedC1},
        FaultCase{"WrongEchoedNonceC", Fault::WrongEchoedNonceC},
        FaultCase{"WrongEchoedNonceS", Fault::WrongEchoedNonceS}, FaultCase{"Silence", Fault::Silence}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

TEST_F(DeviceServerTest, AClientRefusedByTheRulesIsClosedWithoutAByte) {
	// The rule needs no removal at the end: rules go when networking stops, which happens when
	// TearDown stops the server.
	ASSERT_EQ(KorvaneNet_setProperty("blockclient", "{\"addr\":\"127.0.0.2\"}"), 0);
	{
		RawClient blocked(port_, "127.0.0.2");
		// The connection itself succeeds, as the system completes it before the server applies its
		// rules. A refusal therefore shows as a close without data, not as a failed connect.
		ASSERT_TRUE(blocked.connected());
		// The result is not checked, since the server may have closed the connection before this
		// is sent.
		blocked.sendMessage(10, 10, handshakeText(2));
		Bytes rest;
		EXPECT_TRUE(blocked.receiveEnd(&rest));
		EXPECT_TRUE(rest.empty());
	}
	RawClient allowed(port_, "127.0.0.1");
	EXPECT_EQ(rawLogin(allowed, Fault::None), 0);

	// Denied by default, with one address allowed.
	ASSERT_EQ(KorvaneNet_setProperty("allowclients", "0"), 0);
	ASSERT_EQ(KorvaneNet_setProperty("allowclient", "{\"addr\":\"127.0.0.3\",\"verbose\":false}"), 0);
	{
		RawClient denied(port_, "127.0.0.1");
		Bytes rest;
		EXPECT_TRUE(denied.receiveEnd(&rest));
		EXPECT_TRUE(rest.empty());
	}
	RawClient ruled(port_, "127.0.0.3");
	EXPECT_EQ(rawLogin(ruled, Fault::None), 0);
}

TEST_F(DeviceServerTest, TheAdmissionLimitClosesTheConnectionBeyondIt) {
	// Connections still logging in have places of their own, at most
	// SERVER_MAX_LOGINS_PER_ADDRESS from one address: these come from as
	// many addresses as it takes to fill every place.
	std::vector<std::unique_ptr<RawClient>> held;
	// The held clients never finish their login, so filling the places and trying one more has to
	// be done within the login time-out, after which the server would begin to close them.
	for (int i = 0; i < SERVER_MAX_LOGINS; i++) {
		const std::string from = "127.0.1." + std::to_string(1 + i / SERVER_MAX_LOGINS_PER_ADDRESS);
		held.push_back(std::make_unique<RawClient>(port_, from.c_str()));
		ASSERT_TRUE(held.back()->connected());
	}
	// Every held connection has its thread (it answers a handshake).
	ASSERT_TRUE(held.back()->sendMessage(10, 10, handshakeText(2)));
	WireMessage m;
	ASSERT_TRUE(held.back()->receiveMessage(m));
	ASSERT_TRUE(held.front()->sendMessage(10, 10, handshakeText(2)));
	ASSERT_TRUE(held.front()->receiveMessage(m));

	// Comes from an address that holds no connection yet, so the limit per address cannot be what
	// closes it.
	RawClient over(port_, "127.0.2.1");
	Bytes rest;
	EXPECT_TRUE(over.receiveEnd(&rest)) << "the connection beyond the limit is closed at once";
	EXPECT_TRUE(rest.empty());

	// One leaves: a new client is admitted again.
	held.front()->close();
	// Polled, because the server needs a moment to notice the close and free the place. Each try
	// uses a new client that goes away with the try, so failed tries do not pile up.
	EXPECT_TRUE(eventually([&] {
		RawClient next(port_, "127.0.2.1");
		if (!next.sendMessage(10, 10, handshakeText(2)))
			return false;
		WireMessage r;
		return next.receiveMessage(r, 500);
	}));
}

TEST_F(DeviceServerTest, AServerStoppedAndStartedAgainAcceptsNewClients) {
	ASSERT_EQ(KorvaneNet_stopServer(&server_), 0);
	EXPECT_FALSE(KorvaneNet_isStarted());
	// The same port and name are used again at once, so stopping must have released both. The new
	// server goes into server_, where TearDown will stop it.
	ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "lab", "127.0.0.1", port_, kPassword, &server_), 0);
	RawClient c(port_);
	EXPECT_EQ(rawLogin(c, Fault::None), 0);
}

TEST_F(DeviceServerTest, AnIPv6ListenerListensOnIPv6) {
	// "::" takes the port on every address of both families, so a socket of
	// a test running at the same time on a port that was free on 127.0.0.1
	// makes the bind fail: a few fresh ports are tried.
	int port = -1;
	KorvaneServer *any6 = nullptr;
	int started = -1;
	for (int attempt = 0; attempt < 5 && started != 0; attempt++) {
		port = freePort();
		// Runs beside the fixture's server, which is why it has another name. The null address
		// stands for every address, shown as "::" below.
		started = KorvaneNet_startServer(0, AF_INET6, "lab6", nullptr, port, kPassword, &any6);
	}
	ASSERT_EQ(started, 0);
	EXPECT_STREQ(any6->addr, "::");
	const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
	sockaddr_in6 a{};
	a.sin6_family = AF_INET6;
	a.sin6_port = htons(static_cast<uint16_t>(port));
	a.sin6_addr = in6addr_loopback;
	// A failure here is taken to mean that the machine has no IPv6 loopback, and it leads to a
	// skip instead of a failed test.
	const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
	if (connected) {
		const Bytes hs = korvane_test::message(NR_REQUEST, 1, 0, 10, 10, handshakeText(2));
		// MSG_NOSIGNAL makes a connection closed by the server show up as an error here instead of
		// a signal that ends the test program.
		EXPECT_EQ(::send(fd, hs.data(), hs.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hs.size()));
		uint8_t h[16];
		// MSG_WAITALL waits for the whole 16-byte header even if it comes in pieces. Its last two
		// bytes are the type and the subtype.
		EXPECT_EQ(::recv(fd, h, sizeof h, MSG_WAITALL), 16) << "the IPv6 client is answered";
		EXPECT_EQ(h[14], 10);
		EXPECT_EQ(h[15], 11);
	}
	if (fd >= 0)
		::close(fd);
	// Must come before the skip, which returns from the test at once. A server still running would
	// keep networking started and fail the check in TearDown.
	EXPECT_EQ(KorvaneNet_stopServer(&any6), 0);
	if (!connected)
		GTEST_SKIP() << "no IPv6 loopback here";
}

TEST_F(DeviceServerTest, StartRefusals) {
	KorvaneServer *other = nullptr;
	const int port = freePort();
	// The port is a fresh one, so the name "lab", held by the fixture's server, is the only clash.
	EXPECT_EQ(KorvaneNet_startServer(0, AF_INET, "lab", "127.0.0.1", port, "", &other), EKORVANE_DUPLICATE);
	EXPECT_EQ(KorvaneNet_startServer(0, AF_INET, "la\"b", "127.0.0.1", port, "", &other), EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneNet_startServer(0, AF_INET, "la\\b", "127.0.0.1", port, "", &other), EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneNet_startServer(0, 99, "x", "127.0.0.1", port, "", &other), EKORVANE_INVALIDARG);
	// A null name or a null result pointer gives EKORVANE_FAULT, whereas an unusable value gives
	// EKORVANE_INVALIDARG.
	EXPECT_EQ(KorvaneNet_startServer(0, AF_INET, nullptr, "127.0.0.1", port, "", &other), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneNet_startServer(0, AF_INET, "x", "127.0.0.1", port, "", nullptr), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneNet_startServer2(KORVANESERVER_DEVICE, 0, AF_INET, "y", "127.0.0.1", port, "", nullptr,
	              handleDeviceClient, handleDeviceRequest, &other),
	    EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneNet_stopServer(nullptr), EKORVANE_FAULT);
	// No refused start may leave anything in the caller's pointer.
	EXPECT_EQ(other, nullptr);
	// Only the running server holds a networking reference.
	ASSERT_EQ(KorvaneNet_stopServer(&server_), 0);
	EXPECT_FALSE(KorvaneNet_isStarted());
}

TEST_F(DeviceServerTest, ConnectionsAreNamedAfterTheListener) {
	// The handler runs on the server's threads while the test reads the names, so both sides take
	// the mutex.
	struct Ctx {
		zul_mutex m = PTHREAD_MUTEX_INITIALIZER;
		std::vector<std::string> names;
	} ctx;
	// The lambda captures nothing and reaches the list through the pointer registered with it, so
	// ctx has to outlive the registration.
	KorvaneNet_setOnServerRemovedHandler(
	    [](void *p, KorvaneServer *s) {
		    auto *c = static_cast<Ctx *>(p);
		    zul_mutex_lock(&c->m);
		    c->names.push_back(std::string(s->name) + "|" + s->stype);
		    zul_mutex_unlock(&c->m);
	    },
	    &ctx);
	{
		// Leaving this block closes the client, and that makes the server remove the connection
		// and call the handler.
		RawClient a(port_);
		EXPECT_EQ(rawLogin(a, Fault::None), 0);
	}
	auto has = [&](const std::string &n) {
		zul_mutex_lock(&ctx.m);
		bool found = false;
		for (const auto &s : ctx.names)
			found = found || s == n;
		zul_mutex_unlock(&ctx.m);
		return found;
	};
	// The connection carries the listener's name with a number added, "lab-1" for the first one.
	// Its removal follows the client's close with some delay, hence the polling.
	EXPECT_TRUE(eventually([&] { return has("lab-1|Korvane22 Server connection"); }));
	ASSERT_EQ(KorvaneNet_stopServer(&server_), 0);
	// Checked without polling: the listener's removal must have been reported by the time the stop
	// returns.
	EXPECT_TRUE(has("lab|Korvane22 Server listener"));
	// ctx lives on this test's stack, so the handler is taken off before it goes out of scope.
	KorvaneNet_setOnServerRemovedHandler(nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Settings (no server needed)

struct PropertyCase {
	const char *key;
	const char *value;
	int expected;
};

// The cases change settings of the whole process and do not undo them one by one. They are put
// back once, after the last case.
class NetProperty : public ::testing::TestWithParam<PropertyCase> {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	static void TearDownTestSuite() {
		(void)KorvaneNet_setProperty("keepalive", "4000");
		(void)KorvaneNet_setProperty("allowdatagram", "1");
		(void)KorvaneNet_setProperty("allowclients", "1");
		// Rules go when networking stops.
		KorvaneNet_start();
		// Starting and stopping networking without a server is enough to drop the rules the cases
		// added, and it has to happen before the library is finalised.
		KorvaneNet_stop();
		Korvane22Finalize();
	}
};

TEST_P(NetProperty, AnswersItsCode) {
	// The function takes a printf-style format, so the value goes through "%s" and is never read
	// as a format itself.
	EXPECT_EQ(KorvaneNet_setProperty(GetParam().key, "%s", GetParam().value), GetParam().expected)
	    << GetParam().key << "=" << GetParam().value;
}

// The largest accepted keepalive is 4294967: times 1000 it still fits in 32 unsigned bits, while
// 4294968 times 1000 does not. A key that is unknown or written in another case gives
// EKORVANE_INVALID, and a bad value for a known key gives EKORVANE_INVALIDARG. An allow or block
// rule needs an address, and a family that is given must match it.
INSTANTIATE_TEST_SUITE_P(Keys, NetProperty,
    ::testing::Values(PropertyCase{"keepalive", "5000", 0}, PropertyCase{"keepalive", "0x10", 0},
        PropertyCase{"keepalive", "abc", EKORVANE_INVALIDARG}, PropertyCase{"keepalive", "4294967", 0},
        PropertyCase{"keepalive", "4294968", EKORVANE_INVALIDARG}, PropertyCase{"allowclients", "1", 0},
        PropertyCase{"allowclients", "x", EKORVANE_INVALIDARG}, PropertyCase{"allowdatagram", "TRUE", 0},
        PropertyCase{"allowdatagram", "false", 0}, PropertyCase{"allowdatagram", "1", 0},
        PropertyCase{"allowdatagram", "yes", EKORVANE_INVALIDARG}, PropertyCase{"resolveaddrs", "true", 0},
        PropertyCase{"resolveaddrs", "no", 0}, PropertyCase{"unknown", "1", EKORVANE_INVALID},
        PropertyCase{"KeepAlive", "1", EKORVANE_INVALID}, PropertyCase{"allowclient", "{\"addr\":\"10.1.2.3\"}", 0},
        PropertyCase{"blockclient", "{\"addr\":\"fe80::1\",\"family\":30}", 0},
        PropertyCase{"allowclient", "{\"addr\":\"10.1.2.4\",\"family\":30}", EKORVANE_INVALIDARG},
        PropertyCase{"allowclient", "{\"addr\":\"10.1.2.4\",\"family\":10}", EKORVANE_INVALIDARG},
        PropertyCase{"allowclient", "{\"family\":2}", EKORVANE_INVALIDARG},
        PropertyCase{"allowclient", "{\"addr\":\"10.1.2.300\"}", EKORVANE_INVALIDARG}),
    [](const ::testing::TestParamInfo<PropertyCase> &info) {
	    // Many cases share a key, so the index keeps the names unique, as in keepalive_0 and
	    // keepalive_1. The values stay out because they contain characters that test names may not
	    // have.
	    std::string name = std::string(info.param.key) + "_" + std::to_string(info.index);
	    return name;
    });

TEST(NetPropertyRules, OneRulePerAddress) {
	Korvane22Initialize();
	EXPECT_EQ(KorvaneNet_setProperty("allowclient", "{\"addr\":\"10.9.9.9\"}"), 0);
	// Allowing and blocking share one set of addresses, so a block for an allowed address is a
	// duplicate and the first rule stands.
	EXPECT_EQ(KorvaneNet_setProperty("blockclient", "{\"addr\":\"10.9.9.9\",\"verbose\":false}"), EKORVANE_DUPLICATE);
	zul_sockaddr a;
	memset(&a, 0, sizeof a);
	a.s4.sin_family = AF_INET;
	inet_pton(AF_INET, "10.9.9.9", &a.s4.sin_addr);
	EXPECT_EQ(allowClient(&a), 1) << "the address stays allowed";
	// While the default is to allow, an answer of 1 does not prove that the rule was used. With
	// the default at deny, only the rule can give it.
	ASSERT_EQ(KorvaneNet_setProperty("allowclients", "0"), 0);
	a.s4.sin_port = htons(1234);
	EXPECT_EQ(allowClient(&a), 1) << "ports do not count";
	// This neighbouring address has no rule, so its answer follows the default: 0 now, and 1 once
	// the default is set back.
	inet_pton(AF_INET, "10.9.9.8", &a.s4.sin_addr);
	EXPECT_EQ(allowClient(&a), 0);
	ASSERT_EQ(KorvaneNet_setProperty("allowclients", "1"), 0);
	EXPECT_EQ(allowClient(&a), 1);
	// Rules go when networking stops.
	KorvaneNet_start();
	KorvaneNet_stop();
	inet_pton(AF_INET, "10.9.9.9", &a.s4.sin_addr);
	// The same call was a duplicate earlier. That it succeeds now shows that the stop removed the
	// old rule, and the next check shows a block winning over the default of 1.
	EXPECT_EQ(KorvaneNet_setProperty("blockclient", "{\"addr\":\"10.9.9.9\"}"), 0);
	EXPECT_EQ(allowClient(&a), 0);
	// Drops the block again, so that it does not reach the tests that run after this one.
	KorvaneNet_start();
	KorvaneNet_stop();
	Korvane22Finalize();
}

TEST(NetPropertyLimits, ValueOf1024CharactersAndNullArguments) {
	// The length is checked before the key: the unknown "nokey" also gives EKORVANE_NOSPC here,
	// not the EKORVANE_INVALID that an unknown key gets with a short value.
	const std::string big(1024, '1');
	EXPECT_EQ(KorvaneNet_setProperty("keepalive", "%s", big.c_str()), EKORVANE_NOSPC);
	EXPECT_EQ(KorvaneNet_setProperty("nokey", "%s", big.c_str()), EKORVANE_NOSPC);
	EXPECT_EQ(KorvaneNet_setProperty(nullptr, "1"), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneNet_setProperty("keepalive", nullptr), EKORVANE_FAULT);
	EXPECT_NE(KorvaneNet_setProperty("allowclient", "{\"addr\":"), 0) << "not JSON";
}

} // namespace

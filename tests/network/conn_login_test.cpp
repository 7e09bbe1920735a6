// The login's building blocks (digest, proof, nonces, server name, proof
// comparison, the readers of the pre-login texts) and the client side of
// the exchange against a scripted server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "korvane22/enums.h"
#include "core/korvane.h"
#include "korvane22/library.h"
#include "netpeer.h"
#include "network/conn.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "util/json.h"
#include "zul/zul_base.h"
#include "zul/zul_string.h"

namespace {

// Checks a login in two layers. The first tests call the helpers directly: digest, proof, salt,
// server name and the readers of the JSON texts, with this base64 helper turning raw digests into
// text. The later tests run clientConnect against ScriptedServer, which listens on a loopback port
// and answers from its own thread with prepared messages. The server is built before that thread
// starts, so the client can connect at once, and the thread is joined before its results are read
// or the server is destroyed.
std::string base64(const uint8_t *data, size_t n) {
	uint32_t size = 0;
	char *t = zul_base64_encode(data, static_cast<uint32_t>(n), &size);
	std::string s = t;
	zul_free(t, size);
	return s;
}

TEST(LoginDigest, IsPlainSha256) {
	uint8_t d[32];
	// No key is passed, and the expected text is the well-known SHA-256 digest of "abc" in base64,
	// so the function is a plain hash despite its name.
	hmac_sha256("abc", 3, d);
	EXPECT_EQ(base64(d, sizeof d), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(LoginProof, HashesTheFirst127CharactersOfTheConcatenation) {
	char a[64];
	char b[64];
	// The parts are joined without separators: 13 + 2 + 2 + 2 + 4 = 23 characters, below the 127
	// limit, so the whole text is hashed.
	ASSERT_EQ(computeLoginProof(NETCONN_CLIENT_IDENT, "pw", "nC", "nS", "salt", a, sizeof a), 0);
	uint8_t d[32];
	const std::string input = std::string(NETCONN_CLIENT_IDENT) + "pw" + "nC" + "nS" + "salt";
	hmac_sha256(input.data(), input.size(), d);
	EXPECT_EQ(std::string(a), base64(d, sizeof d));
	// 32 digest bytes become 44 base64 characters, padding included, so the 64-byte buffers leave
	// room for the terminator.
	EXPECT_EQ(strlen(a), 44u);

	// Passwords that agree in the part that is used give the same proof.
	const std::string longA(120, 'p');
	// The ident takes 13 characters and leaves 114 of the 127 for the password. The tails start at
	// character 133, so they cannot change the digest.
	ASSERT_EQ(computeLoginProof(NETCONN_CLIENT_IDENT, (longA + "tailA").c_str(), "nC", "nS", "s", a, sizeof a), 0);
	ASSERT_EQ(computeLoginProof(NETCONN_CLIENT_IDENT, (longA + "tailB").c_str(), "nC", "nS", "s", b, sizeof b), 0);
	EXPECT_STREQ(a, b);
	const std::string cut = (std::string(NETCONN_CLIENT_IDENT) + longA + "tailA").substr(0, 127);
	hmac_sha256(cut.data(), cut.size(), d);
	EXPECT_EQ(std::string(a), base64(d, sizeof d));
	ASSERT_EQ(computeLoginProof(NETCONN_CLIENT_IDENT, "pw1", "nC", "nS", "s", a, sizeof a), 0);
	ASSERT_EQ(computeLoginProof(NETCONN_CLIENT_IDENT, "pw2", "nC", "nS", "s", b, sizeof b), 0);
	EXPECT_STRNE(a, b);
}

TEST(LoginIdent, IsThirteenCharacters) {
	EXPECT_EQ(strlen(NETCONN_CLIENT_IDENT), static_cast<size_t>(NETCONN_CLIENT_IDENT_LENGTH));
	EXPECT_EQ(NETCONN_CLIENT_IDENT_LENGTH, 13);
}

TEST(LoginSalt, FifteenFreshBase64Characters) {
	char a[16];
	char b[16];
	// The size counts the terminator: 16 bytes give 15 characters.
	ASSERT_EQ(createSalt(nullptr, a, sizeof a), 0);
	ASSERT_EQ(createSalt(nullptr, b, sizeof b), 0);
	EXPECT_EQ(strlen(a), 15u);
	EXPECT_TRUE(loginTokenValid(a, 15));
	EXPECT_TRUE(loginTokenValid(b, 15));
	EXPECT_STRNE(a, b);
}

TEST(LoginServerName, IsCutAtTheLastHyphen) {
	const struct {
		const char *record;
		const char *sent;
	} cases[] = {{"lab-3", "lab"}, {"x-y-2", "x-y"}, {"plain", "plain"}, {"", ""}, {"-1", ""}};
	// The cut is at the last hyphen, so "x-y-2" keeps its inner one. A name without a hyphen stays
	// whole, and "-1" leaves an empty name.
	for (const auto &c : cases) {
		char out[128];
		loginServerName(c.record, out, sizeof out);
		EXPECT_STREQ(out, c.sent) << c.record;
	}
	char out[128];
	// Here the hyphen is at index 200, beyond the buffer. The result is limited by the 128 bytes
	// instead: 127 characters and the terminator.
	loginServerName((std::string(200, 'n') + "-1").c_str(), out, sizeof out);
	EXPECT_EQ(strlen(out), 127u);
}

TEST(LoginProofCompare, EqualOnlyWhenWhollyEqual) {
	const struct {
		const char *a;
		const char *b;
		int equal;
	} cases[] = {{"abc=", "abc=", 1}, {"abc=", "abd=", 0}, {"abc=", "abc", 0}, {"abc=", "abc==", 0}, {"abc=", "", 0},
	    {"", "", 1}};
	// The cases differ in one character, or in length in either direction, so a comparison that
	// stops at the shorter text would fail. Two empty texts count as equal.
	for (const auto &c : cases)
		EXPECT_EQ(loginProofEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(LoginReaders, TakeWhatTheExchangeAllows) {
	LoginHandshake hs;
	const std::string withDgram = "{\"type\":\"www-x\",\"pmajor\":2,\"pminor\":1,\"dgram\":1,\"port\":4000}";
	ASSERT_EQ(parseLoginHandshake(withDgram.c_str(), withDgram.size(), &hs), 0);
	EXPECT_STREQ(hs.type, "www-x");
	EXPECT_EQ(hs.dgram, 1);
	EXPECT_EQ(hs.port, 4000);
	const std::string plain = "{\"type\":\"korv22device\",\"pmajor\":2,\"pminor\":1}";
	// hs still holds dgram 1 from the first text. The reader has to reset it, because leaving
	// absent members untouched would carry the old request over.
	ASSERT_EQ(parseLoginHandshake(plain.c_str(), plain.size(), &hs), 0);
	EXPECT_EQ(hs.dgram, 0) << "a missing dgram is no request";

	const struct {
		const char *text;
		int ok;
	} c0[] = {{"{\"ident\":\"i\",\"nonceC\":\"ABCDEFGHIJKLMNOPQRS\"}", 1},
	    {"{\"ident\":\"i\",\"nonceC\":\"a\\\"b\"}", 0}, {"{\"ident\":\"i\"}", 0},
	    {"{\"ident\":\"i\",\"nonceC\":\"\"}", 0}, {"[1,2]", 0}};
	for (const auto &c : c0) {
		LoginAuth0 a;
		// A nonce is refused when it is missing, empty or contains a quote, and so is a text that
		// is no object. One that is too long is accepted and cut: 19 letters become 15.
		EXPECT_EQ(parseLoginAuth0(c.text, strlen(c.text), &a) == 0, c.ok != 0) << c.text;
		if (c.ok) {
			EXPECT_STREQ(a.nonceC, "ABCDEFGHIJKLMNO") << "the first 15 characters are kept";
		}
	}

	// A result other than 0 is returned as it is, and the other members may then be absent. With
	// result 0 the nonces and the salt are required, and a text without any result is unexpected.
	const struct {
		const char *text;
		int res;
	} s0[] = {{"{\"srvname\":\"lab\",\"result\":0,\"nonceC\":\"c\",\"nonceS\":\"s\",\"salt\":\"t\",\"count\":1}", 0},
	    {"{\"result\":21}", 21}, {"{\"srvname\":\"lab\",\"result\":0}", EKORVANE_UNEXPECTED},
	    {"{\"srvname\":\"lab\",\"result\":0,\"nonceC\":\"c\",\"nonceS\":\"s\\\"x\",\"salt\":\"t\",\"count\":1}",
	        EKORVANE_UNEXPECTED},
	    {"{}", EKORVANE_UNEXPECTED}};
	for (const auto &c : s0) {
		LoginServerAuth0 a;
		EXPECT_EQ(parseLoginServerAuth0(c.text, strlen(c.text), &a), c.res) << c.text;
	}
}

// ---------------------------------------------------------------------------
// The client side against a scripted server

class ScriptedServer {
  public:
	ScriptedServer() {
		listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
		// The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname
		// reads it back for port().
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
		::listen(listen_, 4);
		socklen_t n = sizeof a;
		::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &n);
		port_ = ntohs(a.sin_port);
	}
	~ScriptedServer() {
		if (peer_ >= 0)
			::close(peer_);
		::close(listen_);
	}
	int port() const { return port_; }
	bool accept() {
		peer_ = ::accept(listen_, nullptr, nullptr);
		return peer_ >= 0;
	}
	bool send(const korvane_test::Bytes &b) {
		// A partial send counts as a failure, and MSG_NOSIGNAL turns a closed client into a false
		// result instead of a SIGPIPE.
		return ::send(peer_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
	}
	bool receiveMessage(korvane_test::WireMessage &m) {
		uint8_t h[16];
		// The 16-byte header comes first because it holds the payload length. Reading exactly that
		// many bytes more leaves the stream at the start of the next message.
		if (!readAll(h, 16))
			return false;
		korvane_test::Bytes raw(h, h + 16);
		m = korvane_test::decode(raw);
		std::string p(m.length, '\0');
		if (m.length > 0 && !readAll(reinterpret_cast<uint8_t *>(p.data()), m.length))
			return false;
		m.payload = p;
		return true;
	}

  private:
	bool readAll(uint8_t *out, size_t n) {
		size_t got = 0;
		while (got < n) {
			ssize_t r = ::recv(peer_, out + got, n - got, 0);
			// One recv may return only part of the data, so the loop goes on until n bytes are
			// there. Zero means that the client closed.
			if (r <= 0)
				return false;
			got += static_cast<size_t>(r);
		}
		return true;
	}
	int listen_ = -1;
	int peer_ = -1;
	int port_ = 0;
};

class ClientLogin : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	static void TearDownTestSuite() { Korvane22Finalize(); }
};

TEST_F(ClientLogin, AServerRefusingTheVersionFailsTheClientWith20) {
	ScriptedServer server;
	std::string handshake;
	std::thread t([&] {
		korvane_test::WireMessage m;
		ASSERT_TRUE(server.accept());
		ASSERT_TRUE(server.receiveMessage(m));
		handshake = m.payload;
		// The answer has both another major version and result 20. The client reports 20, so the
		// server's result takes precedence over the version check.
		server.send(korvane_test::message(
		    NR_REQUEST, 1, 0, 10, 11, "{\"type\":\"korv22device\",\"pmajor\":3,\"pminor\":0,\"result\":20}"));
	});
	KorvaneNetConn *nc = nullptr;
	EXPECT_EQ(clientConnect(AF_INET, "127.0.0.1", server.port(), "", NETCONN_PROTOCOL, 2, 1, handleDeviceClientRequest,
	              nullptr, &nc),
	    EKORVANE_UNSUPPORTED);
	// The thread writes handshake, so the string may be read only after the join.
	t.join();
	EXPECT_EQ(nc, nullptr);
	// The client asked for datagrams with its UDP port.
	int members = 0;
	int32_t dgram = 0;
	int32_t port = 0;
	int32_t major = 0;
	// The count of 4 is the object itself plus the three named members.
	EXPECT_EQ(parseJSON(handshake.c_str(), static_cast<int>(handshake.size()), nullptr, 0,
	              "%O,pmajor=%d,dgram=%d,port=%d", &members, &major, &dgram, &port),
	    4)
	    << handshake;
	EXPECT_EQ(major, 2);
	EXPECT_EQ(dgram, 1);
	EXPECT_GT(port, 0);
}

TEST_F(ClientLogin, AServerAcceptingAnotherMajorFailsTheClientWith55) {
	ScriptedServer server;
	std::thread t([&] {
		korvane_test::WireMessage m;
		ASSERT_TRUE(server.accept());
		ASSERT_TRUE(server.receiveMessage(m));
		// Result 0 means that the server agreed, so the refusal has to come from the client's own
		// comparison of major 3 with its 2.
		server.send(korvane_test::message(
		    NR_REQUEST, 1, 0, 10, 11, "{\"type\":\"korv22device\",\"pmajor\":3,\"pminor\":0,\"result\":0}"));
	});
	EXPECT_EQ(clientConnect(AF_INET, "127.0.0.1", server.port(), "", NETCONN_PROTOCOL, 2, 1, handleDeviceClientRequest,
	              nullptr, nullptr),
	    EKORVANE_BADVERSION);
	t.join();
}

TEST_F(ClientLogin, AWrongEchoedNonceOrAnUnsafeSaltFailsTheClientWith28) {
	for (const char *variant : {"nonce", "salt"}) {
		ScriptedServer server;
		std::thread t([&] {
			korvane_test::WireMessage m;
			ASSERT_TRUE(server.accept());
			ASSERT_TRUE(server.receiveMessage(m));
			server.send(korvane_test::message(
			    NR_REQUEST, 1, 0, 10, 11, "{\"type\":\"korv22device\",\"pmajor\":2,\"pminor\":1,\"result\":0}"));
			ASSERT_TRUE(server.receiveMessage(m));
			ASSERT_EQ(m.subtype, 30);
			// The "nonce" variant answers with a fixed text that differs from what the client
			// sent. The "salt" variant echoes the real nonce, so that only the salt can cause the
			// refusal.
			std::string nonceC = strcmp(variant, "nonce") == 0 ? "AAAAAAAAAAAAAAA" : "";
			if (nonceC.empty()) {
				char *v = nullptr;
				int members = 0;
				ASSERT_EQ(parseJSON(m.payload.c_str(), static_cast<int>(m.payload.size()), nullptr, 0, "%O,nonceC=%s",
				              &members, &v),
				    2);
				nonceC = v;
				// The parser allocated v, so it is freed here once its text is copied.
				zul_free(v, ZUL_UNKNOWN_SIZE);
			}
			// After both levels of escaping the client reads a","x, a salt whose quotes would end
			// a JSON string early if it were pasted into one.
			const char *salt = strcmp(variant, "salt") == 0 ? "a\\\",\\\"x" : "SALTSALTSALTSAL";
			server.send(korvane_test::message(NR_REQUEST, 2, 0, 10, 31,
			    std::string("{\"srvname\":\"lab\",\"result\":0,\"nonceC\":\"") + nonceC +
			        "\",\"nonceS\":\"NONCENONCENONCE\",\"salt\":\"" + salt + "\",\"count\":1}"));
		});
		EXPECT_EQ(clientConnect(AF_INET, "127.0.0.1", server.port(), "pw", NETCONN_PROTOCOL, 2, 1,
		              handleDeviceClientRequest, nullptr, nullptr),
		    EKORVANE_UNEXPECTED)
		    << variant;
		t.join();
	}
}

TEST_F(ClientLogin, ArgumentRefusals) {
	// No server is started, so the result has to come from the argument checks. A null password is
	// refused, while the empty one is accepted by the tests above.
	EXPECT_EQ(clientConnect(AF_INET, "127.0.0.1", 1, nullptr, NETCONN_PROTOCOL, 2, 1, handleDeviceClientRequest,
	              nullptr, nullptr),
	    EKORVANE_INVALIDARG);
	EXPECT_EQ(
	    clientConnect(99, "127.0.0.1", 1, "", NETCONN_PROTOCOL, 2, 1, handleDeviceClientRequest, nullptr, nullptr),
	    EKORVANE_INVALIDARG);
}

} // namespace

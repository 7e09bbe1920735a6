// The exchange that opens every connection: the client announces its
// protocol, the server accepts or refuses the version, and a
// challenge-response login proves that the client knows the server's
// password without sending it.
//
// The whole exchange has one deadline (the login time-out from the accept
// of the connection, or from the start of the client's exchange), every
// read of it waits on poll until that deadline, and a message of the
// exchange is never longer than 255 bytes, so a peer that connects and
// stays silent, sends its messages slowly, or sends a long message, cannot
// hold a thread. The client's texts are checked as they were received,
// before JSON escapes are undone. A wrong password is logged (with the
// peer's address, never the password or the proof) and refused only after
// a delay that grows with the failures from that address.
#include <string.h>

#include <initializer_list>

#include "korvane22/enums.h"
#include "network/conn.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "util/json.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_printf.h"
#include "zul/zul_random.h"
#include "zul/zul_sha2.h"
#include "zul/zul_string.h"
#include "zul/zul_time.h"

// Its value is the code passed in, as the callers use it, so one statement can add the notice and
// also return the error or store it in res. The place recorded is that of the caller, because the
// macro expands there.
#define NOTICE(iop, code, ...) zul_iop_addnotice((iop), nullptr, (code), __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Read and written only through the atomic accessors below, since any thread may change it while
// others log in. It is a length of time; the point in time derived from it is kept per thread.
uint32_t loginTimeoutMs = NETCONN_LOGIN_TIMEOUT_MS;
// The deadline (monotonic ms) of the exchange this thread runs, fixed when
// it starts, so that a change of the time-out applies to later exchanges
// only; 0 while none runs.
thread_local int64_t exchangeDeadlineMs = 0;

// Microseconds divided by 1000, fraction dropped. A start time handed to ExchangeDeadline must
// come from this same clock, or the deadline computed from it means nothing.
int64_t nowMs() { return static_cast<int64_t>(zul_gettime_usec() / 1000); }

// Scope guard for the thread's deadline. While one lives, every readLoginMessage on this thread
// shares its deadline, and the destructor clears it on each way out of the function, so a later
// exchange on the same thread does not inherit an expired one.
struct ExchangeDeadline {
	// The time-out is read once, here. With a start of 10000 and a time-out of 5000 the deadline
	// stays 15000, however many messages follow.
	explicit ExchangeDeadline(int64_t startMs) { exchangeDeadlineMs = startMs + getLoginTimeout(); }
	~ExchangeDeadline() { exchangeDeadlineMs = 0; }
};

// Room for the longest message of 255 bytes and its terminator.
constexpr size_t kLoginBuffer = 256;

// Reads exactly length bytes before the deadline, waiting on poll.
int readBefore(zul_iop *iop, KorvaneNetConn *conn, uint8_t *out, uint32_t length, int64_t deadline) {
	uint32_t count = 0;
	while (count < length) {
		// Recomputed on each round, so a peer that sends single bytes gains no time: with 5000 ms
		// at the start and 4900 used, the next poll waits at most 100.
		const int64_t left = deadline - nowMs();
		// Checked before the poll, because left is cast to unsigned below and a negative value
		// would become a very long wait.
		if (left <= 0)
			return NOTICE(iop, EKORVANE_TIMEOUT, "timed out waiting for login message");
		int res = zul_netop_tcp_rpoll(nullptr, &conn->sock, static_cast<uint32_t>(left));
		if (res == EKORVANE_TIMEOUT)
			return NOTICE(iop, EKORVANE_TIMEOUT, "timed out waiting for login message");
		if (res != EKORVANE_OK)
			return NOTICE(iop, res, "failed to poll for login message");
		// In: the most to take; out: what was taken. Asking for no more than is missing leaves
		// bytes of the next message in the socket for the next call.
		uint64_t n = length - count;
		res = zul_netop_tcp_read(nullptr, &conn->sock, out + count, &n);
		// Readable but nothing to take (a wake-up without data): poll again,
		// which waits rather than spins.
		if (res == EKORVANE_AGAIN)
			continue;
		if (res != EKORVANE_OK)
			return NOTICE(iop, res, "TCP read failed");
		// A successful read of zero bytes is how TCP reports that the peer has closed. Without
		// this test the loop would go round until the deadline.
		if (n == 0)
			return NOTICE(iop, EKORVANE_IO, "connection closed by peer");
		count += static_cast<uint32_t>(n);
	}
	// Input is counted only once the whole piece has arrived; a read that failed midway adds
	// nothing.
	__atomic_fetch_add(&conn->ioin, count, __ATOMIC_RELAXED);
	return EKORVANE_OK;
}

// The 64 characters of standard base64 without the padding sign '='. None of them needs escaping
// in JSON, so a text made of them can be put between quotes as it is.
bool isBase64Char(char c) {
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Copies a parsed string into a record field; false when it does not fit.
bool take(char *field, size_t size, char *value) {
	if (value == nullptr)
		return false;
	const size_t n = strlen(value);
	// Strictly less, to leave room for the terminator: a field of 16 takes 15 characters and
	// refuses 16. Nothing is cut short; a text that is too long fails the parse.
	const bool fits = n < size;
	if (fits)
		memcpy(field, value, n + 1);
	zul_free(value, ZUL_UNKNOWN_SIZE);
	return fits;
}

// For the error paths of the parsers, where parseJSON may have filled some of the strings before
// it stopped and the others are still null.
void freeString(char *value) {
	if (value != nullptr)
		zul_free(value, ZUL_UNKNOWN_SIZE);
}

int sendLoginRequest(zul_iop *iop, KorvaneNetConn *conn, int subtype, const char *text, size_t length) {
	return writeRequest(iop, conn, 0, MSG_CONNECT, subtype, text, length, nullptr);
}

// The string value of a member of the top-level object of text as it was
// received (escapes kept) into out; false when the text is not an object,
// the member is missing or not a string, or its value does not fit.
bool rawMember(const char *text, size_t length, const char *key, char *out, size_t size) {
	jsmn_parser parser;
	jsmntok_t toks[JSON_PARSE_MAXTOKENS];
	jsmn_init(&parser);
	// A negative count means broken JSON or more tokens than the array holds; zero means an empty
	// text. Both fail the n < 1 test.
	const int n = jsmn_parse(&parser, text, length, toks, JSON_PARSE_MAXTOKENS);
	if (n < 1 || toks[0].type != JSMN_OBJECT)
		return false;
	const size_t keyLength = strlen(key);
	// The bound i + 1 < n makes sure that a value token exists behind each key looked at.
	for (int i = 1; i + 1 < n; i++) {
		const jsmntok_t &k = toks[i];
		// Only keys of the outermost object have token 0 as their parent, so a member of the same
		// name inside a nested object is passed over.
		if (k.parent != 0 || k.type != JSMN_STRING)
			continue;
		// Length first, then bytes, because tokens are not terminated. The key is compared
		// undecoded too, so one spelled with escapes is not found.
		if (static_cast<size_t>(k.end - k.start) != keyLength || memcmp(text + k.start, key, keyLength) != 0)
			continue;
		const jsmntok_t &v = toks[i + 1];
		const size_t valueLength = static_cast<size_t>(v.end - v.start);
		if (v.type != JSMN_STRING || valueLength >= size)
			return false;
		memcpy(out, text + v.start, valueLength);
		out[valueLength] = '\0';
		return true;
	}
	return false;
}

// Waits the time, or until the connection is stopped.
void waitUnlessClosing(KorvaneNetConn *conn, uint32_t milliseconds) {
	const int64_t end = nowMs() + milliseconds;
	KorvaneLock(conn);
	while (KorvaneCKFlagsNoLock(conn, NETCONN_CLOSING) == 0) {
		const int64_t left = end - nowMs();
		if (left <= 0)
			break;
		(void)KorvaneTimedWait(conn, static_cast<uint32_t>(left));
	}
	KorvaneUnlock(conn);
}

} // namespace

extern "C" {

// Relaxed order is enough, as the number stands alone and no other data is published with it. A
// value of 0 makes an exchange fail at its first read, since no time is left when readBefore
// looks.
void setLoginTimeout(uint32_t milliseconds) { __atomic_store_n(&loginTimeoutMs, milliseconds, __ATOMIC_RELAXED); }

uint32_t getLoginTimeout(void) { return __atomic_load_n(&loginTimeoutMs, __ATOMIC_RELAXED); }

// Reads one header and its payload into req and leaves nr_data terminated, so that callers can log
// it and compare it as a string. It checks the magic and the length only; type and subtype are for
// the caller to check.
int readLoginMessage(zul_iop *iop, KorvaneNetConn *conn, NetRequest *req) {
	// Outside an exchange the message gets a time-out of its own, counted from now. It covers
	// header and payload together, as both reads below use the same deadline.
	const int64_t deadline = exchangeDeadlineMs != 0 ? exchangeDeadlineMs : nowMs() + getLoginTimeout();
	uint8_t h[NETCONN_HEADER_SIZE];
	int res = readBefore(iop, conn, h, sizeof h, deadline);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "failed to read request header");
	netDecodeHeader(h, req);
	if (req->nr_magic != NR_MAGIC)
		return NOTICE(iop, EKORVANE_IO, "invalid magic in request header");
	// Must come before the payload is read: the peer chose nr_len, and it sets how many bytes are
	// written to nr_data and where the terminator goes.
	if (req->nr_len > NETCONN_LOGIN_MAXPAYLOAD)
		return NOTICE(iop, EKORVANE_UNEXPECTED, "login message too long (%u)", req->nr_len);
	if (req->nr_len > 0) {
		res = readBefore(iop, conn, reinterpret_cast<uint8_t *>(req->nr_data), req->nr_len, deadline);
		if (res != EKORVANE_OK)
			return NOTICE(iop, res, "failed to read data");
	}
	req->nr_data[req->nr_len] = '\0';
	return EKORVANE_OK;
}

// Fills buffer with random base64 text, used for the nonces of both sides as well as for the salt.
// Text longer than size - 1 is cut, so the buffer size decides how many characters, and how much
// randomness, are kept.
int createSalt(zul_iop *iop, char *buffer, size_t size) {
	if (buffer == nullptr || size == 0)
		return NOTICE(iop, EKORVANE_FAULT, "no buffer");
	zulrandom *rnd = nullptr;
	int res = zulrandom_alloc(iop, nullptr, 0, &rnd);
	if (res != 0)
		return NOTICE(iop, EKORVANE_UNEXPECTED, "failed to open random source");
	uint8_t bytes[NETCONN_NONCE_BYTES];
	res = zulrandom_getbytes(rnd, iop, bytes, sizeof bytes);
	// Freed before the result is looked at, so the failure path does not leak the source.
	zulrandom_free(&rnd);
	if (res != 0)
		return NOTICE(iop, EKORVANE_UNEXPECTED, "failed to read random source");
	uint32_t allocated = 0;
	char *text = zul_base64_encode(bytes, sizeof bytes, &allocated);
	if (text == nullptr)
		return NOTICE(iop, EKORVANE_UNEXPECTED, "failed to encode salt");
	zul_strlcpy(buffer, text, size);
	zul_free(text, allocated);
	return EKORVANE_OK;
}

// A single SHA-256 pass over the data. There is no key argument: the password takes part because
// computeLoginProof puts it into the data.
void hmac_sha256(const void *data, size_t length, uint8_t digest[32]) {
	SHA256_CTX ctx;
	zul_SHA256_Init(&ctx);
	zul_SHA256_Update(&ctx, static_cast<const sha2_byte *>(data), length);
	zul_SHA256_Final(digest, &ctx);
}

// Base64 of the SHA-256 of the five texts joined in this order. Client and server both call it,
// each with its own copy of the password, so a change to the order or the length limit must reach
// both sides at once or every login fails.
int computeLoginProof(const char *ident, const char *password, const char *nonceC, const char *nonceS, const char *salt,
    char *out, size_t size) {
	// The size must leave room for the whole proof and its terminator; a shortened proof would
	// never equal the full one of the other side. No notice is added here, as there is no iop to
	// add it to.
	if (ident == nullptr || password == nullptr || nonceC == nullptr || nonceS == nullptr || salt == nullptr ||
	    out == nullptr || size <= NETCONN_PROOF_LENGTH)
		return EKORVANE_FAULT;
	char input[NETCONN_PROOF_INPUT_MAX + 1];
	size_t used = 0;
	for (const char *part : {ident, password, nonceC, nonceS, salt}) {
		for (const char *p = part; *p != '\0' && used < NETCONN_PROOF_INPUT_MAX; p++)
			input[used++] = *p;
	}
	uint8_t digest[32];
	hmac_sha256(input, used, digest);
	// The input holds the password in plain form. It is overwritten right after hashing, ahead of
	// the error return further down, so both outcomes pass through here.
	memset(input, 0, sizeof input);
	uint32_t allocated = 0;
	char *text = zul_base64_encode(digest, sizeof digest, &allocated);
	memset(digest, 0, sizeof digest);
	if (text == nullptr)
		return EKORVANE_UNEXPECTED;
	zul_strlcpy(out, text, size);
	// The encoded text is the proof itself, so it is cleared before its memory goes back to the
	// allocator.
	memset(text, 0, strlen(text));
	zul_free(text, allocated);
	return EKORVANE_OK;
}

// Returns 1 for equal and 0 otherwise. Differences are gathered in diff instead of returning at
// the first one, so the time taken does not tell how many leading characters were right.
int loginProofEquals(const char *expected, const char *received) {
	const size_t n = strlen(expected);
	// Looking one character past n is enough to see that the received text is longer: for "abc"
	// against "abcd", m is 4 and diff starts at 1.
	const size_t m = strnlen(received, n + 1);
	unsigned diff = n != m ? 1u : 0u;
	// Every character of the expected text is looked at, whatever the
	// received one holds.
	for (size_t i = 0; i < n; i++) {
		// Past the end of a short text a zero stands in, so received is not read beyond its
		// terminator.
		const char r = i < m ? received[i] : '\0';
		diff |= static_cast<unsigned char>(expected[i] ^ r);
	}
	return diff == 0 ? 1 : 0;
}

// True for 1 to maxLength base64 characters. Null and empty are refused, so a peer cannot leave
// out its share of the randomness by sending "".
int loginTokenValid(const char *text, size_t maxLength) {
	if (text == nullptr || text[0] == '\0')
		return 0;
	size_t n = 0;
	for (const char *p = text; *p != '\0'; p++, n++) {
		// The length is tested before the character is accepted: with a maxLength of 3, "abcd"
		// fails at its fourth character, where n is 3.
		if (n >= maxLength || !isBase64Char(*p))
			return 0;
	}
	return 1;
}

// Cuts the record name at its last dash: "db-main-1" gives "db-main", while "alpha" stays whole.
// Null gives an empty name, and a size of 0 writes nothing.
void loginServerName(const char *recordName, char *out, size_t size) {
	if (size == 0)
		return;
	char name[128];
	zul_strlcpy(name, recordName != nullptr ? recordName : "", sizeof name);
	char *dash = strrchr(name, '-');
	if (dash != nullptr)
		*dash = '\0';
	zul_strlcpy(out, name, size);
}

// Cleared first, so dgram and port read as 0 when the client leaves them out.
int parseLoginHandshake(const char *text, size_t length, LoginHandshake *out) {
	memset(out, 0, sizeof *out);
	int members = 0;
	char *type = nullptr;
	const int items =
	    parseJSON(text, static_cast<int>(length), nullptr, 0, "%O,type=%s,pmajor=%d,pminor=%d,dgram?=%d,port?=%d",
	        &members, &type, &out->pmajor, &out->pminor, &out->dgram, &out->port);
	// The object itself counts as one item, so 4 means the object, type, pmajor and pminor. The
	// two optional members can raise the count to 6, which is why this is not a test for equality.
	if (items < 4) {
		freeString(type);
		return EKORVANE_UNEXPECTED;
	}
	if (!take(out->type, sizeof out->type, type))
		return EKORVANE_UNEXPECTED;
	return EKORVANE_OK;
}

// Two passes over the same text: parseJSON checks that both members are present and are strings,
// then rawMember fetches them undecoded. The decoded copies serve only the check and are freed at
// once.
int parseLoginAuth0(const char *text, size_t length, LoginAuth0 *out) {
	memset(out, 0, sizeof *out);
	int members = 0;
	char *ident = nullptr;
	char *nonce = nullptr;
	const int items =
	    parseJSON(text, static_cast<int>(length), nullptr, 0, "%O,ident=%s,nonceC=%s", &members, &ident, &nonce);
	if (items != 3) {
		freeString(ident);
		freeString(nonce);
		return EKORVANE_UNEXPECTED;
	}
	freeString(ident);
	freeString(nonce);
	// Both are taken as they were received: the ident is compared with
	// its escapes kept (so "\u0000" or any other escape never matches),
	// and the nonce, which goes back to the client inside a JSON text,
	// must be characters a nonce is made of before any decoding.
	char rawNonce[64];
	if (!rawMember(text, length, "ident", out->ident, sizeof out->ident) ||
	    !rawMember(text, length, "nonceC", rawNonce, sizeof rawNonce) ||
	    !loginTokenValid(rawNonce, sizeof rawNonce - 1))
		return EKORVANE_UNEXPECTED;
	// At most the first 15 characters of the client's nonce are kept.
	zul_strlcpy(out->nonceC, rawNonce, sizeof out->nonceC);
	return EKORVANE_OK;
}

// Same two passes as parseLoginAuth0, for three strings. The values are not checked for their
// characters, since the server only compares them and does not send them back.
int parseLoginAuth1(const char *text, size_t length, LoginAuth1 *out) {
	memset(out, 0, sizeof *out);
	int members = 0;
	char *nonceC = nullptr;
	char *nonceS = nullptr;
	char *proof = nullptr;
	const int items = parseJSON(text, static_cast<int>(length), nullptr, 0, "%O,nonceC=%s,nonceS=%s,proof=%s", &members,
	    &nonceC, &nonceS, &proof);
	if (items != 4) {
		freeString(nonceC);
		freeString(nonceS);
		freeString(proof);
		return EKORVANE_UNEXPECTED;
	}
	freeString(nonceC);
	freeString(nonceS);
	freeString(proof);
	// The values as received: an escaped form of the right text is not
	// the right text.
	const bool a = rawMember(text, length, "nonceC", out->nonceC, sizeof out->nonceC);
	const bool b = rawMember(text, length, "nonceS", out->nonceS, sizeof out->nonceS);
	const bool c = rawMember(text, length, "proof", out->proof, sizeof out->proof);
	return a && b && c ? EKORVANE_OK : EKORVANE_UNEXPECTED;
}

// Returns the server's own code when it refused, and EKORVANE_UNEXPECTED when the text cannot be
// used. The caller tells the two apart by out->result, which stays 0 for a text whose result could
// not be read.
int parseLoginServerAuth0(const char *text, size_t length, LoginServerAuth0 *out) {
	memset(out, 0, sizeof *out);
	int members = 0;
	uint32_t result = 0;
	// The result is parsed alone first, because a refusal need not carry the other members and
	// would fail the full parse, hiding the server's code.
	if (parseJSON(text, static_cast<int>(length), nullptr, 0, "%O,result=%u", &members, &result) != 2)
		return EKORVANE_UNEXPECTED;
	out->result = result;
	if (result != 0)
		return static_cast<int>(result);
	char *srvname = nullptr;
	char *nonceC = nullptr;
	char *nonceS = nullptr;
	char *salt = nullptr;
	const int items = parseJSON(text, static_cast<int>(length), nullptr, 0,
	    "%O,srvname=%s,nonceC=%s,nonceS=%s,salt=%s,count=%d", &members, &srvname, &nonceC, &nonceS, &salt, &out->count);
	if (items != 6) {
		freeString(srvname);
		freeString(nonceC);
		freeString(nonceS);
		freeString(salt);
		return EKORVANE_UNEXPECTED;
	}
	// take frees srvname, so it is missing from the frees that follow. It is the one member taken
	// decoded, being a name that is logged and stored but not sent back.
	const bool a = take(out->srvname, sizeof out->srvname, srvname);
	freeString(nonceC);
	freeString(nonceS);
	freeString(salt);
	// The nonces and the salt as received: the echoed nonce is compared
	// with its escapes kept, and nonceS and salt are checked before any
	// decoding.
	const bool b = rawMember(text, length, "nonceC", out->nonceC, sizeof out->nonceC);
	const bool c = rawMember(text, length, "nonceS", out->nonceS, sizeof out->nonceS);
	const bool d = rawMember(text, length, "salt", out->salt, sizeof out->salt);
	// nonceS and salt go into the client's answer, a JSON text: only the
	// characters they are made of are taken.
	if (!a || !b || !c || !d || !loginTokenValid(out->nonceS, NETCONN_LOGIN_MAXSALT) ||
	    !loginTokenValid(out->salt, NETCONN_LOGIN_MAXSALT))
		return EKORVANE_UNEXPECTED;
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Client side

int startClientConnection(zul_iop *iop, KorvaneNetConn *conn, const char *password) {
	if (password == nullptr)
		return NOTICE(iop, EKORVANE_INVALIDARG, "missing password");
	const ExchangeDeadline deadline(nowMs());
	NetRequest *req = static_cast<NetRequest *>(zul_alloc(sizeof(NetRequest), ZULM_SLEEP | ZULM_ZERO));
	char buf[kLoginBuffer];
	int res = EKORVANE_OK;
	int n;
	do {
		const char *proto = conn->proto != nullptr ? conn->proto : NETCONN_PROTOCOL;
		// The port is kept in network byte order and announced as a plain number; the server turns
		// it back with htons.
		if (KorvaneCKFlags(conn, NETCONN_DATAGRAM) != 0)
			n = mkJSON(buf, sizeof buf, "{type=%s,pmajor=%d,pminor=%d,dgram=%d,port=%d}", proto,
			    static_cast<int>(conn->pmajor), static_cast<int>(conn->pminor), 1,
			    static_cast<int>(ntohs(conn->dgaddr.s4.sin_port)));
		else
			n = mkJSON(buf, sizeof buf, "{type=%s,pmajor=%d,pminor=%d}", proto, static_cast<int>(conn->pmajor),
			    static_cast<int>(conn->pminor));
		// A length equal to the buffer size already means that the text was cut, as the terminator
		// needs a byte.
		if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
			res = NOTICE(iop, EKORVANE_UNEXPECTED, "failed to write client handshake request");
			break;
		}
		res = sendLoginRequest(iop, conn, SMSG_HANDSHAKE, buf, static_cast<size_t>(n));
		if (res != EKORVANE_OK) {
			NOTICE(iop, res, "failed to write client handshake request");
			break;
		}

		res = readLoginMessage(iop, conn, req);
		if (res != EKORVANE_OK) {
			NOTICE(iop, res, "failed to read server reply header");
			break;
		}
		if (req->nr_type != MSG_CONNECT || req->nr_stype != SMSG_HANDSHAKE_REPLY) {
			res = NOTICE(iop, EKORVANE_INVALID, "invalid server handshake header");
			break;
		}
		int members = 0;
		char *type = nullptr;
		int32_t pmajor = 0;
		int32_t pminor = 0;
		int32_t result = 0;
		if (parseJSON(req->nr_data, static_cast<int>(req->nr_len), nullptr, 0,
		        "%O,type=%s,pmajor=%d,pminor=%d,result=%d", &members, &type, &pmajor, &pminor, &result) != 5) {
			freeString(type);
			res = NOTICE(iop, EKORVANE_UNEXPECTED, "failed to parse server handshake");
			break;
		}
		// Stored before the verdict is looked at, so the peer's version is known on the connection
		// even after a refusal.
		conn->ppmajor = pmajor;
		conn->ppminor = pminor;
		char serverProto[64];
		zul_strlcpy(serverProto, type, sizeof serverProto);
		freeString(type);
		const bool majorsDiffer = pmajor != static_cast<int32_t>(conn->pmajor);
		// Comes before the version test, so the server's code wins: a server with another major
		// version replies EKORVANE_UNSUPPORTED, and that is returned here, not
		// EKORVANE_BADVERSION.
		if (result != 0) {
			loginfo_src(NETCONN_LOGSRC, "server '%s' '%s' %d.%d rejected handshake",
			    conn->peerName != nullptr ? conn->peerName : "", serverProto, pmajor, pminor);
			if (majorsDiffer)
				logerr_src(NETCONN_LOGSRC, "server protocol version '%d' does not match client version '%d'", pmajor,
				    static_cast<int>(conn->pmajor));
			res = NOTICE(iop, static_cast<uint32_t>(result), "server '%s' %d.%d rejected handshake", serverProto,
			    pmajor, pminor);
			break;
		}
		// Reached only when the server accepted. The client still refuses a different major
		// version by itself; minor versions may differ.
		if (majorsDiffer) {
			logerr_src(NETCONN_LOGSRC, "server protocol version '%d' does not match client version '%d'", pmajor,
			    static_cast<int>(conn->pmajor));
			res = NOTICE(iop, EKORVANE_BADVERSION, "server protocol version '%d' does not match client version '%d'",
			    pmajor, static_cast<int>(conn->pmajor));
			break;
		}
		loginfo_src(NETCONN_LOGSRC, "server handshake '%s' %d.%d", serverProto, pmajor, pminor);

		char nonceC[NETCONN_NONCE_LENGTH + 1];
		res = createSalt(iop, nonceC, sizeof nonceC);
		if (res != EKORVANE_OK) {
			NOTICE(iop, res, "failed to generate client nonce");
			break;
		}
		n = zul_snprintf(buf, sizeof buf, "{\"ident\":\"%s\",\"nonceC\":\"%s\"}", NETCONN_CLIENT_IDENT, nonceC);
		logdebug_src(NETCONN_LOGSRC, "C=> %s", buf);
		res = sendLoginRequest(iop, conn, SMSG_AUTH_C0, buf, static_cast<size_t>(n));
		if (res != EKORVANE_OK) {
			NOTICE(iop, res, "failed to write client auth 0");
			break;
		}

		res = readLoginMessage(iop, conn, req);
		if (res != EKORVANE_OK) {
			NOTICE(iop, res, "failed to read server reply to client auth 0");
			break;
		}
		if (req->nr_len >= kLoginBuffer) {
			res = NOTICE(iop, EKORVANE_UNEXPECTED, "server reply to client auth 0 too long");
			break;
		}
		logdebug_src(NETCONN_LOGSRC, "C<= %s", req->nr_data);
		LoginServerAuth0 s0;
		res = parseLoginServerAuth0(req->nr_data, req->nr_len, &s0);
		if (res != EKORVANE_OK) {
			if (s0.result != 0)
				NOTICE(iop, res, "Server rejected client auth 0");
			else
				NOTICE(iop, res, "Failed to parse server response to client auth 0");
			break;
		}
		// The echo ties the reply to this request: a reply recorded from an earlier exchange
		// carries a different nonce.
		if (strcmp(s0.nonceC, nonceC) != 0) {
			res = NOTICE(iop, EKORVANE_UNEXPECTED, "Server response client nonce does not match");
			break;
		}

		char proof[NETCONN_PROOF_LENGTH + 1];
		// Uses the client's own nonceC and the server's nonceS and salt; the password goes into
		// the hash and into no message.
		res = computeLoginProof(NETCONN_CLIENT_IDENT, password, nonceC, s0.nonceS, s0.salt, proof, sizeof proof);
		if (res != EKORVANE_OK) {
			NOTICE(iop, res, "failed to write client auth 1");
			break;
		}
		n = zul_snprintf(
		    buf, sizeof buf, "{\"nonceC\":\"%s\",\"nonceS\":\"%s\",\"proof\":\"%s\"}", nonceC, s0.nonceS, proof);
		memset(proof, 0, sizeof proof);
		// Written out by hand instead of logging buf, which holds the proof.
		logdebug_src(NETCONN_LOGSRC, "C==> {\"nonceC\":\"%s\",\"nonceS\":\"%s\",\"proof\":\"***\"}", nonceC, s0.nonceS);
		res = sendLoginRequest(iop, conn, SMSG_AUTH_C1, buf, static_cast<size_t>(n));
		// Cleared before the result is tested, so the proof is overwritten whether or not the send
		// worked.
		memset(buf, 0, sizeof buf);
		if (res != EKORVANE_OK) {
			NOTICE(iop, res, "failed to write client auth 1");
			break;
		}

		res = readLoginMessage(iop, conn, req);
		if (res != EKORVANE_OK) {
			NOTICE(iop, res, "failed to read server reply to client auth 1");
			break;
		}
		logdebug_src(NETCONN_LOGSRC, "C<== %s", req->nr_data);
		// The last reply carries one number under "E": 0 lets the client in, anything else is the
		// error to return. The expected count of 2 is the object plus that number.
		uint32_t code = 0;
		if (parseJSON(req->nr_data, static_cast<int>(req->nr_len), nullptr, 0, "%O,E=%u", &members, &code) != 2) {
			res = NOTICE(iop, EKORVANE_UNEXPECTED, "failed to parse server reply to client auth 1");
			break;
		}
		if (code != 0) {
			res = NOTICE(iop, code, "server rejected client auth");
			break;
		}
		loginfo_src(NETCONN_LOGSRC, "connected to server '%s'", s0.srvname);
		// The name is replaced only after a full login, so a failed one leaves the old name in
		// place. The size passed is the string with its terminator.
		if (conn->serverName != nullptr)
			zul_free(conn->serverName, strlen(conn->serverName) + 1);
		conn->serverName = zul_strdup(s0.srvname);
	} while (false);
	zul_free(req, sizeof(NetRequest));
	return res;
}

// ---------------------------------------------------------------------------
// Server side

int startServerConnection(zul_iop *iop, IKorvaneServer *srv) {
	if (!KorvaneNet_isStarted())
		return EKORVANE_CLOSED;
	if (srv->password == nullptr)
		return NOTICE(iop, EKORVANE_INVALIDARG, "missing password");
	KorvaneNetConn *conn = srv->nc;
	// One deadline for the whole exchange, from the accept.
	const ExchangeDeadline deadline(srv->acceptedAt != 0 ? srv->acceptedAt : nowMs());
	NetRequest *req = static_cast<NetRequest *>(zul_alloc(sizeof(NetRequest), ZULM_SLEEP | ZULM_ZERO));
	int res = EKORVANE_OK;
	do {
		res = readLoginMessage(iop, conn, req);
		if (res != EKORVANE_OK) {
			NOTICE(iop, res, "failed to read client request header");
			break;
		}
		if (req->nr_type != MSG_CONNECT || req->nr_stype != SMSG_HANDSHAKE) {
			res = NOTICE(
			    iop, EKORVANE_INVALID, "client did not send a handshake request (%d/%d)", req->nr_type, req->nr_stype);
			break;
		}
		logdebug_src(NETCONN_LOGSRC, "S<= %s", req->nr_data);
		LoginHandshake hs;
		if (parseLoginHandshake(req->nr_data, req->nr_len, &hs) != EKORVANE_OK) {
			res = NOTICE(iop, EKORVANE_UNEXPECTED, "failed to parse client handshake json");
			break;
		}
		conn->ppmajor = hs.pmajor;
		conn->ppminor = hs.pminor;
		// The address is cleared first, so for a peer that is not IPv4 the flag is set but the
		// address stays all zero, with no family and no port.
		if (hs.dgram != 0) {
			KorvaneSetFlags(conn, NETCONN_DATAGRAM);
			memset(&conn->dgaddr, 0, sizeof conn->dgaddr);
			// Datagram events go to the client's own address on the port it
			// announced (IPv4 only).
			if (conn->addr.sa.sa_family == AF_INET) {
				conn->dgaddr.s4.sin_family = AF_INET;
				conn->dgaddr.s4.sin_addr = conn->addr.s4.sin_addr;
				conn->dgaddr.s4.sin_port = htons(static_cast<uint16_t>(hs.port));
			}
		}
		(void)setNetConnConnTypeStr(conn, hs.type);
		// Compares only the first three characters, so any type that begins with "www" gets the
		// flag.
		if (strncmp(hs.type, "www", 3) == 0)
			KorvaneSetFlags(conn, NETCONN_WWW);

		char buf[kLoginBuffer];
		const char *proto = conn->proto != nullptr ? conn->proto : NETCONN_PROTOCOL;
		// A client with another major version is told the server's version and the reason before
		// the connection is given up. Failure to send that reply is ignored, since
		// EKORVANE_BADVERSION is returned in either case.
		if (hs.pmajor != static_cast<int32_t>(conn->pmajor)) {
			logerr_src(NETCONN_LOGSRC, "'%s' client indicated unsupported protocol version %d", hs.type, hs.pmajor);
			const int n = mkJSON(buf, sizeof buf, "{type=%s,pmajor=%d,pminor=%d,result=%d}", proto,
			    static_cast<int>(conn->pmajor), static_cast<int>(conn->pminor), EKORVANE_UNSUPPORTED);
			if (n > 0 && static_cast<size_t>(n) < sizeof buf)
				(void)sendLoginRequest(nullptr, conn, SMSG_HANDSHAKE_REPLY, buf, static_cast<size_t>(n));
			res = NOTICE(
			    iop, EKORVANE_BADVERSION, "'%s' client indicated unsupported protocol version %d", hs.type, hs.pmajor);
			break;
		}
		const int n = mkJSON(buf, sizeof buf, "{type=%s,pmajor=%d,pminor=%d,result=%d}", proto,
		    static_cast<int>(conn->pmajor), static_cast<int>(conn->pminor), 0);
		if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
			res = NOTICE(iop, EKORVANE_UNEXPECTED, "failed to write handshake reply S0");
			break;
		}
		res = sendLoginRequest(iop, conn, SMSG_HANDSHAKE_REPLY, buf, static_cast<size_t>(n));
		if (res != EKORVANE_OK) {
			NOTICE(iop, res, "failed to write handshake reply S0");
			break;
		}
		res = serverAuthenticateClient(iop, srv->name, srv->password, conn);
		if (res != EKORVANE_OK)
			NOTICE(iop, res, "failed to authenticate client");
	} while (false);
	zul_free(req, sizeof(NetRequest));
	return res;
}

// Expects the handshake to be done. Messages out of order, unreadable texts and wrong nonces end
// it without a reply; only a checked proof, right or wrong, is answered. Called outside
// startServerConnection it has no shared deadline, and each message gets its own time-out.
int serverAuthenticateClient(zul_iop *iop, const char *serverName, const char *password, KorvaneNetConn *conn) {
	if (password == nullptr)
		return NOTICE(iop, EKORVANE_INVALIDARG, "missing password");
	NetRequest *req = static_cast<NetRequest *>(zul_alloc(sizeof(NetRequest), ZULM_SLEEP | ZULM_ZERO));
	int res = EKORVANE_OK;
	do {
		res = readLoginMessage(iop, conn, req);
		if (res != EKORVANE_OK) {
			NOTICE(iop, res, "failed to read client authentication request header");
			break;
		}
		if (req->nr_type != MSG_CONNECT || req->nr_stype != SMSG_AUTH_C0) {
			res = NOTICE(
			    iop, EKORVANE_INVALID, "client did not send an auth C0 request (%d/%d)", req->nr_type, req->nr_stype);
			break;
		}
		logdebug_src(NETCONN_LOGSRC, "S<= %s", req->nr_data);
		LoginAuth0 c0;
		if (parseLoginAuth0(req->nr_data, req->nr_len, &c0) != EKORVANE_OK) {
			res = NOTICE(iop, EKORVANE_UNEXPECTED, "failed to parse client authentication request header");
			break;
		}
		// The ident is a fixed text that also goes into the proof, not a user name, so there is
		// only the password to tell clients apart.
		if (strcmp(c0.ident, NETCONN_CLIENT_IDENT) != 0) {
			res = NOTICE(iop, EKORVANE_UNEXPECTED, "invalid client authentication request ident");
			break;
		}
		char nonceS[NETCONN_NONCE_LENGTH + 1];
		char salt[NETCONN_NONCE_LENGTH + 1];
		// Nonce and salt are drawn anew for each login, so a proof seen in one exchange does not
		// fit the next.
		res = createSalt(iop, nonceS, sizeof nonceS);
		if (res != EKORVANE_OK) {
			NOTICE(iop, res, "failed to generate server nonce");
			break;
		}
		res = createSalt(iop, salt, sizeof salt);
		if (res != EKORVANE_OK) {
			NOTICE(iop, res, "failed to generate server challenge salt");
			break;
		}
		char srvname[128];
		loginServerName(serverName, srvname, sizeof srvname);
		char buf[kLoginBuffer];
		const int n = zul_snprintf(buf, sizeof buf,
		    "{\"srvname\":\"%s\",\"result\":0,\"nonceC\":\"%s\",\"nonceS\":\"%s\",\"salt\":\"%s\",\"count\":1}",
		    srvname, c0.nonceC, nonceS, salt);
		// A long server name can fill the buffer. The login then fails here instead of sending
		// JSON that was cut off.
		if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
			res = NOTICE(iop, EKORVANE_UNEXPECTED, "failed to write initial connection request");
			break;
		}
		logdebug_src(NETCONN_LOGSRC, "S=> %s", buf);
		res = sendLoginRequest(iop, conn, SMSG_AUTH_S0, buf, static_cast<size_t>(n));
		if (res != EKORVANE_OK) {
			NOTICE(iop, res, "failed to write initial connection request");
			break;
		}

		res = readLoginMessage(iop, conn, req);
		if (res != EKORVANE_OK) {
			NOTICE(iop, res, "failed to read client response to server auth S0");
			break;
		}
		if (req->nr_type != MSG_CONNECT || req->nr_stype != SMSG_AUTH_C1) {
			res = NOTICE(
			    iop, EKORVANE_INVALID, "client did not send an auth C1 request (%d/%d)", req->nr_type, req->nr_stype);
			break;
		}
		LoginAuth1 c1;
		const int parsed = parseLoginAuth1(req->nr_data, req->nr_len, &c1);
		// The payload holds the client's proof. It is cleared as soon as c1 has its copy and
		// before either branch logs, which is why the failure branch reports only the length.
		memset(req->nr_data, 0, req->nr_len);
		if (parsed != EKORVANE_OK) {
			logdebug_src(NETCONN_LOGSRC, "S<== [%u bytes, not readable]", req->nr_len);
			res = NOTICE(iop, EKORVANE_UNEXPECTED, "failed to parse client response to server auth S0");
			break;
		}
		logdebug_src(
		    NETCONN_LOGSRC, "S<== {\"nonceC\":\"%s\",\"nonceS\":\"%s\",\"proof\":\"***\"}", c1.nonceC, c1.nonceS);
		// Compared with the nonce as kept in c0, the same text that was echoed to the client and
		// goes into the expected proof.
		if (strcmp(c1.nonceC, c0.nonceC) != 0) {
			res = NOTICE(iop, EKORVANE_UNEXPECTED, "client response client nonce does not match original");
			break;
		}
		if (strcmp(c1.nonceS, nonceS) != 0) {
			res = NOTICE(iop, EKORVANE_UNEXPECTED, "client response server nonce does not match");
			break;
		}
		char expected[NETCONN_PROOF_LENGTH + 1];
		// Built from the server's own nonceS and salt and the nonce kept from the first message;
		// from c1 only the proof is used.
		res = computeLoginProof(NETCONN_CLIENT_IDENT, password, c0.nonceC, nonceS, salt, expected, sizeof expected);
		if (res != EKORVANE_OK)
			break;
		res = loginProofEquals(expected, c1.proof) ? EKORVANE_OK : EKORVANE_ACCESS;
		// Both the expected proof and the received one are cleared here, so nothing below may use
		// c1.
		memset(expected, 0, sizeof expected);
		memset(&c1, 0, sizeof c1);
		if (res == EKORVANE_OK) {
			loginSucceeded(&conn->addr);
			loginfo_src(NETCONN_LOGSRC, "%P authenticated", conn);
		} else {
			// Guessing is slowed per source address; good logins from other
			// addresses run on their own threads and wait for nothing.
			uint32_t failed = 0;
			// Returns how long to wait and, through failed, the count for the log.
			const uint32_t delay = loginFailed(&conn->addr, &failed);
			logwarn_src(NETCONN_LOGSRC,
			    "%P: login refused: wrong password (%u in a row from this address, refused after %u ms)", conn, failed,
			    delay);
			// The wait comes before the reply, so the client learns of the refusal only after the
			// delay. It is not bound by the exchange deadline, but closing the connection ends it.
			waitUnlessClosing(conn, delay);
		}
		(void)_sendSimpleReply(conn, req->nr_reqseq, res, nullptr);
	} while (false);
	zul_free(req, sizeof(NetRequest));
	return res;
}

} // extern "C"

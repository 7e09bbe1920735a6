// The TXT record codec, and discovery and publishing when no DNS-SD daemon
// can be reached: enabling discovery and starting a published server come
// back with their answers, the server runs unpublished, nothing hangs.
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/korvane.h"
#include "korvane22/enums.h"
#include "korvane22/log.h"
#include "korvane22/net.h"
#include "netpeer.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "network/dnssd_layer.h"
#include "support/eventually.h"
#include "zul/kv.h"

using korvane_test::eventually;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<uint8_t>;

// Compares wire bytes with key and value lists for tables of TXT records, then runs the library
// against a bus address that leads nowhere. Small helpers turn lists of pairs into a kv and back,
// so that a case reads as plain data. NoDaemon sets the bus address before the library starts and
// gives each test a log file, where failures that no return code shows are looked up.
// DiscoveredEntries builds on it, holds networking itself and hands made-up discoveries straight
// to the remote-server manager. Its entries work on their own threads, so the tests wait for them
// to stop.
Entries entriesOf(kv *k) {
	Entries out;
	for (kvent *e = k != nullptr ? k->ents : nullptr; e != nullptr; e = e->next)
		out.emplace_back(e->key, e->value != nullptr ? e->value : "");
	return out;
}

// The caller frees the result with kvfree. The checks are EXPECT because the ASSERT forms cannot
// be used in a function that returns a value.
kv *kvOf(const Entries &entries) {
	kv *k = nullptr;
	EXPECT_EQ(newkv(&k), 0);
	for (const auto &e : entries)
		EXPECT_EQ(kvadd(k, nullptr, e.first.c_str(), e.second.c_str()), 0);
	return k;
}

// One entry in wire form: a length byte, then the text, so "auth=n" becomes 6 and its six
// characters. The text may have at most 255 bytes; at 256 the length byte would wrap to 0.
Bytes entry(const std::string &text) {
	Bytes b(text.size() + 1);
	b[0] = static_cast<uint8_t>(text.size());
	memcpy(b.data() + 1, text.data(), text.size());
	return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// ---------------------------------------------------------------------------
// Encoding

struct EncodeCase {
	const char *what;
	Entries entries;
	int result;
	Bytes wire;
};

void PrintTo(const EncodeCase &c, std::ostream *os) { *os << c.what; }

class TxtEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(TxtEncode, BuildsTheWireFormOrRefuses) {
	const EncodeCase &c = GetParam();
	kv *k = kvOf(c.entries);
	uint8_t *buffer = nullptr;
	uint16_t length = 0;
	EXPECT_EQ(mkTXTRecord(k, &buffer, &length), c.result);
	if (c.result == 0) {
		EXPECT_EQ(Bytes(buffer, buffer + length), c.wire);
	} else {
		EXPECT_EQ(buffer, nullptr);
		EXPECT_EQ(length, 0);
	}
	// Also reached after a refusal, with a null buffer and length 0, so freeTXTRecord has to take
	// those.
	freeTXTRecord(&buffer, length);
	kvfree(&k);
}

const std::string k254(254, 'k');
// Sized for the edge of the length byte: "k=" and this value make 2 + 253 = 255 bytes, the most
// one entry can hold.
const std::string v253(253, 'v');

// An empty value is written as the key alone, without '=', so b becomes the bytes 1, 'b'. Each
// full entry takes 1 + 2 + 253 = 256 bytes. Tests are named by index, since a GoogleTest name may
// not hold the spaces of the descriptions; adding new cases at the end keeps the old names.
INSTANTIATE_TEST_SUITE_P(Cases, TxtEncode,
    ::testing::Values(EncodeCase{"a value and an empty value", {{"a", "1"}, {"b", ""}}, 0, {3, 'a', '=', '1', 1, 'b'}},
        EncodeCase{"no entries", {}, 0, {}}, EncodeCase{"a key of 254 bytes alone", {{k254, ""}}, 0, entry(k254)},
        EncodeCase{"a key of 255 bytes", {{k254 + "k", ""}}, EKORVANE_INVALID, {}},
        EncodeCase{"key, '=' and value of 255 bytes", {{"k", v253}}, 0, entry("k=" + v253)},
        EncodeCase{"key, '=' and value of 256 bytes", {{"k", v253 + "v"}}, EKORVANE_INVALID, {}},
        // Four entries of 256 bytes on the wire make 1024.
        EncodeCase{"a record of 1024 bytes", {{"a", v253}, {"b", v253}, {"c", v253}, {"d", v253}}, 0,
            concat({entry("a=" + v253), entry("b=" + v253), entry("c=" + v253), entry("d=" + v253)})},
        EncodeCase{"a record of 1025 bytes", {{"a", v253}, {"b", v253}, {"c", v253}, {"d", v253}, {"e", ""}},
            EKORVANE_INVALID, {}}),
    [](const ::testing::TestParamInfo<EncodeCase> &info) { return "case" + std::to_string(info.index); });

TEST(TxtEncodeNull, ANullKvIsAnEmptyRecord) {
	// Junk starting values, so that the test sees whether both outputs are really written.
	uint8_t *buffer = reinterpret_cast<uint8_t *>(1);
	uint16_t length = 7;
	EXPECT_EQ(mkTXTRecord(nullptr, &buffer, &length), 0);
	EXPECT_EQ(buffer, nullptr);
	EXPECT_EQ(length, 0);
}

// ---------------------------------------------------------------------------
// Decoding: every record lies in a heap block of exactly its size, so that
// a read past its end is caught by the address sanitizer.

struct DecodeCase {
	const char *what;
	Bytes wire;
	int result;
	Entries entries;
};

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.what; }

class TxtDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TxtDecode, ReadsEntriesOrRefusesTheRecord) {
	const DecodeCase &c = GetParam();
	// The pointer is non-null for the empty record too, so it is the length 0 that makes it empty;
	// TxtDecodeNull covers a null buffer with a length.
	std::unique_ptr<uint8_t[]> exact(new uint8_t[c.wire.size() + (c.wire.empty() ? 1 : 0)]);
	// data() of an empty vector may be null, and memcpy must not be given a null pointer even for
	// 0 bytes.
	if (!c.wire.empty())
		memcpy(exact.get(), c.wire.data(), c.wire.size());
	kv *k = reinterpret_cast<kv *>(1);
	EXPECT_EQ(parseTXTRecord(exact.get(), static_cast<uint16_t>(c.wire.size()), &k), c.result) << c.what;
	// A refused record and an empty one both leave the kv null; the return value,
	// EKORVANE_UNEXPECTED or 0, tells them apart.
	if (c.result != 0 || c.wire.empty()) {
		EXPECT_EQ(k, nullptr) << c.what;
	} else {
		EXPECT_EQ(entriesOf(k), c.entries) << c.what;
	}
	kvfree(&k);
}

const std::string v254(254, 'v');

// A key alone and a key with a bare '=' decode alike. A length that reaches past the end refuses
// the whole record, even when earlier entries were good: in {3, 'a', '=', '1', 3, 'b', '='} the
// second entry claims 3 bytes and 2 are left. A 255-byte key is read here although mkTXTRecord
// refuses to write one.
INSTANTIATE_TEST_SUITE_P(Cases, TxtDecode,
    ::testing::Values(DecodeCase{"empty record", {}, 0, {}},
        DecodeCase{"key and value", {4, 'a', '=', 'b', 'c'}, 0, {{"a", "bc"}}},
        DecodeCase{"key without value", {1, 'b'}, 0, {{"b", ""}}},
        DecodeCase{"key with an empty value", {2, 'b', '='}, 0, {{"b", ""}}},
        DecodeCase{"split at the first '='", {5, 'a', '=', 'b', '=', 'c'}, 0, {{"a", "b=c"}}},
        DecodeCase{"a zero-length entry", {0, 1, 'x'}, 0, {{"", ""}, {"x", ""}}},
        DecodeCase{"the later entry of a key wins", {3, 'k', '=', '1', 3, 'k', '=', '2'}, 0, {{"k", "2"}}},
        DecodeCase{"a 255-byte entry", entry("k=" + v253), 0, {{"k", v253}}},
        DecodeCase{"a 255-byte key", entry(k254 + "k"), 0, {{k254 + "k", ""}}},
        DecodeCase{"entries in order", concat({entry("txtvers=1"), entry("srvname=lab"), entry("auth=n")}), 0,
            {{"txtvers", "1"}, {"srvname", "lab"}, {"auth", "n"}}},
        DecodeCase{
            "a length byte of 200 with 10 bytes left", concat({Bytes{200}, Bytes(10, 'x')}), EKORVANE_UNEXPECTED, {}},
        DecodeCase{"a length byte one past the end", {3, 'a', '=', '1', 3, 'b', '='}, EKORVANE_UNEXPECTED, {}},
        DecodeCase{"a length byte as the last byte", {1, 'a', 1}, EKORVANE_UNEXPECTED, {}},
        DecodeCase{"a length byte of 255 with 254 bytes left", concat({Bytes{255}, Bytes(254, 'x')}),
            EKORVANE_UNEXPECTED, {}}),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return "case" + std::to_string(info.index); });

TEST(TxtDecodeNull, ANullBufferIsNoRecord) {
	kv *k = reinterpret_cast<kv *>(1);
	EXPECT_EQ(parseTXTRecord(nullptr, 12, &k), 0);
	EXPECT_EQ(k, nullptr);
}

TEST(TxtRoundTrip, TheServersRecordComesBackInItsOrder) {
	// The same five entries, in the same order, that the namespace test expects from a running
	// server with a password. Vectors are compared, so a changed order fails.
	const Entries server = {
	    {"txtvers", "1"}, {"srvname", "lab"}, {"protocolmajor", "2"}, {"protocolpminor", "1"}, {"auth", "y"}};
	kv *k = kvOf(server);
	uint8_t *buffer = nullptr;
	uint16_t length = 0;
	ASSERT_EQ(mkTXTRecord(k, &buffer, &length), 0);
	kv *back = nullptr;
	ASSERT_EQ(parseTXTRecord(buffer, length, &back), 0);
	EXPECT_EQ(entriesOf(back), server);
	kvfree(&back);
	freeTXTRecord(&buffer, length);
	kvfree(&k);
}

// ---------------------------------------------------------------------------
// No DNS-SD daemon: the system bus this process would reach the daemon
// through does not exist.

class NoDaemon : public ::testing::Test {
  protected:
	static void SetUpTestSuite() {
		// Set before the library starts, so that it opens no bus connection with the real address,
		// and left set for the rest of the process. DiscoveredEntries inherits this function, so
		// the library is initialised and finalised once for each of the two suites.
		setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvane-no-bus", 1);
		Korvane22Initialize();
	}
	static void TearDownTestSuite() { Korvane22Finalize(); }
	void SetUp() override {
		char dir[] = "/tmp/korvane-zeroconf.XXXXXX";
		ASSERT_NE(mkdtemp(dir), nullptr);
		dir_ = dir;
		ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, (dir_ + "/test.log").c_str()), 0);
	}
	void TearDown() override {
		// The log is switched off before its file is removed, and rmdir needs the directory empty.
		KorvaneLog_disable();
		unlink((dir_ + "/test.log").c_str());
		rmdir(dir_.c_str());
		EXPECT_TRUE(eventually([] { return KorvaneNet_isStarted() == 0; }));
	}
	// Reads the file afresh on each call, so it can be polled while messages are still being
	// written. A file that cannot be opened reads as empty.
	std::string log() const {
		std::ifstream in(dir_ + "/test.log");
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}
	std::string dir_;
};

TEST_F(NoDaemon, EnablingDiscoveryAnswersAndHoldsNoNetworking) {
	::testing::internal::CaptureStderr();
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(KorvaneNet_enableServerDiscovery(KORVANESERVER_DEVICEREMOTE), EKORVANE_UNEXPECTED);
	const auto took = std::chrono::steady_clock::now() - start;
	const std::string err = ::testing::internal::GetCapturedStderr();
	// The browse is tried five times, a second apart, then given up.
	EXPECT_LT(took, korvane_test::scaled(std::chrono::seconds(30)));
	EXPECT_EQ(err.find("WARNING"), std::string::npos) << "the DNS-SD library's start-up warning: " << err;
	// The failed enable must have given back its hold on networking by the time it returns, hence
	// a plain check without waiting.
	EXPECT_EQ(KorvaneNet_isStarted(), 0);
	EXPECT_TRUE(
	    eventually([&] { return log().find("DNSServiceBrowse() failed: missing service?") != std::string::npos; }));
	EXPECT_EQ(KorvaneNet_disableServerDiscovery(KORVANESERVER_DEVICEREMOTE), 0);
}

TEST_F(NoDaemon, KindsOutsideOneToSevenTouchNothing) {
	EXPECT_EQ(KorvaneNet_enableServerDiscovery(KORVANESERVER_NONE), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(KorvaneNet_enableServerDiscovery(static_cast<KorvaneServerType>(8)), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(KorvaneNet_disableServerDiscovery(static_cast<KorvaneServerType>(9)), 0);
	EXPECT_EQ(KorvaneNet_isStarted(), 0);
}

TEST_F(NoDaemon, APublishedServerRunsUnpublished) {
	const int port = korvane_test::freePort();
	KorvaneServer *server = nullptr;
	// Starting answers 0 even though the record cannot be published, so the failure has to be read
	// from the log.
	ASSERT_EQ(KorvaneNet_startServer(KORVANENET_FLAG_PUBLISH, AF_INET, "lab", "127.0.0.1", port, "", &server), 0);
	const std::string line = "to publish '_korvane22server._tcp' on port " + std::to_string(port);
	EXPECT_TRUE(eventually([&] { return log().find(line) != std::string::npos; })) << log();
	// It accepts clients all the same.
	korvane_test::RawClient client(port);
	EXPECT_TRUE(client.connected());
	EXPECT_EQ(KorvaneNet_stopServer(&server), 0);
}

TEST_F(NoDaemon, PublishingAndLookingUpFail) {
	KorvaneMDNSPublication *publication = nullptr;
	EXPECT_EQ(KorvaneNet_publishmdns(&publication, "x", nullptr, "_korvane22server._tcp", 5000, nullptr),
	    EKORVANE_NETUNAVAIL);
	EXPECT_EQ(publication, nullptr);
	EXPECT_EQ(KorvaneNet_publishmdns(nullptr, "x", nullptr, "_korvane22server._tcp", 5000, nullptr), EKORVANE_FAULT);
	// publication is still null after the failed publish, so this is the case of a handle that was
	// never filled.
	EXPECT_EQ(KorvaneNet_unpublishmdns(&publication), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneNet_unpublishmdns(nullptr), EKORVANE_FAULT);

	zul_sockaddr address;
	kv *txt = nullptr;
	EXPECT_EQ(Zeroconf_lookup(nullptr, nullptr, 0, "x", "nohost.local.", "_korvane22server._tcp", "local.", AF_INET,
	              &address, &txt),
	    EKORVANE_UNEXPECTED);
	EXPECT_EQ(txt, nullptr);
	EXPECT_EQ(
	    Zeroconf_lookup(nullptr, nullptr, 0, "x", nullptr, "_korvane22server._tcp", "local.", AF_INET, &address, &txt),
	    EKORVANE_FAULT);
}

// ---------------------------------------------------------------------------
// Discovered device servers in the remote-server manager, reported without
// a daemon: each look-up fails at once, so an entry's thread ends after its
// first attempt.

uint32_t entryFlags(const char *name) {
	uint32_t flags = 0;
	return networkControlEntryState(name, &flags, nullptr) == 0 ? flags : 0;
}

// Also true for a name with no entry, as entryFlags gives 0 for it, so the result of discover has
// to be checked first.
bool stopped(const char *name) { return (entryFlags(name) & NETCONTROL_RUNNING) == 0; }

// Stands for a browse listener: the manager only keeps and compares it.
ZeroconfListenerHandle fakeListener(uintptr_t n) { return reinterpret_cast<ZeroconfListenerHandle>(n); }

int discover(const char *name, ZeroconfListenerHandle listener = fakeListener(0x10)) {
	return KorvaneNet_discoveredServer(
	    listener, 0, 3, KORVANESERVER_DEVICEREMOTE, name, "host-x.local.", "_korvane22server._tcp", "local.", 5661);
}

class DiscoveredEntries : public NoDaemon {
  protected:
	void SetUp() override {
		NoDaemon::SetUp();
		// No discovery is enabled in these tests, so this call is what holds networking while the
		// entries run.
		KorvaneNet_start();
	}
	void TearDown() override {
		// Has to come before NoDaemon::TearDown, which waits for networking to have stopped.
		KorvaneNet_stop();
		NoDaemon::TearDown();
	}
};

TEST_F(DiscoveredEntries, AFailedLookUpEndsTheEntryUntilItIsDiscoveredAgain) {
	ASSERT_EQ(discover("lab"), 0);
	uint32_t f = entryFlags("lab");
	EXPECT_NE(f & NETCONTROL_MDNS, 0u);
	EXPECT_NE(f & NETCONTROL_ADVERTISED, 0u);
	EXPECT_EQ(f & NETCONTROL_USER, 0u);
	ASSERT_TRUE(eventually([] { return stopped("lab"); }));
	f = entryFlags("lab");
	EXPECT_NE(f & NETCONTROL_LOOKUPFAILED, 0u);
	EXPECT_EQ(f & NETCONTROL_CONNECTED, 0u);
	EXPECT_TRUE(eventually([&] { return log().find("Zeroconf_lookup() failed") != std::string::npos; }));

	// Withdrawing the record takes away the ADVERTISED flag but keeps the entry, which is why the
	// next discovery is logged as a rediscovery.
	EXPECT_EQ(KorvaneNet_undiscoveredServer("lab"), 0);
	EXPECT_EQ(entryFlags("lab") & NETCONTROL_ADVERTISED, 0u);
	EXPECT_EQ(KorvaneNet_undiscoveredServer("nobody"), EKORVANE_NOENT);

	// Rediscovery clears the failure and runs the entry again.
	ASSERT_EQ(discover("lab"), 0);
	EXPECT_NE(entryFlags("lab") & NETCONTROL_ADVERTISED, 0u);
	// Both runs end stopped with LOOKUPFAILED set, so this log line is what shows that the entry
	// was taken up again.
	EXPECT_TRUE(
	    eventually([&] { return log().find("network control entry for lab rediscovered") != std::string::npos; }));
	ASSERT_TRUE(eventually([] { return stopped("lab"); }));
	EXPECT_NE(entryFlags("lab") & NETCONTROL_LOOKUPFAILED, 0u);
}

TEST_F(DiscoveredEntries, ANameHeldByAnAddedOrNameOnlyEntryIsRefused) {
	ASSERT_EQ(KorvaneNet_addServer("byaddr", "127.0.0.1", korvane_test::freePort(), "", 0), 0);
	EXPECT_EQ(discover("byaddr"), EKORVANE_EXIST);
	EXPECT_EQ(entryFlags("byaddr") & NETCONTROL_MDNS, 0u);
	EXPECT_NE(entryFlags("byaddr") & NETCONTROL_USER, 0u);
	EXPECT_EQ(KorvaneNet_removeServer("byaddr"), 0);

	// Disabling a name without an entry makes one that merely holds the name. Unlike the password
	// placeholder in the next test, it blocks a discovery.
	ASSERT_EQ(KorvaneNet_disableServer("nameonly", 0), 0);
	EXPECT_EQ(discover("nameonly"), EKORVANE_EXIST);
	EXPECT_EQ(entryFlags("nameonly") & (NETCONTROL_MDNS | NETCONTROL_ENABLED), 0u);

	// And the other way round: a discovered name cannot be added by address.
	ASSERT_EQ(discover("found"), 0);
	EXPECT_EQ(KorvaneNet_addServer("found", "127.0.0.1", 1, "", 0), EKORVANE_DUPLICATE);
	EXPECT_EQ(KorvaneNet_discoveredServer(fakeListener(0x10), 0, 0, KORVANESERVER_DEVICEREMOTE, "x", nullptr,
	              "_korvane22server._tcp", "local.", 1),
	    EKORVANE_FAULT);
}

TEST_F(DiscoveredEntries, APasswordSetBeforehandIsTakenOverByTheDiscovery) {
	// Setting a password for an unknown name makes a PLACEHOLDER entry, which the discovery turns
	// into a discovered one instead of answering EKORVANE_EXIST.
	ASSERT_EQ(KorvaneNet_setServerPassword("later", "pw"), 0);
	EXPECT_NE(entryFlags("later") & NETCONTROL_PLACEHOLDER, 0u);
	ASSERT_EQ(discover("later"), 0);
	const uint32_t f = entryFlags("later");
	EXPECT_EQ(f & NETCONTROL_PLACEHOLDER, 0u);
	EXPECT_NE(f & NETCONTROL_MDNS, 0u);
	EXPECT_NE(f & NETCONTROL_ADVERTISED, 0u);
	ASSERT_TRUE(eventually([] { return stopped("later"); }));
}

TEST_F(DiscoveredEntries, ClosingTheListenerRemovesOnlyItsEntries) {
	ASSERT_EQ(discover("mine", fakeListener(0x10)), 0);
	ASSERT_EQ(discover("other", fakeListener(0x20)), 0);
	ASSERT_TRUE(eventually([] { return stopped("mine") && stopped("other"); }));
	releaseMDNSControlEntries(fakeListener(0x10));
	// The removed entry leaves the registry at once; the reaper frees it.
	EXPECT_EQ(networkControlEntryState("mine", nullptr, nullptr), EKORVANE_NOENT);
	EXPECT_EQ(entryFlags("other") & NETCONTROL_REMOVED, 0u);
	EXPECT_TRUE(eventually([] { return networkControlRemovedEntries() == 0; }, std::chrono::seconds(15)));
	// entryFlags gives 0 for a missing entry too, so this check is the one that proves the second
	// listener's entry is still there.
	EXPECT_EQ(networkControlEntryState("other", nullptr, nullptr), 0);
}

} // namespace

// A client against a server that means it harm: announcements with texts
// too long for the parser's pool, more devices than a connection may
// hold, datagrams that fail their checks sent to the client's UDP port,
// and messages that fail one after the other on a connection that carries
// on. None of it may leak, grow without bound or end the connection.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/device.h"
#include "core/devicereg.h"
#include "core/korvane.h"
#include "core/object.h"
#include "core/stats.h"
#include "korvane22/enums.h"
#include "korvane22/library.h"
#include "korvane22/log.h"
#include "network/client_guard.h"
#include "network/conn.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/scripted_peer.h"
#include "zul/zul_notice.h"

namespace {

using korvane_test::Bytes;
using korvane_test::ScriptedPeer;
using korvane_test::WireMessage;

const KorvaneUniqueDeviceDef *usbHubRow() {
	const uint32_t uid = korvane_test::findRowOfClass(KORVCLASS_HUB, KORVCONN_USB);
	return uid != 0 ? &Korvane_Unique_Device_Def[uid - 1] : nullptr;
}

// An attach message's payload with the given texts; every other key holds
// the USB hub's row, or no row's values (vendor 0) when row is null.
std::string attachJson(const std::string &type, uint64_t korv, const std::string &label, const std::string &desc,
    const std::string &fwstr, const char *index = "0", const KorvaneUniqueDeviceDef *row = usbHubRow()) {
	return "{\"type\":\"" + type + "\",\"korv\":" + std::to_string(korv) +
	       ",\"parent\":0,\"vendorID\":" + std::to_string(row != nullptr ? row->vendorID : 0) +
	       ",\"productID\":" + std::to_string(row != nullptr ? row->productID : 0) +
	       ",\"interfaceNum\":" + std::to_string(row != nullptr ? row->interfaceNum : 0) +
	       ",\"version\":" + std::to_string(row != nullptr ? row->versionLow : 0) +
	       ",\"serialNumber\":61001,\"label\":\"" + label + "\",\"index\":" + index +
	       ",\"tarnID\":0,\"hubPort\":0,\"desc\":\"" + desc + "\",\"fwstr\":\"" + fwstr + "\"}";
}

// Runs one message through the client's request handler, as the reader
// does; its code.
int deliver(KorvaneNetConn *nc, uint8_t type, uint8_t subtype, const std::string &payload) {
	std::unique_ptr<NetRequest> m(new NetRequest());
	m->nr_magic = NR_MAGIC;
	m->nr_flags = NR_EVENT;
	m->nr_type = type;
	m->nr_stype = subtype;
	m->nr_len = static_cast<uint32_t>(payload.size());
	payload.copy(m->nr_data, payload.size());
	zul_iop *iop = zul_iop_alloc();
	int stop = 0;
	const int res = handleDeviceClientRequest(iop, nc, m.get(), &stop);
	zul_iop_release(&iop);
	return res;
}

// The devices that the connection's server has mirrored here.
int mirrorsOf(KorvaneNetConn *nc) {
	int count = 0;
	KorvaneLockDevices();
	KorvaneDevice *d;
	FOREACH_DEVICE(d) {
		const KorvaneNetworkConnection *conn = KorvaneNetworkConnectionCast(d->conn);
		if (conn != nullptr && conn->netConn == nc)
			count++;
	}
	KorvaneUnlockDevices();
	return count;
}

// Bytes the heap holds in use now (glibc's count).
size_t heapInUse() { return mallinfo2().uordblks; }

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
	return true;
#else
	return false;
#endif
#else
	return false;
#endif
}

// The library's log written to a file for the test's length.
class LogFile {
  public:
	LogFile() {
		char tmpl[] = "/tmp/clienthostileXXXXXX";
		const int fd = mkstemp(tmpl);
		EXPECT_GE(fd, 0);
		if (fd >= 0)
			::close(fd);
		path_ = tmpl;
		EXPECT_EQ(KorvaneLog_enable(KORVANE_LOG_WARNING, path_.c_str()), 0);
	}
	~LogFile() {
		KorvaneLog_disable();
		unlink(path_.c_str());
	}
	// Everything logged so far; logging stops.
	std::string text() {
		KorvaneLog_disable();
		std::ifstream f(path_);
		std::stringstream ss;
		ss << f.rdbuf();
		return ss.str();
	}

  private:
	std::string path_;
};

size_t occurrences(const std::string &text, const std::string &what) {
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
		n++;
	return n;
}

class HostileServer : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	static void TearDownTestSuite() { Korvane22Finalize(); }
};

// Handlers fed directly, on a connection that no reader runs.
class HostileMessages : public HostileServer {
  protected:
	void SetUp() override {
		ASSERT_NE(usbHubRow(), nullptr);
		nc = peer.connectNetConn(NETCONNTYPE_CLIENT);
		nc->ppmajor = 2;
		nc->ppminor = 1;
	}
	void TearDown() override {
		korvane_test::closeNetConn(&nc);
		EXPECT_EQ(mirrorsOf(nc), 0);
	}

	ScriptedPeer peer;
	KorvaneNetConn *nc = nullptr;
};

TEST_F(HostileMessages, AttachTextsBeyondThePoolAreFreed) {
	const std::string big(600, 'x');
	const std::string huge(16000, 'y');
	struct Case {
		const char *name;
		std::string payload;
	} cases[] = {
	    // No row has vendor 0: nothing is built, the texts still went through.
	    {"long label and texts after it", attachJson("USB", 1, big, big, big, "0", nullptr)},
	    {"long description and firmware", attachJson("USB", 2, "l", huge, huge, "0", nullptr)},
	    {"long type, unknown to the client", attachJson(big, 3, big, big, big)},
	    {"texts read, then a value that does not convert", attachJson(big, 4, big, big, big, "\"x\"")},
	    {"texts read, then a key missing", "{\"type\":\"" + big + "\",\"korv\":5,\"label\":\"" + big + "\"}"},
	};
	// The library's own memory is taken before the measure starts.
	for (const Case &c : cases)
		(void)deliver(nc, MSG_DEVICE, SMSG_DEVICE_ATTACH, c.payload);
	const size_t before = heapInUse();
	constexpr int kRounds = 200;
	for (int round = 0; round < kRounds; round++)
		for (const Case &c : cases) {
			SCOPED_TRACE(c.name);
			(void)deliver(nc, MSG_DEVICE, SMSG_DEVICE_ATTACH, c.payload);
		}
	EXPECT_EQ(mirrorsOf(nc), 0);
	// Under the sanitizers their leak check at exit judges; their heap is
	// not glibc's.
	if (!sanitized()) {
		const size_t after = heapInUse();
		// Leaked copies would come to more than 1,800 bytes per message.
		EXPECT_LT(after > before ? after - before : 0, size_t{64 * 1024}) << "heap grew by " << after - before;
	}
}

TEST_F(HostileMessages, AttachedMirrorWithLongTextsKeepsItsLabelCut) {
	const std::string big(600, 'x');
	const KorvaneUniqueDeviceDef *row = usbHubRow();
	std::string payload = attachJson("USB", 7, big, big, big);
	// The hub's own row, so that the mirror is built.
	ASSERT_EQ(deliver(nc, MSG_DEVICE, SMSG_DEVICE_ATTACH, payload), 0);
	ASSERT_EQ(mirrorsOf(nc), 1);
	KorvaneDevice *d = nullptr;
	ASSERT_EQ(getNetworkDevice(nc, 7, &d), 0);
	EXPECT_EQ(d->deviceInfo.UDD, row);
	EXPECT_EQ(strlen(d->deviceInfo.label), sizeof d->deviceInfo.label - 1);
	KorvaneRelease(&d);
}

TEST_F(HostileMessages, AnnouncementsPastTheDeviceLimitAreRefused) {
	LogFile log;
	constexpr int kLimit = KORVANE_CLIENT_MAX_DEVICES;
	static_assert(kLimit >= 1000 && kLimit <= 10000, "a few thousand devices per server");
	uint64_t korv = 100;
	for (int i = 0; i < kLimit; i++)
		ASSERT_EQ(deliver(nc, MSG_DEVICE, SMSG_DEVICE_ATTACH, attachJson("USB", korv++, "l", "d", "")), 0) << i;
	ASSERT_EQ(mirrorsOf(nc), kLimit);
	// Past the limit: handled, nothing built, the connection goes on.
	for (int i = 0; i < 50; i++)
		EXPECT_EQ(deliver(nc, MSG_DEVICE, SMSG_DEVICE_ATTACH, attachJson("USB", korv++, "l", "d", "")), 0);
	EXPECT_EQ(mirrorsOf(nc), kLimit);
	KorvaneDevice *refused = nullptr;
	EXPECT_EQ(getNetworkDevice(nc, korv - 1, &refused), EKORVANE_NOENT);
	// A hub-port device under a mirrored hub counts as well.
	EXPECT_EQ(deliver(nc, MSG_DEVICE, SMSG_DEVICE_ATTACH,
	              "{\"type\":\"TARN\",\"korv\":" + std::to_string(korv++) +
	                  ",\"parent\":100,\"vendorID\":0,\"productID\":0,\"interfaceNum\":0,\"version\":100,"
	                  "\"serialNumber\":0,\"label\":\"\",\"index\":0,\"tarnID\":3,\"hubPort\":0,\"desc\":\"\","
	                  "\"fwstr\":\"\"}"),
	    0);
	EXPECT_EQ(mirrorsOf(nc), kLimit);

	// A detach makes room for one more.
	ASSERT_EQ(deliver(nc, MSG_DEVICE, SMSG_DEVICE_DETACH, "{\"korv\":101,\"parent\":0}"), 0);
	EXPECT_EQ(mirrorsOf(nc), kLimit - 1);
	EXPECT_EQ(deliver(nc, MSG_DEVICE, SMSG_DEVICE_ATTACH, attachJson("USB", korv, "l", "d", "")), 0);
	EXPECT_EQ(mirrorsOf(nc), kLimit);
	KorvaneDevice *last = nullptr;
	EXPECT_EQ(getNetworkDevice(nc, korv, &last), 0);
	if (last != nullptr)
		KorvaneRelease(&last);

	// Logged once each time the limit is reached, not once per refusal.
	const std::string text = log.text();
	EXPECT_EQ(occurrences(text, "devices mirrored from this server, the most one connection may hold"), 2u) << text;
	EXPECT_NE(text.find(std::to_string(kLimit) + " devices mirrored"), std::string::npos) << text;
}

// A failing request costs the connection nothing: the read step keeps its
// notices to itself, so the reader's chain does not grow with each one.
int failing(zul_iop *iop, KorvaneNetConn *, NetRequest *req, int *) {
	const int code = req->nr_stype == 99 ? EKORVANE_PIPE : EKORVANE_INVALIDARG;
	return zul_iop_addnotice(iop, nullptr, static_cast<uint32_t>(code), __FILE__, __LINE__, __func__,
	    "request %d refused", static_cast<int>(req->nr_reqseq));
}

int noticesIn(zul_iop *iop) {
	int n = 0;
	zul_iop_walknotices(
	    iop, [](zul_notice *, void *ctx, int) { ++*static_cast<int *>(ctx); }, &n, 0);
	return n;
}

TEST_F(HostileMessages, FailedRequestsLeaveTheReadersChainEmpty) {
	nc->requestfn = failing;
	LogFile log;
	zul_iop *chain = zul_iop_alloc();
	constexpr int kFailures = 40;
	for (int i = 1; i <= kFailures; i++) {
		ASSERT_TRUE(peer.send(korvane_test::message(NR_EVENT, static_cast<uint16_t>(i), 0, 30, 50, "{}")));
		int stop = 0;
		int res;
		do
			res = handleNetworkRequest(chain, nc, &stop);
		while (res == EKORVANE_TIMEOUT);
		ASSERT_EQ(res, EKORVANE_OK) << i;
		EXPECT_EQ(noticesIn(chain), 0) << "after failure " << i;
	}
	// A failure that ends the connection hands on its own notices only.
	ASSERT_TRUE(peer.send(korvane_test::message(NR_EVENT, 77, 0, 30, 99, "{}")));
	int stop = 0;
	int res;
	do
		res = handleNetworkRequest(chain, nc, &stop);
	while (res == EKORVANE_TIMEOUT);
	EXPECT_EQ(res, EKORVANE_PIPE);
	EXPECT_EQ(noticesIn(chain), 2) << "the step's notice and the handler's";
	zul_iop_release(&chain);

	// Each failure's line shows that failure alone.
	const std::string text = log.text();
	EXPECT_EQ(occurrences(text, "msgtype:30/50 failed"), size_t{kFailures}) << text;
	EXPECT_EQ(occurrences(text, "request 1 refused"), 1u) << text;
	EXPECT_EQ(occurrences(text, "request 39 refused"), 1u) << text;
	EXPECT_EQ(occurrences(text, "request 77 refused"), 1u) << text;
}

// The library's client logged in to the scripted server, its reader
// running.
class HostileConnection : public HostileServer {
  protected:
	void SetUp() override {
		(void)getKorvaneStat("client.tasks", &tasksBefore);
		bool served = false;
		std::thread login([&] { served = server.acceptClient() && server.serveLogin(&dgramPort); });
		const int res = clientConnect(
		    AF_INET, "127.0.0.1", server.port(), "pw", NETCONN_PROTOCOL, 2, 1, handleDeviceClientRequest, nullptr, &nc);
		login.join();
		ASSERT_EQ(res, 0);
		ASSERT_TRUE(served);
		ASSERT_NE(dgramPort, 0) << "the client asked for no datagrams";
		KorvaneSetFlags(nc, NETCONN_DATAGRAM_ACTIVE);
	}
	void TearDown() override {
		// As the remote-server manager stops a connection: its reader ends
		// and closes it.
		if (nc != nullptr)
			stopAndWaitForKorvaneNetConnThread(nc);
		korvane_test::closeNetConn(&nc);
		EXPECT_TRUE(korvane_test::eventually([&] {
			uint32_t tasks = 0;
			(void)getKorvaneStat("client.tasks", &tasks);
			return tasks == tasksBefore;
		}));
	}

	// True when the client answers a keep-alive sent on the stream.
	bool answersOnTheStream() {
		const uint16_t seq = ++serverSeq;
		if (!server.send(korvane_test::message(NR_EVENT, seq, 0, MSG_COMMAND, SMSG_KEEPALIVE, "")))
			return false;
		return answered(seq);
	}
	// True when the client's reply to the message numbered seq comes.
	bool answered(uint16_t seq) {
		WireMessage m;
		while (server.receiveMessage(m)) {
			if ((m.flags & NR_REPLY) != 0 && m.repseq == seq && m.type == MSG_COMMAND && m.subtype == SMSG_KEEPALIVE)
				return true;
		}
		return false;
	}

	// True when the client's datagram-started event comes on the stream.
	bool datagramStartAnswered() {
		WireMessage m;
		while (server.receiveMessage(m)) {
			if (m.type == MSG_CONNECT && m.subtype == SMSG_DGRAM_STARTED)
				return true;
		}
		return false;
	}

	ScriptedPeer server{ScriptedPeer::AsServer{}};
	KorvaneNetConn *nc = nullptr;
	uint16_t dgramPort = 0;
	uint16_t serverSeq = 100;
	uint32_t tasksBefore = 0;
};

TEST_F(HostileConnection, DatagramsThatFailTheirChecksAreDroppedAndCounted) {
	using korvane_test::datagram;
	// From the server's own address: any local process can send these.
	const int local = korvane_test::udpSocket("127.0.0.1");
	const int stranger = korvane_test::udpSocket("127.0.0.2");
	Bytes badMagic = datagram(NR_EVENT, 1, MSG_COMMAND, SMSG_KEEPALIVE, "", 50);
	badMagic[3] = 0x4C;
	Bytes overLong = datagram(NR_EVENT, 1, 30, 70, std::string(NETCONN_MAXDGPAYLOAD, 'd'), 51);
	overLong[4] = 0xF5; // 501
	overLong[5] = 0x01;
	Bytes badLength = datagram(NR_EVENT, 1, 30, 70, std::string(16, 'x'), 52);
	badLength[4] = 10;
	struct Case {
		const char *name;
		int from;
		Bytes bytes;
		bool dropped;
	} cases[] = {
	    {"13 bytes of garbage", local, Bytes(13, 0x41), true},
	    {"empty", local, Bytes{}, true},
	    {"a header alone that claims 7 bytes", local, korvane_test::header(NR_MAGIC, 7, NR_EVENT, 1, 0, 30, 70), true},
	    {"bad magic", local, badMagic, true},
	    {"length over 500", local, overLong, true},
	    {"size is not length + 24", local, badLength, true},
	    {"from another host", stranger, datagram(NR_EVENT, 7, MSG_CONNECT, SMSG_DGRAM_START, "", 900), true},
	    {"a good datagram start", local, datagram(NR_EVENT, 8, MSG_CONNECT, SMSG_DGRAM_START, "", 1), false},
	    {"the same number again", local, datagram(NR_EVENT, 9, MSG_CONNECT, SMSG_DGRAM_START, "", 1), true},
	    // Well formed, but of kinds a server never sends by datagram.
	    {"a keep-alive", local, datagram(NR_EVENT, 10, MSG_COMMAND, SMSG_KEEPALIVE, "", 2), true},
	    {"a device attach", local,
	        datagram(NR_EVENT, 11, MSG_DEVICE, SMSG_DEVICE_ATTACH, attachJson("USB", 9, "l", "d", ""), 3), true},
	    {"a request", local, datagram(NR_REQUEST, 12, MSG_DEVICE, SMSG_BRIDGEPACKET, "{}", 4), true},
	    {"a reply", local, datagram(NR_REPLY, 13, MSG_COMMAND, SMSG_REPLY, "{\"E\":0}", 5), true},
	    {"the next good one", local, datagram(NR_EVENT, 14, MSG_CONNECT, SMSG_DGRAM_START, "", 6), false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const uint64_t before = netDroppedDatagrams();
		ASSERT_TRUE(korvane_test::udpSend(c.from, dgramPort, c.bytes));
		if (c.dropped) {
			EXPECT_TRUE(korvane_test::eventually([&] { return netDroppedDatagrams() > before; }));
			EXPECT_TRUE(answersOnTheStream()) << "the connection ended";
		} else {
			// The datagram start is answered on the stream.
			EXPECT_TRUE(datagramStartAnswered());
		}
		EXPECT_EQ(netDroppedDatagrams(), before + (c.dropped ? 1 : 0));
	}
	EXPECT_EQ(KorvaneCKFlags(nc, NETCONN_CLOSED), 0u);
	EXPECT_EQ(mirrorsOf(nc), 0) << "a device came in by datagram";
	::close(local);
	::close(stranger);
}

// The reader's chain holds no notices of the messages it got past: each
// failure's line shows that failure alone, and so does the line the
// reader ends with.
TEST_F(HostileConnection, TheReadersLinesShowOneFailureEach) {
	LogFile log;
	constexpr int kBad = 30;
	for (int i = 0; i < kBad; i++)
		ASSERT_TRUE(server.send(korvane_test::message(
		    NR_EVENT, static_cast<uint16_t>(200 + i), 0, MSG_DEVICE, SMSG_DEVICE_ATTACH, "{\"type\":1}")));
	// Answered after all of them: the reader has been through them.
	ASSERT_TRUE(answersOnTheStream()) << "the connection ended";
	server.close();
	ASSERT_TRUE(korvane_test::eventually([&] {
		uint32_t tasks = 0;
		(void)getKorvaneStat("client.tasks", &tasks);
		return tasks == tasksBefore;
	}));
	// The log's records (each starts a line with its level); repeats of
	// one record may be folded by the logger.
	const std::string text = log.text();
	std::vector<std::string> records;
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);) {
		const bool starts = line.rfind("ERR [", 0) == 0 || line.rfind("WARN [", 0) == 0;
		if (starts || records.empty())
			records.emplace_back();
		records.back() += line + "\n";
	}
	size_t failed = 0;
	for (const std::string &r : records) {
		if (r.find("msgtype:30/50 failed") != std::string::npos) {
			failed++;
			EXPECT_EQ(occurrences(r, "invalid json in device attach"), 1u) << r;
		}
		if (r.find("clientHandleMessage() for") != std::string::npos) {
			EXPECT_EQ(occurrences(r, "invalid json in device attach"), 0u) << r;
		}
	}
	EXPECT_GE(failed, 1u) << text;
	EXPECT_EQ(occurrences(text, "clientHandleMessage() for"), 1u) << text;
}

} // namespace

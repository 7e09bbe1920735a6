// An RFID reader served from another process: device_server_tool plugs a
// scripted reader with outputs and serves it; a client in this process
// opens the reader channel over the network, sees the tag the reader
// reports and its loss once the reports stop, and switches the antenna,
// which the server's driver accepts.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/korvane.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "korvane22/rfid.h"
#include "network/netpeer.h"
#include "support/eventually.h"
#include "support/scripted_server.h"

namespace {

using korvane_test::eventually;

constexpr int kSerial = 45301;

using korvane_test::ScriptedServer;

struct Tags {
	std::mutex mu;
	std::vector<std::string> seen; // "+text" for a tag, "-text" for a loss
	std::vector<std::string> copy() {
		std::lock_guard<std::mutex> g(mu);
		return seen;
	}
};

void onTag(KorvaneRFIDHandle, void *ctx, const char *tag, KorvaneRFID_Protocol) {
	auto *t = static_cast<Tags *>(ctx);
	std::lock_guard<std::mutex> g(t->mu);
	t->seen.push_back(std::string("+") + tag);
}

void onTagLost(KorvaneRFIDHandle, void *ctx, const char *tag, KorvaneRFID_Protocol) {
	auto *t = static_cast<Tags *>(ctx);
	std::lock_guard<std::mutex> g(t->mu);
	t->seen.push_back(std::string("-") + tag);
}

TEST(RfidServed, ReaderInAnotherProcessReportsItsTagToANetworkClient) {
	Korvane22Initialize();
	const int port = korvane_test::freePort();
	// A reader with outputs and no state echo (row 26).
	ScriptedServer server(port, "device row=26 serial=" + std::to_string(kSerial) + " inlen=64 outlen=8\n");
	ASSERT_EQ(server.line(), "ready");

	ASSERT_EQ(KorvaneNet_addServer("far", "127.0.0.1", port, "pw", 0), 0);
	KorvaneRFIDHandle reader = nullptr;
	ASSERT_EQ(KorvaneRFID_create(&reader), 0);
	KorvaneHandle ch = &reader->header;
	Tags tags;
	ASSERT_EQ(KorvaneRFID_setOnTagHandler(reader, onTag, &tags), 0);
	ASSERT_EQ(KorvaneRFID_setOnTagLostHandler(reader, onTagLost, &tags), 0);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(ch, kSerial), 0);
	ASSERT_EQ(Korvane_setIsRemote(ch, 1), 0);
	ASSERT_EQ(Korvane_openWaitForAttachment(ch, 20000), 0);

	EXPECT_EQ(server.run("report serial=" + std::to_string(kSerial) + " bytes=00deadbeef01"), "ok");
	ASSERT_TRUE(eventually([&] { return tags.copy().size() >= 2; }, std::chrono::seconds(20)));
	EXPECT_EQ(tags.copy(), (std::vector<std::string>{"+deadbeef01", "-deadbeef01"}));
	char text[30];
	KorvaneRFID_Protocol protocol{};
	ASSERT_EQ(KorvaneRFID_getLastTag(reader, text, sizeof text, &protocol), 0);
	EXPECT_STREQ(text, "deadbeef01");
	EXPECT_EQ(protocol, PROTOCOL_EM4100);

	EXPECT_EQ(KorvaneRFID_setAntennaEnabled(reader, 0), 0);
	EXPECT_EQ(KorvaneRFID_setAntennaEnabled(reader, 1), 0);
	// Writing needs the reader/writer: refused by the served reader.
	EXPECT_EQ(KorvaneRFID_write(reader, "0102030405", PROTOCOL_EM4100, 0), EKORVANE_UNSUPPORTED);

	EXPECT_EQ(Korvane_close(ch), 0);
	EXPECT_EQ(KorvaneRFID_delete(&reader), 0);
	EXPECT_EQ(KorvaneNet_removeServer("far"), 0);
	Korvane22Finalize();
}

} // namespace

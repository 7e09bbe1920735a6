// Dictionary change events over the network: a client whose handler is
// held while the server sends more changes than the soft queue limit gets
// every change, in order, once the handler goes on; none is shed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/dispatch.h"
#include "core/korvane.h"
#include "korvane22/dictionary.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "support/eventually.h"
#include "support/served_pair.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSerial = 47522;

// A port on 127.0.0.1 that nothing listens on right now.
int freePort() {
	const int s = ::socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int port = -1;
	socklen_t n = sizeof a;
	if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
	    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) == 0)
		port = ntohs(a.sin_port);
	::close(s);
	return port;
}

// A dictionary channel opened remotely on the dictionary of the serial
// number, with the add handler given.
KorvaneDictionaryHandle openRemote(int serial, KorvaneDictionary_OnAddCallback onAdd, void *ctx) {
	KorvaneDictionaryHandle d = nullptr;
	EXPECT_EQ(KorvaneDictionary_create(&d), EKORVANE_OK);
	KorvaneHandle h = reinterpret_cast<KorvaneHandle>(d);
	EXPECT_EQ(Korvane_setDeviceSerialNumber(h, serial), EKORVANE_OK);
	EXPECT_EQ(Korvane_setIsRemote(h, 1), EKORVANE_OK);
	if (onAdd != nullptr) {
		EXPECT_EQ(KorvaneDictionary_setOnAddHandler(d, onAdd, ctx), EKORVANE_OK);
	}
	EXPECT_EQ(Korvane_openWaitForAttachment(h, 10000), EKORVANE_OK);
	return d;
}

// The keys the client's add handler saw, in order; the first call waits
// until the hold is let go, so that the client's event queue fills.
struct HeldAdds {
	std::mutex mu;
	std::condition_variable cv;
	std::vector<std::string> keys;
	bool held = true;

	static void handler(KorvaneDictionaryHandle, void *ctx, const char *key, const char *) {
		auto *self = static_cast<HeldAdds *>(ctx);
		std::unique_lock<std::mutex> lock(self->mu);
		self->keys.emplace_back(key != nullptr ? key : "");
		self->cv.notify_all();
		self->cv.wait_for(lock, korvane_test::scaled(30s), [self] { return !self->held; });
	}
	size_t count() {
		std::lock_guard<std::mutex> lock(mu);
		return keys.size();
	}
	void release() {
		std::lock_guard<std::mutex> lock(mu);
		held = false;
		cv.notify_all();
	}
};

class DispatchStateEvents : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	static void TearDownTestSuite() { Korvane22Finalize(); }
};

// Two client connections to one server, so that one opener's changes go
// to the other: the server is added twice on the client, and the second
// channel attaches through the second mirror.
TEST_F(DispatchStateEvents, AHeldClientGetsEveryChangePastTheSoftLimit) {
	const int port = freePort();
	ASSERT_GT(port, 0);
	KorvaneServer *server = nullptr;
	ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "lab", "127.0.0.1", port, "pw", &server), 0);
	ASSERT_EQ(KorvaneDictionary_addDictionary(kSerial, "state"), 0);
	ASSERT_EQ(KorvaneNet_addServer("near", "127.0.0.1", port, "pw", 0), 0);
	ASSERT_EQ(KorvaneNet_addServer("far", "127.0.0.1", port, "pw", 0), 0);
	ASSERT_TRUE(korvane_test::eventually([] { return korvane_test::networkMirrorCount(kSerial) == 2; }));

	HeldAdds adds;
	struct Releaser {
		HeldAdds &adds;
		~Releaser() { adds.release(); }
	} releaser{adds};
	KorvaneDictionaryHandle held = openRemote(kSerial, HeldAdds::handler, &adds);
	KorvaneDictionaryHandle writer = openRemote(kSerial, nullptr, nullptr);
	KorvaneChannel *heldCh = reinterpret_cast<KorvaneChannel *>(held);

	// The first change holds the held client's dispatcher in the handler.
	ASSERT_EQ(KorvaneDictionary_add(writer, "k0", "v"), EKORVANE_OK);
	ASSERT_TRUE(korvane_test::eventually([&] { return adds.count() == 1; }));

	// Many more than the soft limit reach its queue meanwhile.
	const int more = 3 * DISPATCH_OUTQUEUE_SOFT_LIMIT;
	for (int i = 1; i <= more; i++)
		ASSERT_EQ(KorvaneDictionary_add(writer, ("k" + std::to_string(i)).c_str(), "v"), EKORVANE_OK) << i;
	EXPECT_TRUE(korvane_test::eventually([&] { return dispatchQueueCount(heldCh, 0) == static_cast<uint32_t>(more); }))
	    << "queued on the client: " << dispatchQueueCount(heldCh, 0);

	adds.release();
	EXPECT_TRUE(korvane_test::eventually([&] { return adds.count() == static_cast<size_t>(more + 1); }))
	    << "changes seen: " << adds.count();
	{
		std::lock_guard<std::mutex> lock(adds.mu);
		for (size_t i = 0; i < adds.keys.size(); i++)
			EXPECT_EQ(adds.keys[i], "k" + std::to_string(i));
	}

	KorvaneHandle h = reinterpret_cast<KorvaneHandle>(writer);
	EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
	h = reinterpret_cast<KorvaneHandle>(held);
	EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
	EXPECT_EQ(KorvaneNet_removeServer("near"), EKORVANE_OK);
	EXPECT_EQ(KorvaneNet_removeServer("far"), EKORVANE_OK);
	EXPECT_EQ(KorvaneNet_stopServer(&server), 0);
	EXPECT_EQ(KorvaneDictionary_removeDictionary(kSerial), 0);
}

} // namespace

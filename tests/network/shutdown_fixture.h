// Helpers of the tests of networking across the library's shut-down: the
// thread counters of the network layer, the state of remote-server entries,
// and a device served by this process's own device server on 127.0.0.1,
// mirrored by a remote server of the same process, with a remote channel
// opened on it. Unlike ServedPair, nothing here needs the library to keep
// running until the end: a Korvane_finalize may come at any time, and the
// pieces are given back afterwards (after Korvane22Initialize).
#ifndef KORVANE_TEST_NETWORK_SHUTDOWN_FIXTURE_H
#define KORVANE_TEST_NETWORK_SHUTDOWN_FIXTURE_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/devices.h"
#include "core/stats.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "netpeer.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/served_pair.h"
#include "util/pconf.h"

namespace korvane_test {

// The counters of every kind of thread of the network layer.
inline const char *const kNetworkThreadCounters[] = {"server.accepttasks", "server.clienttasks",
    "server.keepalivetasks", "client.tasks", "server.netcontrol.entrytasks", "discovery.dispatchers",
    "discovery.listeners"};

inline uint32_t statValue(const char *key) {
	uint32_t v = 0;
	(void)getKorvaneStat(key, &v);
	return v;
}

// "name=count" of every networking thread counter that is not 0; empty when
// no networking thread runs.
inline std::string liveNetworkThreads() {
	std::string live;
	for (const char *key : kNetworkThreadCounters) {
		const uint32_t v = statValue(key);
		if (v != 0)
			live += std::string(live.empty() ? "" : " ") + key + "=" + std::to_string(v);
	}
	return live;
}

// The entry flags of a remote server (0 when no entry has the name).
inline uint32_t remoteFlags(const char *name) {
	uint32_t flags = 0;
	return networkControlEntryState(name, &flags, nullptr) == 0 ? flags : 0;
}

inline bool remoteConnected(const char *name) { return (remoteFlags(name) & NETCONTROL_CONNECTED) != 0; }

// Client connections logged in to this process's device servers.
inline int loggedInClients() {
	pconf *pc = nullptr;
	if (openServersToPConf(&pc) != 0)
		return -1;
	const int cnt = pconf_get32(pc, -1, "cnt");
	pconf_release(&pc);
	return cnt;
}

// A fake device with a digital output, served on 127.0.0.1 by the server
// "lab" and mirrored by the remote server "near" of the same process.
class ServedDevice {
  public:
	static constexpr const char *kServer = "lab";
	static constexpr const char *kRemote = "near";

	explicit ServedDevice(int serial) : serial_(serial) {
		const uint32_t uid = findRowWithChannel(KORVCONN_USB, KORVCHCLASS_DIGITALOUTPUT);
		if (uid != 0)
			dev_ = std::make_unique<FakeDevice>(uid, serial);
	}
	// Call after the library was started again when a shut-down came.
	~ServedDevice() = default;
	ServedDevice(const ServedDevice &) = delete;
	ServedDevice &operator=(const ServedDevice &) = delete;

	// Attaches the device, starts the server on port (0: a free one), adds
	// the remote server and, with waitMirrored, waits until the device is
	// mirrored.
	testing::AssertionResult start(int port = 0, bool waitMirrored = true) {
		if (!dev_)
			return testing::AssertionFailure() << "no USB row with a digital output";
		setDeviceConnType(*dev_, KORVCONN_USB);
		if (dev_->attach() != 0)
			return testing::AssertionFailure() << "the device did not attach";
		port_ = port != 0 ? port : freePort();
		if (int res = KorvaneNet_startServer(0, AF_INET, kServer, "127.0.0.1", port_, "pw", &server_); res != 0)
			return testing::AssertionFailure() << "the server did not start: " << res;
		if (int res = KorvaneNet_addServer(kRemote, "127.0.0.1", port_, "pw", 0); res != 0)
			return testing::AssertionFailure() << "the remote server was not added: " << res;
		if (waitMirrored && !waitForMirror())
			return testing::AssertionFailure() << "the device was not mirrored";
		return testing::AssertionSuccess();
	}

	bool waitForMirror() {
		const int serial = serial_;
		const KorvaneUniqueDeviceDef *row = dev_->row();
		const bool ok =
		    eventually([serial, row] { return networkMirrorCount(serial, row) == 1; }, std::chrono::seconds(10));
		// Announced as a USB device; it opens as the virtual device it is.
		setDeviceConnType(*dev_, KORVCONN_VIRTUAL);
		return ok;
	}

	// A remote channel on the mirrored device, with detach and attach
	// counts, opened and attached (null on failure).
	KorvaneChannel *openRemote() {
		KorvaneChannelHandle handle = nullptr;
		if (createTypedKorvaneChannelHandle(&handle, KORVCHCLASS_DIGITALOUTPUT) != EKORVANE_OK)
			return nullptr;
		KorvaneHandle h = &handle->header;
		if (Korvane_setDeviceSerialNumber(h, serial_) != 0 || Korvane_setChannel(h, 0) != 0 ||
		    Korvane_setIsRemote(h, 1) != 0 || Korvane_setOnAttachHandler(h, onAttach, &attaches) != 0 ||
		    Korvane_setOnDetachHandler(h, onDetach, &detaches) != 0 ||
		    Korvane_openWaitForAttachment(h, static_cast<uint32_t>(waitMs(10000))) != 0) {
			(void)Korvane_delete(&h);
			return nullptr;
		}
		return handle;
	}

	// The server's handle; cleared once the test stopped it or a shut-down
	// freed it.
	KorvaneServer **server() { return &server_; }
	void forgetServer() { server_ = nullptr; }
	int port() const { return port_; }
	FakeDevice &device() { return *dev_; }

	std::atomic<int> attaches{0};
	std::atomic<int> detaches{0};

  private:
	static void onAttach(KorvaneHandle, void *ctx) { static_cast<std::atomic<int> *>(ctx)->fetch_add(1); }
	static void onDetach(KorvaneHandle, void *ctx) { static_cast<std::atomic<int> *>(ctx)->fetch_add(1); }

	int serial_;
	int port_ = 0;
	std::unique_ptr<FakeDevice> dev_;
	KorvaneServer *server_ = nullptr;
};

} // namespace korvane_test

#endif // KORVANE_TEST_NETWORK_SHUTDOWN_FIXTURE_H

// A channel served by this library's own device server on 127.0.0.1 and
// opened remotely by a client of the same library, in one process.
//
// The pair builds a fake device from the definition row carrying a channel
// definition (a device of a hub-port row sits on port 2 of a fake USB hub
// of the same serial number), starts a device server, and adds that server on the
// client twice, under the names "near" and "far": two client connections,
// each mirroring the device, so that a second network opener can be tried
// (both mirrors carry the server's own name, so a channel matches either;
// one whose slot is taken on one mirror attaches through the other). Once
// both mirrors are attached, open() opens the channel remotely and waits
// until it is attached, its status applied and its initial events run.
//
//   korvane_test::ServedPair pair(channelUid, 1234);
//   ASSERT_TRUE(pair.start());
//   KorvaneChannel *ch = nullptr;
//   ASSERT_EQ(pair.open(&ch), EKORVANE_OK);
//   ... pair.served() is the server's channel, pair.device() the device
//
// The destructor closes what open() opened, removes both servers from the
// client, stops the server and detaches the device. The library must be
// started (Korvane22Initialize) while a pair lives.
#ifndef KORVANE_TEST_SUPPORT_SERVED_PAIR_H
#define KORVANE_TEST_SUPPORT_SERVED_PAIR_H

#include <stdint.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "korvane22/devices.h"
#include "korvane22/net.h"
#include "support/fake_device.h"

namespace korvane_test {

// Network mirrors in the registry with that serial number and, unless row
// is null, that definition row.
int networkMirrorCount(int serial, const KorvaneUniqueDeviceDef *row = nullptr);

// Sets the connection type of a fake device, under the device list's lock.
void setDeviceConnType(FakeDevice &dev, KorvaneConnectionType type);

class ServedPair {
  public:
	// The names the server is added under on the client.
	static constexpr const char *kNear = "near";
	static constexpr const char *kFar = "far";

	ServedPair(uint32_t channelUid, int serialNumber);
	~ServedPair();
	ServedPair(const ServedPair &) = delete;
	ServedPair &operator=(const ServedPair &) = delete;

	// Starts the server, adds it on the client under both names and waits
	// until both mirrors of the device (and of its hub) are attached.
	testing::AssertionResult start();

	// Creates a channel of the definition's class and index on the device,
	// opens it remotely and waits
	// for the attach at most timeoutMs (scaled): the open's code. On
	// success *out is the attached channel, kept until the pair goes (or
	// close() is called); on failure *out is null and nothing is left open.
	// beforeOpen, when given, runs on the channel before it is opened.
	KorvaneReturnCode open(KorvaneChannel **out, uint32_t timeoutMs = 10000,
	    void (*beforeOpen)(KorvaneChannel *, void *) = nullptr, void *ctx = nullptr);
	// Closes and deletes a channel made by open().
	void close(KorvaneChannel **channel);

	FakeDevice &device() { return *dev_; }
	const KorvaneUniqueChannelDef *definition() const { return ucd_; }
	// The unique index of the channel on the device.
	int servedIndex() const { return uniqueIndex_; }
	int serialNumber() const { return serial_; }
	// The server's channel serving the client, or null when none is
	// attached on the device (a reference kept by the pair).
	KorvaneChannel *served();

  private:
	const KorvaneUniqueChannelDef *ucd_ = nullptr;
	int serial_ = 0;
	int uniqueIndex_ = -1;
	std::unique_ptr<FakeDevice> hub_; // the parent of a hub-port device
	std::unique_ptr<FakeDevice> dev_;
	KorvaneServer *server_ = nullptr;
	bool added_[2] = {false, false};
	std::vector<KorvaneChannel *> opened_;
	std::vector<KorvaneChannel *> served_;
};

} // namespace korvane_test

#endif // KORVANE_TEST_SUPPORT_SERVED_PAIR_H

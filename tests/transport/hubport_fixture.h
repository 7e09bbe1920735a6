// The fixture of the hub-port end-to-end tests: a scripted USB platform
// with a simulated smart hub plugged, channels opened on its ports through
// the C API, the device packets in their port framing, and a recorder of
// the values a channel's change events carried.
#ifndef KORVANE_TESTS_TRANSPORT_HUBPORT_FIXTURE_H
#define KORVANE_TESTS_TRANSPORT_HUBPORT_FIXTURE_H

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/channel.h"
#include "korvane22/dcmotor.h"
#include "korvane22/digitalinput.h"
#include "korvane22/distancesensor.h"
#include "korvane22/digitaloutput.h"
#include "korvane22/handle.h"
#include "korvane22/humiditysensor.h"
#include "korvane22/library.h"
#include "korvane22/temperaturesensor.h"
#include "korvane22/voltageinput.h"
#include "korvane22/voltageoutput.h"
#include "korvane22/voltageratioinput.h"
#include "support/eventually.h"
#include "support/hub_simulator.h"
#include "support/scripted_platform.h"

using korvane_test::eventually;
using korvane_test::HubSimulator;
using korvane_test::ScriptedPlatform;

namespace hubport_e2e {

using Bytes = std::vector<uint8_t>;

inline constexpr int kSerial = 5240;

using korvane_test::waitMs;

inline bool isAttached(KorvaneHandle h) {
	int attached = 0;
	return Korvane_getAttached(h, &attached) == EKORVANE_OK && attached != 0;
}

// A device packet (type byte, then payload) with its header for a slot of
// the device: the short form (the length) for slot 0, the long form (0x40
// with the length, then the slot) for the others.
inline Bytes framed(int slot, const Bytes &packet) {
	Bytes out;
	if (slot == 0) {
		out.push_back(static_cast<uint8_t>(packet.size()));
	} else {
		out.push_back(static_cast<uint8_t>(0x40 | (packet.size() + 1)));
		out.push_back(static_cast<uint8_t>(slot));
	}
	for (uint8_t b : packet)
		out.push_back(b);
	return out;
}

// The values a channel's change events carried, in order.
struct Readings {
	std::mutex mu;
	std::vector<double> values;
	void add(double v) {
		std::lock_guard<std::mutex> lock(mu);
		values.push_back(v);
	}
	size_t size() {
		std::lock_guard<std::mutex> lock(mu);
		return values.size();
	}
	double last() {
		std::lock_guard<std::mutex> lock(mu);
		return values.empty() ? NAN : values.back();
	}
};

class HubPortE2E : public ::testing::Test {
  protected:
	void SetUp() override {
		Korvane_resetLibrary();
		platform_ = std::make_unique<ScriptedPlatform>();
		hub_ = std::make_unique<HubSimulator>(*platform_, kSerial);
	}
	void TearDown() override {
		hub_.reset();
		platform_.reset();
		Korvane_resetLibrary();
	}

	// Opens the channel on the hub's port. A bare port (hubPortDevice) is
	// put into the channel's port mode by the library; the simulated hub
	// applies the command and the next scan attaches the mode's device.
	::testing::AssertionResult openOnPort(KorvaneHandle ch, int port, bool hubPortDevice) {
		if (Korvane_setDeviceSerialNumber(ch, kSerial) != EKORVANE_OK || Korvane_setHubPort(ch, port) != EKORVANE_OK ||
		    Korvane_setIsHubPortDevice(ch, hubPortDevice ? 1 : 0) != EKORVANE_OK)
			return ::testing::AssertionFailure() << "the channel's settings were refused";
		// A device on the port is there already: the open returns once the
		// channel is attached and initialised.
		if (!hubPortDevice) {
			const KorvaneReturnCode res = Korvane_openWaitForAttachment(ch, static_cast<uint32_t>(waitMs(5000)));
			if (res != EKORVANE_OK)
				return ::testing::AssertionFailure() << "the open failed: " << res;
			return ::testing::AssertionSuccess();
		}
		if (Korvane_open(ch) != EKORVANE_OK)
			return ::testing::AssertionFailure() << "the open was refused";
		// Attached is not yet initialised: the attach sends the channel's
		// defaults to the port and enables it before it ends.
		const bool attached = eventually(
		    [&] {
			    hub_->scan();
			    return isAttached(ch) && KorvaneCKFlags(ch, KORVANE_ATTACHING_FLAG) == 0;
		    },
		    std::chrono::seconds(10));
		if (!attached)
			return ::testing::AssertionFailure() << "the channel did not attach on port " << port;
		return ::testing::AssertionSuccess();
	}

	// The device packets the port received after the first `from`.
	std::vector<Bytes> sentSince(int port, size_t from) {
		std::vector<Bytes> out;
		const auto sent = hub_->sentToPort(port);
		for (size_t i = from; i < sent.size(); i++)
			out.push_back(sent[i].bytes);
		return out;
	}

	std::unique_ptr<ScriptedPlatform> platform_;
	std::unique_ptr<HubSimulator> hub_;
};

} // namespace hubport_e2e

#endif

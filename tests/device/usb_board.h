// What the tests of the USB board drivers share: a scripted platform with
// one board plugged by its definition row, channels opened on it through
// the C API, and a log of the events the channels' handlers saw, as text
// in arrival order.
#ifndef KORVANE_TEST_DEVICE_USB_BOARD_H
#define KORVANE_TEST_DEVICE_USB_BOARD_H

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/channel.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/scripted_platform.h"

namespace usb_board {

using Bytes = std::vector<uint8_t>;

inline int waitMs(int ms) { return static_cast<int>(korvane_test::scaled(std::chrono::milliseconds(ms)).count()); }

// Events as text lines, in arrival order.
class EventLog {
  public:
	void add(const std::string &line) {
		std::lock_guard<std::mutex> g(mu_);
		lines_.push_back(line);
	}
	void addf(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
		char buf[512];
		va_list va;
		va_start(va, fmt);
		vsnprintf(buf, sizeof buf, fmt, va);
		va_end(va);
		add(buf);
	}
	std::vector<std::string> lines() {
		std::lock_guard<std::mutex> g(mu_);
		return lines_;
	}
	size_t size() {
		std::lock_guard<std::mutex> g(mu_);
		return lines_.size();
	}
	void clear() {
		std::lock_guard<std::mutex> g(mu_);
		lines_.clear();
	}
	// Waits until the log holds at least n lines.
	bool waitFor(size_t n) {
		return korvane_test::eventually([&] { return size() >= n; });
	}
	// Waits until a line equal to the text is in the log.
	bool waitForLine(const std::string &line) {
		return korvane_test::eventually([&] {
			for (const std::string &l : lines())
				if (l == line)
					return true;
			return false;
		});
	}

  private:
	std::mutex mu_;
	std::vector<std::string> lines_;
};

inline void logError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *text) {
	static_cast<EventLog *>(ctx)->addf("error %d %s", static_cast<int>(code), text);
}

class UsbBoardTest : public ::testing::Test {
  protected:
	void SetUp() override { Korvane_resetLibrary(); }
	void TearDown() override {
		for (KorvaneChannel *&c : channels_)
			korvane_test::closeChannel(&c);
		platform_.reset();
		Korvane_resetLibrary();
	}

	korvane_test::ScriptedId plug(uint32_t row, int serial, uint16_t inLength = 64) {
		korvane_test::ScriptedDeviceSpec spec = korvane_test::ScriptedDeviceSpec::fromRow(row, serial);
		spec.inputReportLength = inLength;
		spec.outputReportLength = 64;
		return platform_->plug(spec);
	}
	// Opens the channel of the class and index on the board, with its error
	// handler writing to log; null when it did not attach.
	KorvaneChannel *open(Korvane_ChannelClass cls, int serial, int index, EventLog *log) {
		KorvaneChannel *ch = korvane_test::openChannel(cls, serial, index);
		if (ch == nullptr)
			return nullptr;
		channels_.push_back(ch);
		if (log != nullptr) {
			EXPECT_EQ(Korvane_setOnErrorHandler(reinterpret_cast<KorvaneHandle>(ch), logError, log), EKORVANE_OK);
		}
		return ch;
	}
	// Hands the reports to the driver and waits until it handled them.
	void push(korvane_test::ScriptedId id, const std::vector<Bytes> &reports) {
		for (const Bytes &r : reports)
			platform_->pushReport(id, r);
		ASSERT_TRUE(platform_->waitIdle(id, waitMs(5000)));
	}
	std::vector<Bytes> sentBytes(korvane_test::ScriptedId id) {
		std::vector<Bytes> out;
		for (const auto &r : platform_->sent(id))
			out.push_back(r.bytes);
		return out;
	}

	// The events of the tests' handlers; outlives the channels.
	EventLog log_;
	std::unique_ptr<korvane_test::ScriptedPlatform> platform_ = std::make_unique<korvane_test::ScriptedPlatform>();
	std::vector<KorvaneChannel *> channels_;
};

} // namespace usb_board

#endif // KORVANE_TEST_DEVICE_USB_BOARD_H

// What the tests of the USB board drivers share: a scripted platform with
// boards plugged by their definition row, channels opened on them through
// the C API with their handlers installed before the open, the events the
// handlers saw (as text lines in arrival order, or per channel as values),
// and the output reports a board received.
#ifndef KORVANE_TEST_DEVICE_USB_BOARD_H
#define KORVANE_TEST_DEVICE_USB_BOARD_H

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/object.h"
#include "korvane22/capacitivetouch.h"
#include "korvane22/digitalinput.h"
#include "korvane22/encoder.h"
#include "korvane22/frequencycounter.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/phsensor.h"
#include "korvane22/voltageinput.h"
#include "korvane22/voltageratioinput.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/scripted_platform.h"

namespace usb_board {

using Bytes = std::vector<uint8_t>;
using korvane_test::eventually;
using korvane_test::ScriptedDeviceSpec;
using korvane_test::ScriptedId;
using korvane_test::ScriptedPlatform;

using korvane_test::waitMs;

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

// The value and error events one channel raised, in order. A value event
// is its arguments as doubles; a touch end is recorded as {-1}.
struct Recorder {
	std::mutex mu;
	std::vector<std::vector<double>> values;
	std::vector<std::pair<int, std::string>> errors;

	void value(std::vector<double> v) {
		std::lock_guard<std::mutex> lock(mu);
		values.push_back(std::move(v));
	}
	size_t valueCount() {
		std::lock_guard<std::mutex> lock(mu);
		return values.size();
	}
	size_t errorCount() {
		std::lock_guard<std::mutex> lock(mu);
		return errors.size();
	}
	std::vector<std::vector<double>> takeValues() {
		std::lock_guard<std::mutex> lock(mu);
		return std::exchange(values, {});
	}
	std::vector<std::pair<int, std::string>> takeErrors() {
		std::lock_guard<std::mutex> lock(mu);
		return std::exchange(errors, {});
	}
	// Waits until at least n value events were recorded.
	bool waitValues(size_t n) {
		return eventually([&] { return valueCount() >= n; });
	}
	bool waitErrors(size_t n) {
		return eventually([&] { return errorCount() >= n; });
	}
};

inline Recorder *rec(void *ctx) { return static_cast<Recorder *>(ctx); }

inline void onError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *text) {
	std::lock_guard<std::mutex> lock(rec(ctx)->mu);
	rec(ctx)->errors.emplace_back(static_cast<int>(code), text != nullptr ? text : "");
}

// Installs the value handlers of the channel's class.
inline void installValueHandlers(KorvaneChannel *ch, Recorder *r) {
	switch (ch->class_) {
	case KORVCHCLASS_VOLTAGEINPUT:
		KorvaneVoltageInput_setOnVoltageChangeHandler(
		    reinterpret_cast<KorvaneVoltageInputHandle>(ch),
		    [](KorvaneVoltageInputHandle, void *ctx, double v) { rec(ctx)->value({v}); }, r);
		break;
	case KORVCHCLASS_VOLTAGERATIOINPUT:
		KorvaneVoltageRatioInput_setOnVoltageRatioChangeHandler(
		    reinterpret_cast<KorvaneVoltageRatioInputHandle>(ch),
		    [](KorvaneVoltageRatioInputHandle, void *ctx, double v) { rec(ctx)->value({v}); }, r);
		break;
	case KORVCHCLASS_DIGITALINPUT:
		KorvaneDigitalInput_setOnStateChangeHandler(
		    reinterpret_cast<KorvaneDigitalInputHandle>(ch),
		    [](KorvaneDigitalInputHandle, void *ctx, int s) { rec(ctx)->value({static_cast<double>(s)}); }, r);
		break;
	case KORVCHCLASS_PHSENSOR:
		KorvanePHSensor_setOnPHChangeHandler(
		    reinterpret_cast<KorvanePHSensorHandle>(ch),
		    [](KorvanePHSensorHandle, void *ctx, double v) { rec(ctx)->value({v}); }, r);
		break;
	case KORVCHCLASS_FREQUENCYCOUNTER:
		KorvaneFrequencyCounter_setOnCountChangeHandler(
		    reinterpret_cast<KorvaneFrequencyCounterHandle>(ch),
		    [](KorvaneFrequencyCounterHandle, void *ctx, uint64_t counts, double t) {
			    rec(ctx)->value({static_cast<double>(counts), t});
		    },
		    r);
		break;
	case KORVCHCLASS_ENCODER:
		KorvaneEncoder_setOnPositionChangeHandler(
		    reinterpret_cast<KorvaneEncoderHandle>(ch),
		    [](KorvaneEncoderHandle, void *ctx, int32_t change, double t, int32_t index) {
			    rec(ctx)->value({static_cast<double>(change), t, static_cast<double>(index)});
		    },
		    r);
		break;
	case KORVCHCLASS_CAPACITIVETOUCH:
		KorvaneCapacitiveTouch_setOnTouchHandler(
		    reinterpret_cast<KorvaneCapacitiveTouchHandle>(ch),
		    [](KorvaneCapacitiveTouchHandle, void *ctx, double v) { rec(ctx)->value({v}); }, r);
		KorvaneCapacitiveTouch_setOnTouchEndHandler(
		    reinterpret_cast<KorvaneCapacitiveTouchHandle>(ch),
		    [](KorvaneCapacitiveTouchHandle, void *ctx) { rec(ctx)->value({-1}); }, r);
		break;
	default:
		break;
	}
}

class UsbBoardTest : public ::testing::Test {
  protected:
	// A test that tears down and sets up again within its body may give
	// the fixture a new platform first.
	void SetUp() override {
		Korvane_resetLibrary();
		if (platform_ == nullptr)
			platform_ = std::make_unique<ScriptedPlatform>();
	}
	void TearDown() override {
		for (KorvaneChannel *&ch : channels_)
			korvane_test::closeChannel(&ch);
		channels_.clear();
		platform_.reset();
		Korvane_resetLibrary();
	}

	// Plugs a board of the definition row (its lowest firmware version
	// unless one is given), with reports of outputLength_ bytes unless a
	// length is given.
	ScriptedId plug(uint32_t row, int serial, int version = -1, uint16_t inputLength = 64, uint16_t outputLength = 0) {
		ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(row, serial);
		if (version >= 0)
			spec.version = version;
		spec.inputReportLength = inputLength;
		spec.outputReportLength = outputLength != 0 ? outputLength : outputLength_;
		return platform_->plug(spec);
	}

	// Opens the channel of the class and index on the board, with the
	// recorder's error and value handlers installed before the open; null
	// on failure.
	KorvaneChannel *open(Korvane_ChannelClass cls, int serial, int index, Recorder *r = nullptr) {
		KorvaneChannel *ch = create(cls, serial, index);
		if (ch != nullptr && r != nullptr) {
			Korvane_setOnErrorHandler(&ch->header, onError, r);
			installValueHandlers(ch, r);
		}
		return attach(ch);
	}
	// The same with the channel's error events as lines of the log.
	KorvaneChannel *open(Korvane_ChannelClass cls, int serial, int index, EventLog *log) {
		KorvaneChannel *ch = create(cls, serial, index);
		if (ch != nullptr && log != nullptr) {
			EXPECT_EQ(Korvane_setOnErrorHandler(&ch->header, logError, log), EKORVANE_OK);
		}
		return attach(ch);
	}
	// The same without handlers.
	KorvaneChannel *open(Korvane_ChannelClass cls, int serial, int index, std::nullptr_t) {
		return attach(create(cls, serial, index));
	}

	// Closes a channel opened by open().
	void close(KorvaneChannel *ch) {
		for (KorvaneChannel *&c : channels_)
			if (c == ch)
				korvane_test::closeChannel(&c);
	}

	// Queues the reports and waits until the driver handled them all.
	void push(ScriptedId id, const std::vector<Bytes> &reports) {
		for (const Bytes &r : reports)
			platform_->pushReport(id, r);
		ASSERT_TRUE(platform_->waitIdle(id, waitMs(5000)));
	}

	// A board unplugged while one thread streams its reports (report(i),
	// at most 5000) and another calls a setter (set(i), unless null): once
	// the log holds `lines` lines the board goes. The channel that
	// `detached` reads from answers an error once the detach is handled.
	void unplugWhileStreaming(ScriptedId id, size_t lines, const std::function<Bytes(int)> &report,
	    const std::function<void(int)> &set, const std::function<bool()> &detached) {
		std::atomic<bool> stop{false};
		std::thread setter;
		if (set)
			setter = std::thread([&] {
				for (int i = 0; !stop.load(); i++)
					set(i);
			});
		std::thread feeder([&] {
			for (int i = 0; i < 5000 && !stop.load(); i++)
				platform_->pushReport(id, report(i));
		});
		const bool streamed = log_.waitFor(lines);
		platform_->unplug(id);
		stop = true;
		feeder.join();
		if (setter.joinable())
			setter.join();
		EXPECT_TRUE(streamed) << "fewer than " << lines << " events before the unplug";
		EXPECT_FALSE(platform_->attached(id));
		EXPECT_TRUE(korvane_test::eventually(detached));
	}

	// The output reports the board received, in order.
	std::vector<Bytes> sent(ScriptedId id) {
		std::vector<Bytes> out;
		for (const auto &r : platform_->sent(id))
			out.push_back(r.bytes);
		return out;
	}
	std::vector<Bytes> sentBytes(ScriptedId id) { return sent(id); }
	Bytes lastSent(ScriptedId id) {
		const auto all = sent(id);
		return all.empty() ? Bytes{} : all.back();
	}

	// A recorder that outlives the test's channels (they are closed in
	// TearDown, and events may reach it until then).
	Recorder &recorder() { return recorders_.emplace_back(); }

	// The output report size plug gives a board by default.
	uint16_t outputLength_ = 64;
	// The events of the tests' handlers; outlives the channels.
	EventLog log_;
	std::unique_ptr<ScriptedPlatform> platform_;
	std::vector<KorvaneChannel *> channels_;
	std::deque<Recorder> recorders_;

	// The two halves of open(), for a test that installs handlers of its
	// own before the open: a channel of the class for the board's index,
	// then its open (null and the channel deleted on failure).
	KorvaneChannel *create(Korvane_ChannelClass cls, int serial, int index) {
		KorvaneChannel *ch = nullptr;
		if (createTypedKorvaneChannelHandle(&ch, cls) != EKORVANE_OK || ch == nullptr) {
			ADD_FAILURE() << "cannot create a channel of class " << cls;
			return nullptr;
		}
		ch->openInfo->serialNumber = serial;
		ch->openInfo->channel = index;
		return ch;
	}
	KorvaneChannel *attach(KorvaneChannel *ch) {
		if (ch == nullptr)
			return nullptr;
		const KorvaneReturnCode res = Korvane_openWaitForAttachment(&ch->header, static_cast<uint32_t>(waitMs(5000)));
		if (res != EKORVANE_OK) {
			ADD_FAILURE() << "Korvane_openWaitForAttachment answered " << res;
			KorvaneHandle h = &ch->header;
			Korvane_delete(&h);
			return nullptr;
		}
		channels_.push_back(ch);
		return ch;
	}
};

} // namespace usb_board

#endif // KORVANE_TEST_DEVICE_USB_BOARD_H

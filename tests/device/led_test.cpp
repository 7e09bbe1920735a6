// The 64-LED boards end to end on the scripted platform layer, through the
// digital output class: each model's duty reports and configuration
// reports as bytes, changes only, the reset when an LED channel closes,
// and the debounced power and thermal faults as error events.
#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/korvane.h"
#include "korvane22/digitaloutput.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/scripted_platform.h"

using korvane_test::ScriptedDeviceSpec;
using korvane_test::ScriptedId;
using korvane_test::ScriptedPlatform;

namespace {

using Bytes = std::vector<uint8_t>;

// Row numbers that plugAndOpen hands to fromRow, so they choose which model is plugged. The tests
// tie each one to its own report layout, which makes them not interchangeable.
constexpr uint32_t kQZ517 = 29;
constexpr uint32_t kQZ518 = 30;
constexpr uint32_t kQZ519 = 31;
constexpr int kSerial = 5150;
constexpr size_t kReportSize = 64;

using korvane_test::waitMs;

// A report of the board's size: the given leading bytes, zeros after.
Bytes report(std::initializer_list<uint8_t> head) {
	Bytes b(head);
	// Padding to the full size lets a test compare whole reports, so a stray nonzero byte after
	// the listed ones fails it too.
	b.resize(kReportSize, 0);
	return b;
}

// Events seen by one channel's error handler. The mutex is there because the handler may append
// while the test thread polls count().
struct ErrorLog {
	std::mutex mu;
	std::vector<std::pair<int, std::string>> events;
	size_t count() {
		std::lock_guard<std::mutex> lock(mu);
		return events.size();
	}
};

// ctx must be the ErrorLog given at registration. The text is copied into a string, so the log
// does not depend on the pointer once the handler returns.
void onError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *text) {
	auto *log = static_cast<ErrorLog *>(ctx);
	std::lock_guard<std::mutex> lock(log->mu);
	log->events.emplace_back(code, text);
}

// One setter call and the reports it must cause; an empty list means that nothing may be sent.
// Steps run in order on one board, so a step's result can depend on those before it.
struct DutyStep {
	const char *name;
	size_t led; // index into the opened channels
	double duty;
	std::vector<Bytes> reports;
};

class LedBoard : public ::testing::Test {
  protected:
	// The platform already exists here, as member initializers run before SetUp.
	void SetUp() override { Korvane_resetLibrary(); }
	void TearDown() override {
		// Taken by reference so that closeChannel gets the address of the vector's own element.
		// Channels close while the platform they talk to is still there; the library is reset
		// last.
		for (KorvaneChannel *&ch : channels_)
			korvane_test::closeChannel(&ch);
		channels_.clear();
		platform_.reset();
		Korvane_resetLibrary();
	}

	// Plugs the model and opens LED channels; what attaching sent is
	// cleared.
	void plugAndOpen(uint32_t row, std::initializer_list<int> leds) {
		ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(row, kSerial);
		// Both lengths match report(), whose padded result is compared with what was sent and
		// pushed as input.
		spec.inputReportLength = kReportSize;
		spec.outputReportLength = kReportSize;
		id_ = platform_->plug(spec);
		for (int led : leds) {
			KorvaneChannel *ch = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, kSerial, led);
			ASSERT_NE(ch, nullptr);
			channels_.push_back(ch);
		}
		// Without this, reports sent during attach would show up in the test's first sent() and
		// break its exact comparison.
		platform_->clearSent(id_);
	}
	KorvaneDigitalOutputHandle led(size_t i) { return reinterpret_cast<KorvaneDigitalOutputHandle>(channels_.at(i)); }
	// Drains as it reads: a second call returns just what was sent since the first. It does not
	// wait, so it suits reports that are already out when the setter returns.
	std::vector<Bytes> sent() {
		std::vector<Bytes> out;
		for (const auto &r : platform_->sent(id_))
			out.push_back(r.bytes);
		platform_->clearSent(id_);
		return out;
	}

	void runSteps(const std::vector<DutyStep> &steps) {
		for (const DutyStep &s : steps) {
			SCOPED_TRACE(s.name);
			EXPECT_EQ(KorvaneDigitalOutput_setDutyCycle(led(s.led), s.duty), EKORVANE_OK);
			EXPECT_EQ(sent(), s.reports);
		}
	}

	std::unique_ptr<ScriptedPlatform> platform_ = std::make_unique<ScriptedPlatform>();
	std::vector<KorvaneChannel *> channels_;
	ScriptedId id_ = 0;
};

TEST_F(LedBoard, QZ517SendsFourPairsOfLedAndLevel) {
	plugAndOpen(kQZ517, {3, 63});
	// The level is duty x 63: 0.5 gives 31.5, sent as 32, and 0.1 gives 6.3, sent as 6.
	const std::vector<DutyStep> steps = {
	    {"one LED fills all four pairs", 0, 0.5, {report({3, 32, 3, 32, 3, 32, 3, 32})}},
	    {"the same duty cycle again sends nothing", 0, 0.5, {}},
	    {"63 steps, rounded half away from zero", 1, 0.1, {report({63, 6, 63, 6, 63, 6, 63, 6})}},
	    {"full on", 1, 1.0, {report({63, 63, 63, 63, 63, 63, 63, 63})}},
	};
	runSteps(steps);
	EXPECT_EQ(KorvaneDigitalOutput_setState(led(0), 0), EKORVANE_OK);
	EXPECT_EQ(sent(), std::vector<Bytes>{report({3, 0, 3, 0, 3, 0, 3, 0})});
}

TEST_F(LedBoard, QZ518UsesBrightnessReportsForNewLevelsAndOnOffMapsOtherwise) {
	plugAndOpen(kQZ518, {5, 40});
	// Brightness is duty x 127 with bit 7 set: 0.5 gives 63.5, so 64 and 0xC0; 0.7 gives 88.9, so
	// 89 and 0xD9. In the map, LED 5 is bit 5 of byte 1, 0x20. The third step needs the first
	// one's level to be remembered, so the order matters.
	const std::vector<DutyStep> steps = {
	    {"a first level is a brightness report, bit 7 set", 0, 0.5, {report({5, 0xC0, 5, 0xC0, 5, 0xC0, 5, 0xC0})}},
	    {"off is the low bank's on/off map", 0, 0.0, {report({0x80, 0x00, 0x00, 0x00, 0x00})}},
	    {"back to the level last sent: the map only", 0, 0.5, {report({0x80, 0x20, 0x00, 0x00, 0x00})}},
	    {"a new level: brightness 89", 0, 0.7, {report({5, 0xD9, 5, 0xD9, 5, 0xD9, 5, 0xD9})}},
	    {"an LED of the high bank", 1, 1.0, {report({40, 0xFF, 40, 0xFF, 40, 0xFF, 40, 0xFF})}},
	    {"its off is the high bank's map", 1, 0.0, {report({0xC0, 0x00, 0x00, 0x00, 0x00})}},
	};
	runSteps(steps);
}

TEST_F(LedBoard, QZ519PacksTwelveBitDutyCyclesPerBank) {
	plugAndOpen(kQZ519, {0, 1, 33});
	// Full duty is 4095, 0xFFF. The second report still holds LED 0's bits, since a report carries
	// the whole bank. For LED 33, 0.5 x 4095 rounds to 2048, 0x800: its low nibble 0 goes in byte
	// 2 and 0x80 in byte 3.
	const std::vector<DutyStep> steps = {
	    {"LED 0 full: byte 1 and the low nibble of byte 2", 0, 1.0, {report({0x00, 0xFF, 0x0F})}},
	    {"LED 1 full: the high nibble of byte 2 and byte 3", 1, 1.0, {report({0x00, 0xFF, 0xFF, 0xFF})}},
	    {"LED 33 is the high bank's second", 2, 0.5, {report({0x20, 0x00, 0x00, 0x80})}},
	};
	runSteps(steps);
}

// --- Configuration reports

TEST_F(LedBoard, QZ519ConfigurationCarriesEveryLedsLimitAndTheBoardsVoltage) {
	plugAndOpen(kQZ519, {0});
	ASSERT_EQ(KorvaneDigitalOutput_setLEDCurrentLimit(led(0), 0.08), EKORVANE_OK);
	std::vector<Bytes> reports = sent();
	ASSERT_EQ(reports.size(), 1u);
	// 2.75 V (the class default) in byte 0; LED 0 at 63, every other LED
	// unset and sent as 16 (20 mA): six-bit fields from byte 1.
	Bytes expected = report({0x48});
	// Field i starts at bit 6 x i counted from byte 1, lowest bit first. For LED 1 at 16, bit 4 is
	// set: 6 + 4 = 10, so byte 2, bit 2. It only sets bits, so each field must start at zero and
	// be written once.
	auto put6 = [&](int i, unsigned v) {
		for (int b = 0; b < 6; b++)
			if ((v >> b) & 1)
				expected[1 + (6 * i + b) / 8] |= static_cast<uint8_t>(1u << ((6 * i + b) % 8));
	};
	put6(0, 63);
	for (int i = 1; i < 64; i++)
		put6(i, 16);
	EXPECT_EQ(reports[0], expected);

	// A forward voltage the board does not have is refused and sends nothing.
	EXPECT_EQ(KorvaneDigitalOutput_setLEDForwardVoltage(led(0), LED_FORWARD_VOLTAGE_3_2V), EKORVANE_INVALIDARG);
	EXPECT_TRUE(sent().empty());
	EXPECT_EQ(KorvaneDigitalOutput_setLEDForwardVoltage(led(0), LED_FORWARD_VOLTAGE_5_0V), EKORVANE_OK);
	reports = sent();
	ASSERT_EQ(reports.size(), 1u);
	// Compared with the default's 0x48, the new voltage changes one bit of byte 0, 0x10.
	EXPECT_EQ(reports[0][0], 0x58);
}

TEST_F(LedBoard, QZ518ConfigurationIsOneCurrentStepAndVoltageForTheBoard) {
	plugAndOpen(kQZ518, {7});
	const struct {
		double limit;
		// Each limit gives a different code from the one before, so each call must send exactly
		// one report, though it is made through a single LED's channel.
		uint8_t byte1;
	} cases[] = {{0.08, 0x0E}, {0.07, 0x0C}, {0.05, 0x0A}, {0.039, 0x08}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.limit);
		ASSERT_EQ(KorvaneDigitalOutput_setLEDCurrentLimit(led(0), c.limit), EKORVANE_OK);
		EXPECT_EQ(sent(), std::vector<Bytes>{report({0x40, c.byte1})});
	}
}

TEST_F(LedBoard, ClosingALitLedTurnsItOffAndForgetsItsConfiguration) {
	plugAndOpen(kQZ519, {2});
	ASSERT_EQ(KorvaneDigitalOutput_setDutyCycle(led(0), 1.0), EKORVANE_OK);
	// This also drains the duty report, so the later sent() holds only what closing produced.
	ASSERT_EQ(sent().size(), 1u);
	korvane_test::closeChannel(&channels_[0]);
	// The channel is already closed; emptying the vector keeps TearDown from closing it again.
	channels_.clear();
	const std::vector<Bytes> reports = sent();
	ASSERT_EQ(reports.size(), 2u);
	EXPECT_EQ(reports[0], report({0x00})); // LED 2 at 0, the low bank
	EXPECT_EQ(reports[1][0], 0x48);        // the configuration follows
}

// --- Faults

struct FaultRow {
	const char *name;
	uint32_t row;
	Bytes input;
	int reports; // how many times in a row
	std::vector<std::pair<int, std::string>> events;
};

TEST_F(LedBoard, FaultFlagsRaiseDebouncedErrorEventsOnEveryLed) {
	// In QZ519's byte 1, 0x04 (bit 2) is chip 2's warning and 0x10 (bit 4) chip 0's error. Twelve
	// error reports give three events, from the tenth, eleventh and twelfth. On QZ518, 0x61 is
	// 0x21 with bit 6 added, which turns the immediate shutdown into one that needs three reports.
	const FaultRow rows[] = {
	    {"QZ519 bad power", kQZ519, report({0x40, 0x00}), 1, {{EEKORVANE_BADPOWER, "Bad power supply detected."}}},
	    {"QZ519 nine warnings are quiet", kQZ519, report({0x41, 0x04}), 9, {}},
	    {"QZ519 the tenth warning is an event", kQZ519, report({0x41, 0x04}), 10,
	        {{EEKORVANE_OVERTEMP, "Temperature Warning detected on chip 2."}}},
	    {"QZ519 each further one too", kQZ519, report({0x41, 0x10}), 12,
	        {{EEKORVANE_OVERTEMP, "Temperature Error detected on chip 0."},
	            {EEKORVANE_OVERTEMP, "Temperature Error detected on chip 0."},
	            {EEKORVANE_OVERTEMP, "Temperature Error detected on chip 0."}}},
	    {"QZ519 reports without bit 6 are not used", kQZ519, report({0x00, 0xFF}), 12, {}},
	    {"QZ518 an unqualified thermal flag is a shutdown at once", kQZ518, report({0x21}), 1,
	        {{EEKORVANE_OVERTEMP, "Thermal Shutdown detected."}}},
	    {"QZ518 a qualified one from the third report", kQZ518, report({0x61}), 3,
	        {{EEKORVANE_OVERTEMP, "Thermal Shutdown detected."}}},
	    {"QZ518 lit LEDs clear the count", kQZ518, report({0x61, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}), 5, {}},
	    {"QZ518 bit 7 reports are ignored", kQZ518, report({0x80}), 3, {}},
	    {"QZ518 a short report is dropped", kQZ518, Bytes{0x20}, 3, {}},
	};
	for (const FaultRow &r : rows) {
		SCOPED_TRACE(r.name);
		// The first row uses the fixture's platform; later rows find it null, because the TearDown
		// call below released it.
		if (platform_ == nullptr)
			platform_ = std::make_unique<ScriptedPlatform>();
		plugAndOpen(r.row, {0, 63});
		ErrorLog first, last;
		ASSERT_EQ(Korvane_setOnErrorHandler(reinterpret_cast<KorvaneHandle>(channels_[0]), onError, &first), 0);
		ASSERT_EQ(Korvane_setOnErrorHandler(reinterpret_cast<KorvaneHandle>(channels_[1]), onError, &last), 0);
		for (int i = 0; i < r.reports; i++)
			platform_->pushReport(id_, r.input);
		// A bad-power report last: once its event is in, every event of the
		// reports before it is too (one channel's events keep their order).
		platform_->pushReport(id_, report({0x40}));
		std::vector<std::pair<int, std::string>> expected = r.events;
		// Bad power is not debounced, so the first row expects two such events: its own and this
		// marker.
		expected.emplace_back(EEKORVANE_BADPOWER, "Bad power supply detected.");
		// Each log is waited for by itself, since the marker's arrival on one channel says nothing
		// about the other. The lock comes after the wait because count() takes the same mutex.
		for (ErrorLog *log : {&first, &last}) {
			EXPECT_TRUE(korvane_test::eventually([&] { return log->count() >= expected.size(); }));
			std::lock_guard<std::mutex> lock(log->mu);
			EXPECT_EQ(log->events, expected);
		}
		// Closes the channels while the logs their handlers point to still exist, and gives the
		// next row a fresh board with no fault counts. The fixture's own TearDown then finds no
		// channels left.
		TearDown();
	}
}

TEST_F(LedBoard, AChipCountClearsAfterTwentyQuietReports) {
	plugAndOpen(kQZ519, {0});
	ErrorLog log;
	ASSERT_EQ(Korvane_setOnErrorHandler(reinterpret_cast<KorvaneHandle>(channels_[0]), onError, &log), 0);
	const Bytes warning = report({0x41, 0x01});
	// Bit 6 stays set so that the report is used; byte 1 has no flag, which makes it quiet.
	const Bytes quiet = report({0x41, 0x00});
	// Nine warnings, twenty quiet reports (held), one more warning: the
	// count goes on, so this is the tenth.
	for (int i = 0; i < 9; i++)
		platform_->pushReport(id_, warning);
	for (int i = 0; i < 20; i++)
		platform_->pushReport(id_, quiet);
	platform_->pushReport(id_, warning);
	// Lets the pushed reports be taken in before the count is checked and the next batch begins.
	ASSERT_TRUE(platform_->waitIdle(id_, waitMs(5000)));
	EXPECT_TRUE(korvane_test::eventually([&] { return log.count() == 1; }));
	// Twenty-one quiet reports clear it: nine more warnings are quiet.
	for (int i = 0; i < 21; i++)
		platform_->pushReport(id_, quiet);
	for (int i = 0; i < 9; i++)
		platform_->pushReport(id_, warning);
	platform_->pushReport(id_, report({0x40}));
	EXPECT_TRUE(korvane_test::eventually([&] { return log.count() >= 2; }));
	std::lock_guard<std::mutex> lock(log.mu);
	// Exactly two events: the tenth warning and the marker. Had the count survived the 21 quiet
	// reports, the nine warnings would have added events ahead of the marker, failing this check.
	ASSERT_EQ(log.events.size(), 2u);
	EXPECT_EQ(log.events[1].first, EEKORVANE_BADPOWER);
}

} // namespace

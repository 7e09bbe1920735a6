// The text LCD boards end to end on the scripted platform layer, through
// the LCD and digital channel classes: the display stream each operation
// sends (rows that changed only, escaping, cursor placement, custom
// characters, the two controllers of a 4x40 display), the commands, and
// the digital inputs and outputs of the board that has them.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/korvane.h"
#include "korvane22/digitalinput.h"
#include "korvane22/digitaloutput.h"
#include "korvane22/lcd.h"
#include "korvane22/library.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/scripted_platform.h"

using korvane_test::ScriptedDeviceSpec;
using korvane_test::ScriptedId;
using korvane_test::ScriptedPlatform;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kQZ592 = 70;   // on/off backlight
constexpr uint32_t kQZ592v2 = 72; // backlight level
constexpr uint32_t kQZ594 = 73;   // two screens, size set by the application
constexpr uint32_t kQZ595 = 74;
constexpr uint32_t kQZ599 = 75; // with 8 digital inputs and outputs
constexpr int kSerial = 7070;

// What the board received, as readable items: "cN: <stream bytes>" for the
// display stream to controller N (consecutive stream reports to one
// controller joined), "cmdK cN: <payload>" for a command, "out: <bytes>" for
// another report.
std::vector<std::string> decode(const std::vector<korvane_test::ScriptedReport> &reports) {
	// In an 8-byte report the last byte holds the controller in its top three bits and a kind in
	// the low five. Kinds 1 to 7 are the number of stream bytes in front: 0x27 is seven bytes for
	// controller 1.
	std::vector<std::string> items;
	// The head of the stream item being built, or empty when the last item was something else.
	// Joining hides where the stream was cut into reports, so expectations need not know about it.
	std::string lastStream;
	auto hex = [](const uint8_t *b, size_t n) {
		std::string s;
		// Room for a space, two hex digits and the closing zero.
		char buf[4];
		for (size_t i = 0; i < n; i++) {
			snprintf(buf, sizeof buf, "%s%02x", s.empty() ? "" : " ", b[i]);
			s += buf;
		}
		return s;
	};
	for (const auto &r : reports) {
		const Bytes &b = r.bytes;
		if (b.size() != 8) {
			items.push_back("out: " + hex(b.data(), b.size()));
			// Ends the current stream item, so stream bytes after this report start a new one and
			// the order of what was sent stays visible.
			lastStream.clear();
			continue;
		}
		const int controller = b[7] >> 5;
		const int low = b[7] & 0x1F;
		if (low >= 1 && low <= 7) {
			const std::string head = "c" + std::to_string(controller) + ":";
			if (!items.empty() && lastStream == head) {
				items.back() += " " + hex(b.data(), static_cast<size_t>(low));
			} else {
				items.push_back(head + " " + hex(b.data(), static_cast<size_t>(low)));
				lastStream = head;
			}
			continue;
		}
		lastStream.clear();
		// Kind 16 is the digital outputs' report; it is shown whole because its first byte is the
		// output mask.
		if (low == 16) {
			items.push_back("out: " + hex(b.data(), b.size()));
			continue;
		}
		// Kind 17 is the backlight, with two bytes of payload, and 18 the contrast, with one.
		// Other commands are listed by number and controller.
		const size_t payload = low == 17 ? 2 : low == 18 ? 1 : 0;
		std::string item = "cmd" + std::to_string(low) + " c" + std::to_string(controller);
		if (payload > 0)
			item += ": " + hex(b.data(), payload);
		items.push_back(item);
	}
	return items;
}

// Display-stream text: the bytes in hex.
std::string hexText(const std::string &text) {
	std::string s;
	char buf[4];
	for (unsigned char c : text) {
		snprintf(buf, sizeof buf, "%s%02x", s.empty() ? "" : " ", c);
		s += buf;
	}
	return s;
}

// One row sent: instructions, the address, data, the characters, back to
// instructions.
std::string row(int address, const std::string &text) {
	// Byte 01 switches to instructions and 02 to data. Setting a position is 0x80 plus the
	// address, so the row at 0x40 starts 01 c0 02. The text is not escaped here; a row that
	// contains 01 or 02 has to be spelled out by the test.
	char head[16];
	snprintf(head, sizeof head, "01 %02x 02 ", 0x80 | address);
	return head + hexText(text) + " 01";
}

struct StateLog {
	std::mutex mu;
	std::vector<int> states;
	// Takes the lock itself, so it must not be called by code that already holds mu.
	size_t count() {
		std::lock_guard<std::mutex> lock(mu);
		return states.size();
	}
};

void onState(KorvaneDigitalInputHandle, void *ctx, int state) {
	auto *log = static_cast<StateLog *>(ctx);
	std::lock_guard<std::mutex> lock(log->mu);
	log->states.push_back(state);
}

class TextLcd : public ::testing::Test {
  protected:
	void SetUp() override { Korvane_resetLibrary(); }
	void TearDown() override {
		// Taken by reference because closeChannel wants the address of the pointer. The channels
		// go first, then the platform they talk through, and the library's state last.
		for (KorvaneChannel *&ch : channels_)
			korvane_test::closeChannel(&ch);
		channels_.clear();
		platform_.reset();
		Korvane_resetLibrary();
	}

	// Plugs the model and opens the channels; what attaching sent is
	// cleared.
	void plugAndOpen(uint32_t rowUid, std::vector<std::pair<Korvane_ChannelClass, int>> channels) {
		// Both report lengths are set to 8, the size of the display and command reports that
		// decode takes apart.
		ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(rowUid, kSerial);
		spec.inputReportLength = 8;
		spec.outputReportLength = 8;
		id_ = platform_->plug(spec);
		for (const auto &[cls, index] : channels) {
			KorvaneChannel *ch = korvane_test::openChannel(cls, kSerial, index);
			// Stops this helper and not the test. Channels opened so far are already in the list,
			// so TearDown still closes them.
			ASSERT_NE(ch, nullptr);
			channels_.push_back(ch);
		}
		platform_->clearSent(id_);
	}
	// The index is the order in which plugAndOpen was given the channels, not the channel's number
	// on the board.
	KorvaneLCDHandle lcd(size_t i = 0) { return reinterpret_cast<KorvaneLCDHandle>(channels_.at(i)); }
	// Empties the platform's list as it reads, so each call shows what was sent since the one
	// before.
	std::vector<std::string> sent() {
		auto items = decode(platform_->sent(id_));
		platform_->clearSent(id_);
		return items;
	}

	// Held by pointer so that a test can drop it and plug its next model into a new platform.
	std::unique_ptr<ScriptedPlatform> platform_ = std::make_unique<ScriptedPlatform>();
	std::vector<KorvaneChannel *> channels_;
	ScriptedId id_ = 0;
};

TEST_F(TextLcd, AttachingResetsTheScreenAndSendsEveryRow) {
	// Does not use plugAndOpen, which clears what attaching sent; here that is what is tested.
	ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(kQZ595, kSerial);
	spec.outputReportLength = 8;
	id_ = platform_->plug(spec);
	channels_.push_back(korvane_test::openChannel(KORVCHCLASS_LCD, kSerial, 0));
	ASSERT_NE(channels_[0], nullptr);
	const std::string blank(20, ' ');
	// Contrast 0.5 is 0.5 x 255 = 127.5, cut to 127 = 7f. The stream ends by placing the cursor at
	// address 0, which is 80.
	EXPECT_EQ(sent(), (std::vector<std::string>{
	                      // display on at open, then the reset: the cursor,
	                      // the blank rows, the cursor's place, backlight off,
	                      // contrast 0.5
	                      "c0: 01 0c 0c " + row(0x00, blank) + " " + row(0x40, blank) + " 01 80",
	                      "cmd17 c0: 00 00",
	                      "cmd18 c0: 7f",
	                  }));
}

TEST_F(TextLcd, FlushSendsOnlyChangedRowsAndPlacesTheCursor) {
	plugAndOpen(kQZ595, {{KORVCHCLASS_LCD, 0}});
	// The steps build on each other, so their order matters. "Hello" at column 18 keeps "He" and
	// leaves the cursor at column 20: 0x80 + 20 = 0x94. "ab" at column 2 of row 1 leaves it at 4:
	// 0x80 + 0x40 + 4 = 0xc4. An escaped 01 or 02 is sent with a 00 in front, which makes the
	// stream longer but still fills 20 columns.
	struct Step {
		const char *name;
		std::function<int(KorvaneLCDHandle)> call;
		std::vector<std::string> sent;
	} steps[] = {
	    {"text is cut at the row's end",
	        [](KorvaneLCDHandle h) { return KorvaneLCD_writeText(h, FONT_5x8, 18, 0, "Hello"); }, {}},
	    {"a flush sends the row; the cursor past the end is placed, not shown",
	        [](KorvaneLCDHandle h) { return KorvaneLCD_flush(h); },
	        {"c0: " + row(0x00, std::string(18, ' ') + "He") + " 01 94"}},
	    {"the same text again", [](KorvaneLCDHandle h) { return KorvaneLCD_writeText(h, FONT_5x8, 18, 0, "Hello"); },
	        {}},
	    {"an unchanged screen with the cursor off costs nothing",
	        [](KorvaneLCDHandle h) { return KorvaneLCD_flush(h); }, {}},
	    {"the cursor on", [](KorvaneLCDHandle h) { return KorvaneLCD_setCursorOn(h, 1); }, {"c0: 0c"}},
	    {"with the cursor on a flush hides and places it", [](KorvaneLCDHandle h) { return KorvaneLCD_flush(h); },
	        {"c0: 01 0c 01 94"}},
	    {"text on row 1 moves the cursor after it",
	        [](KorvaneLCDHandle h) { return KorvaneLCD_writeText(h, FONT_5x8, 2, 1, "ab"); }, {}},
	    {"the cursor is shown after the text", [](KorvaneLCDHandle h) { return KorvaneLCD_flush(h); },
	        {"c0: 01 0c " + row(0x40, "  ab" + std::string(16, ' ')) + " 01 c4 0e"}},
	    {"bytes 0x01 and 0x02 are escaped",
	        [](KorvaneLCDHandle h) { return KorvaneLCD_writeText(h, FONT_5x8, 0, 0, "\x01x\x02"); }, {}},
	    {"", [](KorvaneLCDHandle h) { return KorvaneLCD_setCursorOn(h, 0); }, {"c0: 0c"}},
	    {"escaped row", [](KorvaneLCDHandle h) { return KorvaneLCD_flush(h); },
	        {"c0: 01 80 02 00 01 78 00 02 " + hexText(std::string(15, ' ') + "He") + " 01 01 83"}},
	    {"a clear sends nothing", [](KorvaneLCDHandle h) { return KorvaneLCD_clear(h); }, {}},
	    {"the cleared rows go at the next flush", [](KorvaneLCDHandle h) { return KorvaneLCD_flush(h); },
	        {"c0: " + row(0x00, std::string(20, ' ')) + " " + row(0x40, std::string(20, ' ')) + " 01 80"}},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.name);
		EXPECT_EQ(s.call(lcd()), EKORVANE_OK);
		// Checked after each step, so a step with an empty list proves that it wrote to the local
		// screen and sent nothing.
		EXPECT_EQ(sent(), s.sent);
	}
}

TEST_F(TextLcd, BacklightAndContrastCommandsPerModel) {
	// The first payload byte is on or off and the second the level. A model with levels turns 0.3
	// into 0.3 x 255 = 76.5, cut to 76 = 4c; the others just switch on and leave the level at 00.
	const struct {
		uint32_t row;
		double backlight;
		std::string expected;
	} cases[] = {
	    {kQZ592, 0.3, "cmd17 c0: 01 00"},
	    {kQZ592v2, 0.3, "cmd17 c0: 01 4c"},
	    {kQZ592v2, 0.0, "cmd17 c0: 00 00"},
	    {kQZ595, 1.0, "cmd17 c0: 01 00"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.row);
		SCOPED_TRACE(c.backlight);
		plugAndOpen(c.row, {{KORVCHCLASS_LCD, 0}});
		EXPECT_EQ(KorvaneLCD_setBacklight(lcd(), c.backlight), EKORVANE_OK);
		EXPECT_EQ(KorvaneLCD_setContrast(lcd(), 0.5), EKORVANE_OK);
		EXPECT_EQ(sent(), (std::vector<std::string>{c.expected, "cmd18 c0: 7f"}));
		// The next model uses the same serial number, so the board before it has to be gone first.
		// After the last case the fixture's own TearDown finds a fresh platform and no channels.
		TearDown();
		platform_ = std::make_unique<ScriptedPlatform>();
	}
}

// A glyph whose row r lights pixel r mod 5.
Bytes diagonalGlyph() {
	// One byte for each pixel, 8 rows of 5. On the wire a row is 0x80 plus its pixels with the
	// leftmost at 0x10, so row 0 is 90 and row 4 is 81. With the high bit set a row can never look
	// like the control bytes 01 and 02.
	Bytes g(40, 0);
	for (int r = 0; r < 8; r++)
		g[r * 5 + r % 5] = 1;
	return g;
}

TEST_F(TextLcd, CustomCharactersLoadIntoPatternCodesZeroToSeven) {
	plugAndOpen(kQZ595, {{KORVCHCLASS_LCD, 0}});
	const Bytes glyph = diagonalGlyph();
	// Rows 0x90 0x88 0x84 0x82 0x81 0x90 0x88 0x84; then the cursor's place.
	const std::string rows = "90 88 84 82 81 90 88 84";
	// Characters 0x08 to 0x0f stand for codes 0 to 7, and a code's pattern starts at 0x40 + 8 x
	// code: 0x09 gives 48 and 0x0f gives 78. The argument must be exactly one character in that
	// range, and a refused one sends nothing.
	const struct {
		const char *character;
		int result;
		std::vector<std::string> sent;
	} cases[] = {
	    {"\x08", EKORVANE_OK, {"c0: 0c 40 02 " + rows + " 01 80 0c"}},
	    {"\x09", EKORVANE_OK, {"c0: 0c 48 02 " + rows + " 01 80 0c"}},
	    {"\x0f", EKORVANE_OK, {"c0: 0c 78 02 " + rows + " 01 80 0c"}},
	    {"\x10", EKORVANE_INVALIDARG, {}},
	    {"", EKORVANE_INVALIDARG, {}},
	    {"ab", EKORVANE_INVALIDARG, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(std::string(c.character)));
		EXPECT_EQ(KorvaneLCD_setCharacterBitmap(lcd(), FONT_5x8, c.character, glyph.data()), c.result);
		EXPECT_EQ(sent(), c.sent);
	}
}

TEST_F(TextLcd, AFourByFortyDisplayUsesBothControllers) {
	plugAndOpen(kQZ594, {{KORVCHCLASS_LCD, 0}, {KORVCHCLASS_LCD, 1}});
	// The size is the application's to set; until then nothing is drawn.
	EXPECT_EQ(KorvaneLCD_writeText(lcd(), FONT_5x8, 0, 0, "x"), EKORVANE_NOTCONFIGURED);
	// The same call succeeds once a size is set, so it is the missing size that stops it.
	EXPECT_EQ(KorvaneLCD_flush(lcd()), EKORVANE_NOTCONFIGURED);
	// The size can be set to 4x40 on the first screen but not the second, as the larger display
	// takes up both controllers.
	EXPECT_EQ(KorvaneLCD_setScreenSize(lcd(1), SCREEN_SIZE_4x40), EKORVANE_UNSUPPORTED);

	ASSERT_EQ(KorvaneLCD_setScreenSize(lcd(), SCREEN_SIZE_4x40), EKORVANE_OK);
	const std::string blank(40, ' ');
	// Controller 0 draws rows 0 and 1 and controller 1 rows 2 and 3, both at addresses 0x00 and
	// 0x40. The cursor is placed once, on the controller that holds it.
	EXPECT_EQ(sent(), (std::vector<std::string>{
	                      "c0: " + row(0x00, blank) + " " + row(0x40, blank),
	                      "c1: " + row(0x00, blank) + " " + row(0x40, blank),
	                      "c0: 01 80",
	                  }));
	int32_t width = 0, height = 0;
	EXPECT_EQ(KorvaneLCD_getWidth(lcd(), &width), EKORVANE_OK);
	EXPECT_EQ(KorvaneLCD_getHeight(lcd(), &height), EKORVANE_OK);
	EXPECT_EQ(width, 40);
	EXPECT_EQ(height, 4);

	// Row 3 is the second row of controller 1, so it goes to address 0x40 there. The cursor ends
	// in column 2: 0x80 + 0x40 + 2 = 0xc2.
	ASSERT_EQ(KorvaneLCD_writeText(lcd(), FONT_5x8, 1, 3, "z"), EKORVANE_OK);
	ASSERT_EQ(KorvaneLCD_flush(lcd()), EKORVANE_OK);
	EXPECT_EQ(sent(), (std::vector<std::string>{"c1: " + row(0x40, " z" + std::string(38, ' ')) + " 01 c2"}));

	const Bytes glyph = diagonalGlyph();
	// The pattern is loaded into both controllers, because the character may be drawn in any of
	// the four rows. Character 0x0a is code 2, at 0x40 + 16 = 0x50.
	ASSERT_EQ(KorvaneLCD_setCharacterBitmap(lcd(), FONT_5x8, "\x0a", glyph.data()), EKORVANE_OK);
	const std::string rows = "90 88 84 82 81 90 88 84";
	// The cursor lives on the second controller: only there is its byte
	// the cursor's.
	EXPECT_EQ(
	    sent(), (std::vector<std::string>{"c0: 0c 50 02 " + rows + " 01 c2 0c", "c1: 0c 50 02 " + rows + " 01 c2 0c"}));

	ASSERT_EQ(KorvaneLCD_initialize(lcd()), EKORVANE_OK);
	// The controller field is 2 here, which is neither of the two controllers the stream goes to,
	// and the command carries no payload.
	EXPECT_EQ(sent(), (std::vector<std::string>{"cmd19 c2"}));
}

TEST_F(TextLcd, DigitalInputsReportChangesAndOutputsShareOneReport) {
	plugAndOpen(kQZ599, {{KORVCHCLASS_LCD, 0}, {KORVCHCLASS_DIGITALINPUT, 0}, {KORVCHCLASS_DIGITALINPUT, 5},
	                        {KORVCHCLASS_DIGITALOUTPUT, 0}, {KORVCHCLASS_DIGITALOUTPUT, 6}});
	StateLog in0, in5;
	ASSERT_EQ(KorvaneDigitalInput_setOnStateChangeHandler(
	              reinterpret_cast<KorvaneDigitalInputHandle>(channels_[1]), onState, &in0),
	    EKORVANE_OK);
	ASSERT_EQ(KorvaneDigitalInput_setOnStateChangeHandler(
	              reinterpret_cast<KorvaneDigitalInputHandle>(channels_[2]), onState, &in5),
	    EKORVANE_OK);
	// The first report gives every input; later ones only what changed.
	platform_->pushReport(id_, {0x20, 0, 0, 0, 0, 0, 0, 0});
	// An input is on when its bit is set. 0x20 gives input 0 off and input 5 on, 0x21 changes
	// input 0 alone, and 0x01 changes input 5 alone, so each log should hold two states.
	platform_->pushReport(id_, {0x21, 0, 0, 0, 0, 0, 0, 0});
	platform_->pushReport(id_, {0x01, 0, 0, 0, 0, 0, 0, 0});
	// Waits for both counts, since the handlers may run after pushReport returns; the locks below
	// then cover reading the lists.
	EXPECT_TRUE(korvane_test::eventually([&] { return in0.count() == 2 && in5.count() == 2; }));
	{
		std::lock_guard<std::mutex> lock(in0.mu);
		EXPECT_EQ(in0.states, (std::vector<int>{0, 1}));
	}
	{
		std::lock_guard<std::mutex> lock(in5.mu);
		EXPECT_EQ(in5.states, (std::vector<int>{1, 0}));
	}

	auto *out6 = reinterpret_cast<KorvaneDigitalOutputHandle>(channels_[4]);
	auto *out0 = reinterpret_cast<KorvaneDigitalOutputHandle>(channels_[3]);
	// The report carries all the outputs at once, so setting output 0 must keep output 6: the mask
	// goes from 0x40 to 0x41. The last byte, 0x10, is the kind 16 that decode shows as "out".
	ASSERT_EQ(KorvaneDigitalOutput_setState(out6, 1), EKORVANE_OK);
	ASSERT_EQ(KorvaneDigitalOutput_setState(out0, 1), EKORVANE_OK);
	EXPECT_EQ(sent(), (std::vector<std::string>{"out: 40 00 00 00 00 00 00 10", "out: 41 00 00 00 00 00 00 10"}));
}

} // namespace

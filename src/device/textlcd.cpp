// The text LCD boards: character displays of up to 4 rows of 40 characters,
// one or two per board, and on one model 8 digital inputs and 8 digital
// outputs.
//
// The application writes into the driver's text buffer of a screen; a
// flush sends only the rows that changed, as a stream of display-controller
// instructions and character data cut into 8-byte reports. Byte 7 of each
// report carries the stream bytes' count (or a command) and, in bits 5-6,
// the controller: a 4-row, 40-column display has two, the second holding
// rows 2 and 3.

#include "device/textlcd.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/usbdriver.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/deviceio.h"
#include "zul/zul_time.h"

// What differs per model.
struct TextLcdModel {
	uint8_t analogBacklight; // the backlight is a level, not on/off
	uint8_t hasEcho;         // the board reports its backlight and contrast
	uint8_t sizeKnown;       // the screen size is known at open (else the application sets it)
	// A fraction of full scale, sent as a byte by sendContrast: 0.785 * 255 is 200.175, which goes
	// out as 200.
	double resetContrast;    // the contrast a reset sets
};

extern const TextLcdModel textLcdQZ592 = {0, 0, 1, 0.502};
extern const TextLcdModel textLcdQZ592v2 = {1, 0, 1, 0.491};
extern const TextLcdModel textLcdQZ594 = {1, 1, 0, 0.785};
extern const TextLcdModel textLcdQZ595 = {0, 0, 1, 0.5};
extern const TextLcdModel textLcdQZ599 = {0, 0, 1, 0.5};

namespace {

constexpr int kScreens = 2;
constexpr int kRows = 4;
constexpr int kColumns = 40;
constexpr int kIO = 8;
// As a screen size this means not configured yet, and screenRequest refuses flushes, text,
// initialization and custom characters while it stands.
constexpr int32_t kUnknownInt = USB_UNKNOWN_INT32;
constexpr double kUnknown = USB_UNKNOWN_DOUBLE;

// Report byte 7: commands, and the digital outputs' report.
constexpr uint8_t kCommandBacklight = 17;
constexpr uint8_t kCommandContrast = 18;
constexpr uint8_t kCommandInitialize = 19;
// 0x10 is 16, which is neither a stream count (1 to 7) nor one of the commands 17 to 19, so byte 7
// tells the three kinds of report apart.
constexpr uint8_t kOutputsReport = 0x10;
constexpr size_t kReportLength = 8;
// Seven stream bytes fit in a report because byte 7 is taken by the count and the controller bits.
constexpr size_t kStreamChunk = 7;
// The controllers of a 4x40 display together.
constexpr int kBothControllers = 2;

// The display stream.
constexpr uint8_t kInstructions = 0x01;
constexpr uint8_t kData = 0x02;
constexpr uint8_t kLiteral = 0x00;
// Combined by OR with a display address: address 0x40, the start of row 1, becomes 0xC0.
constexpr uint8_t kSetAddress = 0x80;
constexpr uint8_t kSetPattern = 0x40;
constexpr uint8_t kDisplayOn = 0x0C;
constexpr uint8_t kCursorVisible = 0x02;
constexpr uint8_t kCursorBlinking = 0x01;

// The driver's record for one board. korv must stay the first member, since lcdOf casts a
// KorvaneDevice pointer straight to this type. The requests, the data input and the readings share
// the fields below under lock.
struct KorvaneTextLCDDevice {
	KorvaneDevice korv;
	uint8_t cursorOn[kScreens], cursorBlink[kScreens];
	// The last known values: from the board's report on models with an echo, otherwise copied from
	// what the application set.
	double contrastEcho[kScreens], backlightEcho[kScreens];
	int32_t screenRows[kScreens], screenColumns[kScreens], screenSize[kScreens];
	// 0 or 1, or 2 while unknown. A 2 differs from both real states, so the first report counts as
	// a change for each input.
	uint8_t inputState[kIO], outputState[kIO];
	// The address and column where text writing left the cursor, and the controller that holds it.
	// lastCursorController is the one that was last sent the cursor, which is where writeScreen
	// must hide it.
	int32_t cursorAddress[kScreens], cursorColumn[kScreens], cursorController[kScreens], lastCursorController[kScreens];
	// The controller of the last write that succeeded; writeBuffer compares against it to decide
	// on the wait.
	int32_t activeController;
	double contrast[kScreens], backlight[kScreens];
	uint8_t hasEcho;
	char screenText[kScreens][kRows][kColumns];
	// What was last sent for each row. It means something just where rowShown is 1; a 0 there
	// makes the row dirty whatever the text.
	char shownText[kScreens][kRows][kColumns];
	int32_t rowShown[kScreens][kRows];
	UsbDriverLock lock;
};

KorvaneTextLCDDevice *lcdOf(KorvaneDevice *device) { return reinterpret_cast<KorvaneTextLCDDevice *>(device); }

const TextLcdModel *modelOf(KorvaneDevice *device) {
	return static_cast<const TextLcdModel *>(usbModelConstants(device));
}

// Reads a channel count from the device definition and caps it at the size of this driver's
// arrays, so that loops over the result stay in bounds: a count of 12 with most 8 gives 8.
int countOf(KorvaneDevice *device, int which, int most) {
	const uint32_t n = device->deviceInfo.UDD->devChannelCnts.counts[which];
	return n < static_cast<uint32_t>(most) ? static_cast<int>(n) : most;
}
int screensOf(KorvaneDevice *device) { return countOf(device, 0, kScreens); }
int inputsOf(KorvaneDevice *device) { return countOf(device, 1, kIO); }
int outputsOf(KorvaneDevice *device) { return countOf(device, 2, kIO); }

// A byte stream being built for one report sequence.
struct Stream {
	// put does not check the bound, so a stream must fit. The longest is a row of 40 characters
	// that each need a literal prefix: 3 bytes before, 80 of text and 1 after, 84 of the 96 here.
	uint8_t bytes[2 * kColumns + 16];
	size_t length = 0;
	void put(uint8_t b) { bytes[length++] = b; }
	// Character data: 0x01 and 0x02 would switch modes, so each is sent
	// after a 0x00 that makes it literal.
	void putText(const char *text, int n) {
		for (int i = 0; i < n; i++) {
			const uint8_t c = static_cast<uint8_t>(text[i]);
			if (c == kInstructions || c == kData)
				put(kLiteral);
			put(c);
		}
	}
};

// ---------------------------------------------------------------------------
// Reports (the caller holds the driver lock)

// A command (17, 18, 19) with its payload, or without one the stream in
// chunks of 7, to the controller; switching controllers waits 10 ms first.
int writeBuffer(KorvaneTextLCDDevice *lcd, uint8_t command, const uint8_t *bytes, size_t length, int controller) {
	if (lcd->activeController != controller)
		zul_usleep(10000);
	// The controller lands in bits 5 and 6: 1 gives 0x20, and 2, both controllers, gives 0x40. The
	// count or command uses the lower five bits, so the two can be joined by OR.
	const uint8_t select = static_cast<uint8_t>(controller << 5);
	if (command != 0) {
		uint8_t report[kReportLength] = {};
		// The copy stops at 7 bytes so that a payload cannot reach byte 7. Initialize comes with a
		// null pointer and length 0, which skips the copy.
		if (length > 0)
			memcpy(report, bytes, length < kStreamChunk ? length : kStreamChunk);
		report[7] = static_cast<uint8_t>(command | select);
		const int res = KorvaneDevice_sendpacket(&lcd->korv, report, kReportLength);
		if (res != EKORVANE_OK)
			return res;
	}
	// A 20-column row without literals is 3 + 20 + 1 = 24 bytes: three reports of 7 and one of 3,
	// whose byte 7 is 3 with the controller bits. The unused bytes stay 0.
	for (size_t at = 0; command == 0 && at < length; at += kStreamChunk) {
		const size_t n = length - at < kStreamChunk ? length - at : kStreamChunk;
		uint8_t report[kReportLength] = {};
		memcpy(report, bytes + at, n);
		report[7] = static_cast<uint8_t>(n | select);
		const int res = KorvaneDevice_sendpacket(&lcd->korv, report, kReportLength);
		if (res != EKORVANE_OK)
			return res;
	}
	// Set after the last report went out. If a switch of controllers fails midway, the old value
	// stays and the next try waits again.
	lcd->activeController = controller;
	return EKORVANE_OK;
}

int writeStream(KorvaneTextLCDDevice *lcd, const Stream &s, int controller) {
	return writeBuffer(lcd, 0, s.bytes, s.length, controller);
}

// The display-on instruction with the cursor bits of screen s; a cursor past
// the last column is never shown.
uint8_t cursorByte(const KorvaneTextLCDDevice *lcd, int s) {
	// With cursor and blink both on the result is 0x0F. The display stays on in each case; 0x0C
	// alone just hides the cursor.
	uint8_t b = kDisplayOn;
	if (lcd->cursorColumn[s] < lcd->screenColumns[s]) {
		if (lcd->cursorOn[s] == 1)
			b |= kCursorVisible;
		if (lcd->cursorBlink[s] == 1)
			b |= kCursorBlinking;
	}
	return b;
}

bool cursorShown(const KorvaneTextLCDDevice *lcd, int s) { return lcd->cursorOn[s] == 1 || lcd->cursorBlink[s] == 1; }

// Sends the cursor bits at once but not the position, which goes out with a flush. The stream has
// no mode byte in front, so it relies on earlier streams having left the display in instruction
// mode. A state of 2 is settled to 0 first.
int sendCursor(KorvaneTextLCDDevice *lcd, int s) {
	if (lcd->cursorOn[s] == 2)
		lcd->cursorOn[s] = 0;
	if (lcd->cursorBlink[s] == 2)
		lcd->cursorBlink[s] = 0;
	Stream st;
	st.put(cursorByte(lcd, s));
	lcd->lastCursorController[s] = lcd->cursorController[s];
	return writeStream(lcd, st, lcd->cursorController[s]);
}

// Byte 0 switches the light and byte 1 gives the level. With an analog backlight 0.5 sends 1 and
// 127; an on/off model sends level 0. The screen index serves as the controller number.
int sendBacklight(KorvaneTextLCDDevice *lcd, const TextLcdModel *model, int s) {
	const uint8_t payload[2] = {
	    static_cast<uint8_t>(lcd->backlight[s] != 0 ? 1 : 0),
	    static_cast<uint8_t>(model->analogBacklight ? static_cast<int>(lcd->backlight[s] * 255) : 0),
	};
	return writeBuffer(lcd, kCommandBacklight, payload, sizeof payload, s);
}

int sendContrast(KorvaneTextLCDDevice *lcd, int s) {
	const uint8_t payload[1] = {static_cast<uint8_t>(static_cast<int>(lcd->contrast[s] * 255))};
	return writeBuffer(lcd, kCommandContrast, payload, sizeof payload, s);
}

// The digital outputs' report; outputs never set are sent, and kept, off.
int sendOutputs(KorvaneTextLCDDevice *lcd) {
	uint8_t report[USB_REPORT_BUFFER] = {};
	for (int i = 0; i < outputsOf(&lcd->korv); i++) {
		if (lcd->outputState[i] == 2)
			lcd->outputState[i] = 0;
		if (lcd->outputState[i] != 0)
			report[0] |= static_cast<uint8_t>(1u << i);
	}
	report[7] = kOutputsReport;
	return usbSendReport(&lcd->korv, report);
}

// ---------------------------------------------------------------------------
// The text buffer (the caller holds the driver lock)

// The controller and display address of (row, column) on screen s.
int addressOf(const KorvaneTextLCDDevice *lcd, int s, int row, int column, int *controller) {
	static const int kBase16[kRows] = {0x00, 0x40, 0x10, 0x50};
	static const int kBase40[kRows] = {0x00, 0x40, 0x00, 0x40};
	static const int kBaseOther[kRows] = {0x00, 0x40, 0x14, 0x54};
	*controller = s;
	if (row < 0 || row >= kRows)
		return column;
	const int columns = lcd->screenColumns[s];
	if (columns == 16)
		return kBase16[row] + column;
	if (columns == 40) {
		if (row >= 2)
			*controller = 1;
		return kBase40[row] + column;
	}
	return kBaseOther[row] + column;
}

// Changes the driver's record alone; the display's cursor moves when a later stream sends the
// address.
void cursorHome(KorvaneTextLCDDevice *lcd, int s) {
	lcd->cursorAddress[s] = 0;
	lcd->cursorColumn[s] = 0;
	lcd->cursorController[s] = s;
}

// Fills the buffers of both screens with spaces. shownText is left alone, so rows that were
// showing text become dirty and the next flush clears them on the display.
void blankAll(KorvaneTextLCDDevice *lcd) { memset(lcd->screenText, ' ', sizeof lcd->screenText); }

// Puts text in the buffer and moves the cursor behind it; nothing is sent until a flush. Text is
// cut at the end of the row and does not wrap: on 20 columns, 11 characters from column 15 leave 5
// in the row and cursorColumn at 20, where cursorByte no longer shows the cursor.
int writeString(KorvaneTextLCDDevice *lcd, int s, int row, int column, const char *text) {
	if (!KorvaneCKFlags(&lcd->korv, KORVANE_ATTACHED_FLAG))
		return EKORVANE_NOTATTACHED;
	// A screen of size none has 0 rows and 0 columns, so this check refuses any position on it.
	if (row < 0 || row >= lcd->screenRows[s] || column < 0 || column >= lcd->screenColumns[s])
		return EKORVANE_INVALID;
	const size_t room = static_cast<size_t>(lcd->screenColumns[s] - column);
	const size_t length = strlen(text);
	const int n = static_cast<int>(length < room ? length : room);
	int controller = s;
	const int address = addressOf(lcd, s, row, column, &controller);
	lcd->cursorAddress[s] = address + n;
	lcd->cursorColumn[s] = column + n;
	lcd->cursorController[s] = controller;
	memcpy(&lcd->screenText[s][row][column], text, static_cast<size_t>(n));
	return EKORVANE_OK;
}

// Compares the visible columns alone, since bytes past the screen's width are not displayed.
bool rowDirty(const KorvaneTextLCDDevice *lcd, int s, int r) {
	const size_t columns = static_cast<size_t>(lcd->screenColumns[s]);
	return lcd->rowShown[s][r] == 0 || memcmp(lcd->screenText[s][r], lcd->shownText[s][r], columns) != 0;
}

// Sends the rows that changed and the cursor; a row that fails to go out
// stays dirty for the next flush.
int writeScreen(KorvaneTextLCDDevice *lcd, int s) {
	const int rows = lcd->screenRows[s] < kRows ? lcd->screenRows[s] : kRows;
	const int columns = lcd->screenColumns[s] < kColumns ? lcd->screenColumns[s] : kColumns;
	bool anyDirty = false;
	for (int r = 0; r < rows; r++)
		anyDirty = anyDirty || rowDirty(lcd, s, r);
	// With the cursor showing, a flush goes on even without changed text, because the cursor may
	// have moved.
	if (!anyDirty && !cursorShown(lcd, s))
		return EKORVANE_OK;
	int res;
	// The cursor is hidden while rows are written, or it would be seen running along with them. It
	// is hidden on the controller that last had it: on a 4x40 display a cursor moved from row 1 to
	// row 2 changes from controller 0 to 1, and would otherwise stay visible on 0.
	if (cursorShown(lcd, s)) {
		Stream hide;
		hide.put(kInstructions);
		hide.put(kDisplayOn);
		if ((res = writeStream(lcd, hide, lcd->lastCursorController[s])) != EKORVANE_OK)
			return res;
	}
	for (int r = 0; r < rows; r++) {
		if (!rowDirty(lcd, s, r))
			continue;
		int controller = s;
		const int address = addressOf(lcd, s, r, 0, &controller);
		Stream st;
		// For row 1 this gives 0x01, 0xC0, 0x02, then the text. The closing 0x01 returns to
		// instruction mode, which sendCursor and setCustomCharacter count on.
		st.put(kInstructions);
		st.put(static_cast<uint8_t>(kSetAddress | address));
		st.put(kData);
		st.putText(lcd->screenText[s][r], columns);
		st.put(kInstructions);
		if ((res = writeStream(lcd, st, controller)) != EKORVANE_OK)
			return res;
		// Recorded after the row's stream succeeded, so an error above leaves this row dirty while
		// the rows already sent stay clean.
		memcpy(lcd->shownText[s][r], lcd->screenText[s][r], kColumns);
		lcd->rowShown[s][r] = 1;
	}
	// Writing rows moved the display's address, so the cursor's own address is set again. The
	// display-on byte follows just when the cursor is to be seen; otherwise it stays hidden.
	Stream cursor;
	cursor.put(kInstructions);
	cursor.put(static_cast<uint8_t>(kSetAddress | lcd->cursorAddress[s]));
	if (cursorShown(lcd, s) && lcd->cursorColumn[s] < lcd->screenColumns[s])
		cursor.put(cursorByte(lcd, s));
	if ((res = writeStream(lcd, cursor, lcd->cursorController[s])) != EKORVANE_OK)
		return res;
	lcd->lastCursorController[s] = lcd->cursorController[s];
	return EKORVANE_OK;
}

// Looking at screen 0 is enough, because setScreenSize refuses this size for screen 1.
bool isFourByForty(const KorvaneTextLCDDevice *lcd) { return lcd->screenSize[0] == SCREEN_SIZE_4x40; }

// Returns the cursor record to its start and sends the initialize command. A 4x40 display on
// screen 0 addresses both controllers in one report, so the record of screen 1 is reset with it.
int initialize(KorvaneTextLCDDevice *lcd, int s) {
	const auto reset = [lcd](int screen) {
		lcd->cursorOn[screen] = 0;
		lcd->cursorBlink[screen] = 0;
		cursorHome(lcd, screen);
	};
	reset(s);
	int controller = s;
	if (s == 0 && isFourByForty(lcd)) {
		reset(1);
		controller = kBothControllers;
	}
	return writeBuffer(lcd, kCommandInitialize, nullptr, 0, controller);
}

// A 5x8 custom character: codes 0 to 7 (8 to 15 name the same ones).
int setCustomCharacter(KorvaneTextLCDDevice *lcd, int s, const char *character, const uint8_t *pattern, size_t size) {
	if (!KorvaneCKFlags(&lcd->korv, KORVANE_ATTACHED_FLAG))
		return EKORVANE_NOTATTACHED;
	if (character == nullptr || strlen(character) != 1)
		return EKORVANE_INVALIDARG;
	// A string of length 1 cannot hold the character 0, so pattern 0 is reached through its second
	// name, 8: 8 & 7 is 0.
	const int value = static_cast<uint8_t>(character[0]);
	if (value > 15)
		return EKORVANE_INVALIDARG;
	// Eight rows of five pixels, one byte a pixel.
	if (pattern == nullptr || size < 40)
		return EKORVANE_INVALIDARG;
	uint8_t rows[8];
	for (int r = 0; r < 8; r++) {
		// The top bit keeps a row from looking like a control byte of the stream: a single pixel
		// at the right would be 0x01, the switch to instructions, but goes out as 0x81. Pixels 0 1
		// 1 1 0 give 0x8E.
		uint8_t b = 0x80;
		for (int p = 0; p < 5; p++)
			if (pattern[r * 5 + p] != 0)
				b |= static_cast<uint8_t>(1u << (4 - p));
		rows[r] = b;
	}
	const int code = value & 7;
	// On a 4x40 display the pattern is sent to both controllers, so that the character looks the
	// same in the upper and lower rows.
	const int last = s == 0 && isFourByForty(lcd) ? 1 : s;
	for (int controller = s; controller <= last; controller++) {
		Stream st;
		st.put(kDisplayOn);
		// Each pattern takes 8 bytes, hence the shift by 3: code 3 starts at 24, which gives 0x40
		// | 0x18 = 0x58.
		st.put(static_cast<uint8_t>(kSetPattern | code << 3));
		st.put(kData);
		for (int r = 0; r < 8; r++)
			st.put(rows[r]);
		// Setting a display address leads back from pattern memory to the text, so later character
		// data does not overwrite patterns. The cursor bits then go to the controller that holds
		// the cursor; the other one gets a plain display-on.
		st.put(kInstructions);
		st.put(static_cast<uint8_t>(kSetAddress | lcd->cursorAddress[s]));
		uint8_t cursor = kDisplayOn;
		if (controller == lcd->cursorController[s])
			cursor = cursorByte(lcd, s);
		st.put(cursor);
		const int res = writeStream(lcd, st, controller);
		if (res != EKORVANE_OK)
			return res;
	}
	return EKORVANE_OK;
}

// A size missing from the table leaves columns and rows at 0, because the lookup does not touch
// them then, and the screen accepts no text.
void setGeometry(KorvaneTextLCDDevice *lcd, int s, int32_t size) {
	int columns = 0;
	int rows = 0;
	(void)KorvaneTextLCDDevice_setWidthHeightFromScreenSize(static_cast<Korvane_LCDScreenSize>(size), &columns, &rows);
	lcd->screenColumns[s] = columns;
	lcd->screenRows[s] = rows;
	lcd->screenSize[s] = size;
}

// Changing the size starts the screen afresh: blank text, the cursor at home, and a flush at once
// in the new geometry. The range check relies on the enum running from SCREEN_SIZE_NONE to
// SCREEN_SIZE_4x40.
int setScreenSize(KorvaneTextLCDDevice *lcd, int s, int32_t size) {
	if (size < SCREEN_SIZE_NONE || size > SCREEN_SIZE_4x40)
		return EKORVANE_INVALIDARG;
	if (size == SCREEN_SIZE_4x40 && s == 1)
		return EKORVANE_UNSUPPORTED;
	// A 4x40 display takes both controllers: the other screen goes.
	if (size == SCREEN_SIZE_4x40)
		setGeometry(lcd, 1, SCREEN_SIZE_NONE);
	// The opposite case: giving screen 1 a size while screen 0 is 4x40 takes the second controller
	// back, so screen 0 loses its size.
	if (s == 1 && isFourByForty(lcd) && size != SCREEN_SIZE_NONE)
		setGeometry(lcd, 0, SCREEN_SIZE_NONE);
	blankAll(lcd);
	cursorHome(lcd, s);
	setGeometry(lcd, s, size);
	return writeScreen(lcd, s);
}

// Used for both opening and closing a channel. The cursor goes off first, so that writeScreen has
// none to hide or restore. The blank text goes out before the geometry is dropped, because
// writeScreen needs the row and column counts to clear anything.
int resetScreen(KorvaneTextLCDDevice *lcd, const TextLcdModel *model, int s) {
	lcd->cursorOn[s] = 0;
	lcd->cursorBlink[s] = 0;
	int res = sendCursor(lcd, s);
	if (res != EKORVANE_OK)
		return res;
	blankAll(lcd);
	cursorHome(lcd, s);
	if ((res = writeScreen(lcd, s)) != EKORVANE_OK)
		return res;
	lcd->backlight[s] = 0;
	lcd->backlightEcho[s] = 0;
	if ((res = sendBacklight(lcd, model, s)) != EKORVANE_OK)
		return res;
	lcd->contrast[s] = model->resetContrast;
	if (!model->sizeKnown) {
		// The application sets the screen size again.
		lcd->screenColumns[s] = 0;
		lcd->screenRows[s] = 0;
		// From here on text and flushes are refused until BP_SETSCREENSIZE arrives.
		lcd->screenSize[s] = kUnknownInt;
	}
	lcd->contrastEcho[s] = lcd->contrast[s];
	return sendContrast(lcd, s);
}

// ---------------------------------------------------------------------------
// Slots

int screenRequest(KorvaneTextLCDDevice *lcd, const TextLcdModel *model, int s, BridgePacket *bp) {
	// Cursor, backlight, contrast and clear requests work without a size; the requests that depend
	// on the layout test this and answer EKORVANE_NOTCONFIGURED.
	const bool configured = lcd->screenSize[s] != kUnknownInt;
	switch (bp->packetType) {
	case BP_CLEAR:
		blankAll(lcd);
		cursorHome(lcd, s);
		return EKORVANE_OK;
	case BP_FLUSH:
		return configured ? writeScreen(lcd, s) : EKORVANE_NOTCONFIGURED;
	case BP_INITIALIZE:
		if (!configured)
			return EKORVANE_NOTCONFIGURED;
		blankAll(lcd);
		return initialize(lcd, s);
	case BP_SETBACKLIGHT: {
		const double value = getBridgePacketDouble(bp, 0);
		// A model without levels stores 0 or 1, so a request for 0.3 is kept as 1.
		lcd->backlight[s] = model->analogBacklight ? value : (value != 0 ? 1 : 0);
		// With an echo the field is left for lcdDataInput to fill from the board's report.
		if (!lcd->hasEcho)
			lcd->backlightEcho[s] = lcd->backlight[s];
		return sendBacklight(lcd, model, s);
	}
	case BP_SETCHARACTERBITMAP:
		if (!configured)
			return EKORVANE_NOTCONFIGURED;
		if (getBridgePacketInt32(bp, 0) != FONT_5x8)
			return EKORVANE_INVALIDARG;
		return setCustomCharacter(
		    lcd, s, getBridgePacketString(bp, 1), getBridgePacketUInt8Array(bp, 2), getBridgePacketArrayLen(bp, 2));
	case BP_SETCONTRAST:
		lcd->contrast[s] = getBridgePacketDouble(bp, 0);
		if (!lcd->hasEcho)
			lcd->contrastEcho[s] = lcd->contrast[s];
		return sendContrast(lcd, s);
	case BP_SETCURSORBLINK:
		lcd->cursorBlink[s] = getBridgePacketInt32(bp, 0) != 0 ? 1 : 0;
		return sendCursor(lcd, s);
	case BP_SETCURSORON:
		lcd->cursorOn[s] = getBridgePacketInt32(bp, 0) != 0 ? 1 : 0;
		return sendCursor(lcd, s);
	case BP_SETSCREENSIZE:
		return setScreenSize(lcd, s, getBridgePacketInt32(bp, 0));
	case BP_WRITETEXT:
		if (!configured)
			return EKORVANE_NOTCONFIGURED;
		// The packet holds the column at 1 and the row at 2, while writeString takes the row
		// first.
		return writeString(
		    lcd, s, getBridgePacketInt32(bp, 2), getBridgePacketInt32(bp, 1), getBridgePacketString(bp, 3));
	case BP_OPENRESET:
	case BP_CLOSERESET:
		return resetScreen(lcd, model, s);
	case BP_ENABLE:
		return EKORVANE_OK;
	default:
		return usbUnexpectedPacket();
	}
}

int outputRequest(KorvaneTextLCDDevice *lcd, int k, BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_SETSTATE:
		lcd->outputState[k] = getBridgePacketInt32(bp, 0) != 0 ? 1 : 0;
		return sendOutputs(lcd);
	case BP_OPENRESET:
	case BP_CLOSERESET:
		// Just this channel's output is turned off; sendOutputs repeats the other outputs in their
		// recorded states.
		lcd->outputState[k] = 0;
		return sendOutputs(lcd);
	case BP_ENABLE:
		return EKORVANE_OK;
	default:
		return usbUnexpectedPacket();
	}
}

// channel->index counts within its class, so it is checked against the count of that class before
// it is used to index the arrays. Inputs take no index here, as their requests touch no state of
// this driver.
int request(KorvaneTextLCDDevice *lcd, const TextLcdModel *model, KorvaneChannel *channel, BridgePacket *bp) {
	const int k = channel->index;
	switch (channel->class_) {
	case KORVCHCLASS_LCD:
		return k >= 0 && k < screensOf(&lcd->korv) ? screenRequest(lcd, model, k, bp) : EKORVANE_UNEXPECTED;
	case KORVCHCLASS_DIGITALOUTPUT:
		return k >= 0 && k < outputsOf(&lcd->korv) ? outputRequest(lcd, k, bp) : EKORVANE_UNEXPECTED;
	case KORVCHCLASS_DIGITALINPUT:
		return usbInputRequest(bp);
	default:
		return usbUnexpectedChannelClass();
	}
}

// A request of one of the board's channels, under the driver's lock.
int lcdRequest(KorvaneDevice *device, const void *constants, KorvaneChannel *channel, BridgePacket *bp) {
	return request(lcdOf(device), static_cast<const TextLcdModel *>(constants), channel, bp);
}

// The lock's offset within the record lets the shared code take this driver's lock around
// lcdRequest.
KorvaneReturnCode lcdBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	return usbBridgeInput(channel, bp, offsetof(KorvaneTextLCDDevice, lock), lcdRequest);
}

// Sets the record to its starting state, turns each display on, and then takes over the values the
// board reports. The lock is held in two stretches with the wait between them.
KorvaneReturnCode lcdInitAfterOpen(KorvaneDevice *device) {
	const TextLcdModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	KorvaneTextLCDDevice *lcd = lcdOf(device);
	const int screens = screensOf(device);
	usbDriverLock(&lcd->lock);
	for (int s = 0; s < screens; s++) {
		lcd->contrastEcho[s] = kUnknown;
		lcd->backlightEcho[s] = kUnknown;
		if (model->sizeKnown) {
			setGeometry(lcd, s, SCREEN_SIZE_2x20);
		} else {
			lcd->screenSize[s] = kUnknownInt;
			lcd->screenRows[s] = 0;
			lcd->screenColumns[s] = 0;
		}
		cursorHome(lcd, s);
		lcd->lastCursorController[s] = s;
	}
	// With a known size, screen 0 counts as selected already and its first write goes out without
	// the 10 ms wait.
	lcd->activeController = model->sizeKnown ? 0 : kUnknownInt;
	memset(lcd->inputState, 2, sizeof lcd->inputState);
	memset(lcd->outputState, 2, sizeof lcd->outputState);
	lcd->hasEcho = model->hasEcho;
	blankAll(lcd);
	// The display's contents are not known after an open, so the first flush must send each row,
	// even a blank one.
	memset(lcd->rowShown, 0, sizeof lcd->rowShown);
	int res = EKORVANE_OK;
	for (int s = 0; s < screens && res == EKORVANE_OK; s++) {
		Stream on;
		on.put(kInstructions);
		on.put(kDisplayOn);
		res = writeStream(lcd, on, s);
		lcd->cursorOn[s] = 0;
		lcd->cursorBlink[s] = 0;
	}
	usbDriverUnlock(&lcd->lock);
	if (res != EKORVANE_OK)
		return static_cast<KorvaneReturnCode>(res);
	// The echo report, without the lock the read thread takes for it.
	if (lcd->hasEcho)
		(void)waitForReads(device, 1, 100);
	// The result of the wait is ignored: if no report came, the echoes are still kUnknown and are
	// copied as such. Models without an echo also start from unknown values.
	usbDriverLock(&lcd->lock);
	for (int s = 0; s < screens; s++) {
		lcd->contrast[s] = lcd->contrastEcho[s];
		lcd->backlight[s] = lcd->backlightEcho[s];
	}
	usbDriverUnlock(&lcd->lock);
	return EKORVANE_OK;
}

// The model decides how a report is read: as the backlight and contrast echo, or as input bits in
// byte 0. A report too short for its kind is dropped without an error.
KorvaneReturnCode lcdDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length) {
	const TextLcdModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	KorvaneTextLCDDevice *lcd = lcdOf(device);
	if (model->hasEcho) {
		// Backlight from byte 2, contrast from byte 4, one byte a screen.
		const int screens = screensOf(device);
		// Contrast starts at byte 4, so one screen needs 5 bytes and two need 6.
		if (length < static_cast<size_t>(4 + screens))
			return EKORVANE_OK;
		usbDriverLock(&lcd->lock);
		for (int s = 0; s < screens; s++) {
			// Scales a byte to the range 0 to 1: 255 becomes 1.0 and 128 about 0.502.
			lcd->backlightEcho[s] = buffer[2 + s] / 255.0;
			lcd->contrastEcho[s] = buffer[4 + s] / 255.0;
		}
		usbDriverUnlock(&lcd->lock);
		return EKORVANE_OK;
	}
	const int inputs = inputsOf(device);
	if (inputs == 0 || length < 1)
		return EKORVANE_OK;
	// Each input that changed (all of them the first time) after the lock.
	int changed[kIO];
	int count = 0;
	usbDriverLock(&lcd->lock);
	for (int i = 0; i < inputs; i++) {
		// Input i is bit i: a byte of 0x05 sets inputs 0 and 2.
		const uint8_t state = (buffer[0] >> i) & 1;
		if (state != lcd->inputState[i])
			changed[count++] = i;
		lcd->inputState[i] = state;
	}
	usbDriverUnlock(&lcd->lock);
	// The inputs' channels come after the screens': with two screens, input 3 is channel 5.
	// Sending after the unlock keeps the lock from being held during the channel's handling, and
	// the states come from the buffer, not from the shared record.
	const int first = screensOf(device);
	for (int c = 0; c < count; c++) {
		const int i = changed[c];
		(void)usbSendToChannel(device, first + i, BP_STATECHANGE, "%d", (buffer[0] >> i) & 1);
	}
	return EKORVANE_OK;
}

// An input index out of range answers 2, the same as an input not yet reported; another kind of
// reading answers kUnknown.
double lcdReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t index) {
	if (reading != KORVANE_READING_INPUTSTATE || index < 0 || index >= inputsOf(device))
		return reading == KORVANE_READING_INPUTSTATE ? 2.0 : kUnknown;
	KorvaneTextLCDDevice *lcd = lcdOf(device);
	usbDriverLock(&lcd->lock);
	const double state = lcd->inputState[index];
	usbDriverUnlock(&lcd->lock);
	return state;
}

// The lock is set up before the reading callback is installed, because lcdReading takes it.
KorvaneReturnCode lcdInit(KorvaneDevice *device) {
	KorvaneTextLCDDevice *lcd = lcdOf(device);
	usbDriverLockInit(&lcd->lock);
	// Unknown until the board reports, also before the first open.
	memset(lcd->inputState, 2, sizeof lcd->inputState);
	memset(lcd->outputState, 2, sizeof lcd->outputState);
	device->reading = lcdReading;
	return EKORVANE_OK;
}

void lcdFini(KorvaneDevice *device) { usbDriverLockFini(&lcdOf(device)->lock); }

} // namespace

extern "C" {

// Answers 1 when the size is in the table and 0 when it is not or a pointer is null; in the latter
// cases nothing is written, which setGeometry relies on for its zeros.
int KorvaneTextLCDDevice_setWidthHeightFromScreenSize(Korvane_LCDScreenSize size, int *width, int *height) {
	struct Geometry {
		int size, columns, rows;
	};
	static const Geometry kGeometry[] = {
	    {SCREEN_SIZE_NONE, 0, 0},
	    {SCREEN_SIZE_1x8, 8, 1},
	    {SCREEN_SIZE_2x8, 8, 2},
	    {SCREEN_SIZE_1x16, 16, 1},
	    {SCREEN_SIZE_2x16, 16, 2},
	    {SCREEN_SIZE_4x16, 16, 4},
	    {SCREEN_SIZE_2x20, 20, 2},
	    {SCREEN_SIZE_4x20, 20, 4},
	    {SCREEN_SIZE_2x24, 24, 2},
	    {SCREEN_SIZE_1x40, 40, 1},
	    {SCREEN_SIZE_2x40, 40, 2},
	    {SCREEN_SIZE_4x40, 40, 4},
	};
	if (width == nullptr || height == nullptr)
		return 0;
	for (const Geometry &g : kGeometry)
		if (g.size == size) {
			*width = g.columns;
			*height = g.rows;
			return 1;
		}
	return 0;
}

// recordSize covers the whole KorvaneTextLCDDevice, since the driver's fields lie behind the
// KorvaneDevice at its start.
const DeviceDriver textLCDDriver = {
    KORVANE_DRIVER_IDENTITY(textLCDDriver),
    .recordSize = sizeof(KorvaneTextLCDDevice),
    .init = lcdInit,
    .initAfterOpen = lcdInitAfterOpen,
    .bridgeInput = lcdBridgeInput,
    .dataInput = lcdDataInput,
    .fini = lcdFini,
};

} // extern "C"

// Display and loader channels served by this library's device server and
// opened remotely by a client of it: a text LCD, the text LCD whose screen
// size the application sets, the graphic LCD on a hub port, and firmware
// upgrade loaders attached directly and on a hub port (the rows of
// served_rows.h). Beyond the common steps: the texts, bitmaps and images
// reach the device as the client gave them, the user fonts' cells (kept on
// the host, never sent to the device) reach the server's channel, and the
// loader's identity report reaches the client.
#include "served_rows.h"

#include <string>
#include <vector>

#include "bridge/bridgepacket_json.h"
#include "core/korvane.h"

namespace {

using served_test::Row;

// What a packet that reached the device carried: its numbers, its text,
// its byte array, or a firmware image decoded from its pieces.
struct Got {
	uint32_t type;
	std::vector<int64_t> numbers;
	std::string text;
	std::vector<uint8_t> bytes;
};

std::mutex gMu;
std::vector<Got> gGot;

KorvaneReturnCode recordingSlot(KorvaneChannel *ch, BridgePacket *bp) {
	Got got{bp->packetType, {}, {}, {}};
	if (bp->packetType == BP_SENDFIRMWARE) {
		uint32_t len = 0;
		int index = 0;
		if (bridgePacketBase64Decode(bp, nullptr, &len, &index) == EKORVANE_OK) {
			got.bytes.resize(len);
			index = 0;
			EXPECT_EQ(bridgePacketBase64Decode(bp, got.bytes.data(), &len, &index), EKORVANE_OK);
		}
	} else {
		for (int i = 0; i < bp->entrycnt; i++) {
			switch (bp->entry[i].type) {
			case BPE_I32:
			case BPE_UI32:
				got.numbers.push_back(bp->entry[i].value.i64);
				break;
			case BPE_STR:
				got.text = getBridgePacketString(bp, i);
				break;
			case BPE_UI8ARRAY: {
				const uint8_t *p = getBridgePacketUInt8Array(bp, i);
				got.bytes.assign(p, p + getBridgePacketArrayCnt(bp, i));
				break;
			}
			default:
				break;
			}
		}
	}
	{
		std::lock_guard<std::mutex> g(gMu);
		gGot.push_back(got);
	}
	return korvane_test::FakeDevice::slotBridgeInput(ch, bp);
}

void recordPackets(korvane_test::FakeDevice &dev) {
	{
		std::lock_guard<std::mutex> g(gMu);
		gGot.clear();
	}
	dev.device()->bridgeInput = recordingSlot;
}

// The last packet of the type that reached the device.
bool lastGot(uint32_t type, Got *out) {
	std::lock_guard<std::mutex> g(gMu);
	for (auto it = gGot.rbegin(); it != gGot.rend(); ++it)
		if (it->type == type) {
			*out = *it;
			return true;
		}
	return false;
}

std::vector<uint8_t> pattern(size_t n) {
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<uint8_t>(i * 7 + 3);
	return v;
}

struct AsyncDone {
	std::mutex mu;
	int calls = 0;
	KorvaneReturnCode code = EKORVANE_UNEXPECTED;
};

void onDone(KorvaneHandle, void *ctx, KorvaneReturnCode code) {
	auto *d = static_cast<AsyncDone *>(ctx);
	std::lock_guard<std::mutex> g(d->mu);
	d->calls++;
	d->code = code;
}

// An asynchronous call's one result.
KorvaneReturnCode awaitDone(AsyncDone &d) {
	EXPECT_TRUE(korvane_test::eventually([&] {
		std::lock_guard<std::mutex> g(d.mu);
		return d.calls > 0;
	})) << "the callback never ran";
	std::lock_guard<std::mutex> g(d.mu);
	EXPECT_EQ(d.calls, 1);
	return d.code;
}

// ---------------------------------------------------------------------------
// LCD

void sameGeometry(KorvaneChannel *client, KorvaneChannel *served) {
	int32_t cw = -1, sw = -2, ch = -1, sh = -2;
	EXPECT_EQ(KorvaneLCD_getWidth(client, &cw), EKORVANE_OK);
	EXPECT_EQ(KorvaneLCD_getWidth(served, &sw), EKORVANE_OK);
	EXPECT_EQ(KorvaneLCD_getHeight(client, &ch), EKORVANE_OK);
	EXPECT_EQ(KorvaneLCD_getHeight(served, &sh), EKORVANE_OK);
	EXPECT_EQ(cw, sw) << "width";
	EXPECT_EQ(ch, sh) << "height";
}

// The geometry and both user fonts' cells.
void sameCells(KorvaneChannel *client, KorvaneChannel *served) {
	sameGeometry(client, served);
	for (Korvane_LCDFont font : {FONT_User1, FONT_User2}) {
		int cw = -1, chh = -1, sw = -2, sh = -2;
		EXPECT_EQ(KorvaneLCD_getFontSize(client, font, &cw, &chh), EKORVANE_OK);
		EXPECT_EQ(KorvaneLCD_getFontSize(served, font, &sw, &sh), EKORVANE_OK);
		EXPECT_EQ(cw, sw) << "cell width of font " << font;
		EXPECT_EQ(chh, sh) << "cell height of font " << font;
	}
}

// A text, synchronously and asynchronously, and a character bitmap of a
// built-in font reach the device as given; the device's refusal of the
// asynchronous form reaches its callback.
void textSteps(korvane_test::ServedPair &pair, KorvaneChannel *client) {
	korvane_test::FakeDevice &dev = pair.device();
	EXPECT_EQ(KorvaneLCD_writeText(client, FONT_5x8, 3, 1, "hello"), EKORVANE_OK);
	Got got;
	ASSERT_TRUE(lastGot(BP_WRITETEXT, &got));
	EXPECT_EQ(got.text, "hello");
	EXPECT_EQ(got.numbers, (std::vector<int64_t>{FONT_5x8, 3, 1}));

	AsyncDone ok;
	KorvaneLCD_writeText_async(client, FONT_5x8, 0, 0, "async", onDone, &ok);
	EXPECT_EQ(awaitDone(ok), EKORVANE_OK);
	ASSERT_TRUE(lastGot(BP_WRITETEXT, &got));
	EXPECT_EQ(got.text, "async");
	dev.setResult(BP_WRITETEXT, served_test::kRefusal);
	AsyncDone refused;
	KorvaneLCD_writeText_async(client, FONT_5x8, 0, 0, "no", onDone, &refused);
	EXPECT_EQ(awaitDone(refused), served_test::kRefusal);
	dev.setResult(BP_WRITETEXT, EKORVANE_OK);

	const std::vector<uint8_t> cell = pattern(5 * 8);
	EXPECT_EQ(KorvaneLCD_setCharacterBitmap(client, FONT_5x8, "a", cell.data()), EKORVANE_OK);
	ASSERT_TRUE(lastGot(BP_SETCHARACTERBITMAP, &got));
	EXPECT_EQ(got.text, "a");
	EXPECT_EQ(got.bytes, cell);
}

// An accepted screen size set the geometry on both sides; the refused one
// (whose local pass had set its own geometry on the client) left it.
void screenSizeSteps(korvane_test::ServedPair &pair, KorvaneChannel *client) {
	KorvaneChannel *served = pair.served();
	ASSERT_NE(served, nullptr);
	for (KorvaneChannel *ch : {client, served}) {
		int32_t w = -1, h = -1;
		EXPECT_EQ(KorvaneLCD_getWidth(ch, &w), EKORVANE_OK);
		EXPECT_EQ(KorvaneLCD_getHeight(ch, &h), EKORVANE_OK);
		EXPECT_EQ(w, 20) << (ch == client ? "client" : "server");
		EXPECT_EQ(h, 4) << (ch == client ? "client" : "server");
	}
}

// The user font's cell set on the client is kept by both channels and never
// reaches the device; a cell outside the display is refused on both. The
// server checks a character bitmap of that font against the cell it got,
// and a bitmap against its screen.
void graphicSteps(korvane_test::ServedPair &pair, KorvaneChannel *client) {
	korvane_test::FakeDevice &dev = pair.device();
	KorvaneChannel *served = pair.served();
	ASSERT_NE(served, nullptr);
	EXPECT_EQ(KorvaneLCD_setFontSize(client, FONT_User1, 5, 8), EKORVANE_OK);
	EXPECT_EQ(KorvaneLCD_setFontSize(client, FONT_User2, 129, 8), EKORVANE_INVALIDARG);
	int w = -1, h = -1;
	EXPECT_EQ(KorvaneLCD_getFontSize(served, FONT_User1, &w, &h), EKORVANE_OK);
	EXPECT_EQ(w, 5) << "the cell did not reach the server's channel";
	EXPECT_EQ(h, 8);
	EXPECT_EQ(KorvaneLCD_getFontSize(client, FONT_User2, &w, &h), EKORVANE_OK);
	EXPECT_EQ(w, 0);
	EXPECT_EQ(h, 0);
	EXPECT_EQ(dev.packetCount(BP_SETFONTSIZE), 0) << "the cell sizes never reach the device";
	int max = -1;
	EXPECT_EQ(KorvaneLCD_getMaxCharacters(client, FONT_User1, &max), EKORVANE_OK);
	EXPECT_EQ(max, (128 / 5) * (64 / 8));

	const std::vector<uint8_t> cell = pattern(5 * 8);
	EXPECT_EQ(KorvaneLCD_setCharacterBitmap(client, FONT_User1, "b", cell.data()), EKORVANE_OK);
	Got got;
	ASSERT_TRUE(lastGot(BP_SETCHARACTERBITMAP, &got));
	EXPECT_EQ(got.text, "b");
	EXPECT_EQ(got.bytes, cell);

	const std::vector<uint8_t> bitmap = pattern(3 * 2);
	EXPECT_EQ(KorvaneLCD_writeBitmap(client, 120, 60, 3, 2, bitmap.data()), EKORVANE_OK);
	ASSERT_TRUE(lastGot(BP_WRITEBITMAP, &got));
	EXPECT_EQ(got.numbers, (std::vector<int64_t>{120, 60, 3, 2}));
	EXPECT_EQ(got.bytes, bitmap);
	const int bitmaps = dev.packetCount(BP_WRITEBITMAP);
	const std::vector<uint8_t> wide = pattern(129);
	EXPECT_EQ(KorvaneLCD_writeBitmap(client, 0, 0, 129, 1, wide.data()), EKORVANE_INVALIDARG);
	AsyncDone done;
	KorvaneLCD_writeBitmap_async(client, 0, 0, 2, 3, bitmap.data(), onDone, &done);
	EXPECT_EQ(awaitDone(done), EKORVANE_OK);
	EXPECT_EQ(dev.packetCount(BP_WRITEBITMAP), bitmaps + 1);

	EXPECT_EQ(KorvaneLCD_writeText(client, FONT_User1, 0, 0, "bb"), EKORVANE_OK);
	ASSERT_TRUE(lastGot(BP_WRITETEXT, &got));
	EXPECT_EQ(got.text, "bb");

	// The asynchronous setter's refusal reaches its callback and leaves the
	// frame buffer the accepted setter chose, on both sides.
	dev.setResult(BP_SETFRAMEBUFFER, served_test::kRefusal);
	AsyncDone refused;
	KorvaneLCD_setFrameBuffer_async(client, 1, onDone, &refused);
	EXPECT_EQ(awaitDone(refused), served_test::kRefusal);
	dev.setResult(BP_SETFRAMEBUFFER, EKORVANE_OK);
	for (KorvaneChannel *ch : {client, served}) {
		int32_t fb = -1;
		EXPECT_EQ(KorvaneLCD_getFrameBuffer(ch, &fb), EKORVANE_OK);
		EXPECT_EQ(fb, 2) << (ch == client ? "client" : "server");
	}
}

// ---------------------------------------------------------------------------
// Firmware upgrade

// A directly attached loader whose driver keeps a progress of 0.25.
double quarterProgress(KorvaneDevice *, KorvaneDeviceReading reading, int32_t) {
	return reading == KORVANE_READING_PROGRESS ? 0.25 : 1e300;
}

void prepareLoader(korvane_test::FakeDevice &dev) {
	recordPackets(dev);
	dev.device()->reading = quarterProgress;
}

struct Identity {
	KorvaneReturnCode idCode, nameCode, skuCode, versionCode, tarnCode;
	Korvane_DeviceID id;
	std::string name, sku;
	int32_t version;
	uint32_t tarnID;
};

Identity identityOf(KorvaneChannel *ch) {
	Identity i{};
	const char *name = nullptr;
	const char *sku = nullptr;
	i.idCode = KorvaneFirmwareUpgrade_getActualDeviceID(ch, &i.id);
	i.nameCode = KorvaneFirmwareUpgrade_getActualDeviceName(ch, &name);
	i.skuCode = KorvaneFirmwareUpgrade_getActualDeviceSKU(ch, &sku);
	i.versionCode = KorvaneFirmwareUpgrade_getActualDeviceVersion(ch, &i.version);
	i.tarnCode = KorvaneFirmwareUpgrade_getActualDeviceTARNID(ch, &i.tarnID);
	i.name = name != nullptr ? name : "(null)";
	i.sku = sku != nullptr ? sku : "(null)";
	return i;
}

void sameIdentity(KorvaneChannel *client, KorvaneChannel *served) {
	const Identity c = identityOf(client);
	const Identity s = identityOf(served);
	EXPECT_EQ(c.idCode, s.idCode);
	EXPECT_EQ(c.nameCode, s.nameCode);
	EXPECT_EQ(c.skuCode, s.skuCode);
	EXPECT_EQ(c.versionCode, s.versionCode);
	EXPECT_EQ(c.tarnCode, s.tarnCode);
	if (s.idCode == EKORVANE_OK) {
		EXPECT_EQ(c.id, s.id);
	}
	if (s.nameCode == EKORVANE_OK) {
		EXPECT_EQ(c.name, s.name);
	}
	if (s.skuCode == EKORVANE_OK) {
		EXPECT_EQ(c.sku, s.sku);
	}
	if (s.versionCode == EKORVANE_OK) {
		EXPECT_EQ(c.version, s.version);
	}
	if (s.tarnCode == EKORVANE_OK) {
		EXPECT_EQ(c.tarnID, s.tarnID);
	}
}

KorvaneReturnCode sendImage(KorvaneChannel *ch, double v) {
	const unsigned char image[3] = {static_cast<unsigned char>(v), 0, 0xff};
	return KorvaneFirmwareUpgrade_sendFirmware(ch, image, sizeof image);
}

// An image of many pieces reaches the device whole. One that a packet
// holds but a network message does not is refused as too large before
// anything is sent, and the channel goes on.
void imageSteps(korvane_test::ServedPair &pair, KorvaneChannel *client) {
	const std::vector<uint8_t> image = pattern(90000);
	EXPECT_EQ(KorvaneFirmwareUpgrade_sendFirmware(client, image.data(), image.size()), EKORVANE_OK);
	Got got;
	ASSERT_TRUE(lastGot(BP_SENDFIRMWARE, &got));
	EXPECT_EQ(got.bytes, image);

	const int sent = pair.device().packetCount(BP_SENDFIRMWARE);
	const std::vector<uint8_t> large = pattern(120000);
	EXPECT_EQ(KorvaneFirmwareUpgrade_sendFirmware(client, large.data(), large.size()), EKORVANE_NOSPC);
	EXPECT_EQ(pair.device().packetCount(BP_SENDFIRMWARE), sent);
	EXPECT_EQ(sendImage(client, 1), EKORVANE_OK);
	EXPECT_EQ(pair.device().packetCount(BP_SENDFIRMWARE), sent + 1);
}

// The loader's identity report reaches the client, which looks it up
// alike.
void identitySteps(korvane_test::ServedPair &pair, KorvaneChannel *client) {
	imageSteps(pair, client);
	ASSERT_EQ(pair.device().injectEvent(pair.servedIndex(), BP_DEVICEINFO, "%d,%d", 0x028, 150), EKORVANE_OK);
	EXPECT_TRUE(korvane_test::eventually([&] { return identityOf(client).sku == "QZ658"; }))
	    << "the identity report never reached the client";
	const Identity i = identityOf(client);
	EXPECT_EQ(i.idCode, EKORVANE_OK);
	EXPECT_EQ(i.id, KORVID_QZ658);
	EXPECT_EQ(i.name, "QZ658 Graphic LCD");
	EXPECT_EQ(i.version, 150);
	EXPECT_EQ(i.tarnID, 0x028u);
}

const Row kRows[] = {
    {"TextLCD", 143, SERVED_GET(KorvaneLCD, Contrast, double), nullptr, nullptr, 0, nullptr, BP_SETBACKLIGHT,
        SERVED_SET(KorvaneLCD, Backlight, double), SERVED_GET(KorvaneLCD, Backlight, double), 0.5, 0.25, NAN,
        recordPackets, sameGeometry, textSteps},
    {"ScreenSizeLCD", 149, SERVED_GET(KorvaneLCD, Contrast, double), nullptr, nullptr, 0, nullptr, BP_SETSCREENSIZE,
        SERVED_SET(KorvaneLCD, ScreenSize, Korvane_LCDScreenSize),
        SERVED_GET(KorvaneLCD, ScreenSize, Korvane_LCDScreenSize), SCREEN_SIZE_4x20, SCREEN_SIZE_2x16, NAN,
        recordPackets, sameGeometry, screenSizeSteps},
    // On a hub port.
    {"GraphicLCD", 205, SERVED_GET(KorvaneLCD, Contrast, double), nullptr, nullptr, 0, nullptr, BP_SETFRAMEBUFFER,
        SERVED_SET(KorvaneLCD, FrameBuffer, int32_t), SERVED_GET(KorvaneLCD, FrameBuffer, int32_t), 2, 3, NAN,
        recordPackets, sameCells, graphicSteps},
    {"FirmwareUpgrade", 249, SERVED_GET(KorvaneFirmwareUpgrade, Progress, double),
        SERVED_ON(KorvaneFirmwareUpgrade, ProgressChange, double), SERVED_EVENT(BP_PROGRESSCHANGE, "%g", 0.5), 0.5,
        SERVED_GET(KorvaneFirmwareUpgrade, Progress, double), BP_SENDFIRMWARE, sendImage, nullptr, 1, 2, NAN,
        prepareLoader, nullptr, imageSteps},
    // On a hub port: nothing is known before the loader reports.
    {"FirmwareUpgradeOnPort", 250, nullptr, SERVED_ON(KorvaneFirmwareUpgrade, ProgressChange, double),
        SERVED_EVENT(BP_PROGRESSCHANGE, "%g", 0.75), 0.75, SERVED_GET(KorvaneFirmwareUpgrade, Progress, double),
        BP_SENDFIRMWARE, sendImage, nullptr, 1, 2, NAN, recordPackets, sameIdentity, identitySteps},
};

SERVED_ROWS_TEST(ServedDisplayTest, kRows, 57000);

} // namespace

// The hub-port loaders' codecs and the firmware upload, on a recording bus:
// the packets of an image in order with their offsets (low byte first),
// the progress events, the end-of-image command, and the refusals that send
// nothing.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/loader.h"
#include "transport/log_capture.h"

// Runs whole firmware uploads against a fake bus that keeps a copy of each packet, command and
// progress value it is given. An image is packed into a request, the codec's transfer cuts it into
// 32-byte packets with a 16-bit offset in front and pushes them through the link, and one end
// command closes the upload. The tests compare those records for good images, for refused ones and
// for sends that fail part way. The last test decodes the loaders' device info.
extern const HubPortCodec tarnCodec_FIRMWARE_UPGRADE_STM32F0;
extern const HubPortCodec tarnCodec_FIRMWARE_UPGRADE_STM8S;

namespace {

using korvane_test::Bytes;
using korvane_test::DecodeRow;

// Each loader answers on its own channel, and using one loader's channel with the other's codec is
// how the tests provoke a channel refusal.
constexpr uint32_t kStm32f0 = 250;
constexpr uint32_t kStm8s = 251;

// A bus that records what an upload sends and raises, and fails the send
// at one position or the command when asked.
struct Bus {
	std::vector<HubPortPacket> packets;
	std::vector<uint8_t> commands;
	std::vector<double> progress;
	// No packet has position -1, so by default each send succeeds.
	int failSendAt = -1;
	int sendResult = EKORVANE_TIMEOUT;
	int commandResult = 0;

	// The link holds a pointer to this bus, so the bus must stay in place for as long as the link
	// is used. The callbacks are lambdas without captures, which convert to plain function
	// pointers and find the bus again through their first argument.
	HubPortLink link() {
		return {this,
		    [](void *c, const HubPortPacket *p) {
			    Bus *b = static_cast<Bus *>(c);
			    b->packets.push_back(*p);
			    // The packet is recorded before the result is chosen, so a refused packet still
			    // counts in the record, and the position compared is that of the packet just
			    // added.
			    return static_cast<int>(b->packets.size()) - 1 == b->failSendAt ? b->sendResult : 0;
		    },
		    [](void *c, uint8_t command) {
			    Bus *b = static_cast<Bus *>(c);
			    b->commands.push_back(command);
			    return b->commandResult;
		    },
		    [](void *c, BridgePacket *bp) {
			    Bus *b = static_cast<Bus *>(c);
			    EXPECT_EQ(bp->packetType, static_cast<uint32_t>(BP_PROGRESSCHANGE));
			    b->progress.push_back(getBridgePacketDouble(bp, 0));
			    // The callback owns the event it is given and frees it once the value has been
			    // read.
			    destroyBridgePacket(&bp);
			    return 0;
		    }};
	}
};

// Multiplying by 7 gives 256 different bytes before the pattern repeats, so a block that is
// swapped, shifted or sent twice does not match the expected bytes in a short image.
Bytes image(size_t n) {
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<uint8_t>(i * 7 + 1);
	return b;
}

// The image travels inside the request as base64 text. The caller has to destroy the packet.
BridgePacket *firmwareRequest(const Bytes &img) {
	BridgePacket *bp = nullptr;
	EXPECT_EQ(createBridgePacket(&bp, BP_SENDFIRMWARE, nullptr), 0);
	EXPECT_EQ(bridgePacketBase64Encode(bp, img.data(), static_cast<uint32_t>(img.size())), 0);
	return bp;
}

// Runs one complete upload and answers the code of transfer; what happened on the way is left in
// the bus for the caller to inspect.
int upload(const HubPortCodec &codec, uint32_t channelUid, const Bytes &img, Bus *bus) {
	const HubPortCodecChannel ch = korvane_test::codecChannel(channelUid);
	BridgePacket *bp = firmwareRequest(img);
	const HubPortLink link = bus->link();
	const int res = codec.transfer(&ch, bp, &link);
	destroyBridgePacket(&bp);
	return res;
}

TEST(HubPortLoader, ImageGoesOutInOrderWithProgress) {
	Bus bus;
	const Bytes img = image(64);
	EXPECT_EQ(upload(tarnCodec_FIRMWARE_UPGRADE_STM32F0, kStm32f0, img, &bus), 0);
	// The size is asserted, not just expected, because the loop below indexes the packets.
	ASSERT_EQ(bus.packets.size(), 2u);
	for (size_t i = 0; i < 2; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(bus.packets[i].type, 2);
		// Two offset bytes and 32 bytes of image. The second packet starts at 32, so its offset
		// bytes are 0x20 0x00.
		ASSERT_EQ(bus.packets[i].length, 34);
		EXPECT_EQ(bus.packets[i].payload[0], i * 32);
		EXPECT_EQ(bus.packets[i].payload[1], 0);
		EXPECT_EQ(Bytes(bus.packets[i].payload + 2, bus.packets[i].payload + 34),
		    Bytes(img.begin() + static_cast<ptrdiff_t>(i * 32), img.begin() + static_cast<ptrdiff_t>(i * 32 + 32)));
	}
	EXPECT_EQ(bus.commands, std::vector<uint8_t>{HUBPORT_CMD_FIRMWARE_UPGRADE_DONE});
	// One value at the start, then one for each half of the image. The 1 is reached through the
	// data packets, not through the end command.
	EXPECT_EQ(bus.progress, (std::vector<double>{0, 0.5, 1}));
}

// A long image: offsets low byte first, progress rising by at least 0.01
// and ending at exactly 1.
TEST(HubPortLoader, OffsetsAndProgressOfALongImage) {
	Bus bus;
	EXPECT_EQ(upload(tarnCodec_FIRMWARE_UPGRADE_STM32F0, kStm32f0, image(320 * 32), &bus), 0);
	ASSERT_EQ(bus.packets.size(), 320u);
	// The 300th packet is at 299 x 32 = 9568 = 0x2560.
	EXPECT_EQ(bus.packets[299].payload[0], 0x60);
	EXPECT_EQ(bus.packets[299].payload[1], 0x25);
	ASSERT_GE(bus.progress.size(), 2u);
	EXPECT_EQ(bus.progress.front(), 0.0);
	EXPECT_EQ(bus.progress.back(), 1.0);
	// One packet is 1/320 of this image, about 0.003, so several must pass before the next event
	// is due. The small tolerance absorbs rounding in the subtraction.
	for (size_t i = 1; i < bus.progress.size(); i++)
		EXPECT_GE(bus.progress[i] - bus.progress[i - 1], 0.01 - 1e-12) << i;
	// Steps of 0.01 from 0 to 1 make 101 values, so this bound would catch one event per packet,
	// which would be over 300.
	EXPECT_LE(bus.progress.size(), 102u);
}

TEST(HubPortLoader, Refusals) {
	// A null log means that only the code is checked for that case. The channel row uses 64 bytes,
	// a length both loaders accept, so the channel is the cause.
	struct Case {
		const char *name;
		const HubPortCodec *codec;
		uint32_t channelUid;
		size_t imageLength;
		int result;
		const char *log;
	} const cases[] = {
	    {"96 bytes on the STM8S loader", &tarnCodec_FIRMWARE_UPGRADE_STM8S, kStm8s, 96, EKORVANE_INVALIDARG,
	        "Firmware length must be a multiple of 64 bytes."},
	    {"33 bytes on the STM32F0 loader", &tarnCodec_FIRMWARE_UPGRADE_STM32F0, kStm32f0, 33, EKORVANE_INVALIDARG,
	        "Firmware length must be a multiple of 32 bytes."},
	    {"an empty image", &tarnCodec_FIRMWARE_UPGRADE_STM32F0, kStm32f0, 0, EKORVANE_INVALIDARG, nullptr},
	    // The offset field cannot address past 64 KiB.
	    {"an image over 64 KiB", &tarnCodec_FIRMWARE_UPGRADE_STM32F0, kStm32f0, 65536 + 32, EKORVANE_INVALIDARG,
	        nullptr},
	    {"another channel", &tarnCodec_FIRMWARE_UPGRADE_STM32F0, kStm8s, 64, EKORVANE_UNEXPECTED,
	        "Invalid Channel UID"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		korvane_test::LogCapture log;
		// A new bus and log capture for each case keep one case's records out of the next. Even
		// the initial progress of 0 must be missing, which shows that the checks come before the
		// upload starts.
		Bus bus;
		EXPECT_EQ(upload(*c.codec, c.channelUid, image(c.imageLength), &bus), c.result);
		EXPECT_TRUE(bus.packets.empty());
		EXPECT_TRUE(bus.commands.empty());
		EXPECT_TRUE(bus.progress.empty());
		if (c.log != nullptr) {
			EXPECT_EQ(log.count(c.log), 1);
		}
	}
	// The STM32F0 loader takes the 96 bytes the STM8S one refuses.
	Bus bus;
	EXPECT_EQ(upload(tarnCodec_FIRMWARE_UPGRADE_STM32F0, kStm32f0, image(96), &bus), 0);
	EXPECT_EQ(bus.packets.size(), 3u);
	// The largest image is accepted.
	Bus largest;
	EXPECT_EQ(upload(tarnCodec_FIRMWARE_UPGRADE_STM8S, kStm8s, image(65536), &largest), 0);
	// 65536 bytes are 2048 packets of 32, so the STM8S loader sends the same packet size although
	// its images go in steps of 64. The last offset is 65504, or 0xFFE0, and one more packet would
	// need 65536.
	ASSERT_EQ(largest.packets.size(), 2048u);
	EXPECT_EQ(largest.packets.back().payload[0], 0xE0);
	EXPECT_EQ(largest.packets.back().payload[1], 0xFF);
}

TEST(HubPortLoader, OtherRequestsAreNotTheLoaders) {
	const HubPortCodecChannel ch = korvane_test::codecChannel(kStm32f0);
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_SETDATAINTERVAL, "%u", 250u), 0);
	Bus bus;
	const HubPortLink link = bus.link();
	// The channel is right and the packet is well formed, so it is the request type that must be
	// turned away.
	EXPECT_EQ(tarnCodec_FIRMWARE_UPGRADE_STM32F0.transfer(&ch, bp, &link), EKORVANE_UNEXPECTED);
	destroyBridgePacket(&bp);
	EXPECT_TRUE(bus.packets.empty());
}

TEST(HubPortLoader, FailuresPartWay) {
	// Created before both uploads so that it catches the messages of each; they are checked
	// together at the end.
	korvane_test::LogCapture log;
	// A refused data packet stops the upload there: no command, no final
	// progress.
	Bus bus;
	// Positions count from 0, so the second of the four packets fails. The record then holds two
	// packets, the one that went and the refused one, and progress stops at 0.25.
	bus.failSendAt = 1;
	EXPECT_EQ(upload(tarnCodec_FIRMWARE_UPGRADE_STM32F0, kStm32f0, image(128), &bus), EKORVANE_TIMEOUT);
	EXPECT_EQ(bus.packets.size(), 2u);
	EXPECT_TRUE(bus.commands.empty());
	EXPECT_EQ(bus.progress, (std::vector<double>{0, 0.25}));

	// A refused end command: progress still reaches 1, the code is answered.
	Bus done;
	done.commandResult = EKORVANE_NOSPC;
	EXPECT_EQ(upload(tarnCodec_FIRMWARE_UPGRADE_STM32F0, kStm32f0, image(32), &done), EKORVANE_NOSPC);
	EXPECT_EQ(done.commands.size(), 1u);
	EXPECT_EQ(done.progress, (std::vector<double>{0, 1}));
	const std::string text = log.text();
	// The log carries the result as eight hex digits, so these strings depend on the numeric
	// values of the two codes, 3 and 16.
	EXPECT_NE(text.find("Error during upgrade (sending data): 0x00000003"), std::string::npos);
	EXPECT_NE(
	    text.find("Error during upgrade (sending TARN_CMD_FIRMWARE_UPGRADE_DONE): 0x00000010"), std::string::npos);
}

TEST(HubPortLoader, DeviceInfo) {
	// The three bytes after the type hold a 12-bit id and a 12-bit version. 0x03 0x21 0x02 splits
	// into 0x032, which is 50, and 0x102, whose top digit counts hundreds: 1 x 100 + 2 is 102.
	// With all bits set the id is 4095 and the version 15 x 100 + 255, or 1755.
	const DecodeRow rows[] = {
	    {"TARN id 50, version 102", kStm32f0, {0x01, 0x03, 0x21, 0x02}, 0, {{BP_DEVICEINFO, "d:50 d:102"}}},
	    {"TARN id 35, version 104", kStm32f0, {0x01, 0x02, 0x31, 0x04}, 0, {{BP_DEVICEINFO, "d:35 d:104"}}},
	    {"the largest id and version", kStm32f0, {0x01, 0xFF, 0xFF, 0xFF}, 0, {{BP_DEVICEINFO, "d:4095 d:1755"}}},
	    {"another type", kStm32f0, {0x02, 0x03, 0x21, 0x02}, EKORVANE_UNEXPECTED, {}},
	    {"another channel", kStm8s, {0x01, 0x03, 0x21, 0x02}, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectDecodes(tarnCodec_FIRMWARE_UPGRADE_STM32F0, rows);
	// The same bytes give the same result on the STM8S loader; only the channel differs.
	const DecodeRow stm8s[] = {
	    {"TARN id 50, version 102", kStm8s, {0x01, 0x03, 0x21, 0x02}, 0, {{BP_DEVICEINFO, "d:50 d:102"}}},
	};
	korvane_test::expectDecodes(tarnCodec_FIRMWARE_UPGRADE_STM8S, stm8s);
}

} // namespace

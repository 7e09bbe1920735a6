// The general packet protocol on the bytes: each command's OUT packets for
// a device whose transport records what it is given, the response byte and
// the waits on it, configuration tables and labels split into packets, and
// firmware images cut into numbered blocks; with the faults an image too
// large for the block numbers and a descriptor longer than the label block.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "bridge/channel_bridge.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "korvane22/genericpacket.h"
#include "korvane22/handle.h"
#include "support/fake_device.h"
#include "transport/gpp.h"
#include "transport/label.h"
#include "transport/tracker.h"
#include "transport/transport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The USB transport of the test's device: it records the packets sent,
// fails the one numbered failAt (from 0) with failWith, and answers a
// command whose first byte is in replies with the response byte given, as
// the device's read thread would.
struct Wire {
	// Held by wireSend and the fixture's sent() around the packet list; the tests reset and set
	// the fields without it, between commands.
	std::mutex mu;
	std::vector<Bytes> sent;
	size_t maxOut = 64;
	// Compared with the number of packets recorded so far, so it counts from the last clear of
	// sent, and -1 matches no packet.
	int failAt = -1;
	int failWith = EKORVANE_IO;
	std::vector<std::pair<uint8_t, uint8_t>> replies;
};
Wire g_wire;

int wireSend(KorvaneDevice *device, const uint8_t *bytes, size_t length, KorvaneTransaction *, void *) {
	// Zero stands for no response, so a reply byte of 0 cannot be scripted.
	uint8_t reply = 0;
	{
		// The lock ends with this block, before the response is handed to the library, so no
		// library code runs under it.
		std::lock_guard<std::mutex> lock(g_wire.mu);
		// The failing packet is recorded too: failAt 3 leaves four packets in sent, and the tests
		// count it among the sends.
		if (static_cast<int>(g_wire.sent.size()) == g_wire.failAt) {
			g_wire.sent.emplace_back(bytes, bytes + length);
			return g_wire.failWith;
		}
		g_wire.sent.emplace_back(bytes, bytes + length);
		// The loop does not stop at a match, so the last entry for a first byte wins.
		for (const auto &r : g_wire.replies)
			if (r.first == bytes[0])
				reply = r.second;
	}
	// The response arrives on the sending thread, before the send has returned. A command must
	// therefore drop an old response before it sends; dropping it afterwards would lose this one
	// and end in a timeout.
	if (reply != 0)
		(void)KorvaneGPP_dataInput(device, &reply, 1);
	return EKORVANE_OK;
}

size_t wireMaxOut(KorvaneDevice *) { return g_wire.maxOut; }

// Runs the protocol against g_wire: a copy of the USB transport's table with its send and packet
// size replaced, and an attached device made while that table is installed. Each test starts with
// 64-byte packets, no fault and no replies.
class Gpp : public ::testing::Test {
  protected:
	void SetUp() override {
		g_wire.sent.clear();
		g_wire.maxOut = 64;
		g_wire.failAt = -1;
		g_wire.replies.clear();
		// The copy keeps the transport's other operations as they are. It lives in a member
		// because its address is handed over below and has to stay valid until TearDown puts
		// nullptr in its place.
		ops_ = *transportOps(KORVCONN_USB);
		ops_.send = wireSend;
		ops_.maxOutPacketSize = wireMaxOut;
		own_ = setTransportOpsForTest(KORVCONN_USB, &ops_);
		device_ = makeDevice(141); // the generic USB device speaks the protocol
		// Without this flag a command answers EKORVANE_NOTATTACHED and sends nothing, as the
		// detached device in the fault table shows.
		KorvaneSetFlags(device_, KORVANE_ATTACHED_FLAG);
	}
	void TearDown() override {
		// The device goes first, while the table it was made under is still installed.
		KorvaneRelease(&device_);
		setTransportOpsForTest(KORVCONN_USB, nullptr);
	}
	// The caller owns the device and releases it. The check is an EXPECT because a gtest ASSERT
	// cannot be used in a function that returns a value.
	static KorvaneDevice *makeDevice(uint32_t uid) {
		KorvaneDevice *d = nullptr;
		EXPECT_EQ(createKorvaneDevice(KORVCONN_USB, korvane_test::findRowByUid(uid), 100, nullptr, 1, &d), 0);
		return d;
	}
	// Returns a copy made under the lock, so a test can compare it without holding the lock.
	std::vector<Bytes> sent() {
		std::lock_guard<std::mutex> lock(g_wire.mu);
		return g_wire.sent;
	}

	TransportOps ops_{};
	const TransportOps *own_ = nullptr;
	KorvaneDevice *device_ = nullptr;
};

// Bytes 3, 10, 17 and so on, modulo 256: index 36 gives 255 and index 37 gives 6. The values
// repeat after 256 bytes, so a byte lost or doubled at a packet edge shows. Whole 4096-byte blocks
// are alike, and their order is told by the block numbers instead.
Bytes pattern(size_t n) {
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<uint8_t>(i * 7 + 3);
	return b;
}

TEST_F(Gpp, OneByteCommandsAndTheirResponses) {
	struct Case {
		const char *name;
		int (*op)(KorvaneDevice *);
		uint8_t command;           // the packet sent
		std::vector<uint8_t> from; // responses the device gives to it (0: none)
		int result;
	};
	// A response is the command byte, with 0x40 added for an error: 0xC9 is 0x89 with that bit.
	// The first four commands succeed with no response given, so they must not wait for one; the
	// erase commands do wait, and another command's response leaves them waiting until the
	// timeout.
	const Case cases[] = {
	    {"reboot into the loader", GPP_reboot_firmwareUpgrade, 0x81, {0}, 0},
	    {"reboot into ISP", GPP_reboot_ISP, 0x82, {0}, 0},
	    {"zero the configuration", GPP_zeroConfig, 0x84, {0}, 0},
	    {"write flash", GPP_writeFlash, 0x85, {0}, 0},
	    {"erase firmware, done", GPP_eraseFirmware, 0x89, {0x89}, 0},
	    {"erase firmware, error bit", GPP_eraseFirmware, 0x89, {0xC9}, EKORVANE_UNEXPECTED},
	    {"erase firmware, another command's response", GPP_eraseFirmware, 0x89, {0x8A}, EKORVANE_TIMEOUT},
	    {"erase firmware, no response", GPP_eraseFirmware, 0x89, {0}, EKORVANE_TIMEOUT},
	    {"erase configuration, done", GPP_eraseConfig, 0x8A, {0x8A}, 0},
	    {"erase configuration, error bit", GPP_eraseConfig, 0x8A, {0xCA}, EKORVANE_UNEXPECTED},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_wire.sent.clear();
		g_wire.replies.clear();
		if (c.from[0] != 0)
			g_wire.replies.push_back({c.command, c.from[0]});
		// A response left from before the command does not count.
		const uint8_t stale = c.command;
		(void)KorvaneGPP_dataInput(device_, &stale, 1);
		// In the row with no response, the stale 0x89 would turn the expected timeout into success
		// if the command did not drop it.
		EXPECT_EQ(c.op(device_), c.result);
		// One packet in every row, also after an error or a timeout: the command is not sent
		// again.
		EXPECT_EQ(sent(), std::vector<Bytes>{Bytes{c.command}});
	}
}

TEST_F(Gpp, NoResponseTimesOutAfterTheBudget) {
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(GPP_eraseFirmware(device_), EKORVANE_TIMEOUT);
	// A lower bound only, since a loaded machine may take longer; the steady clock cannot be set
	// back during the wait.
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
	EXPECT_EQ(GPP_getResponse(device_, 9, 0), EKORVANE_TIMEOUT);
}

// Input packets with bit 7: only those naming a command are responses.
TEST_F(Gpp, ResponseByteKeepsOnlyPacketsThatNameACommand) {
	struct Case {
		Bytes packet;
		uint8_t after;
	};
	// The rows run in order on one device, and an ignored packet leaves the byte of the row
	// before. 0x80 and 0xC0 have no command number in their low six bits, so 0x89 stays; 0xC6 is
	// command 6 with the error bit and replaces it. The empty packet may come with a null pointer
	// and must not be read.
	const Case cases[] = {
	    {{0x89, 1, 2}, 0x89},
	    {{0x80}, 0x89},
	    {{0xC0, 0x55}, 0x89},
	    {{0xC6}, 0xC6},
	    {{}, 0xC6},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.packet));
		EXPECT_EQ(KorvaneGPP_dataInput(device_, c.packet.data(), c.packet.size()), EKORVANE_OK);
		EXPECT_EQ(device_->GPPResponse, c.after);
	}
	// The 0xC6 left by the table answers for command 6, and its error bit makes the result
	// EKORVANE_UNEXPECTED.
	EXPECT_EQ(GPP_getResponse(device_, 6, 0), EKORVANE_UNEXPECTED);
}

TEST_F(Gpp, ConfigurationTablesAreSplitIntoPackets) {
	struct Case {
		const char *name;
		size_t maxOut;
		size_t length;
		int index;
		int command;
		std::vector<size_t> packetLengths;
	};
	// The first packet spends two bytes on command and index, a continuation one. With 64-byte
	// packets, 100 bytes go as 62 and 38, giving lengths 64 and 39; with 125-byte packets, 300 go
	// as 123, 124 and 53. An empty table still sends its two header bytes.
	const Case cases[] = {
	    {"fits one packet", 64, 10, 3, 8, {12}},
	    {"first packet and a continuation", 64, 100, 3, 8, {64, 39}},
	    {"exactly one packet", 64, 62, 1, 7, {64}},
	    {"one byte more", 64, 63, 1, 7, {64, 2}},
	    {"empty table", 64, 0, 9, 7, {2}},
	    {"index keeps its low byte", 64, 1, 0x1FF, 8, {3}},
	    {"SPI-sized packets", 125, 300, 2, 8, {125, 125, 54}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_wire.sent.clear();
		g_wire.maxOut = c.maxOut;
		const Bytes table = pattern(c.length);
		ASSERT_EQ(GPP_setConfigTable(device_, table.data(), table.size(), c.index, c.command), EKORVANE_OK);
		const std::vector<Bytes> packets = sent();
		// Must stop the test on a mismatch, because the loop below indexes packetLengths by
		// packet.
		ASSERT_EQ(packets.size(), c.packetLengths.size());
		Bytes joined;
		for (size_t i = 0; i < packets.size(); i++) {
			EXPECT_EQ(packets[i].size(), c.packetLengths[i]) << i;
			if (i == 0) {
				EXPECT_EQ(packets[0][0], 0x80 + c.command);
				EXPECT_EQ(packets[0][1], c.index & 0xFF);
				joined.insert(joined.end(), packets[0].begin() + 2, packets[0].end());
			} else {
				EXPECT_EQ(packets[i][0], 0x83);
				joined.insert(joined.end(), packets[i].begin() + 1, packets[i].end());
			}
		}
		EXPECT_EQ(joined, table);
	}
	// The named forms pick the command.
	g_wire.sent.clear();
	const uint8_t one = 0x42;
	EXPECT_EQ(GPP_setDeviceSpecificConfigTable(device_, &one, 1, 4), 0);
	EXPECT_EQ(GPP_setDeviceWideConfigTable(device_, &one, 1, 5), 0);
	EXPECT_EQ(sent(), (std::vector<Bytes>{{0x87, 4, 0x42}, {0x88, 5, 0x42}}));
}

// A firmware image as it leaves: [0x86][number][length low][length high]
// and data, continuations [0x83] and data; blocks counted from the image's
// end and numbered down to 1.
struct Block {
	int number;
	// The length the block's header states, not a count of the bytes that followed.
	size_t length;
};

// Appends to data without clearing it, so the caller passes an empty vector. A packet that is not
// a block header must be a continuation.
std::vector<Block> blocksOf(const std::vector<Bytes> &packets, Bytes *data) {
	std::vector<Block> blocks;
	for (const Bytes &p : packets) {
		if (p[0] == 0x86) {
			// Low byte first: 1808 is 0x0710 and travels as 0x10, 0x07.
			blocks.push_back({p[1], static_cast<size_t>(p[2] | (p[3] << 8))});
			data->insert(data->end(), p.begin() + 4, p.end());
		} else {
			EXPECT_EQ(p[0], 0x83);
			data->insert(data->end(), p.begin() + 1, p.end());
		}
	}
	return blocks;
}

TEST_F(Gpp, FirmwareImagesGoOutInNumberedBlocks) {
	struct Case {
		size_t size;
		std::vector<std::pair<int, size_t>> blocks; // number, length
		size_t packets;
	};
	// The short block comes first, even when empty: 10000 is 2 * 4096 + 1808, so it is block 3
	// with 1808 bytes, and 8192 starts with block 3 of length 0. A header packet carries 60 data
	// bytes and a continuation 63, so 4096 bytes take 1 + 65 packets and 1808 take 1 + 28. The row
	// without blocks is checked separately in the loop.
	const Case cases[] = {
	    {10000, {{3, 1808}, {2, 4096}, {1, 4096}}, 29 + 66 + 66},
	    {8192, {{3, 0}, {2, 4096}, {1, 4096}}, 1 + 66 + 66},
	    {0, {{1, 0}}, 1},
	    {60, {{1, 60}}, 1},
	    {61, {{1, 61}}, 2},
	    {65535, {}, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		g_wire.sent.clear();
		// Both kinds of packet are answered, since an image may end in either: 60 bytes end with
		// the header packet, 61 with a continuation.
		g_wire.replies = {{0x83, 0x86}, {0x86, 0x86}};
		const Bytes image = pattern(c.size);
		EXPECT_EQ(GPP_upgradeFirmware(device_, image.data(), image.size(), nullptr), EKORVANE_OK);
		Bytes data;
		const std::vector<Bytes> packets = sent();
		const std::vector<Block> blocks = blocksOf(packets, &data);
		EXPECT_EQ(data, image);
		for (const Bytes &p : packets)
			EXPECT_LE(p.size(), 64u);
		if (c.blocks.empty()) {
			// 16 blocks: a first one of 4095 bytes, then 15 whole ones.
			ASSERT_EQ(blocks.size(), 16u);
			EXPECT_EQ(blocks[0].number, 16);
			EXPECT_EQ(blocks[0].length, 4095u);
			EXPECT_EQ(blocks[15].number, 1);
			// Skips the packet count too; the 0 in this row is not compared.
			continue;
		}
		ASSERT_EQ(blocks.size(), c.blocks.size());
		for (size_t i = 0; i < blocks.size(); i++) {
			EXPECT_EQ(blocks[i].number, c.blocks[i].first) << i;
			EXPECT_EQ(blocks[i].length, c.blocks[i].second) << i;
		}
		EXPECT_EQ(packets.size(), c.packets);
	}
}

TEST_F(Gpp, UploadAnswersTheResponseToTheLastBlock) {
	// 100 bytes make a header packet with 60 and a continuation with 40, so the 0xC6 scripted for
	// 0x83 comes with the last packet.
	const Bytes image = pattern(100);
	g_wire.replies = {{0x83, 0xC6}};
	EXPECT_EQ(GPP_upgradeFirmware(device_, image.data(), image.size(), nullptr), EKORVANE_UNEXPECTED);
	g_wire.replies.clear();
	// The 0xC6 from the upload before must not answer this one, or the result would be
	// EKORVANE_UNEXPECTED.
	EXPECT_EQ(GPP_upgradeFirmware(device_, image.data(), image.size(), nullptr), EKORVANE_TIMEOUT);
}

// Faults and refusals: each answers its code and sends what the row says.
TEST_F(Gpp, FaultsAreRefusedWithTheirCodes) {
	const Bytes big = pattern(65536);
	// States 23 bytes, one more than the 22 of the label block; the array is larger, so the stated
	// bytes do exist.
	uint8_t longDescriptor[32] = {23, 3};
	uint8_t descriptor[22] = {6, 3, 'a', 0, 'b', 0};
	KorvaneDevice *plain = makeDevice(korvane_test::findRowOfClass(KORVCLASS_INTERFACEKIT, KORVCONN_USB));
	KorvaneSetFlags(plain, KORVANE_ATTACHED_FLAG);
	KorvaneDevice *detached = makeDevice(141);
	struct Case {
		const char *name;
		std::function<int()> call;
		int failAt;
		int result;
		size_t sends;
	};
	// Columns after the call are failAt, result and packets recorded. 5000 bytes need many
	// packets, but a failure at index 3 ends the upload after the fourth. A failed label table is
	// not followed by the flash command. The 1 MiB row states more bytes than the buffer has, so
	// it must be refused before the image is read.
	const Case cases[] = {
	    {"image of 64 KiB", [&] { return GPP_upgradeFirmware(device_, big.data(), big.size(), nullptr); }, -1,
	        EKORVANE_INVALIDARG, 0},
	    {"image of more", [&] { return GPP_upgradeFirmware(device_, big.data(), 1 << 20, nullptr); }, -1,
	        EKORVANE_INVALIDARG, 0},
	    {"null device", [&] { return GPP_upgradeFirmware(nullptr, big.data(), 10, nullptr); }, -1, EKORVANE_FAULT, 0},
	    {"null image", [&] { return GPP_upgradeFirmware(device_, nullptr, 10, nullptr); }, -1, EKORVANE_FAULT, 0},
	    {"descriptor longer than the label block", [&] { return GPP_setLabel(device_, longDescriptor); }, -1,
	        EKORVANE_INVALIDARG, 0},
	    {"label write fails: no flash", [&] { return GPP_setLabel(device_, descriptor); }, 0, EKORVANE_IO, 1},
	    {"send fails in the middle of an upload",
	        [&] { return GPP_upgradeFirmware(device_, big.data(), 5000, nullptr); }, 3, EKORVANE_IO, 4},
	    {"table continuation fails", [&] { return GPP_setConfigTable(device_, big.data(), 200, 0, 8); }, 1, EKORVANE_IO,
	        2},
	    {"erase send fails: no wait", [&] { return GPP_eraseFirmware(device_); }, 0, EKORVANE_IO, 1},
	    {"device without the protocol", [&] { return GPP_writeFlash(plain); }, -1, EKORVANE_UNSUPPORTED, 0},
	    {"device not attached", [&] { return GPP_eraseConfig(detached); }, -1, EKORVANE_NOTATTACHED, 0},
	    {"output packets too small",
	        [&] {
		        // Four bytes hold a block header and no data, so the upload could make no
		        // progress. The size is put back here because the loop does not reset it.
		        g_wire.maxOut = 4;
		        const int res = GPP_upgradeFirmware(device_, big.data(), 10, nullptr);
		        g_wire.maxOut = 64;
		        return res;
	        },
	        -1, EKORVANE_UNEXPECTED, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_wire.sent.clear();
		g_wire.failAt = c.failAt;
		const auto start = std::chrono::steady_clock::now();
		EXPECT_EQ(c.call(), c.result);
		EXPECT_EQ(sent().size(), c.sends);
		// A failed send is answered at once, without the response wait.
		if (c.failAt >= 0) {
			// 200 milliseconds is the least time a missing response takes, so a shorter call
			// cannot have waited for one.
			EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
		}
	}
	KorvaneRelease(&plain);
	KorvaneRelease(&detached);
}

TEST_F(Gpp, LabelGoesOutAsDeviceWideTableZeroThenFlash) {
	const uint8_t descriptor[22] = {8, 3, 'a', 0, 'b', 0, 'c', 0};
	ASSERT_EQ(GPP_setLabel(device_, descriptor), EKORVANE_OK);
	// The label table is 26 bytes: 26, 0, 16, 0 and the 22-byte descriptor block, zero after the 8
	// bytes in use. With command and index it makes 28 bytes, which fit one packet. The flash
	// command has to come after it.
	Bytes table = {0x88, 0, 26, 0, 16, 0, 8, 3, 'a', 0, 'b', 0, 'c', 0};
	table.resize(2 + 26, 0);
	EXPECT_EQ(sent(), (std::vector<Bytes>{table, {0x85}}));
}

// The exported commands: the handle must be a channel with a device.
TEST_F(Gpp, ExportedCommandsRunOnTheChannelsDevice) {
	KorvaneGenericHandle channel = nullptr;
	ASSERT_EQ(KorvaneGeneric_create(&channel), 0);
	setParent(channel, device_);
	KorvaneGenericHandle orphan = nullptr;
	ASSERT_EQ(KorvaneGeneric_create(&orphan), 0);
	KorvaneDevice *portDevice = nullptr;
	ASSERT_EQ(createKorvaneTARNDevice(korvane_test::findRowByUid(korvane_test::findRowOfClass(KORVCLASS_TARN)), 100,
	              nullptr, 1, &portDevice),
	    0);
	// The parent is what sets this device apart from device_ in the table below: without one a
	// device handle gives EKORVANE_FAULT, with one EKORVANE_INVALIDARG.
	setParent(portDevice, device_);
	const uint8_t table[3] = {1, 2, 3};

	struct Case {
		const char *name;
		KorvaneReturnCode result;
		KorvaneReturnCode expected;
	};
	// Has to be set before the table, because the commands run while the table is being
	// initialized.
	g_wire.replies = {{0x8A, 0x8A}};
	// The initializers are evaluated in row order, which fixes the packet order checked at the
	// end. The loop below only compares stored results, so moving a row also moves its packet.
	const Case cases[] = {
	    {"null handle", Korvane_writeFlash(nullptr), EKORVANE_FAULT},
	    {"channel without a device", Korvane_zeroConfig(reinterpret_cast<KorvaneHandle>(orphan)), EKORVANE_FAULT},
	    {"device without a parent", Korvane_writeFlash(reinterpret_cast<KorvaneHandle>(device_)), EKORVANE_FAULT},
	    {"device with a parent", Korvane_writeFlash(reinterpret_cast<KorvaneHandle>(portDevice)), EKORVANE_INVALIDARG},
	    {"erase configuration", Korvane_eraseConfig(reinterpret_cast<KorvaneHandle>(channel)), EKORVANE_OK},
	    {"reboot into ISP", Korvane_rebootISP(reinterpret_cast<KorvaneHandle>(channel)), EKORVANE_OK},
	    {"zero", Korvane_zeroConfig(reinterpret_cast<KorvaneHandle>(channel)), EKORVANE_OK},
	    {"flash", Korvane_writeFlash(reinterpret_cast<KorvaneHandle>(channel)), EKORVANE_OK},
	    {"device-specific table",
	        Korvane_setDeviceSpecificConfigTable(reinterpret_cast<KorvaneHandle>(channel), 2, table, 3), EKORVANE_OK},
	    {"device-wide table", Korvane_setDeviceWideConfigTable(reinterpret_cast<KorvaneHandle>(channel), 3, table, 2),
	        EKORVANE_OK},
	    {"null table", Korvane_setDeviceWideConfigTable(reinterpret_cast<KorvaneHandle>(channel), 3, nullptr, 2),
	        EKORVANE_FAULT},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.result, c.expected);
	}
	// The refused rows leave no packet. The exported table calls take the index before the table,
	// so index 2 with three bytes gives 0x87, 2, 1, 2, 3.
	EXPECT_EQ(sent(), (std::vector<Bytes>{{0x8A}, {0x82}, {0x84}, {0x85}, {0x87, 2, 1, 2, 3}, {0x88, 3, 1, 2}}));

	// The links to device_ are cut while both ends still exist.
	setParent(portDevice, nullptr);
	KorvaneRelease(&portDevice);
	setParent(channel, nullptr);
	KorvaneGeneric_delete(&channel);
	KorvaneGeneric_delete(&orphan);
}

} // namespace

namespace {

// Bad input from a device or for one, in one table: each is refused with
// its code, reads and writes nothing past a buffer (the sanitizer builds
// check), and the same device or parent then handles good input as before.
TEST_F(Gpp, FaultsAreRefusedAndTheDeviceKeepsWorking) {
	KorvaneDevice *hub = nullptr;
	ASSERT_EQ(createKorvaneDevice(KORVCONN_USB,
	              korvane_test::findRowByUid(korvane_test::findRowOfClass(KORVCLASS_HUB, KORVCONN_USB)), 100, nullptr,
	              1, &hub),
	    0);
	// The hub driver makes the record's table; a hub of another driver gets one here.
	if (hub->packetTracking == nullptr)
		hub->packetTracking = mallocKorvanePacketTrackers();
	int id = -1;
	KorvanePacketTracker *tracker = nullptr;
	ASSERT_EQ(getPacketTracker(hub, &id, &tracker, 1, 21, 0), EKORVANE_OK);
	// This first status differs from the EKORVANE_OK that a later row tries to set, so an
	// overwrite would show when the code is read back.
	ASSERT_EQ(setPacketReturnCode(tracker, EKORVANE_BUSY), EKORVANE_OK);
	const Bytes big = pattern(65536);

	struct Case {
		const char *name;
		std::function<int()> fault;
		int result;
		// May be empty, and the loop then skips the check after the fault.
		std::function<bool()> stillWorks;
	};
	const Case cases[] = {
	    {"label descriptor longer than the bytes read",
	        [] {
		        Bytes d = {40, 3, 'a', 0, 'b', 0, 'c', 0};
		        // Asks for the spare capacity to be dropped, so that a read past the eight bytes
		        // can leave the allocation and be seen by a sanitizer. The descriptor claims 40.
		        d.shrink_to_fit();
		        char label[KORVANE_LABEL_TEXT_MAX + 1];
		        return decodeLabelString(d.data(), d.size(), label, 1);
	        },
	        EKORVANE_INVALIDARG,
	        [] {
		        Bytes d = {6, 3, 'o', 0, 'k', 0};
		        char label[KORVANE_LABEL_TEXT_MAX + 1];
		        return decodeLabelString(d.data(), d.size(), label, 1) == 0 && strcmp(label, "ok") == 0;
	        }},
	    {"UTF-8 label longer than the label field",
	        [] {
		        Bytes d(64, 'x');
		        // 60 lies within the 64 bytes given, so it is the length of the text, not of the
		        // input, that must cause the refusal.
		        d[0] = 60;
		        d[1] = 3;
		        d[2] = d[3] = 0xFF;
		        char label[KORVANE_LABEL_TEXT_MAX + 1];
		        return decodeLabelString(d.data(), d.size(), label, 1);
	        },
	        EKORVANE_INVALIDARG, nullptr},
	    {"label descriptor longer than the label block",
	        [&] {
		        uint8_t d[64] = {40, 3};
		        return GPP_setLabel(device_, d);
	        },
	        EKORVANE_INVALIDARG,
	        [&] {
		        const uint8_t d[22] = {4, 3, 'a', 0};
		        return GPP_setLabel(device_, d) == 0;
	        }},
	    {"firmware image of 64 KiB", [&] { return GPP_upgradeFirmware(device_, big.data(), big.size(), nullptr); },
	        EKORVANE_INVALIDARG,
	        [&] {
		        // The response comes with the header packet, before the continuation has gone, and
		        // still has to count when the upload waits.
		        g_wire.replies = {{0x86, 0x86}};
		        return GPP_upgradeFirmware(device_, big.data(), 100, nullptr) == 0;
	        }},
	    {"status for a packet id not in flight", [&] { return setPacketReturnCode(getPacketTrackerById(hub, 2), 0); },
	        EKORVANE_INVALID,
	        [&] {
		        int code = -1;
		        return getPacketReturnCode(getPacketTrackerById(hub, 2), &code) == EKORVANE_INVALID;
	        }},
	    {"second status for one packet", [&] { return setPacketReturnCode(tracker, EKORVANE_OK); }, EKORVANE_INVALID,
	        [&] {
		        int code = -1;
		        return getPacketReturnCode(tracker, &code) == 0 && code == EKORVANE_BUSY;
	        }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_wire.sent.clear();
		EXPECT_EQ(c.fault(), c.result);
		// Checked before stillWorks, which may send packets of its own; the clear at the top of
		// the loop removes those for the next row.
		EXPECT_TRUE(sent().empty()) << "nothing went to the device";
		if (c.stillWorks) {
			EXPECT_TRUE(c.stillWorks());
		}
	}
	// The tracker goes back to the hub while the hub still exists.
	releasePacketTracker(hub, tracker);
	KorvaneRelease(&hub);
}

} // namespace

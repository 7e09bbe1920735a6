// The generic (raw-packet) and firmware-loader devices end to end on the
// scripted platform layer, through the C API: packets both ways at exactly
// the device's report sizes, a firmware image erased, uploaded block by
// block and answered with progress from 0 to 1, label writes on firmware
// with the read-back fault, and the configuration commands.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/channel_bridge.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/korvane.h"
#include "core/object.h"
#include "korvane22/firmwareupgrade.h"
#include "korvane22/genericpacket.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/scripted_platform.h"
#include "transport/connection.h"
#include "transport/label.h"

using korvane_test::eventually;
using korvane_test::ScriptedDeviceSpec;
using korvane_test::ScriptedId;
using korvane_test::ScriptedPlatform;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kGenericUsb = 141;
constexpr uint32_t kLoaderUsb = 137;

using korvane_test::waitMs;

Bytes pattern(size_t n) {
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<uint8_t>(i * 13 + 1);
	return b;
}

class RawDevice : public ::testing::Test {
  protected:
	void SetUp() override { Korvane_resetLibrary(); }
	void TearDown() override {
		korvane_test::closeChannel(&channel_);
		platform_.reset();
		Korvane_resetLibrary();
	}

	ScriptedId plugAndOpen(uint32_t row, Korvane_ChannelClass cls, int serial, ScriptedDeviceSpec *given = nullptr) {
		ScriptedDeviceSpec spec = given != nullptr ? *given : ScriptedDeviceSpec::fromRow(row, serial);
		spec.inputReportLength = 64;
		spec.outputReportLength = 64;
		const ScriptedId id = platform_->plug(spec);
		channel_ = korvane_test::openChannel(cls, serial, 0);
		EXPECT_NE(channel_, nullptr);
		EXPECT_TRUE(platform_->waitIdle(id, waitMs(5000)));
		return id;
	}
	std::vector<Bytes> sentBytes(ScriptedId id) {
		std::vector<Bytes> out;
		for (const auto &r : platform_->sent(id))
			out.push_back(r.bytes);
		return out;
	}

	std::unique_ptr<ScriptedPlatform> platform_ = std::make_unique<ScriptedPlatform>();
	KorvaneChannel *channel_ = nullptr;
};

// --- Generic packets

struct PacketLog {
	std::mutex mu;
	std::vector<Bytes> packets;
	size_t count() {
		std::lock_guard<std::mutex> lock(mu);
		return packets.size();
	}
};

void onPacket(KorvaneGenericHandle, void *ctx, const uint8_t *data, size_t length) {
	auto *log = static_cast<PacketLog *>(ctx);
	std::lock_guard<std::mutex> lock(log->mu);
	log->packets.emplace_back(data, data + length);
}

TEST_F(RawDevice, GenericPacketsPassBothWaysAtTheReportSizes) {
	const ScriptedId id = plugAndOpen(kGenericUsb, KORVCHCLASS_GENERIC, 5101);
	ASSERT_NE(channel_, nullptr);
	auto *ch = reinterpret_cast<KorvaneGenericHandle>(channel_);
	uint32_t in = 0, out = 0;
	EXPECT_EQ(KorvaneGeneric_getINPacketLength(ch, &in), EKORVANE_OK);
	EXPECT_EQ(KorvaneGeneric_getOUTPacketLength(ch, &out), EKORVANE_OK);
	EXPECT_EQ(in, 64u);
	EXPECT_EQ(out, 64u);

	struct Case {
		size_t length;
		KorvaneReturnCode result;
	};
	const Case sends[] = {{64, EKORVANE_OK}, {63, EKORVANE_INVALIDARG}, {65, EKORVANE_INVALIDARG}};
	for (const Case &c : sends) {
		SCOPED_TRACE(c.length);
		platform_->clearSent(id);
		const Bytes packet = pattern(c.length);
		EXPECT_EQ(KorvaneGeneric_sendPacket(ch, packet.data(), packet.size()), c.result);
		if (c.result == EKORVANE_OK)
			EXPECT_EQ(sentBytes(id), std::vector<Bytes>{packet});
		else
			EXPECT_TRUE(platform_->sent(id).empty());
	}
	// A device send failure is answered unchanged.
	platform_->failSends(id, EKORVANE_IO);
	const Bytes packet = pattern(64);
	EXPECT_EQ(KorvaneGeneric_sendPacket(ch, packet.data(), packet.size()), EKORVANE_IO);

	PacketLog log;
	ASSERT_EQ(KorvaneGeneric_setOnPacketHandler(ch, onPacket, &log), EKORVANE_OK);
	const Bytes report = pattern(64);
	platform_->pushReport(id, report);
	// Protocol responses (bit 7) are not packets of the channel.
	platform_->pushReport(id, {0x89, 0, 0});
	platform_->pushReport(id, {0x01, 0x02});
	ASSERT_TRUE(eventually([&] { return log.count() == 2; }));
	std::lock_guard<std::mutex> lock(log.mu);
	EXPECT_EQ(log.packets[0], report);
	EXPECT_EQ(log.packets[1], (Bytes{0x01, 0x02}));
}

// Without a channel the driver drops a packet and still answers success.
TEST_F(RawDevice, GenericInputWithoutAChannelIsDropped) {
	const ScriptedId id = platform_->plug(ScriptedDeviceSpec::fromRow(kGenericUsb, 5102));
	KorvaneDevice *d = platform_->device(id);
	ASSERT_NE(d, nullptr);
	const Bytes report = pattern(8);
	EXPECT_EQ(d->dataInput(d, report.data(), report.size()), EKORVANE_OK);
	KorvaneRelease(&d);
}

// --- Firmware upload

// Answers the loader's commands as its firmware would: the erase with
// 0x89, and the upload with 0x86 once the expected number of packets has
// arrived.
class LoaderResponder {
  public:
	LoaderResponder(ScriptedPlatform *platform, ScriptedId id, size_t uploadPackets, uint8_t eraseAnswer = 0x89)
	    : thread_([=, this] {
		      if (!waitSent(platform, id, 1))
			      return;
		      if (eraseAnswer != 0)
			      platform->pushReport(id, {eraseAnswer});
		      if (waitSent(platform, id, 1 + uploadPackets))
			      platform->pushReport(id, {0x86});
	      }) {}
	~LoaderResponder() {
		stop_ = true;
		thread_.join();
	}

  private:
	// Waits for the count of sends until the responder is let go.
	bool waitSent(ScriptedPlatform *platform, ScriptedId id, size_t count) {
		while (!stop_)
			if (platform->waitSent(id, count, 10))
				return true;
		return false;
	}

	std::atomic<bool> stop_{false};
	std::thread thread_;
};

struct ProgressLog {
	std::mutex mu;
	std::vector<double> values;
	std::vector<double> get() {
		std::lock_guard<std::mutex> lock(mu);
		return values;
	}
};

void onProgress(KorvaneFirmwareUpgradeHandle, void *ctx, double progress) {
	auto *log = static_cast<ProgressLog *>(ctx);
	std::lock_guard<std::mutex> lock(log->mu);
	log->values.push_back(progress);
}

// Packets of a 64-byte OUT report for an image: per block one first packet
// (60 bytes) and continuations of 63.
size_t uploadPacketCount(size_t size) {
	size_t packets = 0;
	const size_t blocks = size / 4096 + 1;
	for (size_t b = 0; b < blocks; b++) {
		const size_t length = b == 0 ? size % 4096 : 4096;
		packets += 1;
		if (length > 60)
			packets += (length - 60 + 62) / 63;
	}
	return packets;
}

TEST_F(RawDevice, FirmwareIsErasedUploadedAndReportedFromZeroToOne) {
	const ScriptedId id = plugAndOpen(kLoaderUsb, KORVCHCLASS_FIRMWAREUPGRADE, 5201);
	ASSERT_NE(channel_, nullptr);
	auto *ch = reinterpret_cast<KorvaneFirmwareUpgradeHandle>(channel_);
	double progress = 0;
	EXPECT_EQ(KorvaneFirmwareUpgrade_getProgress(ch, &progress), EKORVANE_UNKNOWNVAL);
	ProgressLog log;
	ASSERT_EQ(KorvaneFirmwareUpgrade_setOnProgressChangeHandler(ch, onProgress, &log), EKORVANE_OK);

	const Bytes image = pattern(10000);
	{
		LoaderResponder responder(platform_.get(), id, uploadPacketCount(image.size()));
		EXPECT_EQ(KorvaneFirmwareUpgrade_sendFirmware(ch, image.data(), image.size()), EKORVANE_OK);
	}
	const std::vector<Bytes> sent = sentBytes(id);
	ASSERT_EQ(sent.size(), 1 + uploadPacketCount(image.size()));
	EXPECT_EQ(sent[0], Bytes{0x89});
	Bytes data;
	std::vector<int> numbers;
	for (size_t i = 1; i < sent.size(); i++) {
		const Bytes &p = sent[i];
		const size_t header = p[0] == 0x86 ? 4 : 1;
		if (p[0] == 0x86)
			numbers.push_back(p[1]);
		else
			EXPECT_EQ(p[0], 0x83);
		data.insert(data.end(), p.begin() + static_cast<long>(header), p.end());
	}
	EXPECT_EQ(numbers, (std::vector<int>{3, 2, 1}));
	EXPECT_EQ(data, image);

	ASSERT_TRUE(eventually([&] {
		const auto v = log.get();
		return !v.empty() && v.back() == 1.0;
	}));
	const std::vector<double> values = log.get();
	EXPECT_EQ(values.front(), 0.0);
	// Rises of 0.01 or more; only the closing 1 may follow a smaller one.
	for (size_t i = 1; i + 1 < values.size(); i++)
		EXPECT_GE(values[i] - values[i - 1], 0.01) << i;
	EXPECT_GT(values.size(), 50u);
	EXPECT_EQ(KorvaneFirmwareUpgrade_getProgress(ch, &progress), EKORVANE_OK);
	EXPECT_EQ(progress, 1.0);
}

// The loader's refusals: nothing of the image reaches a device that did
// not confirm the erase, nor one whose image cannot be numbered in blocks.
TEST_F(RawDevice, FirmwareFaultsSendNoImage) {
	const ScriptedId id = plugAndOpen(kLoaderUsb, KORVCHCLASS_FIRMWAREUPGRADE, 5202);
	ASSERT_NE(channel_, nullptr);
	auto *ch = reinterpret_cast<KorvaneFirmwareUpgradeHandle>(channel_);
	struct Case {
		const char *name;
		size_t size;
		uint8_t eraseAnswer; // 0: none
		KorvaneReturnCode result;
		size_t sends;
	};
	const Case cases[] = {
	    {"image of 64 KiB", 65536, 0x89, EKORVANE_INVALIDARG, 0},
	    {"erase not answered", 100, 0, EKORVANE_TIMEOUT, 1},
	    {"erase answered with the error bit", 100, 0xC9, EKORVANE_UNEXPECTED, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		platform_->clearSent(id);
		const Bytes image = pattern(c.size);
		{
			LoaderResponder responder(platform_.get(), id, uploadPacketCount(c.size), c.eraseAnswer);
			EXPECT_EQ(KorvaneFirmwareUpgrade_sendFirmware(ch, image.data(), image.size()), c.result);
		}
		EXPECT_EQ(platform_->sent(id).size(), c.sends);
	}
}

// --- Labels and configuration commands on a generic device

TEST_F(RawDevice, LabelWriteRewritesACutLabelInTheUtf8Form) {
	ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(kGenericUsb, 5301);
	spec.labelWrapBug = true;
	platform_->setLabelDecoder(
	    [](uint8_t *descriptor, char *label, int serial) { return decodeLabelString(descriptor, 64, label, serial); });
	const ScriptedId id = plugAndOpen(kGenericUsb, KORVCHCLASS_GENERIC, 5301, &spec);
	ASSERT_NE(channel_, nullptr);
	auto *h = reinterpret_cast<KorvaneHandle>(channel_);

	EXPECT_EQ(Korvane_writeDeviceLabel(h, "abcdefghij"), EKORVANE_OK);
	std::vector<int> lengths;
	for (const Bytes &w : platform_->labelWrites(id))
		lengths.push_back(w[0]);
	EXPECT_EQ(lengths, (std::vector<int>{22, 14}));
	const char *label = nullptr;
	ASSERT_EQ(Korvane_getDeviceLabel(h, &label), EKORVANE_OK);
	EXPECT_STREQ(label, "abcdefghij");

	// A short label needs one write; a failed write is answered and the
	// label left as it was.
	EXPECT_EQ(Korvane_writeDeviceLabel(h, "short"), EKORVANE_OK);
	ASSERT_EQ(Korvane_getDeviceLabel(h, &label), EKORVANE_OK);
	EXPECT_STREQ(label, "short");
	platform_->failLabelWrites(id, EKORVANE_IO);
	EXPECT_EQ(Korvane_writeDeviceLabel(h, "other"), EKORVANE_IO);
	ASSERT_EQ(Korvane_getDeviceLabel(h, &label), EKORVANE_OK);
	EXPECT_STREQ(label, "short");
}

TEST_F(RawDevice, ConfigurationCommandsAndRebootReachTheDevice) {
	const ScriptedId id = plugAndOpen(kGenericUsb, KORVCHCLASS_GENERIC, 5401);
	ASSERT_NE(channel_, nullptr);
	auto *h = reinterpret_cast<KorvaneHandle>(channel_);
	const uint8_t table[70] = {1, 2, 3};
	EXPECT_EQ(Korvane_setDeviceWideConfigTable(h, 7, table, sizeof table), EKORVANE_OK);
	EXPECT_EQ(Korvane_writeFlash(h), EKORVANE_OK);
	EXPECT_EQ(Korvane_zeroConfig(h), EKORVANE_OK);
	std::thread answer([&] {
		if (platform_->waitSent(id, 5, waitMs(5000)))
			platform_->pushReport(id, {0x8A});
	});
	EXPECT_EQ(Korvane_eraseConfig(h), EKORVANE_OK);
	answer.join();
	const std::vector<Bytes> sent = sentBytes(id);
	ASSERT_EQ(sent.size(), 5u);
	EXPECT_EQ(sent[0].size(), 64u);
	EXPECT_EQ(sent[0][0], 0x88);
	EXPECT_EQ(sent[0][1], 7);
	EXPECT_EQ(sent[1].size(), 9u);
	EXPECT_EQ(sent[1][0], 0x83);
	EXPECT_EQ(sent[2], Bytes{0x85});
	EXPECT_EQ(sent[3], Bytes{0x84});
	EXPECT_EQ(sent[4], Bytes{0x8A});

	// The reboot into the loader asks the read thread to stop and waits
	// until its pending read has returned (here with one more report)
	// before it sends.
	platform_->clearSent(id);
	KorvaneDevice *d = platform_->device(id);
	ASSERT_NE(d, nullptr);
	KorvaneUSBConnection *conn = KorvaneUSBConnectionCast(d->conn);
	std::thread unblock([&] {
		const bool asked = eventually([&] {
			zul_mutex_lock(&conn->readLock);
			const int32_t state = conn->readThreadState;
			zul_mutex_unlock(&conn->readLock);
			return state == KORVANE_READTHREAD_STOP;
		});
		EXPECT_TRUE(asked);
		EXPECT_TRUE(platform_->sent(id).empty()) << "nothing is sent while a read is pending";
		platform_->pushReport(id, {1, 2, 3});
	});
	EXPECT_EQ(Korvane_rebootFirmwareUpgrade(h, 0), EKORVANE_OK);
	unblock.join();
	EXPECT_EQ(sentBytes(id), std::vector<Bytes>{Bytes{0x81}});
	zul_mutex_lock(&conn->readLock);
	EXPECT_EQ(conn->readThreadState, KORVANE_READTHREAD_NONE);
	zul_mutex_unlock(&conn->readLock);
	KorvaneRelease(&d);
}

} // namespace

// The simulated mesh dongle: its hub strings, its answers to the mesh
// packets the library sends, and the stream of messages it carries back
// from its hubs (see mesh_simulator.h).

#include "support/mesh_simulator.h"

#include <stdio.h>

#include <stdexcept>

#include "core/object.h"
#include "korvane22/devices.h"
#include "support/fake_device.h"

namespace korvane_test {

namespace {

// Plays a dongle that carries several hubs over one device. Library packets reach receive(), which
// answers for the dongle and passes the inner packet to the hub with the same serial number. Hub
// reports come back through deliverMessage(), which wraps them in messages and cuts these into
// dongle reports. writeStrings() rebuilds the dongle's hub list from the slots and the hubs' port
// strings. Locks go hub first, dongle second, so mu_ is released before a call that takes a hub's
// lock.
constexpr int kReportLength = 64;
constexpr int kHubPorts = 4;
constexpr int kHubModes = 4;
constexpr int kDongleSlot = 127;

char digit(int v) { return static_cast<char>('0' + (v & 0x0F)); }

} // namespace

MeshSimulator::MeshSimulator(ScriptedPlatform &platform, int serialNumber) : platform_(&platform) {
	ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(kDongleUid, serialNumber);
	spec.inputReportLength = kReportLength;
	spec.outputReportLength = kReportLength;
	// The same "0" that writeStrings() puts after the last hub, so the dongle starts with an empty
	// list.
	spec.strings[5].assign(1, '0');
	id_ = platform.plug(spec, false);
	platform.setResponder(id_, [this](ScriptedId, const std::vector<uint8_t> &packet) { receive(packet); });
	platform.scan();
}

MeshSimulator::~MeshSimulator() {
	// The carried hubs are destroyed after this body, along with slots_. Their own platform_ is
	// null, so they unplug nothing.
	platform_->setResponder(id_, nullptr);
	platform_->unplug(id_);
}

KorvaneDevice *MeshSimulator::dongleDevice() const { return platform_->device(id_); }

KorvaneDevice *MeshSimulator::hubDevice(int slot) const {
	KorvaneDevice *dongle = dongleDevice();
	if (dongle == nullptr || slot < 0 || slot >= KORVANE_DEVICE_MAXCHILDREN) {
		// A bad slot must still give back the reference that dongleDevice() returned.
		if (dongle != nullptr)
			KorvaneRelease(&dongle);
		return nullptr;
	}
	KorvaneDeviceMemberLock(dongle);
	KorvaneDevice *hub = dongle->children[slot];
	if (hub != nullptr)
		KorvaneRetain(hub);
	KorvaneDeviceMemberUnlock(dongle);
	KorvaneRelease(&dongle);
	return hub;
}

// The head has 19 characters: slot, serial number, a fixed 001, version, a fixed 0, mesh mode,
// port count and mode count. Slot 3 with serial 700001, version 100 and mode 1 gives
// "0307000010011000144", followed by the hub's port string. Only the last seven digits of the
// serial fit, whereas receive() compares the whole number.
std::string MeshSimulator::hubString(int slot, const Slot &s) const {
	char head[32];
	snprintf(head, sizeof head, "%c%c%07d001%c%c%c0%c%c%c", digit(slot >> 4), digit(slot), s.serial % 10000000,
	    static_cast<char>('0' + s.version / 100), digit((s.version % 100) >> 4), digit(s.version % 100), digit(s.mode),
	    digit(kHubPorts), digit(kHubModes));
	return std::string(head) + s.hub->portString();
}

void MeshSimulator::writeStrings() {
	std::vector<std::pair<int, const Slot *>> listed;
	std::map<int, std::string> raw;
	{
		std::lock_guard<std::mutex> lock(mu_);
		for (const auto &[slot, s] : slots_)
			listed.emplace_back(slot, &s);
		raw = rawStrings_;
	}
	// The hubs' port strings are read without the dongle's lock: a hub
	// takes its own lock first and then the dongle's when it reports.
	std::vector<std::string> texts;
	for (const auto &[slot, s] : listed)
		texts.push_back(hubString(slot, *s));
	// Replacements go by position in the list and may lie past its end; the gap is filled with
	// "0". With one hub and a replacement at index 3, indexes 1 and 2 become "0" and the closing
	// "0" lands at index 4.
	for (const auto &[index, text] : raw) {
		if (index >= static_cast<int>(texts.size()))
			texts.resize(static_cast<size_t>(index) + 1, "0");
		texts[static_cast<size_t>(index)] = text;
	}
	texts.push_back("0");
	for (size_t i = 0; i < texts.size(); i++)
		platform_->setString(id_, 5 + static_cast<int>(i), texts[i]);
	std::lock_guard<std::mutex> lock(mu_);
	// When the list gets shorter, strings left from the longer one are overwritten, or the removed
	// entries would still be readable.
	for (int i = static_cast<int>(texts.size()); i < stringsWritten_; i++)
		platform_->setString(id_, 5 + i, "0");
	stringsWritten_ = static_cast<int>(texts.size());
}

// The returned reference lasts until removeHub() or a second addHub() for the slot, which destroys
// the hub that was there. writeStrings() and the scan run after the locked block because
// writeStrings() takes mu_ itself.
HubSimulator &MeshSimulator::addHub(int slot, int serialNumber, int meshMode, int version, bool scan) {
	HubSimulator::Carrier carrier;
	carrier.deliver = [this, slot](const std::vector<uint8_t> &report) { deliverMessage(slot, report); };
	carrier.portStringChanged = [this] { writeStrings(); };
	carrier.waitIdle = [this](int timeoutMs) { return platform_->waitIdle(id_, timeoutMs); };
	carrier.scan = [this] { platform_->scan(); };
	carrier.hubDevice = [this, slot] { return hubDevice(slot); };
	HubSimulator *hub = nullptr;
	{
		std::lock_guard<std::mutex> lock(mu_);
		Slot &s = slots_[slot];
		s.serial = serialNumber;
		s.mode = meshMode;
		s.version = version;
		s.hub = std::make_unique<HubSimulator>(std::move(carrier), serialNumber, kHubPorts, kHubModes);
		hub = s.hub.get();
	}
	writeStrings();
	if (scan)
		platform_->scan();
	return *hub;
}

void MeshSimulator::removeHub(int slot, bool scan) {
	// Holds the hub until the function returns, so it is destroyed outside mu_ and after the
	// scans.
	std::unique_ptr<HubSimulator> gone;
	{
		std::lock_guard<std::mutex> lock(mu_);
		auto it = slots_.find(slot);
		if (it == slots_.end())
			return;
		gone = std::move(it->second.hub);
		slots_.erase(it);
	}
	writeStrings();
	if (scan) {
		// The first poll's dongle scan no longer marks the hub; the next
		// poll detaches it.
		platform_->scan();
		platform_->scan();
	}
}

HubSimulator &MeshSimulator::hub(int slot) {
	std::lock_guard<std::mutex> lock(mu_);
	return *slots_.at(slot).hub;
}

// The index counts list positions, not slots: with hubs in slots 3 and 7, index 1 replaces the
// string of slot 7. The replacement survives later rewrites until it is removed.
void MeshSimulator::setHubString(int index, const std::string &text, bool scan) {
	{
		std::lock_guard<std::mutex> lock(mu_);
		if (text.empty())
			rawStrings_.erase(index);
		else
			rawStrings_[index] = text;
	}
	writeStrings();
	if (scan)
		platform_->scan();
}

void MeshSimulator::scan() { platform_->scan(); }

void MeshSimulator::setFreeSpace(int slot, int freeBytes) {
	std::lock_guard<std::mutex> lock(mu_);
	freeBytes_[slot] = freeBytes;
}

// The dongle numbers its reports with its own counter. A hub report carried inside keeps the
// number its hub gave it, so the two sequences run independently.
void MeshSimulator::pushLocked(std::vector<uint8_t> report) {
	report[0] = static_cast<uint8_t>((report[0] & 0x8F) | ((sequence_ & 7) << 4));
	sequence_ = (sequence_ + 1) % 8;
	platform_->pushReport(id_, report);
}

void MeshSimulator::deliverMessage(int slot, const std::vector<uint8_t> &body) {
	std::lock_guard<std::mutex> lock(mu_);
	deliverMessageLocked(slot, body);
}

// The length byte counts itself and the slot byte as well as the body. A 60-byte body makes a
// 62-byte message; with a capacity of 56 the first report carries 56 bytes with 0 in byte 1, and
// the second carries the other 6 with 6 in byte 1.
void MeshSimulator::deliverMessageLocked(int slot, const std::vector<uint8_t> &body) {
	std::vector<uint8_t> message = {static_cast<uint8_t>(body.size() + 2), static_cast<uint8_t>(slot)};
	message.insert(message.end(), body.begin(), body.end());
	for (size_t at = 0; at < message.size();) {
		const size_t n = message.size() - at < capacity_ ? message.size() - at : capacity_;
		std::vector<uint8_t> report = {0x00, static_cast<uint8_t>(at == 0 ? 0 : n)};
		report.insert(
		    report.end(), message.begin() + static_cast<long>(at), message.begin() + static_cast<long>(at + n));
		pushLocked(report);
		at += n;
	}
}

void MeshSimulator::receive(const std::vector<uint8_t> &packet) {
	if (packet.size() == 5 && packet[0] == 0x7F && packet[1] == 0xFF && packet[2] == 0xFF && packet[3] == 0xFF) {
		// Recorded and answered in one step: whoever sees the request
		// recorded sees its answer pushed.
		std::lock_guard<std::mutex> lock(mu_);
		commands_.push_back(packet);
		std::vector<uint8_t> status = {0x02};
		status.resize(1 + KORVANE_DEVICE_MAXCHILDREN, 127);
		for (const auto &[slot, freeBytes] : freeBytes_)
			status.at(1 + static_cast<size_t>(slot)) = static_cast<uint8_t>(freeBytes);
		deliverMessageLocked(kDongleSlot, status);
		return;
	}
	// Four serial bytes, one byte not read here and the packet id come before the hub's packet;
	// anything shorter is dropped without an answer.
	if (packet.size() < 6)
		return;
	// The serial number comes high byte first: 00 0A AE 61 is 700001.
	const uint32_t serial = (static_cast<uint32_t>(packet[0]) << 24) | (static_cast<uint32_t>(packet[1]) << 16) |
	                        (static_cast<uint32_t>(packet[2]) << 8) | packet[3];
	const int packetId = packet[5] & 0x7F;
	const std::vector<uint8_t> inner(packet.begin() + 6, packet.end());
	HubSimulator *hub = nullptr;
	{
		std::lock_guard<std::mutex> lock(mu_);
		packets_.push_back({serial, packetId, inner});
		// The dongle's answer goes out before the hub sees the packet, and also when no hub has
		// that serial number.
		pushLocked({0x01, 0x00, static_cast<uint8_t>(packetId)});
		// If two slots share a serial number, the higher slot gets the packet.
		for (auto &[slot, s] : slots_)
			if (static_cast<uint32_t>(s.serial) == serial)
				hub = s.hub.get();
	}
	// Called without mu_, because the hub's answer comes back through deliverMessage(), which
	// locks it.
	if (hub != nullptr)
		hub->receive(inner);
}

std::vector<MeshSimulator::MeshPacket> MeshSimulator::meshPackets() const {
	std::lock_guard<std::mutex> lock(mu_);
	return packets_;
}

std::vector<std::vector<uint8_t>> MeshSimulator::dongleCommands() const {
	std::lock_guard<std::mutex> lock(mu_);
	return commands_;
}

void MeshSimulator::setReportCapacity(size_t bytes) {
	std::lock_guard<std::mutex> lock(mu_);
	// A 64-byte report has two header bytes, which leaves 62 for the stream. Zero or a larger
	// value also selects 62.
	capacity_ = bytes > 0 && bytes <= 62 ? bytes : 62;
}

void MeshSimulator::pushRawReport(std::vector<uint8_t> report, bool keepSequence) {
	std::lock_guard<std::mutex> lock(mu_);
	if (report.empty())
		return;
	if (keepSequence)
		platform_->pushReport(id_, report);
	else
		pushLocked(std::move(report));
}

void MeshSimulator::loseReport() {
	std::lock_guard<std::mutex> lock(mu_);
	// Skips a number of the dongle's sequence only; the hubs' own counters don't move.
	sequence_ = (sequence_ + 1) % 8;
}

bool MeshSimulator::waitIdle(int timeoutMs) const { return platform_->waitIdle(id_, timeoutMs); }

} // namespace korvane_test

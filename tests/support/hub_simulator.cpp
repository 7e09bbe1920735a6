// The simulated smart hub: its port string, its answers to the packets the
// library sends and the reports it sends back (see hub_simulator.h).

#include "support/hub_simulator.h"

#include <stdexcept>

#include "core/object.h"
#include "korvane22/devices.h"
#include "support/eventually.h"
#include "support/fake_device.h"

namespace korvane_test {

namespace {

// Plays the hub's side of the packet exchange. What the library sends arrives in receive(), which
// records it, updates port state and queues or sends answers; device packets and hub messages go
// the other way through pushLocked(), which numbers each report. Reports leave through the
// Carrier, a set of functions that hides whether the hub sits on the scripted platform or in a
// mesh dongle. One mutex guards the ports, the records and the sequence number. Methods ending in
// Locked, and frame(), expect it held, except in the constructor, where no other thread knows the
// object yet.
constexpr int kHubReportLength = 64;
// The version of the pseudo-device entries a hub lists (ids 1 to 4).
constexpr int kModeVersion = 100;

// Only the low four bits count, and values above 9 run on through the characters after '9' instead
// of letters: 11 becomes ';'.
char digit(int v) { return static_cast<char>('0' + (v & 0x0F)); }

} // namespace

// Three characters hold a 12-bit id, one the hundreds of the version and two the remainder in base
// 16. Id 0x123 with version 116 gives "123110", since 116 % 100 is 16, or 0x10. An empty port,
// with id and version 0, gives "000000".
std::string tarnEntry(int tarnId, int version) {
	std::string e(6, '0');
	e[0] = digit(tarnId >> 8);
	e[1] = digit(tarnId >> 4);
	e[2] = digit(tarnId);
	e[3] = static_cast<char>('0' + version / 100);
	e[4] = digit((version % 100) >> 4);
	e[5] = digit(version % 100);
	return e;
}

HubSimulator::HubSimulator(ScriptedPlatform &platform, int serialNumber, uint32_t hubRowUid)
    : platform_(&platform), serial_(serialNumber) {
	const KorvaneUniqueDeviceDef *row = findRowByUid(hubRowUid);
	if (row == nullptr || row->class_ != KORVCLASS_HUB || (row->type != KORVCONN_USB && row->type != KORVCONN_SPI))
		throw std::invalid_argument("not the row of a USB or SPI hub");
	ports_ = static_cast<int>(row->devChannelCnts.counts[0]);
	modes_ = static_cast<int>(row->devChannelCnts.counts[1]);
	type_ = static_cast<KorvaneConnectionType>(row->type);
	port_.resize(static_cast<size_t>(ports_));

	ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(hubRowUid, serialNumber);
	spec.inputReportLength = kHubReportLength;
	spec.outputReportLength = kHubReportLength;
	if (type_ == KORVCONN_USB)
		spec.strings[5] = portStringLocked();
	else
		spec.tarnDevicesString = portStringLocked();
	id_ = platform.plug(spec, false);
	platform.setResponder(id_, [this](ScriptedId, const std::vector<uint8_t> &report) { receive(report); });
	carrier_.deliver = [this](const std::vector<uint8_t> &report) { platform_->pushReport(id_, report); };
	carrier_.portStringChanged = [this] {
		const std::string text = portString();
		if (type_ == KORVCONN_USB)
			platform_->setString(id_, 5, text);
		else
			platform_->setTarnDevicesString(id_, text);
	};
	carrier_.waitIdle = [this](int timeoutMs) { return platform_->waitIdle(id_, timeoutMs); };
	carrier_.scan = [this] { platform_->scan(); };
	carrier_.hubDevice = [this] { return platform_->device(id_); };
	// Scanning comes last, so that the responder and the carrier are in place before the library
	// starts to talk to the hub.
	carrier_.scan();
}

// platform_ stays null here, which tells the destructor that there is nothing to unplug. No
// carrier function is called, so the mesh simulator can build a hub while it holds its own lock.
HubSimulator::HubSimulator(Carrier carrier, int serialNumber, int ports, int modes)
    : carrier_(std::move(carrier)), serial_(serialNumber), ports_(ports), modes_(modes), type_(KORVCONN_MESH) {
	port_.resize(static_cast<size_t>(ports_));
}

HubSimulator::~HubSimulator() {
	if (platform_ != nullptr) {
		// The responder captured this, so it is cleared before the hub's members are destroyed.
		platform_->setResponder(id_, nullptr);
		platform_->unplug(id_);
	}
}

KorvaneDevice *HubSimulator::hubDevice() const { return carrier_.hubDevice(); }

KorvaneDevice *HubSimulator::device(int slot) const {
	KorvaneDevice *hub = hubDevice();
	if (hub == nullptr)
		return nullptr;
	KorvaneDevice *child = nullptr;
	if (slot >= 0 && slot < KORVANE_DEVICE_MAXCHILDREN) {
		// The child gets its own reference under the hub's member lock, before the hub's reference
		// is given back.
		KorvaneDeviceMemberLock(hub);
		child = hub->children[slot];
		if (child != nullptr)
			KorvaneRetain(child);
		KorvaneDeviceMemberUnlock(hub);
	}
	KorvaneRelease(&hub);
	return child;
}

std::string HubSimulator::portStringLocked() const {
	if (!override_.empty())
		return override_;
	std::string text;
	// A port mode hides the plugged device behind the mode's number and kModeVersion. With four
	// ports and four modes, as in a mesh hub, the string has 8 entries of 6 characters, 48 in all.
	for (const Port &p : port_)
		text += p.mode != 0 ? tarnEntry(p.mode, kModeVersion) : tarnEntry(p.tarnId, p.version);
	for (int i = 0; i < modes_; i++)
		text += tarnEntry(i + 1, kModeVersion);
	return text;
}

std::string HubSimulator::portString() const {
	std::lock_guard<std::mutex> lock(mu_);
	return portStringLocked();
}

// Callers release mu_ first: the carrier reads the string back through portString(), which locks
// it again. The string is replaced before the scan so that the scan can find the new one.
void HubSimulator::changed(bool scan) {
	carrier_.portStringChanged();
	if (scan)
		carrier_.scan();
}

// A negative version takes the row's versionLow. A port mode in force is ended, while the port's
// status, held answers and recorded packets stay. A port out of range throws from at() before the
// port string is touched.
void HubSimulator::plugDevice(int port, uint32_t rowUid, int version, bool scan) {
	const KorvaneUniqueDeviceDef *row = findRowByUid(rowUid);
	if (row == nullptr || row->type != KORVCONN_TARN)
		throw std::invalid_argument("not a hub-port row");
	{
		std::lock_guard<std::mutex> lock(mu_);
		Port &p = port_.at(static_cast<size_t>(port));
		p.tarnId = static_cast<int>(row->tarnID);
		p.version = version >= 0 ? version : static_cast<int>(row->versionLow);
		p.mode = 0;
	}
	changed(scan);
}

void HubSimulator::emptyPort(int port, bool scan) {
	{
		std::lock_guard<std::mutex> lock(mu_);
		Port &p = port_.at(static_cast<size_t>(port));
		p.tarnId = 0;
		p.version = 0;
		p.mode = 0;
	}
	changed(scan);
}

void HubSimulator::setPortMode(int port, int mode, bool scan) {
	{
		std::lock_guard<std::mutex> lock(mu_);
		port_.at(static_cast<size_t>(port)).mode = mode;
	}
	changed(scan);
}

void HubSimulator::setPortString(const std::string &text, bool scan) {
	{
		std::lock_guard<std::mutex> lock(mu_);
		override_ = text;
	}
	changed(scan);
}

void HubSimulator::scan() { carrier_.scan(); }

// Bits 4 to 6 of byte 0 carry the sequence number: 0x01 sent as number 3 leaves as 0x31, and 7 is
// followed by 0. The report needs at least one byte. Delivering with mu_ still held keeps reports
// in the order of their numbers; behind a mesh dongle it also fixes the lock order, hub first and
// dongle second.
void HubSimulator::pushLocked(std::vector<uint8_t> report) {
	report[0] = static_cast<uint8_t>((report[0] & 0x8F) | ((sequence_ & 7) << 4));
	sequence_ = (sequence_ + 1) % 8;
	carrier_.deliver(report);
}

void HubSimulator::announceDetach(uint8_t portMask) {
	std::lock_guard<std::mutex> lock(mu_);
	// The third byte tells the hub's own messages apart: 0x00 for the status answer in receive(),
	// 0x01 for overcurrent, 0x02 for detach.
	pushLocked({0x00, 0x80, 0x02, portMask});
}

void HubSimulator::announceOvercurrent(uint8_t portMask) {
	std::lock_guard<std::mutex> lock(mu_);
	pushLocked({0x00, 0x80, 0x01, portMask});
}

void HubSimulator::receive(const std::vector<uint8_t> &packet) {
	if (packet.empty())
		return;
	std::lock_guard<std::mutex> lock(mu_);
	// Top bits 001 mark a packet for a port, whose number is in the low three bits: 0x22 goes to
	// port 2. Byte 3 holds the packet id in seven bits, and the device's own packet starts at byte
	// 4.
	if ((packet[0] & 0xE0) == 0x20 && packet.size() >= 4) {
		const int port = packet[0] & 0x07;
		// A packet for a port the hub doesn't have is neither recorded nor answered.
		if (port >= ports_)
			return;
		Port &p = port_[static_cast<size_t>(port)];
		const int packetId = packet[3] & 0x7F;
		p.sent.push_back({packetId, std::vector<uint8_t>(packet.begin() + 4, packet.end())});
		std::vector<uint8_t> code;
		// The default status 0xE0 is sent as the id alone. With another status the id's top bit is
		// set and the status byte follows: id 5 with status 0xE3 becomes 0x85 0xE3.
		if (p.status == 0xE0)
			code = {static_cast<uint8_t>(packetId)};
		else
			code = {static_cast<uint8_t>(0x80 | packetId), p.status};
		if (p.hold) {
			p.held.push_back(code);
			return;
		}
		std::vector<uint8_t> report = {static_cast<uint8_t>(code.size()), 0x00};
		report.insert(report.end(), code.begin(), code.end());
		pushLocked(report);
		return;
	}
	if ((packet[0] & 0xE0) == 0x40) {
		commands_.push_back(packet);
		const int type = packet[0] & 0x1F;
		// The answer has one byte per port, in port order. With answers switched off, the request
		// is still found in commands_.
		if (type == 2 && answerStatus_) {
			std::vector<uint8_t> report = {0x00, 0x80, 0x00};
			for (const Port &p : port_)
				report.push_back(static_cast<uint8_t>(p.freeBytes));
			pushLocked(report);
		} else if (type == 0 && packet.size() >= 3 && packet[1] < ports_) {
			// The hub applies a port-mode command to its port string; the
			// library sees it at its next scan.
			port_[packet[1]].mode = packet[2];
		}
	}
}

std::vector<HubSimulator::PortPacket> HubSimulator::sentToPort(int port) const {
	std::lock_guard<std::mutex> lock(mu_);
	return port_.at(static_cast<size_t>(port)).sent;
}

bool HubSimulator::waitSentToPort(int port, size_t count, int timeoutMs) const {
	// mu_ is taken anew by each sentToPort() check and not held across the wait, so receive() can
	// add the packet waited for.
	return eventually([&] { return sentToPort(port).size() >= count; }, std::chrono::milliseconds(timeoutMs));
}

std::vector<std::vector<uint8_t>> HubSimulator::hubCommands() const {
	std::lock_guard<std::mutex> lock(mu_);
	return commands_;
}

bool HubSimulator::waitHubCommands(size_t count, int timeoutMs) const {
	return eventually([&] { return hubCommands().size() >= count; }, std::chrono::milliseconds(timeoutMs));
}

void HubSimulator::setStatus(int port, uint8_t status) {
	std::lock_guard<std::mutex> lock(mu_);
	port_.at(static_cast<size_t>(port)).status = status;
}

void HubSimulator::holdAnswers(int port) {
	std::lock_guard<std::mutex> lock(mu_);
	port_.at(static_cast<size_t>(port)).hold = true;
}

size_t HubSimulator::heldAnswers(int port) const {
	std::lock_guard<std::mutex> lock(mu_);
	return port_.at(static_cast<size_t>(port)).held.size();
}

void HubSimulator::releaseAnswers(int port) {
	std::lock_guard<std::mutex> lock(mu_);
	Port &p = port_.at(static_cast<size_t>(port));
	// Ending the hold and sending the kept codes under one lock keeps a new answer from overtaking
	// the older ones.
	p.hold = false;
	std::vector<uint8_t> codes;
	for (const auto &c : p.held)
		codes.insert(codes.end(), c.begin(), c.end());
	p.held.clear();
	// At most 15 return-code bytes fit the count of one report.
	for (size_t at = 0; at < codes.size();) {
		// Twenty held one-byte codes leave as one report of 15 and one of 5. With nothing held,
		// the loop sends no report.
		size_t n = codes.size() - at < 15 ? codes.size() - at : 15;
		if ((codes[at + n - 1] & 0x80) != 0 && n > 1 && at + n < codes.size())
			n--; // keep an id and its status byte in the same report
		std::vector<uint8_t> report = {static_cast<uint8_t>(n), 0x00};
		report.insert(report.end(), codes.begin() + static_cast<long>(at), codes.begin() + static_cast<long>(at + n));
		pushLocked(report);
		at += n;
	}
}

// The packets stay in the port's record; only their return codes are forgotten.
void HubSimulator::dropAnswers(int port) {
	std::lock_guard<std::mutex> lock(mu_);
	Port &p = port_.at(static_cast<size_t>(port));
	p.hold = false;
	p.held.clear();
}

void HubSimulator::setFreeSpace(int port, int freeBytes) {
	std::lock_guard<std::mutex> lock(mu_);
	port_.at(static_cast<size_t>(port)).freeBytes = freeBytes;
}

void HubSimulator::answerStatusRequests(bool answer) {
	std::lock_guard<std::mutex> lock(mu_);
	answerStatus_ = answer;
}

// Byte 0 combines the marker 0x08, the port and the top four bits of the id, and byte 1 holds the
// rest of the id. Port 2 with id 0x123 gives 0x1A 0x23. It reads port_, so the caller holds mu_.
std::vector<uint8_t> HubSimulator::frame(int port, const std::vector<uint8_t> &packet) const {
	const Port &p = port_.at(static_cast<size_t>(port));
	// A port in a port mode speaks as the mode's device, as its port string
	// shows it.
	const int id = p.mode != 0 ? p.mode : p.tarnId;
	std::vector<uint8_t> f(2 + packet.size());
	f[0] = static_cast<uint8_t>(0x08 | (port & 0x07) | (((id >> 8) & 0x0F) << 4));
	f[1] = static_cast<uint8_t>(id & 0xFF);
	std::copy(packet.begin(), packet.end(), f.begin() + 2);
	return f;
}

void HubSimulator::pushPacket(int port, const std::vector<uint8_t> &packet) {
	std::lock_guard<std::mutex> lock(mu_);
	std::vector<uint8_t> report = {0x00, 0x00};
	const std::vector<uint8_t> f = frame(port, packet);
	report.insert(report.end(), f.begin(), f.end());
	pushLocked(report);
}

// Byte 1 of the second report counts the frame bytes that continue from the first. A 4-byte packet
// makes a 6-byte frame; split after 3, the second report starts 0x00 0x03 before its sequence bits
// are set. Both go out under one lock, so no other report gets between them.
void HubSimulator::pushPacketSplit(int port, const std::vector<uint8_t> &packet, size_t firstFrameBytes) {
	std::lock_guard<std::mutex> lock(mu_);
	const std::vector<uint8_t> f = frame(port, packet);
	if (firstFrameBytes >= f.size())
		throw std::invalid_argument("the split leaves nothing for the second report");
	std::vector<uint8_t> first = {0x00, 0x00};
	first.insert(first.end(), f.begin(), f.begin() + static_cast<long>(firstFrameBytes));
	pushLocked(first);
	std::vector<uint8_t> second = {0x00, static_cast<uint8_t>(f.size() - firstFrameBytes)};
	second.insert(second.end(), f.begin() + static_cast<long>(firstFrameBytes), f.end());
	pushLocked(second);
}

void HubSimulator::pushRawReport(std::vector<uint8_t> report, bool keepSequence) {
	std::lock_guard<std::mutex> lock(mu_);
	if (report.empty())
		return;
	// A report sent as given doesn't advance sequence_, so the next numbered report isn't affected
	// by it.
	if (keepSequence)
		carrier_.deliver(report);
	else
		pushLocked(std::move(report));
}

void HubSimulator::loseReport() {
	std::lock_guard<std::mutex> lock(mu_);
	// Only the counter moves: if 3 was next, the following report goes out as 4.
	sequence_ = (sequence_ + 1) % 8;
}

bool HubSimulator::waitIdle(int timeoutMs) const { return carrier_.waitIdle(timeoutMs); }

} // namespace korvane_test

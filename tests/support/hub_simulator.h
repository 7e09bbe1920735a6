// A smart hub simulated on the scripted platform layer, with devices of
// the device table on its ports, for tests that run the real hub driver,
// hub-port bus, hub-port device drivers and codecs against it.
//
//   korvane_test::ScriptedPlatform platform;
//   korvane_test::HubSimulator hub(platform, 5000);     // a USB hub, attached
//   hub.plugDevice(2, rowUid);                          // port 2, scanned
//   KorvaneDevice *dev = hub.device(2);                 // the library's device
//   ... open a channel of it (serial 5000, hub port 2)
//   hub.pushPacket(2, {0x03, 0x01, 0x12, 0x34});        // from the device
//   auto out = hub.sentToPort(2);                       // what it received
//   hub.emptyPort(2);                                   // scanned, detached
//
// Ports. plugDevice() puts the model of a device-table row (a hub-port
// row, by uid) on a port, emptyPort() takes it away, setPortMode() shows
// the port in a port mode (1..4); each rewrites the hub's port string and,
// with scan, runs the library's poll, which scans the hub. The hub also
// applies the port-mode commands it receives (mode 0 brings back the
// device plugged on the port). announceDetach() and announceOvercurrent()
// send the hub's own messages for the ports of a mask.
//
// Packets to devices. Every hub port packet the library sends is recorded
// per port (sentToPort: the packet id and the device's packet from its
// header byte) and answered in a report of its own with its return code:
// the packet id alone (success) or with the status byte set by setStatus().
// holdAnswers() keeps the answers of a port until releaseAnswers() sends
// them (or dropAnswers() forgets them), which makes packets in flight
// deterministic. Packets to the hub itself are recorded in hubCommands();
// a transmit-status request is answered with the free bytes of every port
// (setFreeSpace, 127 by default; a broken hub's 128 to 255 too) unless
// answerStatusRequests(false).
//
// Packets from devices. pushPacket() sends a device's packet (bytes from
// its header byte) on a port as one frame; pushPacketSplit() splits the
// frame across two reports after the given number of frame bytes. The
// sequence numbers of the hub's reports are filled in; pushRawReport()
// sends a report as given (its sequence bits replaced unless keepSequence),
// loseReport() skips one sequence number as if a report was lost.
//
// A hub behind a mesh dongle is made by the mesh simulator (it carries the
// reports and packets instead of the platform layer); everything else is
// the same. Every method is thread-safe; the answers are pushed on the
// sending thread.
#ifndef KORVANE_TEST_SUPPORT_HUB_SIMULATOR_H
#define KORVANE_TEST_SUPPORT_HUB_SIMULATOR_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/device.h"
#include "support/scripted_platform.h"

namespace korvane_test {

class HubSimulator {
  public:
	// The USB hub's and the SPI hub's rows.
	static constexpr uint32_t kUsbHubUid = 132;
	static constexpr uint32_t kSpiHubUid = 135;

	// A hub of the row plugged into the platform and scanned (attached,
	// its pseudo devices on every port). Unplugged by the destructor.
	HubSimulator(ScriptedPlatform &platform, int serialNumber, uint32_t hubRowUid = kUsbHubUid);
	~HubSimulator();
	HubSimulator(const HubSimulator &) = delete;
	HubSimulator &operator=(const HubSimulator &) = delete;

	// The platform's id of the hub (-1 behind a mesh dongle).
	ScriptedId id() const { return id_; }
	int serialNumber() const { return serial_; }
	int portCount() const { return ports_; }
	// The library's hub device, with a reference (KorvaneRelease it), or null.
	KorvaneDevice *hubDevice() const;
	// The library's device in a child slot of the hub (slot p: the smart
	// device on port p), with a reference, or null.
	KorvaneDevice *device(int slot) const;

	// --- Ports
	void plugDevice(int port, uint32_t rowUid, int version = -1, bool scan = true);
	void emptyPort(int port, bool scan = true);
	void setPortMode(int port, int mode, bool scan = true);
	// The port string as the hub would give it now; replacing it sends
	// exactly that text (a wrong length, say).
	std::string portString() const;
	void setPortString(const std::string &text, bool scan = true);
	// Runs the library's poll.
	void scan();
	void announceDetach(uint8_t portMask);
	void announceOvercurrent(uint8_t portMask);

	// --- Packets to devices
	struct PortPacket {
		int packetId;
		std::vector<uint8_t> bytes; // from the device packet's header byte
	};
	std::vector<PortPacket> sentToPort(int port) const;
	bool waitSentToPort(int port, size_t count, int timeoutMs) const;
	std::vector<std::vector<uint8_t>> hubCommands() const;
	bool waitHubCommands(size_t count, int timeoutMs) const;
	void setStatus(int port, uint8_t status);
	void holdAnswers(int port);
	size_t heldAnswers(int port) const;
	void releaseAnswers(int port);
	void dropAnswers(int port);
	void setFreeSpace(int port, int freeBytes);
	void answerStatusRequests(bool answer);

	// --- Packets from devices
	void pushPacket(int port, const std::vector<uint8_t> &packet);
	void pushPacketSplit(int port, const std::vector<uint8_t> &packet, size_t firstFrameBytes);
	void pushRawReport(std::vector<uint8_t> report, bool keepSequence = false);
	void loseReport();
	// Waits until every report pushed so far was handled by the driver.
	bool waitIdle(int timeoutMs) const;

	// --- For the mesh simulator: a hub it carries.
	struct Carrier {
		std::function<void(const std::vector<uint8_t> &report)> deliver; // one hub report
		std::function<void()> portStringChanged;
		std::function<bool(int timeoutMs)> waitIdle;
		std::function<void()> scan;
		std::function<KorvaneDevice *()> hubDevice;
	};
	HubSimulator(Carrier carrier, int serialNumber, int ports, int modes);
	// One packet the library sent to the hub.
	void receive(const std::vector<uint8_t> &packet);

  private:
	struct Port {
		int tarnId = 0;  // the plugged device's
		int version = 0; // its version
		int mode = 0;    // 0: the device (or empty)
		uint8_t status = 0xE0;
		int freeBytes = 127;
		bool hold = false;
		std::vector<std::vector<uint8_t>> held; // return-code bytes kept
		std::vector<PortPacket> sent;
	};
	std::string portStringLocked() const;
	void pushLocked(std::vector<uint8_t> report);
	void changed(bool scan);
	std::vector<uint8_t> frame(int port, const std::vector<uint8_t> &packet) const;

	ScriptedPlatform *platform_ = nullptr;
	Carrier carrier_;
	ScriptedId id_ = -1;
	int serial_ = 0;
	int ports_ = 6;
	int modes_ = 4;
	KorvaneConnectionType type_ = KORVCONN_USB;
	mutable std::mutex mu_;
	std::vector<Port> port_;
	std::vector<std::vector<uint8_t>> commands_;
	std::string override_; // a port string set as is; empty: the computed one
	bool answerStatus_ = true;
	int sequence_ = 0;
};

// Writes the six characters of a port-string entry for a bus id and version.
std::string tarnEntry(int tarnId, int version);

} // namespace korvane_test

#endif // KORVANE_TEST_SUPPORT_HUB_SIMULATOR_H

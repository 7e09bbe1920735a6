// A mesh dongle simulated on the scripted platform layer, carrying smart
// hubs (tests/support/hub_simulator.h) in its slots, for tests of the mesh
// dongle driver and of hub-port devices behind a mesh hub.
//
//   korvane_test::ScriptedPlatform platform;
//   korvane_test::MeshSimulator mesh(platform, 9000);   // a dongle, attached
//   korvane_test::HubSimulator &hub = mesh.addHub(3, 700001); // slot 3, scanned
//   hub.plugDevice(1, rowUid);                          // as on a USB hub
//   mesh.removeHub(3);                                  // no longer listed
//
// Hubs. addHub() lists a mesh hub (the mesh-hub row, with its serial
// number and mesh mode) in the dongle's hub strings; removeHub() takes it
// off the list. The library's poll (run by both, with scan) scans the
// dongle, which keeps its hubs and scans their ports; a hub no longer
// listed is detached by the poll after. setHubString() replaces a string
// as is (a malformed one, say).
//
// Packets. Every mesh packet the library sends is answered at once with
// its packet id in a dongle report (the dongle took it) and handed to the
// hub of its serial number, which answers as a USB hub would; the hub's
// reports travel back as messages of the dongle's stream. The dongle's own
// status request is answered with every slot's free bytes (127 unless
// setFreeSpace gave a slot other bytes, 128 to 255 included).
// dongleCommands() lists the packets to the dongle itself, meshPackets()
// every mesh packet (serial number, packet id, the hub's packet).
//
// Reports. setReportCapacity() bounds the stream bytes of one dongle
// report (56 by default): a longer message continues in the next report.
// pushRawReport() sends a dongle report as given (its sequence bits
// replaced unless keepSequence), loseReport() skips a sequence number.
// Every method is thread-safe.
#ifndef KORVANE_TEST_SUPPORT_MESH_SIMULATOR_H
#define KORVANE_TEST_SUPPORT_MESH_SIMULATOR_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/device.h"
#include "support/hub_simulator.h"
#include "support/scripted_platform.h"

namespace korvane_test {

class MeshSimulator {
  public:
	static constexpr uint32_t kDongleUid = 134;

	MeshSimulator(ScriptedPlatform &platform, int serialNumber);
	~MeshSimulator();
	MeshSimulator(const MeshSimulator &) = delete;
	MeshSimulator &operator=(const MeshSimulator &) = delete;

	ScriptedId id() const { return id_; }
	// The library's dongle, with a reference, or null.
	KorvaneDevice *dongleDevice() const;
	// The library's hub in a slot, with a reference, or null.
	KorvaneDevice *hubDevice(int slot) const;

	HubSimulator &addHub(int slot, int serialNumber, int meshMode = 1, int version = 100, bool scan = true);
	void removeHub(int slot, bool scan = true);
	HubSimulator &hub(int slot);
	// Replaces the hub string at the index (0: string 5) as is; an empty
	// text removes it.
	void setHubString(int index, const std::string &text, bool scan = true);
	void scan();

	struct MeshPacket {
		uint32_t serialNumber;
		int packetId;
		std::vector<uint8_t> bytes;
	};
	std::vector<MeshPacket> meshPackets() const;
	std::vector<std::vector<uint8_t>> dongleCommands() const;
	void setReportCapacity(size_t bytes);
	void setFreeSpace(int slot, int freeBytes);
	void pushRawReport(std::vector<uint8_t> report, bool keepSequence = false);
	void loseReport();
	bool waitIdle(int timeoutMs) const;

  private:
	struct Slot {
		int serial = 0;
		int mode = 1;
		int version = 100;
		std::unique_ptr<HubSimulator> hub;
	};
	void receive(const std::vector<uint8_t> &packet);
	void deliverMessage(int slot, const std::vector<uint8_t> &hubReport);
	void deliverMessageLocked(int slot, const std::vector<uint8_t> &hubReport);
	void pushLocked(std::vector<uint8_t> report);
	void writeStrings();
	std::string hubString(int slot, const Slot &s) const;

	ScriptedPlatform *platform_;
	ScriptedId id_ = -1;
	mutable std::mutex mu_;
	std::map<int, Slot> slots_;
	std::map<int, std::string> rawStrings_; // by index from 0
	std::vector<MeshPacket> packets_;
	std::vector<std::vector<uint8_t>> commands_;
	size_t capacity_ = 56;
	std::map<int, int> freeBytes_; // by slot; 127 for the others
	int sequence_ = 0;
	int stringsWritten_ = 0;
};

} // namespace korvane_test

#endif // KORVANE_TEST_SUPPORT_MESH_SIMULATOR_H

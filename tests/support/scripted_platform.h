// A scripted platform layer for tests: USB, SPI and phone-connector
// records that stand in for the host's, so that the real transports, read
// threads, drivers, classes and network run against devices a test
// scripts byte by byte.
//
// Typical use:
//
//   #include "support/scripted_platform.h"
//   korvane_test::ScriptedPlatform platform;            // installed
//   auto spec = korvane_test::ScriptedDeviceSpec::usb(rowUid, 4321);
//   korvane_test::ScriptedId id = platform.plug(spec);  // scanned, attached
//   KorvaneChannel *ch = korvane_test::openChannel(KORVCHCLASS_..., 4321, 0);
//   platform.pushReport(id, {0x01, 0x02});              // read thread gets it
//   ASSERT_TRUE(platform.waitIdle(id, 5000));           // driver handled it
//   auto sent = platform.sent(id);                      // output reports
//   platform.unplug(id);                                // scanned, detached
//
// Devices are matched to their row of the device table by vendor, product,
// interface and version, as a host's scan would. plug() and unplug() run
// the library's poll (KorvaneManager_poll), which calls the scripted scan:
// a new device is created and attached, a device no longer present is
// detached. Pass scan = false to change the set of devices and call scan()
// later.
//
// Reads block until an item of the device's input queue is there: a report
// (answered 0, bytes copied up to the caller's buffer), a scripted read
// result (3 a time-out, 5 an I/O error that ends the read thread with a
// reset, ...), or the handle's close (4) or the device's removal (52). A
// device with readTimeoutMs > 0 also answers 3 when nothing arrived in
// that time.
//
// One ScriptedPlatform at a time. Create and destroy it while the library
// is started; the destructor detaches the devices still attached and
// restores the build's own records. Every method is thread-safe.
#ifndef KORVANE_TEST_SCRIPTED_PLATFORM_H
#define KORVANE_TEST_SCRIPTED_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/device.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"

namespace korvane_test {

// A scripted device, as the host would describe it.
struct ScriptedDeviceSpec {
	KorvaneConnectionType type = KORVCONN_USB; // KORVCONN_USB or KORVCONN_SPI
	int vendorId = 0;                          // USB vendor id (0 for SPI)
	int productId = 0;                         // USB product id; the model id for SPI
	int interfaceNum = 0;
	int version = 0;
	int serialNumber = 0;
	std::string label;              // the label in flash at plug-in (UTF-8)
	std::string fwstr;              // firmware-upgrade string
	uint16_t inputReportLength = 8; // set on the connection at open
	uint16_t outputReportLength = 8;
	std::map<int, std::string> strings; // USB string descriptors by index
	std::string tarnDevicesString;      // SPI: the hub's port string
	uint32_t readTimeoutMs = 0;         // 0: a read waits for ever
	bool labelWrapBug = false;          // firmware that reads back a long
	                                    // UTF-16 label running into the
	                                    // serial-number descriptor

	// The identity of the row with the uid (USB or SPI row), its lowest
	// version, and the serial number.
	static ScriptedDeviceSpec fromRow(uint32_t rowUid, int serialNumber);
};

using ScriptedId = int;

// One output report the device received.
struct ScriptedReport {
	std::vector<uint8_t> bytes;
	uint64_t timeUsec; // zul_gettime_usec() when it was sent
};

class ScriptedPlatform {
  public:
	ScriptedPlatform();
	~ScriptedPlatform();
	ScriptedPlatform(const ScriptedPlatform &) = delete;
	ScriptedPlatform &operator=(const ScriptedPlatform &) = delete;

	// --- Devices
	// Adds a device (a new id for every call) and, with scan, runs the poll.
	ScriptedId plug(const ScriptedDeviceSpec &spec, bool scan = true);
	// Removes it: reads answer 52, sends 52; with scan the poll detaches it
	// (an SPI device, which the poll leaves alone, is detached here).
	void unplug(ScriptedId id, bool scan = true);
	// Runs the library's poll: scan, then detach what the scan no longer saw.
	void scan();
	// The library's device for the id, with a reference (KorvaneRelease it),
	// or null before the scan created it / after it was let go.
	KorvaneDevice *device(ScriptedId id) const;
	// Whether the library's device is attached.
	bool attached(ScriptedId id) const;
	// Changes a USB string descriptor (a hub's or dongle's port string).
	void setString(ScriptedId id, int index, const std::string &text);
	void setTarnDevicesString(ScriptedId id, const std::string &text);

	// --- Input
	// Queues an input report; a read takes it.
	void pushReport(ScriptedId id, std::vector<uint8_t> bytes);
	// Queues a read result instead of a report (3: time-out, 5: I/O error,
	// 22: call again, ...).
	void pushReadResult(ScriptedId id, KorvaneReturnCode code);
	// Waits until the queue is empty and a read is blocked on it: every
	// report before it was handed to the driver and its handling returned.
	bool waitIdle(ScriptedId id, int timeoutMs) const;
	// Reads answered so far (every result).
	int reads(ScriptedId id) const;

	// --- Output
	// Output reports sent so far, in order.
	std::vector<ScriptedReport> sent(ScriptedId id) const;
	bool waitSent(ScriptedId id, size_t count, int timeoutMs) const;
	void clearSent(ScriptedId id);
	// The next sends answer these codes in turn (3: time-out, 5: failure)
	// and are not recorded.
	void failSends(ScriptedId id, KorvaneReturnCode code, int count = 1);
	int failedSends(ScriptedId id) const;

	// --- Handle
	// The next opens answer the code.
	void failOpens(ScriptedId id, KorvaneReturnCode code, int count = 1);
	bool isOpen(ScriptedId id) const;
	int opens(ScriptedId id) const;
	int closes(ScriptedId id) const;
	int resets(ScriptedId id) const;
	bool waitResets(ScriptedId id, int count, int timeoutMs) const;

	// --- Label
	// The next label writes answer the code and write nothing.
	void failLabelWrites(ScriptedId id, KorvaneReturnCode code, int count = 1);
	// Every descriptor written, in order; the last is what flash holds.
	std::vector<std::vector<uint8_t>> labelWrites(ScriptedId id) const;
	// What the firmware answers when the label descriptor is read: the one
	// in flash, with the serial-number descriptor's head at offset 16 on a
	// device with the wrap bug and a UTF-16 label of more than 7 units.
	std::vector<uint8_t> labelReadBack(ScriptedId id) const;
	// How the label refresh turns that descriptor into the device record's
	// label (label: 41 bytes, zero-filled by the caller). The default is
	// the scripted layer's own decoder; a test may install the library's.
	using LabelDecoder = std::function<int(uint8_t *descriptor, char *label, int serialNumber)>;
	void setLabelDecoder(LabelDecoder decoder);

	// --- Phone connector: packets sent to a device of that type.
	std::vector<ScriptedReport> phoneSent(KorvaneDevice *device) const;

	// Run loop given by the central thread at its start (null before).
	void *runLoop() const;

	struct State;

  private:
	std::shared_ptr<State> state_;
};

} // namespace korvane_test

#endif // KORVANE_TEST_SCRIPTED_PLATFORM_H

// A fake device for tests: a virtual device built from any row of the
// device definition table, whose driver records every bridge packet its
// channels send it, answers them with results the test chooses, can hold
// them at a gate (to let queues fill up), and can inject events and error
// events into its attached channels.
//
// Typical use:
//
//   #include "support/fake_device.h"
//   korvane_test::FakeDevice dev(rowUid, 1234);   // not attached yet
//   ASSERT_EQ(dev.attach(), 0);                  // now in the registry
//   KorvaneChannel *ch = korvane_test::openChannel(KORVCHCLASS_DIGITALOUTPUT, 1234, 0);
//   ...                                           // ch attached to dev
//   korvane_test::closeChannel(&ch);
//   dev.detach();
//
// A test that wants a library without a central thread or leftovers of an
// earlier test calls Korvane_resetLibrary() in SetUp and TearDown (delete
// the channels it opened before TearDown). Destroy a FakeDevice while the
// library is started (after a Korvane_finalize, call Korvane22Initialize()
// from korvane.h first).
//
// The driver slots run on library threads; every method is thread-safe.
// A FakeDevice may be destroyed while the library still holds its device:
// the driver then answers 0 and records nothing.
#ifndef KORVANE_TEST_FAKE_DEVICE_H
#define KORVANE_TEST_FAKE_DEVICE_H

#include <stdint.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/channel.h"
#include "core/device.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"

namespace korvane_test {

// One packet the driver received.
struct FakePacket {
	uint32_t type;           // BridgePacketType
	int uniqueIndex;         // the sending channel's unique index
	KorvaneChannel *channel; // the sender (not retained; compare only)
};

class FakeDevice {
  public:
	// A virtual device of the definition row with this uid (1..151), the
	// row's lowest version unless one is given, the serial number and an
	// optional label. Creation failures are fatal test errors.
	FakeDevice(uint32_t rowUid, int serialNumber, const char *label = nullptr, int version = -1);
	~FakeDevice();
	FakeDevice(const FakeDevice &) = delete;
	FakeDevice &operator=(const FakeDevice &) = delete;

	KorvaneDevice *device() const { return dev_; }
	const KorvaneUniqueDeviceDef *row() const;

	// deviceAttach (taking the device-list lock) / deviceDetach.
	int attach();
	void detach();

	// Answer for packets of one type (default: 0 for every type).
	void setResult(uint32_t packetType, int result);
	// Answer of the driver's initAfterOpen (default 0).
	void setOpenResult(int result);

	// While the gate is closed the driver holds every packet it receives
	// (only those of the types it was closed for, when types are given)
	// until the gate opens for them (or 30 s pass). openGate() opens it for
	// every type, openGate(type) for one. waitHeld: until at least count
	// threads are held now (with packets of the type, when one is given).
	void closeGate(uint32_t packetType = 0);
	void openGate();
	void openGate(uint32_t packetType);
	bool waitHeld(int count, int timeoutMs, uint32_t packetType = 0);

	// The same for the driver's initAfterOpen slot, which the library calls
	// when a channel's attach opens the device (under the device's run
	// lock, after the matching step gathered its candidates).
	void closeOpenGate();
	void openOpenGate();
	bool waitOpenHeld(int count, int timeoutMs);

	// Packets received so far, in order.
	std::vector<FakePacket> packets() const;
	int packetCount(uint32_t packetType) const;
	void clearPackets();
	// Waits until at least count packets of the type were received.
	bool waitForPackets(uint32_t packetType, int count, int timeoutMs);

	// Times the driver's initAfterOpen and close slots ran.
	int opens() const;
	int closes() const;

	// The attached channel at the unique index, with a reference (release
	// it with KorvaneRelease), or null.
	KorvaneChannel *attachedChannel(int uniqueIndex) const;

	// Queues an event packet of the type (format and arguments as for
	// createBridgePacket) on the attached channel at the unique index, as
	// the driver's read thread would: the dispatcher's answer, or 52 when
	// no channel is attached there.
	int injectEvent(int uniqueIndex, uint32_t packetType, const char *fmt, ...);
	// Queues an error event (BP_ERROREVENT with the code and the text).
	int injectError(int uniqueIndex, Korvane_ErrorEventCode code, const char *text);

	// Driver slots (called through the device record).
	static KorvaneReturnCode slotInitAfterOpen(KorvaneDevice *device);
	static KorvaneReturnCode slotBridgeInput(KorvaneChannel *channel, BridgePacket *bp);
	static KorvaneReturnCode slotClose(KorvaneDevice *device);

  private:
	// The fake of a device, held in use until endUse (a slot may run on a
	// library thread while the test destroys the fake), or null.
	static FakeDevice *beginUse(KorvaneDevice *device);
	static void endUse(FakeDevice *fake);
	KorvaneReturnCode receive(KorvaneChannel *channel, BridgePacket *bp);

	KorvaneDevice *dev_ = nullptr;
	int users_ = 0; // slots running on it; guarded by the registry's mutex
	mutable std::mutex mu_;
	std::condition_variable cv_;
	std::vector<FakePacket> packets_;
	std::map<uint32_t, int> results_;
	int openResult_ = 0;
	bool gatedLocked(uint32_t packetType) const;
	bool gateAll_ = false;
	std::set<uint32_t> gateTypes_;
	int held_ = 0;
	std::map<uint32_t, int> heldOf_;
	bool openGateClosed_ = false;
	int openHeld_ = 0;
	int opens_ = 0;
	int closes_ = 0;
};

// The row of Korvane_Unique_Device_Def with the uid, or null.
const KorvaneUniqueDeviceDef *findRowByUid(uint32_t uid);
// The uid of the first row (in table order) of the connection type that
// offers at least minCount channels of the class, or 0.
uint32_t findRowWithChannel(KorvaneConnectionType connType, Korvane_ChannelClass chclass, int minCount = 1);
// The same over rows of any connection type (connType 0) or of one.
uint32_t findRowWithChannel(Korvane_ChannelClass chclass, int minCount = 1, uint32_t connType = 0);
// The uid of the first row of the device class, of the connection type
// (0: any), or 0.
uint32_t findRowOfClass(Korvane_DeviceClass dclass, uint32_t connType = 0);

// Creates a channel of the class with the serial-number and channel-index
// criteria (-1: any) and opens it waiting for the attach (at most
// timeoutMs): the channel on success, else null (and nothing left open).
KorvaneChannel *openChannel(
    Korvane_ChannelClass chclass, int serialNumber, int channelIndex, uint32_t timeoutMs = 5000);
// Closes and deletes a channel made by openChannel; sets *channel to null.
void closeChannel(KorvaneChannel **channel);

} // namespace korvane_test

#endif // KORVANE_TEST_FAKE_DEVICE_H

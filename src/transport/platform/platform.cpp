// The current platform records: the build's own, or the one a test
// installed in its place.
#include "transport/platform/platform.h"

#include <atomic>

namespace {

// Null in a slot means that no test record is installed.
std::atomic<const UsbPlatformOps *> testUsb{nullptr};
std::atomic<const SpiPlatformOps *> testSpi{nullptr};
std::atomic<const PhonePlatformOps *> testPhone{nullptr};

template <typename T>
const T *current(const std::atomic<const T *> &slot, const T &own) {
	// Acquire pairs with the release half of the exchange in install, so a thread that sees a new
	// pointer also sees the record contents written before it was installed.
	const T *installed = slot.load(std::memory_order_acquire);
	return installed != nullptr ? installed : &own;
}

template <typename T>
const T *install(std::atomic<const T *> &slot, const T &own, const T *ops) {
	const T *previous = slot.exchange(ops, std::memory_order_acq_rel);
	// The answer is never null, so a test can hand it back to the setter to undo its install; the
	// slot then holds the address of own instead of null, and current gives the same record.
	return previous != nullptr ? previous : &own;
}

} // namespace

extern "C" {

const UsbPlatformOps *usbPlatformOps(void) { return current(testUsb, usbPlatform); }
const SpiPlatformOps *spiPlatformOps(void) { return current(testSpi, spiPlatform); }
const PhonePlatformOps *phonePlatformOps(void) { return current(testPhone, phonePlatform); }

const UsbPlatformOps *setUsbPlatformForTest(const UsbPlatformOps *ops) { return install(testUsb, usbPlatform, ops); }
const SpiPlatformOps *setSpiPlatformForTest(const SpiPlatformOps *ops) { return install(testSpi, spiPlatform, ops); }
const PhonePlatformOps *setPhonePlatformForTest(const PhonePlatformOps *ops) {
	return install(testPhone, phonePlatform, ops);
}

} // extern "C"

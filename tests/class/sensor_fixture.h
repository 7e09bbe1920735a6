// Pieces shared by the tests of the sensor classes with arrays, time stamps
// and commands: handler calls recorded as rows of numbers, packets handed
// straight to a channel's class hook, and status packets edited the way a
// peer could send them.
#ifndef KORVANE_TEST_CLASS_SENSOR_FIXTURE_H
#define KORVANE_TEST_CLASS_SENSOR_FIXTURE_H

#include <stdarg.h>

#include "class_fixture.h"

namespace sensor_test {

// Every call of a handler, each as the numbers it was given.
struct Calls {
	class_test::Waiter w;
	std::vector<std::vector<double>> rows;

	void add(std::vector<double> row) {
		std::lock_guard<std::mutex> g(w.mu);
		rows.push_back(std::move(row));
		w.notify();
	}
	bool waitFor(size_t n) {
		return w.until([&] { return rows.size() >= n; });
	}
	size_t size() {
		std::lock_guard<std::mutex> g(w.mu);
		return rows.size();
	}
	std::vector<double> row(size_t i) {
		std::lock_guard<std::mutex> g(w.mu);
		return i < rows.size() ? rows[i] : std::vector<double>{};
	}
};

// A packet built from the format and handed to the channel's class hook, as
// the dispatcher would hand it; the hook's answer.
inline int deliver(KorvaneChannel *ch, uint32_t type, const char *fmt, ...) {
	BridgePacket *bp = nullptr;
	va_list va;
	va_start(va, fmt);
	const int made = createBridgePacketv(&bp, type, fmt, va);
	va_end(va);
	if (made != 0)
		return -1000 - made;
	const int res = ch->bridgeInput(ch, bp);
	destroyBridgePacket(&bp);
	return res;
}

// The channel's status with its class version replaced.
inline BridgePacket *statusWithVersion(KorvaneChannel *ch, uint32_t version) {
	BridgePacket *bp = nullptr;
	if (ch->getStatus(ch, &bp) != EKORVANE_OK)
		return nullptr;
	const int off = getBridgePacketEntryOffsetByName(bp, "_class_version_");
	if (off >= 0)
		bp->entry[off].value.u64 = version;
	return bp;
}

// Copies one channel's status to another; the receiver's answer.
inline int copyStatus(KorvaneChannel *from, KorvaneChannel *to) {
	BridgePacket *bp = nullptr;
	int res = from->getStatus(from, &bp);
	if (res != EKORVANE_OK)
		return res;
	res = to->setStatus(to, bp);
	destroyBridgePacket(&bp);
	return res;
}

} // namespace sensor_test

#endif // KORVANE_TEST_CLASS_SENSOR_FIXTURE_H

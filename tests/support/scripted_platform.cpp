// The scripted platform layer: one process-wide table of scripted devices
// behind the USB, SPI and phone-connector platform records.
#include "support/scripted_platform.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "core/devicereg.h"
#include "core/devices.h"
#include "core/manager.h"
#include "core/object.h"
#include "korvane22/manager.h"
#include "support/fake_device.h"
#include "transport/connection.h"
#include "transport/platform/platform.h"
#include "zul/zul_time.h"

namespace korvane_test {

namespace {

// Upper bound for a descriptor wherever one is written, answered or decoded.
constexpr size_t kLabelDescriptorSize = 64;

// One item of a device's input queue: a report, or a read result.
struct InputItem {
	std::vector<uint8_t> bytes;
	// With any code but EKORVANE_OK the item ends one read with that code and bytes is ignored.
	KorvaneReturnCode code = EKORVANE_OK;
};

// The test's calls and the platform callbacks meet in this record, under State::mu. Entries are
// not erased while the state lives, and they are held by shared pointer, so a waiter can keep
// using its entry after a wait that released the lock.
struct Entry {
	ScriptedId id = 0;
	ScriptedDeviceSpec spec;
	KorvaneDevice *device = nullptr; // the scan's reference
	// Goes to false once and stays there; plugging again makes a new entry with a new id.
	bool present = true;
	bool handleOpen = false;
	void *handle = nullptr; // the open connection
	std::deque<InputItem> input;
	// Readers now inside readItem; waitIdle watches this count.
	int readersBlocked = 0;
	// Finished reads, including those that ended with an error or a time-out.
	int reads = 0;
	std::vector<ScriptedReport> sent;
	// Each attempt uses up one code from the front; with an empty queue the call goes ahead
	// normally.
	std::deque<KorvaneReturnCode> sendFailures, openFailures, labelFailures;
	int failedSends = 0;
	int opens = 0, closes = 0, resets = 0;
	std::vector<std::vector<uint8_t>> labelWrites;
	// While this is empty, readBack builds a descriptor from spec.label instead.
	std::vector<uint8_t> flashLabel; // the descriptor in flash
	ScriptedPlatform::Responder responder;
};

// UTF-8 to UTF-16LE units; false when the text is not UTF-8 or the result
// is longer than maxUnits.
bool toUtf16(const std::string &text, std::vector<uint8_t> *out, size_t maxUnits) {
	std::vector<uint16_t> units;
	for (size_t i = 0; i < text.size();) {
		const auto c = static_cast<uint8_t>(text[i]);
		uint32_t cp;
		size_t n;
		if (c < 0x80) {
			cp = c;
			n = 1;
		} else if ((c & 0xE0) == 0xC0) {
			cp = c & 0x1F;
			n = 2;
		} else if ((c & 0xF0) == 0xE0) {
			cp = c & 0x0F;
			n = 3;
		} else if ((c & 0xF8) == 0xF0) {
			cp = c & 0x07;
			n = 4;
		} else {
			return false;
		}
		// A sequence cut off by the end of the text is refused before bytes past the end are read.
		if (i + n > text.size())
			return false;
		// Each further byte adds its low six bits: 0xC3 0xA9 starts as 3 and becomes (3 << 6) |
		// 0x29 = 0xE9.
		for (size_t k = 1; k < n; k++)
			cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
		i += n;
		// Code points above 0xFFFF take a surrogate pair: 0x1F600 leaves 0xF600, whose upper bits
		// 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
		if (cp >= 0x10000) {
			cp -= 0x10000;
			units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
			units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
		} else {
			units.push_back(static_cast<uint16_t>(cp));
		}
	}
	// The limit counts units, so a character stored as a surrogate pair uses two of them. Nothing
	// has been added to out at this point.
	if (units.size() > maxUnits)
		return false;
	for (uint16_t u : units) {
		out->push_back(static_cast<uint8_t>(u & 0xFF));
		out->push_back(static_cast<uint8_t>(u >> 8));
	}
	return true;
}

// Picks the shortest form for the code point: 0x41 stays one byte, 0xE9 becomes 0xC3 0xA9. The
// lead byte takes the top bits and each further byte six more.
void appendUtf8(uint32_t cp, std::string *out) {
	if (cp < 0x80) {
		out->push_back(static_cast<char>(cp));
	} else if (cp < 0x800) {
		out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
		out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
	} else if (cp < 0x10000) {
		out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
		out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
		out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
	} else {
		out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
		out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
		out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
		out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
	}
}

// The descriptor a device keeps for a label given at plug-in: the UTF-16
// form when it fits ten units, else the UTF-8 form.
std::vector<uint8_t> descriptorFor(const std::string &label) {
	std::vector<uint8_t> units;
	std::vector<uint8_t> desc;
	if (toUtf16(label, &units, 10)) {
		// units holds bytes here, two per UTF-16 unit, and the length byte also counts the two
		// head bytes: "abc" gives 6 + 2 = 8. Ten units give the longest form, 22.
		desc = {static_cast<uint8_t>(units.size() + 2), 3};
		desc.insert(desc.end(), units.begin(), units.end());
	} else {
		// At most 12 text bytes are kept, so with the four bytes in front the descriptor is at
		// most 16 long.
		const size_t n = label.size() < 12 ? label.size() : 12;
		desc = {static_cast<uint8_t>(n + 4), 3, 0xFF, 0xFF};
		desc.insert(desc.end(), label.begin(), label.begin() + static_cast<long>(n));
	}
	return desc;
}

// The scripted layer's own reading of a label descriptor: the length byte
// bounds it; a 0xFF 0xFF marker means UTF-8 bytes; otherwise UTF-16LE. A
// wrapped descriptor (see labelReadBack) is cut back to its first seven
// units as the firmware's readers do.
// Whether the firmware's answer ran into the serial-number descriptor
// after seven units: [2n + 2][3][first digit][0] follows at offset 16.
bool wrapped(const uint8_t *desc, int length, int serialNumber) {
	// Two head bytes and seven units fill offsets 0 to 15, and the test reads 16 to 19, so 20
	// bytes are needed.
	if (length < 20)
		return false;
	char serial[16];
	const int n = snprintf(serial, sizeof serial, "%d", serialNumber);
	// For serial number 1234, n is 4 and the bytes looked for are 10, 3, '1', 0, just as readBack
	// writes them.
	return desc[16] == 2 * n + 2 && desc[17] == 3 && desc[18] == static_cast<uint8_t>(serial[0]) && desc[19] == 0;
}

int decodeDescriptor(uint8_t *desc, char *label, int serialNumber) {
	// Read as a signed byte: a length byte of 0x80 or more turns negative, fails both tests below
	// and gives an empty label.
	int length = static_cast<int8_t>(desc[0]);
	if (length > static_cast<int>(kLabelDescriptorSize))
		length = kLabelDescriptorSize;
	std::string text;
	// The marker counts only when at least one text byte follows it.
	if (length >= 5 && desc[2] == 0xFF && desc[3] == 0xFF) {
		text.assign(reinterpret_cast<const char *>(desc + 4), static_cast<size_t>(length - 4));
	} else if (length > 2) {
		if (wrapped(desc, length, serialNumber))
			length = 16; // the label's first seven units
		for (int i = 2; i + 1 < length; i += 2) {
			uint32_t u = desc[i] | (desc[i + 1] << 8);
			// Joins a surrogate pair and skips its second half: 0xD83D, 0xDE00 gives 0x10000 +
			// 0xF400 + 0x200 = 0x1F600. A high half in the last unit has no partner and passes
			// through alone.
			if (u >= 0xD800 && u < 0xDC00 && i + 3 < length) {
				const uint32_t lo = desc[i + 2] | (desc[i + 3] << 8);
				u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
				i += 2;
			}
			appendUtf8(u, &text);
		}
	}
	// One byte is kept for the terminator. Text that is too long is refused as a whole, and label
	// is not written.
	if (text.size() > KORVANE_DEVICE_LABEL_SIZE - 1)
		return EKORVANE_INVALIDARG;
	memcpy(label, text.data(), text.size());
	label[text.size()] = '\0';
	return EKORVANE_OK;
}

} // namespace

// Everything the platform callbacks and the test share. One condition variable serves all waits on
// all devices, so a wake-up may concern another device and each waiter has to check its own
// condition again.
struct ScriptedPlatform::State {
	// The look-up methods below do not lock; their callers hold this mutex already, and it must
	// not be locked twice by one thread.
	mutable std::mutex mu;
	mutable std::condition_variable cv;
	std::map<ScriptedId, std::shared_ptr<Entry>> entries;
	ScriptedId nextId = 1;
	void *runLoop = nullptr;
	LabelDecoder decoder = decodeDescriptor;
	// Keyed by the bare device pointer, without a reference; a phone device needs no entry in the
	// table.
	std::map<KorvaneDevice *, std::vector<ScriptedReport>> phoneSent;

	// Throws on an unknown id, which is a mistake in the test. The look-ups by pointer return null
	// instead, so that the callbacks can answer the library with an error code.
	std::shared_ptr<Entry> find(ScriptedId id) const {
		auto it = entries.find(id);
		if (it == entries.end())
			throw std::out_of_range("no scripted device with this id");
		return it->second;
	}
	std::shared_ptr<Entry> byDevice(KorvaneDevice *device) const {
		for (const auto &[id, e] : entries)
			if (e->device == device)
				return e;
		return nullptr;
	}
	// Only open handles match, so a read or send that starts after the close finds nothing and is
	// answered as interrupted.
	std::shared_ptr<Entry> byHandle(const void *handle) const {
		for (const auto &[id, e] : entries)
			if (e->handleOpen && e->handle == handle)
				return e;
		return nullptr;
	}
	// The device whose connection object it is, open or not.
	std::shared_ptr<Entry> byConnection(const void *conn) const {
		for (const auto &[id, e] : entries)
			if (e->device != nullptr && static_cast<const void *>(e->device->conn) == conn)
				return e;
		return nullptr;
	}
	template <typename Pred>
	bool waitFor(std::unique_lock<std::mutex> &lock, int timeoutMs, Pred pred) const {
		// The lock is released during the wait and held again whenever pred runs, so pred may read
		// entries. The result is pred's last value, false on time-out.
		return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
	}
};

namespace {

// The installed platform's state; set while a ScriptedPlatform lives.
std::shared_ptr<ScriptedPlatform::State> g_state;
// Guards only the pointer g_state; the table behind it has its own mutex.
std::mutex g_stateMu;

// Returns its own shared pointer, so the state stays alive for a callback still running while the
// platform is destroyed. Null means that no platform is installed, and the callers must check for
// it.
std::shared_ptr<ScriptedPlatform::State> state() {
	std::lock_guard<std::mutex> lock(g_stateMu);
	return g_state;
}

uint64_t now() { return zul_gettime_usec(); }

// Scripts count failures with the code.
void addFailures(std::deque<KorvaneReturnCode> &failures, KorvaneReturnCode code, int count) {
	// New codes go behind those still queued, so calls add up; a count of zero or less adds
	// nothing.
	for (int i = 0; i < count; i++)
		failures.push_back(code);
}

// Takes the next scripted failure, if there is one.
bool takeFailure(std::deque<KorvaneReturnCode> &failures, KorvaneReturnCode *code) {
	if (failures.empty())
		return false;
	*code = failures.front();
	failures.pop_front();
	return true;
}

// --- Scan

// Creates and attaches the devices that are present and new, marks every
// present one, and gives back the devices that are gone and detached.
KorvaneReturnCode scanDevices() {
	auto st = state();
	if (st == nullptr)
		return EKORVANE_OK;
	std::vector<std::shared_ptr<Entry>> fresh;
	std::vector<KorvaneDevice *> seen, gone;
	{
		// Under the lock the entries are only sorted: fresh ones need a device, seen ones are
		// present, gone ones were unplugged. An entry unplugged before it got a device falls into
		// no group.
		std::lock_guard<std::mutex> lock(st->mu);
		for (auto &[id, e] : st->entries) {
			if (e->present && e->device == nullptr) {
				fresh.push_back(e);
			} else if (e->device != nullptr) {
				// This extra reference keeps the device alive once the lock is released; each loop
				// below drops it when done.
				KorvaneRetain(e->device);
				(e->present ? seen : gone).push_back(e->device);
			}
		}
	}
	// The library's locks are taken without the table's lock held.
	for (KorvaneDevice *d : seen) {
		KorvaneSetFlags(d, KORVANE_SCANNED_FLAG);
		KorvaneRelease(&d);
	}
	for (KorvaneDevice *d : gone) {
		// A device gone and detached is given back.
		KorvaneDevice *scanRef = nullptr;
		// A device that is still attached keeps its entry and is looked at again on the next scan.
		if (!KorvaneCKFlags(d, KORVANE_ATTACHED_FLAG)) {
			std::lock_guard<std::mutex> lock(st->mu);
			for (auto &[id, e] : st->entries)
				if (e->device == d) {
					// Moves the table's reference into scanRef. If the destructor has taken the
					// device meanwhile, no entry matches and scanRef stays null, so that reference
					// is not dropped twice.
					scanRef = d;
					e->device = nullptr;
				}
		}
		KorvaneRelease(&scanRef);
		KorvaneRelease(&d);
	}
	for (auto &e : fresh) {
		// Read without the table's lock: the fields used below are set when the device is plugged
		// in and do not change afterwards.
		const ScriptedDeviceSpec &s = e->spec;
		int row = -1;
		// An entry skipped here, or after a failed create, keeps a null device, so the next scan
		// tries it again.
		if (matchUniqueDevice(s.type, s.vendorId, s.productId, s.interfaceNum, s.version, &row) != EKORVANE_OK)
			continue; // a device the library does not know: ignored, as a host would
		const KorvaneUniqueDeviceDef *def = &Korvane_Unique_Device_Def[row];
		KorvaneDevice *dev = nullptr;
		const char *label = s.label.empty() ? nullptr : s.label.c_str();
		const char *fw = s.fwstr.empty() ? nullptr : s.fwstr.c_str();
		KorvaneReturnCode res = s.type == KORVCONN_SPI
		                            ? createKorvaneSPIDevice(def, s.version, label, s.serialNumber, fw, &dev)
		                            : createKorvaneUSBDevice(def, s.version, label, s.serialNumber, nullptr, fw, &dev);
		if (res != EKORVANE_OK) {
			KorvaneRelease(&dev);
			continue;
		}
		KorvaneSetFlags(dev, KORVANE_SCANNED_FLAG);
		{
			std::lock_guard<std::mutex> lock(st->mu);
			// The table takes over the reference from the create call. This must come before
			// deviceAttach, since openHandle finds the entry by its device pointer and would
			// otherwise answer EKORVANE_NOTATTACHED.
			e->device = dev;
		}
		st->cv.notify_all();
		(void)deviceAttach(dev, 1);
	}
	return EKORVANE_OK;
}

// Only records the run loop, for runLoop() to show to the test.
KorvaneReturnCode setupNotifications(void *runLoop) {
	if (auto st = state()) {
		std::lock_guard<std::mutex> lock(st->mu);
		st->runLoop = runLoop;
	}
	return EKORVANE_OK;
}

KorvaneReturnCode teardownNotifications() {
	if (auto st = state()) {
		std::lock_guard<std::mutex> lock(st->mu);
		st->runLoop = nullptr;
	}
	return EKORVANE_OK;
}

// --- Handles

KorvaneReturnCode openHandle(KorvaneDevice *device, void *handle) {
	auto st = state();
	if (st == nullptr)
		return EKORVANE_UNSUPPORTED;
	std::lock_guard<std::mutex> lock(st->mu);
	auto e = st->byDevice(device);
	if (e == nullptr || !e->present)
		return EKORVANE_NOTATTACHED;
	// An unplugged device is reported first and uses up no scripted failure; an open handle does
	// not stop a failure from being used up.
	if (KorvaneReturnCode code = EKORVANE_OK; takeFailure(e->openFailures, &code))
		return code;
	// One handle per device: a second open fails until closeHandle has run.
	if (e->handleOpen)
		return EKORVANE_BUSY;
	e->handleOpen = true;
	e->handle = handle;
	e->opens++;
	// The cast tells which kind of connection this is. USB takes its report lengths from the spec;
	// SPI gets the entry's id as platformHandle, which closeHandle sets back to -1.
	if (KorvaneUSBConnection *usb = KorvaneUSBConnectionCast(handle)) {
		usb->inputReportLength = e->spec.inputReportLength;
		usb->outputReportLength = e->spec.outputReportLength;
	} else if (KorvaneSPIConnection *spi = KorvaneSPIConnectionCast(handle)) {
		spi->platformHandle = e->id;
	}
	st->cv.notify_all();
	return EKORVANE_OK;
}

KorvaneReturnCode closeHandle(void *handle) {
	auto st = state();
	if (st == nullptr)
		return EKORVANE_UNSUPPORTED;
	{
		std::lock_guard<std::mutex> lock(st->mu);
		// A second close of the same handle finds no entry. An unplugged device can still be
		// closed, since present is not checked.
		auto e = st->byHandle(handle);
		if (e == nullptr)
			return EKORVANE_NOENT;
		e->handleOpen = false;
		e->handle = nullptr;
		e->closes++;
		if (KorvaneSPIConnection *spi = KorvaneSPIConnectionCast(handle))
			spi->platformHandle = -1;
	}
	// Wakes a reader blocked in readItem, which then sees the closed handle and returns
	// EKORVANE_INTERRUPTED.
	st->cv.notify_all();
	return EKORVANE_OK;
}

// Takes the next input item of the handle's device, blocking until there
// is one, the handle closes, the device goes or its time-out passes.
KorvaneReturnCode readItem(void *handle, uint8_t *buffer, size_t capacity, size_t *length) {
	auto st = state();
	if (st == nullptr)
		return EKORVANE_UNSUPPORTED;
	std::unique_lock<std::mutex> lock(st->mu);
	auto e = st->byHandle(handle);
	if (e == nullptr)
		return EKORVANE_INTERRUPTED;
	const uint32_t timeoutMs = e->spec.readTimeoutMs;
	// Fixed once at the start, so wake-ups meant for other devices do not lengthen the wait.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
	KorvaneReturnCode res;
	// Counted and announced before the first wait, so that waitIdle can notice this reader.
	e->readersBlocked++;
	st->cv.notify_all();
	for (;;) {
		// The handle is compared too, as the device may have been closed and opened with another
		// one while this reader slept. A close comes before an unplug, and both come before queued
		// input, which this read then leaves in the queue.
		if (!e->handleOpen || e->handle != handle) {
			res = EKORVANE_INTERRUPTED;
			break;
		}
		if (!e->present) {
			res = EKORVANE_NOTATTACHED;
			break;
		}
		if (!e->input.empty()) {
			InputItem item = std::move(e->input.front());
			e->input.pop_front();
			res = item.code;
			if (res == EKORVANE_OK) {
				// Bytes beyond capacity are dropped with the item, not kept for the next read: 64
				// bytes read with a capacity of 16 lose 48.
				const size_t n = item.bytes.size() < capacity ? item.bytes.size() : capacity;
				if (n > 0)
					memcpy(buffer, item.bytes.data(), n);
				*length = n;
			}
			break;
		}
		// With readTimeoutMs 0 the wait has no limit. Otherwise a time-out counts only if there is
		// still no input and the device is still open and present; if something changed just then,
		// the loop goes round again and reports that instead.
		if (timeoutMs == 0) {
			st->cv.wait(lock);
		} else if (st->cv.wait_until(lock, deadline) == std::cv_status::timeout && e->input.empty() && e->handleOpen &&
		           e->present) {
			res = EKORVANE_TIMEOUT;
			break;
		}
	}
	// Each way out of the loop is a break to this point, which keeps readersBlocked balanced.
	e->readersBlocked--;
	e->reads++;
	st->cv.notify_all();
	return res;
}

KorvaneReturnCode sendItem(void *handle, const uint8_t *bytes, size_t length) {
	auto st = state();
	if (st == nullptr)
		return EKORVANE_UNSUPPORTED;
	// Copied out under the lock and called after it, because a responder may well call pushReport
	// for the same device, and that takes the same mutex.
	ScriptedPlatform::Responder responder;
	ScriptedId id = 0;
	{
		std::lock_guard<std::mutex> lock(st->mu);
		auto e = st->byHandle(handle);
		if (e == nullptr)
			return EKORVANE_INTERRUPTED;
		if (!e->present)
			return EKORVANE_NOTATTACHED;
		// A failed send is counted but not stored in sent, and the responder does not hear of it.
		if (KorvaneReturnCode code = EKORVANE_OK; takeFailure(e->sendFailures, &code)) {
			e->failedSends++;
			return code;
		}
		e->sent.push_back({std::vector<uint8_t>(bytes, bytes + length), now()});
		responder = e->responder;
		id = e->id;
	}
	// Comes before the responder's call, so waitSent may return before the answer has been queued.
	st->cv.notify_all();
	if (responder)
		responder(id, std::vector<uint8_t>(bytes, bytes + length));
	return EKORVANE_OK;
}

// --- Labels

KorvaneReturnCode setLabel(KorvaneDevice *device, const uint8_t *descriptor) {
	auto st = state();
	if (st == nullptr)
		return EKORVANE_UNSUPPORTED;
	std::lock_guard<std::mutex> lock(st->mu);
	auto e = st->byDevice(device);
	if (e == nullptr || !e->present)
		return EKORVANE_NOTATTACHED;
	// A refused write leaves both the history and the flash label as they were.
	if (KorvaneReturnCode code = EKORVANE_OK; takeFailure(e->labelFailures, &code))
		return code;
	// The descriptor's own length byte says how much of it is written,
	// within the descriptor's buffer.
	size_t n = descriptor[0];
	if (n > kLabelDescriptorSize)
		n = kLabelDescriptorSize;
	std::vector<uint8_t> desc(descriptor, descriptor + n);
	e->labelWrites.push_back(desc);
	// The label in the device object does not change here; refreshLabelString reads it back later.
	e->flashLabel = desc;
	return EKORVANE_OK;
}

// The caller holds the table's lock.
std::vector<uint8_t> readBack(const Entry &e) {
	std::vector<uint8_t> desc = e.flashLabel;
	if (desc.empty())
		desc = descriptorFor(e.spec.label);
	const bool utf16 = !(desc.size() >= 4 && desc[2] == 0xFF && desc[3] == 0xFF);
	// Sixteen bytes are the two head bytes and seven units, so only labels of eight or more units
	// are affected.
	if (e.spec.labelWrapBug && utf16 && desc.size() > 16) {
		// Past seven units the firmware answers the serial number's
		// descriptor head instead of the rest of the label.
		char serial[16];
		const int n = snprintf(serial, sizeof serial, "%d", e.spec.serialNumber);
		// With serial number 1234, a ten-unit label is cut from 22 bytes to 16, then 10, 3 and
		// four digits of two bytes each follow, 26 in all.
		desc.resize(16);
		desc.push_back(static_cast<uint8_t>(2 * n + 2));
		desc.push_back(3);
		for (int i = 0; i < n; i++) {
			desc.push_back(static_cast<uint8_t>(serial[i]));
			desc.push_back(0);
		}
		// The length byte covers the added bytes too, so a decoder that does not look for the wrap
		// takes them for label text.
		desc[0] = static_cast<uint8_t>(desc.size());
	}
	return desc;
}

KorvaneReturnCode refreshLabelString(KorvaneDevice *device) {
	auto st = state();
	if (st == nullptr)
		return EKORVANE_UNSUPPORTED;
	// Zeroed and of full size, so the decoder sees defined bytes even past a short answer.
	uint8_t desc[kLabelDescriptorSize] = {};
	ScriptedPlatform::LabelDecoder decoder;
	int serial = 0;
	{
		std::lock_guard<std::mutex> lock(st->mu);
		auto e = st->byDevice(device);
		if (e == nullptr || !e->present)
			return EKORVANE_NOTATTACHED;
		// Everything the decoder needs is copied under the lock, and it runs after the release, so
		// a test's decoder may call back into the platform.
		const std::vector<uint8_t> answer = readBack(*e);
		memcpy(desc, answer.data(), answer.size() < sizeof desc ? answer.size() : sizeof desc);
		decoder = st->decoder;
		serial = e->spec.serialNumber;
	}
	char label[KORVANE_DEVICE_LABEL_SIZE] = {};
	const int res = decoder(desc, label, serial);
	// The decoder's code is passed on, and the device keeps its old label.
	if (res != EKORVANE_OK)
		return static_cast<KorvaneReturnCode>(res);
	// The device lock is taken only after the table's lock has been released; holding both could
	// deadlock with a thread that takes them the other way round.
	KorvaneLock(device);
	memcpy(device->deviceInfo.label, label, sizeof label);
	KorvaneUnlock(device);
	return EKORVANE_OK;
}

// --- Records

// A platform read: the capacity in *length, then the bytes read.
KorvaneReturnCode readPacket(void *conn, uint8_t *buffer, size_t *length) {
	// A separate count, so the caller's *length keeps the capacity unless the read succeeds.
	size_t n = 0;
	const KorvaneReturnCode res = readItem(conn, buffer, *length, &n);
	if (res == EKORVANE_OK)
		*length = n;
	return res;
}

// The connection object itself serves as the handle, for USB and SPI alike, which lets both
// records share openHandle, closeHandle, readItem and sendItem.
KorvaneReturnCode usbOpen(KorvaneDevice *device) { return openHandle(device, device->conn); }
KorvaneReturnCode usbClose(KorvaneUSBConnection *conn) { return closeHandle(conn); }
KorvaneReturnCode usbRead(KorvaneUSBConnection *conn, uint8_t *buffer, size_t *length) {
	return readPacket(conn, buffer, length);
}
KorvaneReturnCode usbSend(KorvaneUSBConnection *conn, const uint8_t *bytes, size_t length) {
	return sendItem(conn, bytes, length);
}

KorvaneReturnCode usbReset(KorvaneDevice *device) {
	auto st = state();
	if (st == nullptr)
		return EKORVANE_UNSUPPORTED;
	{
		std::lock_guard<std::mutex> lock(st->mu);
		auto e = st->byDevice(device);
		if (e == nullptr)
			return EKORVANE_NOENT;
		// A reset is only counted: the handle stays open and queued input stays queued. An
		// unplugged device counts too while the table still holds it.
		e->resets++;
	}
	st->cv.notify_all();
	return EKORVANE_OK;
}

KorvaneReturnCode usbGetString(KorvaneUSBConnection *conn, int index, char *text) {
	auto st = state();
	if (st == nullptr)
		return EKORVANE_UNSUPPORTED;
	std::lock_guard<std::mutex> lock(st->mu);
	// A host reads string descriptors of a device it has not opened too
	// (a hub's port string is scanned before any of its ports is used).
	auto e = st->byHandle(conn);
	if (e == nullptr)
		e = st->byConnection(conn);
	if (e == nullptr)
		return EKORVANE_INTERRUPTED;
	if (!e->present)
		return EKORVANE_NOTATTACHED;
	auto it = e->spec.strings.find(index);
	if (it == e->spec.strings.end())
		return EKORVANE_NOENT;
	// Leaves room for the terminator; text must have KORVANE_PLATFORM_STRING_SIZE bytes, and
	// longer strings are cut.
	const size_t n =
	    it->second.size() < KORVANE_PLATFORM_STRING_SIZE - 1 ? it->second.size() : KORVANE_PLATFORM_STRING_SIZE - 1;
	memcpy(text, it->second.data(), n);
	text[n] = '\0';
	return EKORVANE_OK;
}

// Nothing to do: the destructor of ScriptedPlatform gives the devices back.
void usbCleanup() {}

KorvaneReturnCode spiOpen(KorvaneDevice *device) { return openHandle(device, device->conn); }
KorvaneReturnCode spiClose(KorvaneSPIConnection *conn) { return closeHandle(conn); }
KorvaneReturnCode spiRead(KorvaneSPIConnection *conn, uint8_t *buffer, size_t *length) {
	return readPacket(conn, buffer, length);
}
KorvaneReturnCode spiSend(KorvaneSPIConnection *conn, const uint8_t *bytes, size_t length) {
	return sendItem(conn, bytes, length);
}

// The hub attached over SPI: the first present SPI device with a port
// string.
KorvaneReturnCode spiGetTarnDevicesString(char *text, size_t size) {
	auto st = state();
	// A size of 0 is refused because size - 1 below would wrap round to the largest size_t.
	if (st == nullptr || size == 0)
		return EKORVANE_UNSUPPORTED;
	std::lock_guard<std::mutex> lock(st->mu);
	// The map is ordered by id, so the hub plugged in earliest wins.
	for (const auto &[id, e] : st->entries) {
		if (e->spec.type != KORVCONN_SPI || !e->present || e->spec.tarnDevicesString.empty())
			continue;
		const std::string &s = e->spec.tarnDevicesString;
		const size_t n = s.size() < size - 1 ? s.size() : size - 1;
		memcpy(text, s.data(), n);
		text[n] = '\0';
		return EKORVANE_OK;
	}
	return EKORVANE_NOENT;
}

KorvaneReturnCode phoneSend(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	auto st = state();
	if (st == nullptr)
		return EKORVANE_UNSUPPORTED;
	std::lock_guard<std::mutex> lock(st->mu);
	// The first send creates the list. The device is not looked up, so no plug is needed before.
	st->phoneSent[device].push_back({std::vector<uint8_t>(bytes, bytes + length), now()});
	return EKORVANE_OK;
}

// The functions are matched to the record's members by position, so their order must follow
// UsbPlatformOps. The label functions appear in the SPI record too, as they find the device by
// pointer, whatever its type.
const UsbPlatformOps kScriptedUsb = {
    setupNotifications,
    teardownNotifications,
    scanDevices,
    usbOpen,
    usbClose,
    setLabel,
    refreshLabelString,
    usbRead,
    usbSend,
    usbReset,
    usbGetString,
    usbCleanup,
};

// There is no scan function here: scanDevices in the USB record creates the SPI devices as well,
// choosing the create call by spec.type.
const SpiPlatformOps kScriptedSpi = {
    spiOpen,
    spiClose,
    spiRead,
    spiSend,
    setLabel,
    refreshLabelString,
    spiGetTarnDevicesString,
};

const PhonePlatformOps kScriptedPhone = {
    phoneSend,
};

} // namespace

ScriptedDeviceSpec ScriptedDeviceSpec::fromRow(uint32_t rowUid, int serialNumber) {
	const KorvaneUniqueDeviceDef *row = findRowByUid(rowUid);
	if (row == nullptr)
		throw std::out_of_range("no device row with this uid");
	ScriptedDeviceSpec spec;
	spec.type = static_cast<KorvaneConnectionType>(row->type);
	spec.vendorId = static_cast<int>(row->vendorID);
	spec.productId = static_cast<int>(row->productID);
	spec.interfaceNum = static_cast<int>(row->interfaceNum);
	// Takes versionLow as the version; label, strings and report lengths keep the defaults of the
	// spec.
	spec.version = static_cast<int>(row->versionLow);
	spec.serialNumber = serialNumber;
	return spec;
}

ScriptedPlatform::ScriptedPlatform() : state_(std::make_shared<State>()) {
	{
		std::lock_guard<std::mutex> lock(g_stateMu);
		// Thrown before anything is installed. The destructor does not run for a constructor that
		// throws, so the platform already in place keeps working.
		if (g_state != nullptr)
			throw std::logic_error("a scripted platform is installed already");
		// Set before the records are installed, so that a callback arriving at once finds its
		// state.
		g_state = state_;
	}
	(void)setUsbPlatformForTest(&kScriptedUsb);
	(void)setSpiPlatformForTest(&kScriptedSpi);
	(void)setPhonePlatformForTest(&kScriptedPhone);
}

ScriptedPlatform::~ScriptedPlatform() {
	// Every device goes: detached (closing its handle and joining its read
	// thread) and given back, before the records are restored.
	std::vector<KorvaneDevice *> devices;
	{
		std::lock_guard<std::mutex> lock(state_->mu);
		for (auto &[id, e] : state_->entries) {
			e->present = false;
			if (e->device != nullptr)
				devices.push_back(e->device);
			// A scan running now can no longer release this device, as the reference has moved to
			// the list. closeHandle still finds the entry, because it searches by handle.
			e->device = nullptr;
		}
	}
	// Blocked readers wake, see that the device is gone and return.
	state_->cv.notify_all();
	for (KorvaneDevice *d : devices) {
		// Runs without the table's lock, since closing the handle takes it in closeHandle.
		deviceDetach(d, 1);
		KorvaneRelease(&d);
	}
	(void)setUsbPlatformForTest(nullptr);
	(void)setSpiPlatformForTest(nullptr);
	(void)setPhonePlatformForTest(nullptr);
	// Cleared last, because the detaches above still reach closeHandle, which needs g_state.
	std::lock_guard<std::mutex> lock(g_stateMu);
	g_state = nullptr;
}

ScriptedId ScriptedPlatform::plug(const ScriptedDeviceSpec &spec, bool doScan) {
	ScriptedId id;
	{
		std::lock_guard<std::mutex> lock(state_->mu);
		auto e = std::make_shared<Entry>();
		id = state_->nextId++;
		e->id = id;
		e->spec = spec;
		state_->entries[id] = e;
	}
	// Runs after the lock is released, since scanDevices takes it. Without a scan the entry has no
	// device yet, and device() returns null.
	if (doScan)
		scan();
	return id;
}

void ScriptedPlatform::unplug(ScriptedId id, bool doScan) {
	KorvaneDevice *spiDevice = nullptr;
	{
		std::lock_guard<std::mutex> lock(state_->mu);
		auto e = state_->find(id);
		e->present = false;
		// The poll leaves SPI devices alone: their platform detaches them.
		if (e->spec.type == KORVCONN_SPI && e->device != nullptr) {
			// The extra reference keeps the device alive for the detach, which has to run without
			// the lock.
			spiDevice = e->device;
			KorvaneRetain(spiDevice);
		}
	}
	state_->cv.notify_all();
	if (spiDevice != nullptr) {
		deviceDetach(spiDevice, 1);
		KorvaneRelease(&spiDevice);
	}
	// Without a scan the table keeps its reference to the device until a later scan finds it
	// detached.
	if (doScan) {
		scan();
		// The scan above detached the device; the next one gives it back.
		(void)scanDevices();
	}
}

// Goes through the library's manager instead of calling scanDevices, so that the library's own
// handling of missing devices runs too.
void ScriptedPlatform::scan() { (void)KorvaneManager_poll(); }

// The caller gets its own reference and must release it. The result is null before a scan has
// created the device and after it has been given back.
KorvaneDevice *ScriptedPlatform::device(ScriptedId id) const {
	std::lock_guard<std::mutex> lock(state_->mu);
	KorvaneDevice *d = state_->find(id)->device;
	if (d != nullptr)
		KorvaneRetain(d);
	return d;
}

bool ScriptedPlatform::attached(ScriptedId id) const {
	KorvaneDevice *d = device(id);
	const bool yes = d != nullptr && KorvaneCKFlags(d, KORVANE_ATTACHED_FLAG) != 0;
	KorvaneRelease(&d);
	return yes;
}

void ScriptedPlatform::setString(ScriptedId id, int index, const std::string &text) {
	std::lock_guard<std::mutex> lock(state_->mu);
	state_->find(id)->spec.strings[index] = text;
}

void ScriptedPlatform::setTarnDevicesString(ScriptedId id, const std::string &text) {
	std::lock_guard<std::mutex> lock(state_->mu);
	state_->find(id)->spec.tarnDevicesString = text;
}

void ScriptedPlatform::pushReport(ScriptedId id, std::vector<uint8_t> bytes) {
	{
		std::lock_guard<std::mutex> lock(state_->mu);
		// Works on a closed device too: the report stays queued until a read takes it.
		state_->find(id)->input.push_back({std::move(bytes), EKORVANE_OK});
	}
	state_->cv.notify_all();
}

void ScriptedPlatform::pushReadResult(ScriptedId id, KorvaneReturnCode code) {
	{
		std::lock_guard<std::mutex> lock(state_->mu);
		// Queued in line with the reports, so reads return the earlier reports first and then this
		// code.
		state_->find(id)->input.push_back({{}, code});
	}
	state_->cv.notify_all();
}

bool ScriptedPlatform::waitIdle(ScriptedId id, int timeoutMs) const {
	std::unique_lock<std::mutex> lock(state_->mu);
	auto e = state_->find(id);
	// An empty queue alone is not enough, since the reader may still be busy with the last report
	// outside readItem. Once a single reader is back inside with nothing queued, it has finished
	// with that report.
	return state_->waitFor(lock, timeoutMs, [&] { return e->input.empty() && e->readersBlocked > 0; });
}

int ScriptedPlatform::reads(ScriptedId id) const {
	std::lock_guard<std::mutex> lock(state_->mu);
	return state_->find(id)->reads;
}

std::vector<ScriptedReport> ScriptedPlatform::sent(ScriptedId id) const {
	std::lock_guard<std::mutex> lock(state_->mu);
	return state_->find(id)->sent;
}

bool ScriptedPlatform::waitSent(ScriptedId id, size_t count, int timeoutMs) const {
	std::unique_lock<std::mutex> lock(state_->mu);
	auto e = state_->find(id);
	// Counts reports since the last clearSent, and returns at once if there are enough already.
	return state_->waitFor(lock, timeoutMs, [&] { return e->sent.size() >= count; });
}

void ScriptedPlatform::clearSent(ScriptedId id) {
	std::lock_guard<std::mutex> lock(state_->mu);
	// Also restarts the count that waitSent compares with; failedSends keeps its value.
	state_->find(id)->sent.clear();
}

void ScriptedPlatform::failSends(ScriptedId id, KorvaneReturnCode code, int count) {
	std::lock_guard<std::mutex> lock(state_->mu);
	addFailures(state_->find(id)->sendFailures, code, count);
}

int ScriptedPlatform::failedSends(ScriptedId id) const {
	std::lock_guard<std::mutex> lock(state_->mu);
	return state_->find(id)->failedSends;
}

void ScriptedPlatform::setResponder(ScriptedId id, Responder responder) {
	std::lock_guard<std::mutex> lock(state_->mu);
	// Takes effect with the next send, as a send under way works on its own copy. An empty
	// function turns answers off.
	state_->find(id)->responder = std::move(responder);
}

void ScriptedPlatform::failOpens(ScriptedId id, KorvaneReturnCode code, int count) {
	std::lock_guard<std::mutex> lock(state_->mu);
	addFailures(state_->find(id)->openFailures, code, count);
}

bool ScriptedPlatform::isOpen(ScriptedId id) const {
	std::lock_guard<std::mutex> lock(state_->mu);
	return state_->find(id)->handleOpen;
}

int ScriptedPlatform::opens(ScriptedId id) const {
	std::lock_guard<std::mutex> lock(state_->mu);
	return state_->find(id)->opens;
}

int ScriptedPlatform::closes(ScriptedId id) const {
	std::lock_guard<std::mutex> lock(state_->mu);
	return state_->find(id)->closes;
}

int ScriptedPlatform::resets(ScriptedId id) const {
	std::lock_guard<std::mutex> lock(state_->mu);
	return state_->find(id)->resets;
}

bool ScriptedPlatform::waitResets(ScriptedId id, int count, int timeoutMs) const {
	std::unique_lock<std::mutex> lock(state_->mu);
	auto e = state_->find(id);
	// The count runs from plug-in and is not cleared, so count is a total, not a number of further
	// resets.
	return state_->waitFor(lock, timeoutMs, [&] { return e->resets >= count; });
}

void ScriptedPlatform::failLabelWrites(ScriptedId id, KorvaneReturnCode code, int count) {
	std::lock_guard<std::mutex> lock(state_->mu);
	addFailures(state_->find(id)->labelFailures, code, count);
}

std::vector<std::vector<uint8_t>> ScriptedPlatform::labelWrites(ScriptedId id) const {
	std::lock_guard<std::mutex> lock(state_->mu);
	return state_->find(id)->labelWrites;
}

std::vector<uint8_t> ScriptedPlatform::labelReadBack(ScriptedId id) const {
	std::lock_guard<std::mutex> lock(state_->mu);
	// Gives what the device would answer now, wrap included, without running the decoder or
	// changing the device's label.
	return readBack(*state_->find(id));
}

void ScriptedPlatform::setLabelDecoder(LabelDecoder decoder) {
	std::lock_guard<std::mutex> lock(state_->mu);
	// An empty function brings back the default decoder. There is one decoder for all devices of
	// the platform.
	state_->decoder = decoder ? std::move(decoder) : LabelDecoder(decodeDescriptor);
}

std::vector<ScriptedReport> ScriptedPlatform::phoneSent(KorvaneDevice *device) const {
	std::lock_guard<std::mutex> lock(state_->mu);
	// Uses find, so that asking about a device that sent nothing adds no empty list.
	auto it = state_->phoneSent.find(device);
	return it != state_->phoneSent.end() ? it->second : std::vector<ScriptedReport>{};
}

void *ScriptedPlatform::runLoop() const {
	std::lock_guard<std::mutex> lock(state_->mu);
	// Null before the library sets up notifications and again after it tears them down.
	return state_->runLoop;
}

} // namespace korvane_test

// The IR channel class, written by hand: its events carry a text, a record
// and a list, which the class generator does not bind. It follows the
// generated classes' pattern: the handlers are installed with the object's
// context, and each native handler raises its event through the object
// found from it, with copies of what the C library passed.
#include "korvane22/ir.hpp"

#include <cstring>

#include "classsupport.h"

namespace korvane22 {

namespace {

// The text in a code buffer, up to its first 0 byte and never beyond it.
std::string codeText(const char *buffer) {
	return std::string(buffer, strnlen(buffer, static_cast<size_t>(IRBase::maxCodeStringLength)));
}

} // namespace

IRBase::IRBase() : Korvane(detail::createChannel(&KorvaneIR_create)) {}

IRBase::IRBase(KorvaneHandle handle) : Korvane(handle) {}

IRBase::~IRBase() {
	// The base destructor then removes the base handlers and gives the
	// handle up (released when retained, deleted when owned).
	if (eventsInstalled())
		installOwnHandlers(false);
}

void IRBase::initializeEvents() {
	initializeBaseEvents();
	installOwnHandlers(true);
}

void IRBase::uninitializeEvents() {
	uninitializeBaseEvents();
	installOwnHandlers(false);
}

void IRBase::installOwnHandlers(bool install) {
	void *context = install ? selfCtx() : nullptr;
	(void)KorvaneIR_setOnCodeHandler(ch(), install ? &IRBase::nativeCodeHandler : nullptr, context);
	(void)KorvaneIR_setOnLearnHandler(ch(), install ? &IRBase::nativeLearnHandler : nullptr, context);
	(void)KorvaneIR_setOnRawDataHandler(ch(), install ? &IRBase::nativeRawDataHandler : nullptr, context);
}

void IRBase::nativeCodeHandler(
    KorvaneIRHandle, void *context, const char *text, uint32_t bitCount, int32_t isRepeat) noexcept {
	const auto self = fromContext(context);
	auto *sender = dynamic_cast<IR *>(self.get());
	if (sender == nullptr || text == nullptr)
		return;
	detail::guarded("code", [&] {
		const CodeData payload{text, bitCount, isRepeat != 0};
		sender->code.raise(*sender, payload);
	});
}

void IRBase::nativeLearnHandler(
    KorvaneIRHandle, void *context, const char *text, KorvaneIR_CodeInfo *codeInfo) noexcept {
	const auto self = fromContext(context);
	auto *sender = dynamic_cast<IR *>(self.get());
	if (sender == nullptr || text == nullptr || codeInfo == nullptr)
		return;
	detail::guarded("learn", [&] {
		const LearnData payload{text, IRCodeInfo(*codeInfo)};
		sender->learn.raise(*sender, payload);
	});
}

void IRBase::nativeRawDataHandler(KorvaneIRHandle, void *context, const uint32_t *data, size_t dataLen) noexcept {
	const auto self = fromContext(context);
	auto *sender = dynamic_cast<IR *>(self.get());
	if (sender == nullptr || (data == nullptr && dataLen != 0))
		return;
	detail::guarded("rawData", [&] {
		const std::vector<uint32_t> payload(data, data + dataLen);
		sender->rawData.raise(*sender, payload);
	});
}

IRBase::LastCode IRBase::getLastCode() const {
	char buffer[maxCodeStringLength] = {};
	uint32_t bitCount = 0;
	detail::check(KorvaneIR_getLastCode(ch(), buffer, sizeof buffer, &bitCount));
	return LastCode{codeText(buffer), bitCount};
}

IRBase::LastLearnedCode IRBase::getLastLearnedCode() const {
	char buffer[maxCodeStringLength] = {};
	KorvaneIR_CodeInfo info;
	std::memset(&info, 0, sizeof info);
	detail::check(KorvaneIR_getLastLearnedCode(ch(), buffer, sizeof buffer, &info));
	return LastLearnedCode{codeText(buffer), IRCodeInfo(info)};
}

void IRBase::transmit(const std::string &text, const IRCodeInfo &codeInfo) {
	const KorvaneIR_CodeInfo info = codeInfo.cstruct();
	detail::check(KorvaneIR_transmit(ch(), text.c_str(), &info));
}

void IRBase::transmitRaw(const std::vector<uint32_t> &data, uint32_t carrierFrequency, double dutyCycle, uint32_t gap) {
	// An empty list still passes a valid address.
	static const uint32_t none = 0;
	const uint32_t *values = data.empty() ? &none : data.data();
	detail::check(KorvaneIR_transmitRaw(ch(), values, data.size(), carrierFrequency, dutyCycle, gap));
}

void IRBase::transmitRepeat() { detail::check(KorvaneIR_transmitRepeat(ch())); }

IR::IR() = default;

IR::IR(KorvaneHandle handle) : IRBase(handle) {}

IR::~IR() = default;

std::shared_ptr<IR> IR::create() {
	std::shared_ptr<IR> object(new IR());
	object->registerContext();
	object->initializeEvents();
	return object;
}

} // namespace korvane22

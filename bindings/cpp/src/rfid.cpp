// The RFID channel class, written by hand: its events carry a text, which
// the class generator does not bind. It follows the generated classes'
// pattern: the handlers are installed with the object's context, and each
// native handler raises its event through the object found from it.
#include "korvane22/rfid.hpp"

#include <cstring>

#include "classsupport.h"

namespace korvane22 {

namespace {

// The C library keeps at most 24 bytes of a tag's text.
constexpr size_t kTagBufferLength = 25;

RFIDProtocol protocolOf(KorvaneRFID_Protocol p) { return static_cast<RFIDProtocol>(static_cast<uint32_t>(p)); }

} // namespace

RFIDBase::RFIDBase() : Korvane(detail::createChannel(&KorvaneRFID_create)) {}

RFIDBase::RFIDBase(KorvaneHandle handle) : Korvane(handle) {}

RFIDBase::~RFIDBase() {
	// The base destructor then removes the base handlers and gives the
	// handle up (released when retained, deleted when owned).
	if (eventsInstalled())
		installOwnHandlers(false);
}

void RFIDBase::initializeEvents() {
	initializeBaseEvents();
	installOwnHandlers(true);
}

void RFIDBase::uninitializeEvents() {
	uninitializeBaseEvents();
	installOwnHandlers(false);
}

void RFIDBase::installOwnHandlers(bool install) {
	void *context = install ? selfCtx() : nullptr;
	(void)KorvaneRFID_setOnTagHandler(ch(), install ? &RFIDBase::nativeTagHandler : nullptr, context);
	(void)KorvaneRFID_setOnTagLostHandler(ch(), install ? &RFIDBase::nativeTagLostHandler : nullptr, context);
}

void RFIDBase::nativeTagHandler(
    KorvaneRFIDHandle, void *context, const char *text, KorvaneRFID_Protocol protocol) noexcept {
	const auto self = fromContext(context);
	auto *sender = dynamic_cast<RFID *>(self.get());
	if (sender == nullptr || text == nullptr)
		return;
	detail::guarded("tag", [&] {
		const TagData payload{text, protocolOf(protocol)};
		sender->tag.raise(*sender, payload);
	});
}

void RFIDBase::nativeTagLostHandler(
    KorvaneRFIDHandle, void *context, const char *text, KorvaneRFID_Protocol protocol) noexcept {
	const auto self = fromContext(context);
	auto *sender = dynamic_cast<RFID *>(self.get());
	if (sender == nullptr || text == nullptr)
		return;
	detail::guarded("tagLost", [&] {
		const TagData payload{text, protocolOf(protocol)};
		sender->tagLost.raise(*sender, payload);
	});
}

bool RFIDBase::getAntennaEnabled() const {
	int value = 0;
	detail::check(KorvaneRFID_getAntennaEnabled(ch(), &value));
	return value != 0;
}

void RFIDBase::setAntennaEnabled(bool value) { detail::check(KorvaneRFID_setAntennaEnabled(ch(), value ? 1 : 0)); }

RFIDBase::LastTag RFIDBase::getLastTag() const {
	char buffer[kTagBufferLength] = {};
	auto protocol = static_cast<KorvaneRFID_Protocol>(rawValue(RFIDProtocol::EM4100));
	detail::check(KorvaneRFID_getLastTag(ch(), buffer, sizeof buffer, &protocol));
	return LastTag{std::string(buffer, strnlen(buffer, sizeof buffer)), protocolOf(protocol)};
}

bool RFIDBase::getTagPresent() const {
	int value = 0;
	detail::check(KorvaneRFID_getTagPresent(ch(), &value));
	return value != 0;
}

void RFIDBase::write(const std::string &tagString, RFIDProtocol proto, bool lockTag) {
	if (tagString.find('\0') != std::string::npos)
		throw KorvaneError(ErrorCode::invalidArgument, "tagString must not contain a 0 byte");
	detail::check(KorvaneRFID_write(
	    ch(), tagString.c_str(), static_cast<KorvaneRFID_Protocol>(rawValue(proto)), lockTag ? 1 : 0));
}

RFID::RFID() = default;

RFID::RFID(KorvaneHandle handle) : RFIDBase(handle) {}

RFID::~RFID() = default;

std::shared_ptr<RFID> RFID::create() {
	std::shared_ptr<RFID> object(new RFID());
	object->registerContext();
	object->initializeEvents();
	return object;
}

} // namespace korvane22

// KorvaneBase and Korvane: the binding object over one C handle.
#include "korvane22/handle.hpp"

#include <exception>

#include "context.h"
#include "korvane22/manager.hpp"

namespace korvane22 {

namespace {

// Wraps one C handle in a C++ object. Getters fill a local through the C library, check the result
// and return a copy or a converted value; setters narrow wide integers before the call. Events
// travel the other way: the C library calls a static native handler with a context id, the id is
// turned into a strong reference, and the event is raised inside a guard. For that, the object
// must be registered under its id and its handlers installed. Opening a retained object makes it
// the owner, which changes how the destructor gives up the handle.
std::string copyText(const char *text) { return text != nullptr ? std::string(text) : std::string(); }

// One C getter of a text: thrown on failure, copied on success.
template <class CGet>
std::string getText(CGet get, KorvaneHandle handle) {
	// The check comes before the text is read, so a failed call throws and the pointer is not
	// used. A null text after a success becomes an empty string.
	const char *text = nullptr;
	detail::check(get(handle, &text));
	return copyText(text);
}

template <class CGet>
bool getFlag(CGet get, KorvaneHandle handle) {
	int flag = 0;
	detail::check(get(handle, &flag));
	return flag != 0;
}

// Runs one raise of a native handler; nothing escapes into the C library.
template <class Raise>
void guarded(const char *event, Raise raise) noexcept {
	try {
		raise();
	} catch (const std::exception &e) {
		detail::logHandlerFailure(event, e.what());
	} catch (...) {
		// A thrown value that is no std::exception has no text to offer; the null is logged as
		// "?".
		detail::logHandlerFailure(event, nullptr);
	}
}

} // namespace

// The id is only reserved here. Until registerContext runs, a lookup of it finds nothing and
// native handlers do nothing.
KorvaneBase::KorvaneBase(KorvaneHandle handle) : chandle_(handle), contextId_(detail::newContextId()) {}

KorvaneBase::~KorvaneBase() {
	// The id goes first: a native handler that starts during the teardown finds no object. The
	// handlers are removed next, while the handle is still there to take the calls, and the handle
	// is given up last.
	detail::unregisterContext(contextId_);
	// The base version is called by name because the derived parts are already destroyed. A
	// derived class removes its own handlers in its own destructor, as IRBase does.
	if (eventsInstalled_)
		uninitializeBaseEvents();
	if (chandle_ == nullptr)
		return;
	// A retained handle is released, an owned one deleted. Either result is dropped, since a
	// destructor must not throw.
	if (retained_)
		(void)Korvane_release(&chandle_);
	else
		(void)Korvane_delete(&chandle_);
}

void *KorvaneBase::selfCtx() const noexcept { return detail::contextPointer(contextId_); }

// Needs a shared pointer that already owns the object, as in IR::create. Called from a
// constructor, weak_from_this() would be empty and each later lookup would give null.
void KorvaneBase::registerContext() { detail::registerContext(contextId_, weak_from_this()); }

std::shared_ptr<KorvaneBase> KorvaneBase::fromContext(void *context) noexcept {
	// The table forgets the type, so this cast is right only for entries stored as a pointer to
	// this same base class. Code that registers an object must go through registerContext above.
	return std::static_pointer_cast<KorvaneBase>(detail::lookupContext(context));
}

void KorvaneBase::initializeEvents() { initializeBaseEvents(); }

void KorvaneBase::uninitializeEvents() { uninitializeBaseEvents(); }

void KorvaneBase::initializeBaseEvents() {
	// A device handle refuses the setters: it never raises base events.
	void *ctx = selfCtx();
	(void)Korvane_setOnAttachHandler(chandle_, &KorvaneBase::nativeAttachHandler, ctx);
	(void)Korvane_setOnDetachHandler(chandle_, &KorvaneBase::nativeDetachHandler, ctx);
	(void)Korvane_setOnErrorHandler(chandle_, &KorvaneBase::nativeErrorHandler, ctx);
	(void)Korvane_setOnPropertyChangeHandler(chandle_, &KorvaneBase::nativePropertyChangeHandler, ctx);
	// Set whatever the setters answered, so that the destructor clears the handlers even if only
	// some were installed.
	eventsInstalled_ = true;
}

void KorvaneBase::uninitializeBaseEvents() {
	(void)Korvane_setOnAttachHandler(chandle_, nullptr, nullptr);
	(void)Korvane_setOnDetachHandler(chandle_, nullptr, nullptr);
	(void)Korvane_setOnErrorHandler(chandle_, nullptr, nullptr);
	(void)Korvane_setOnPropertyChangeHandler(chandle_, nullptr, nullptr);
	// IRBase's destructor reads this flag to decide about its own handlers, so it must still be
	// set when that destructor runs; the base destructor clears it afterwards.
	eventsInstalled_ = false;
}

void KorvaneBase::nativeAttachHandler(KorvaneHandle, void *context) noexcept {
	// This strong reference lasts until the handler returns, so the object cannot vanish during
	// the raise. If the other owners let go meanwhile, the destructor runs here, on the calling
	// thread. A null reference fails the cast below and nothing is raised.
	auto self = fromContext(context);
	if (auto *k = dynamic_cast<Korvane *>(self.get()))
		guarded("attach", [&] { k->attach.raise(*k); });
}

void KorvaneBase::nativeDetachHandler(KorvaneHandle, void *context) noexcept {
	auto self = fromContext(context);
	if (auto *k = dynamic_cast<Korvane *>(self.get()))
		guarded("detach", [&] { k->detach.raise(*k); });
}

void KorvaneBase::nativeErrorHandler(
    KorvaneHandle, void *context, Korvane_ErrorEventCode code, const char *description) noexcept {
	auto self = fromContext(context);
	if (auto *k = dynamic_cast<Korvane *>(self.get())) {
		guarded("error", [&] {
			// Built inside the guard: copying the text may throw, and outside it the exception
			// would end the process, as this handler is noexcept.
			const ErrorEventData data{static_cast<ErrorEventCode>(static_cast<uint32_t>(code)), copyText(description)};
			k->error.raise(*k, data);
		});
	}
}

void KorvaneBase::nativePropertyChangeHandler(KorvaneHandle, void *context, const char *name) noexcept {
	auto self = fromContext(context);
	if (auto *k = dynamic_cast<Korvane *>(self.get()))
		guarded("propertyChange", [&] { k->propertyChange.raise(*k, copyText(name)); });
}

void KorvaneBase::finalize(int64_t flags) { detail::check(Korvane_finalize(detail::narrowInt32(flags, "flags"))); }

std::string KorvaneBase::getLibraryVersion() {
	const char *text = nullptr;
	detail::check(Korvane_getLibraryVersion(&text));
	return copyText(text);
}

bool KorvaneBase::getAttached() const { return getFlag(Korvane_getAttached, chandle_); }

int64_t KorvaneBase::getChannel() const {
	int value = 0;
	detail::check(Korvane_getChannel(chandle_, &value));
	return value;
}

// The range check runs before the C call, so 4294967296 throws invalidArgument instead of being
// cut to channel 0.
void KorvaneBase::setChannel(int64_t channel) {
	detail::check(Korvane_setChannel(chandle_, detail::narrowInt32(channel, "channel")));
}

ChannelClass KorvaneBase::getChannelClass() const {
	Korvane_ChannelClass value{};
	detail::check(Korvane_getChannelClass(chandle_, &value));
	return static_cast<ChannelClass>(static_cast<uint32_t>(value));
}

std::string KorvaneBase::getChannelClassName() const { return getText(Korvane_getChannelClassName, chandle_); }

std::string KorvaneBase::getChannelName() const { return getText(Korvane_getChannelName, chandle_); }

ChannelSubclass KorvaneBase::getChannelSubclass() const {
	Korvane_ChannelSubclass value{};
	detail::check(Korvane_getChannelSubclass(chandle_, &value));
	return static_cast<ChannelSubclass>(static_cast<uint32_t>(value));
}

void KorvaneBase::close() { detail::check(Korvane_close(chandle_)); }

uint32_t KorvaneBase::getDeviceChannelCount(ChannelClass cls) const {
	uint32_t count = 0;
	detail::check(Korvane_getDeviceChannelCount(chandle_, static_cast<Korvane_ChannelClass>(rawValue(cls)), &count));
	return count;
}

DeviceClass KorvaneBase::getDeviceClass() const {
	Korvane_DeviceClass value{};
	detail::check(Korvane_getDeviceClass(chandle_, &value));
	return static_cast<DeviceClass>(static_cast<uint32_t>(value));
}

std::string KorvaneBase::getDeviceClassName() const { return getText(Korvane_getDeviceClassName, chandle_); }

DeviceID KorvaneBase::getDeviceID() const {
	Korvane_DeviceID value{};
	detail::check(Korvane_getDeviceID(chandle_, &value));
	return static_cast<DeviceID>(static_cast<uint32_t>(value));
}

std::string KorvaneBase::getDeviceLabel() const { return getText(Korvane_getDeviceLabel, chandle_); }

// No label is passed as null, which the C library can tell from an empty text.
void KorvaneBase::setDeviceLabel(const std::optional<std::string> &label) {
	detail::check(Korvane_setDeviceLabel(chandle_, label ? label->c_str() : nullptr));
}

std::string KorvaneBase::getDeviceName() const { return getText(Korvane_getDeviceName, chandle_); }

int64_t KorvaneBase::getDeviceSerialNumber() const {
	int32_t value = 0;
	detail::check(Korvane_getDeviceSerialNumber(chandle_, &value));
	return value;
}

void KorvaneBase::setDeviceSerialNumber(int64_t serialNumber) {
	detail::check(Korvane_setDeviceSerialNumber(chandle_, detail::narrowInt32(serialNumber, "serialNumber")));
}

std::string KorvaneBase::getDeviceSKU() const { return getText(Korvane_getDeviceSKU, chandle_); }

int64_t KorvaneBase::getDeviceVersion() const {
	int32_t value = 0;
	detail::check(Korvane_getDeviceVersion(chandle_, &value));
	return value;
}

// A call that succeeds with a null handle gives a null pointer, not an error, so callers must test
// the result. getParent follows the same pattern.
std::shared_ptr<Korvane> KorvaneBase::getHub() const {
	KorvaneHandle hub = nullptr;
	detail::check(Korvane_getHub(chandle_, &hub));
	if (hub == nullptr)
		return nullptr;
	return ManagerBase::createRetainedTypedKorvane(hub);
}

int64_t KorvaneBase::getHubPort() const {
	int value = 0;
	detail::check(Korvane_getHubPort(chandle_, &value));
	return value;
}

int64_t KorvaneBase::getHubPortCount() const {
	int value = 0;
	detail::check(Korvane_getHubPortCount(chandle_, &value));
	return value;
}

bool KorvaneBase::getIsHubPortDevice() const { return getFlag(Korvane_getIsHubPortDevice, chandle_); }

void KorvaneBase::setHubPort(int64_t hubPort) {
	detail::check(Korvane_setHubPort(chandle_, detail::narrowInt32(hubPort, "hubPort")));
}

bool KorvaneBase::getIsChannel() const { return getFlag(Korvane_getIsChannel, chandle_); }

void KorvaneBase::setIsHubPortDevice(bool isHubPortDevice) {
	detail::check(Korvane_setIsHubPortDevice(chandle_, isHubPortDevice ? 1 : 0));
}

bool KorvaneBase::getIsLocal() const { return getFlag(Korvane_getIsLocal, chandle_); }

void KorvaneBase::setIsLocal(bool isLocal) { detail::check(Korvane_setIsLocal(chandle_, isLocal ? 1 : 0)); }

bool KorvaneBase::getIsRemote() const { return getFlag(Korvane_getIsRemote, chandle_); }

void KorvaneBase::setIsRemote(bool isRemote) { detail::check(Korvane_setIsRemote(chandle_, isRemote ? 1 : 0)); }

void KorvaneBase::open(uint32_t timeout) { detail::check(Korvane_openWaitForAttachment(chandle_, timeout)); }

void KorvaneBase::open() { detail::check(Korvane_open(chandle_)); }

std::shared_ptr<Korvane> KorvaneBase::getParent() const {
	KorvaneHandle parent = nullptr;
	detail::check(Korvane_getParent(chandle_, &parent));
	if (parent == nullptr)
		return nullptr;
	return ManagerBase::createRetainedTypedKorvane(parent);
}

std::string KorvaneBase::getServerHostname() const { return getText(Korvane_getServerHostname, chandle_); }

std::string KorvaneBase::getServerName() const { return getText(Korvane_getServerName, chandle_); }

void KorvaneBase::setServerName(const std::string &serverName) {
	detail::check(Korvane_setServerName(chandle_, serverName.c_str()));
}

std::string KorvaneBase::getServerPeerName() const { return getText(Korvane_getServerPeerName, chandle_); }

void KorvaneBase::writeDeviceLabel(const std::string &deviceLabel) {
	detail::check(Korvane_writeDeviceLabel(chandle_, deviceLabel.c_str()));
}

Korvane::Korvane(KorvaneHandle handle) : KorvaneBase(handle) {}

Korvane::~Korvane() = default;

// Does nothing for an object that already owns its handle, so a repeated open does not install the
// handlers again.
void Korvane::becomeOwner() {
	if (!retained())
		return;
	// The handlers go in before the C open, so that an event raised while opening finds them. The
	// retained flag is cleared last; from then on the destructor deletes the handle instead of
	// releasing it.
	initializeEvents();
	setRetained(false);
}

// Ownership is taken before the call and is not undone if the open throws.
void Korvane::open(uint32_t timeout) {
	becomeOwner();
	KorvaneBase::open(timeout);
}

void Korvane::open() {
	becomeOwner();
	KorvaneBase::open();
}

} // namespace korvane22

// ManagerBase and Manager, and the typed wrapper factory.
#include "korvane22/manager.hpp"

#include <array>
#include <exception>

#include "classsupport.h"
#include "context.h"
#include "korvane22/classes.gen.hpp"

namespace korvane22 {

namespace {

// The binding class for each C channel class: a function that wraps a
// handle in an object of that class. A class without a binding class here
// (those not yet bound, and always the mesh dongle, firmware-upgrade and
// generic channels) is wrapped as a plain Korvane.
using Wrap = std::shared_ptr<Korvane> (*)(KorvaneHandle);
constexpr std::size_t kChannelClassLimit = 38;
#include "classtable.gen.h"
constexpr std::array<Wrap, kChannelClassLimit> kBindingClasses = makeBindingClasses();

// Korvane's constructor is protected: the factory reaches it through this.
class PlainKorvane final : public Korvane {
  public:
	explicit PlainKorvane(KorvaneHandle handle) : Korvane(handle) {}
};

std::shared_ptr<Korvane> wrapPlain(KorvaneHandle handle) { return std::make_shared<PlainKorvane>(handle); }

} // namespace

std::shared_ptr<Korvane> ManagerBase::createRetainedTypedKorvane(KorvaneHandle handle) {
	Korvane_ChannelClass cls{};
	int isChannel = 0;
	(void)Korvane_getChannelClass(handle, &cls);
	(void)Korvane_getIsChannel(handle, &isChannel);
	const auto index = static_cast<uint32_t>(cls);
	const Wrap wrap =
	    index < kBindingClasses.size() && kBindingClasses[index] != nullptr ? kBindingClasses[index] : &wrapPlain;
	std::shared_ptr<Korvane> object;
	try {
		object = wrap(handle);
	} catch (...) {
		// The caller handed over a device handle's reference: not kept, so
		// given back.
		if (isChannel != 1)
			(void)Korvane_release(&handle);
		throw;
	}
	if (isChannel == 1)
		(void)Korvane_retain(handle);
	object->setRetained(true);
	object->registerContext();
	return object;
}

ManagerBase::ManagerBase() : contextId_(detail::newContextId()) { (void)KorvaneManager_create(&chandle_); }

ManagerBase::~ManagerBase() {
	detail::unregisterContext(contextId_);
	uninitializeBaseEvents();
	(void)KorvaneManager_delete(&chandle_);
}

void *ManagerBase::selfCtx() const noexcept { return detail::contextPointer(contextId_); }

void ManagerBase::registerContext() { detail::registerContext(contextId_, weak_from_this()); }

void ManagerBase::open() { detail::check(KorvaneManager_open(chandle_)); }

void ManagerBase::close() { detail::check(KorvaneManager_close(chandle_)); }

void ManagerBase::initializeEvents() { initializeBaseEvents(); }

void ManagerBase::uninitializeEvents() { uninitializeBaseEvents(); }

void ManagerBase::initializeBaseEvents() {
	(void)KorvaneManager_setOnAttachHandler(chandle_, &ManagerBase::nativeAttachHandler, selfCtx());
	(void)KorvaneManager_setOnDetachHandler(chandle_, &ManagerBase::nativeDetachHandler, selfCtx());
}

void ManagerBase::uninitializeBaseEvents() {
	(void)KorvaneManager_setOnAttachHandler(chandle_, nullptr, nullptr);
	(void)KorvaneManager_setOnDetachHandler(chandle_, nullptr, nullptr);
}

namespace {

void raiseManagerEvent(
    void *context, KorvaneHandle channel, Event<Manager, std::shared_ptr<Korvane>> Manager::*event, const char *name) {
	auto self = std::static_pointer_cast<ManagerBase>(detail::lookupContext(context));
	auto *manager = dynamic_cast<Manager *>(self.get());
	if (manager == nullptr || channel == nullptr)
		return;
	try {
		const std::shared_ptr<Korvane> object = ManagerBase::createRetainedTypedKorvane(channel);
		(manager->*event).raise(*manager, object);
	} catch (const std::exception &e) {
		detail::logHandlerFailure(name, e.what());
	} catch (...) {
		detail::logHandlerFailure(name, nullptr);
	}
}

} // namespace

void ManagerBase::nativeAttachHandler(KorvaneManagerHandle, void *context, KorvaneHandle channel) noexcept {
	raiseManagerEvent(context, channel, &Manager::attach, "Manager attach");
}

void ManagerBase::nativeDetachHandler(KorvaneManagerHandle, void *context, KorvaneHandle channel) noexcept {
	raiseManagerEvent(context, channel, &Manager::detach, "Manager detach");
}

Manager::Manager() = default;

Manager::~Manager() = default;

std::shared_ptr<Manager> Manager::create() {
	std::shared_ptr<Manager> manager(new Manager());
	manager->registerContext();
	manager->initializeEvents();
	return manager;
}

} // namespace korvane22

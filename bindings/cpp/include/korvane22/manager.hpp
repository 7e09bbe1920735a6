// The Manager: which channels are reachable. Opened, it raises attach once
// for every channel of every attached device, and afterwards attach or
// detach for every channel of a device that comes or goes, on a library
// thread, one event after the other. Each event carries a new binding
// object for the channel, made by createRetainedTypedKorvane.
//
// createRetainedTypedKorvane picks the binding class from the handle's
// channel class and marks the object retained (korvane22/handle.hpp). A
// channel handle is retained by the factory, so the caller's handle may be
// borrowed; a device handle's one reference is handed over by the caller.
// A channel of any of the 34 classes with a binding class comes out as an
// object of that class (Accelerometer, DigitalInput, ...; the binding's
// class headers); the mesh dongle, firmware-upgrade and generic channels,
// which have none, and device handles come out as plain Korvane objects.
// dynamic_pointer_cast tells the class.
//
// The Manager's C handlers have a context id as every binding object does
// (korvane22/handle.hpp), so a callback in flight while the Manager goes
// never reaches a destroyed Manager. Destroying it removes its handlers and
// deletes the C manager (closed first when open).
#ifndef KORVANE22_MANAGER_HPP
#define KORVANE22_MANAGER_HPP

#include <cstdint>
#include <memory>

#include "korvane22/event.hpp"
#include "korvane22/export.hpp"
#include "korvane22/handle.hpp"
#include "korvane22/manager.h"

namespace korvane22 {

class Manager;

class KORVANE22PP_API ManagerBase : public std::enable_shared_from_this<ManagerBase> {
  public:
	ManagerBase(const ManagerBase &) = delete;
	ManagerBase &operator=(const ManagerBase &) = delete;
	virtual ~ManagerBase();

	KorvaneManagerHandle chandle() const noexcept { return chandle_; }

	virtual void open();
	virtual void close();

	// The binding object for a handle the C library hands out.
	static std::shared_ptr<Korvane> createRetainedTypedKorvane(KorvaneHandle handle);

	Event<Manager, std::shared_ptr<Korvane>> attach;
	Event<Manager, std::shared_ptr<Korvane>> detach;

  protected:
	// Creates the C manager (closed); the handlers follow once registered.
	ManagerBase();

	void *selfCtx() const noexcept;
	void registerContext();

	virtual void initializeEvents();
	virtual void uninitializeEvents();
	void initializeBaseEvents();
	void uninitializeBaseEvents();

  private:
	static void nativeAttachHandler(KorvaneManagerHandle manager, void *context, KorvaneHandle channel) noexcept;
	static void nativeDetachHandler(KorvaneManagerHandle manager, void *context, KorvaneHandle channel) noexcept;

	KorvaneManagerHandle chandle_ = nullptr;
	uintptr_t contextId_ = 0;
};

class KORVANE22PP_API Manager : public ManagerBase {
  public:
	// A new, closed manager with its handlers installed.
	static std::shared_ptr<Manager> create();
	~Manager() override;

  protected:
	Manager();
};

} // namespace korvane22

#endif // KORVANE22_MANAGER_HPP

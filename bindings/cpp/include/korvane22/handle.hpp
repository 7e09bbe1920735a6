// The binding object over one C handle (a channel or a device).
//
// KorvaneBase holds the handle and offers the operations the C library has
// for every handle, each one C call on the caller's thread that throws
// KorvaneError for a result other than EKORVANE_OK. Korvane derives from it:
// it is the base of every channel binding class, the type the Manager's
// factory gives out, and the sender of the four base events (attach,
// detach, error, propertyChange).
//
// Objects have identity and live in std::shared_ptr: they are neither
// copied nor moved. A Korvane comes from the factory
// (ManagerBase::createRetainedTypedKorvane, the Manager's events,
// getParent); channel classes give their own create().
//
// Ownership and events:
//  - An object made by the factory is retained: it holds one reference of
//    its handle, installs no C handler and raises no event; destroying it
//    gives the reference back.
//  - open() on a retained object installs the handlers first (then the
//    object raises its events) and makes it the owner of the handle, also
//    when the open then fails. An owner's destruction removes its handlers
//    and deletes the handle (Korvane_delete: closes it when open, gives
//    back the reference).
//
// Callbacks and lifetime: the context of every C handler the object
// installs is not the object's address but an id in a process-wide table
// of weak references. A native handler looks the id up and holds the object
// for the duration of the call, or returns at once when the object is
// already gone (or going), so a callback that is running while the
// application lets the object go never reaches a destroyed object. When
// such a callback holds the last reference, the object is destroyed on the
// library's thread at the end of the callback. Nothing thrown by an event
// handler reaches the C library: the native handlers catch it and log it.
//
// Texts the C library gives are copied at once. A text getter whose C
// function answers EKORVANE_OK without a text (getDeviceLabel and
// getServerName of a channel whose criterion was never set) gives the empty
// text.
#ifndef KORVANE22_HANDLE_HPP
#define KORVANE22_HANDLE_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "korvane22/enums.hpp"
#include "korvane22/error.hpp"
#include "korvane22/event.hpp"
#include "korvane22/export.hpp"
#include "korvane22/handle.h"
#include "korvane22/library.h"

namespace korvane22 {

class Korvane;
class ManagerBase;

class KORVANE22PP_API KorvaneBase : public std::enable_shared_from_this<KorvaneBase> {
  public:
	// The payload of the error event.
	struct ErrorEventData {
		ErrorEventCode code{};
		std::string description;
		bool operator==(const ErrorEventData &) const = default;
	};

	// Serial-number, hub-port and channel criteria that match any.
	static constexpr int64_t anySerialNumber = -1;
	static constexpr int64_t anyHubPort = -1;
	static constexpr int64_t anyChannel = -1;
	// The label criterion that matches any label (setDeviceLabel).
	static constexpr std::nullopt_t anyLabel = std::nullopt;
	// open(timeout) without limit, and the C library's own open time-out.
	static constexpr uint32_t infiniteTimeout = 0;
	static constexpr uint32_t defaultTimeout = 500;

	KorvaneBase(const KorvaneBase &) = delete;
	KorvaneBase &operator=(const KorvaneBase &) = delete;
	virtual ~KorvaneBase();

	// The C handle (null once the object has given it up).
	KorvaneHandle chandle() const noexcept { return chandle_; }
	// Whether the object only holds a reference it was handed (factory).
	bool retained() const noexcept { return retained_; }

	// Library.
	static void finalize(int64_t flags = 0);
	static std::string getLibraryVersion();

	bool getAttached() const;
	int64_t getChannel() const;
	void setChannel(int64_t channel);
	ChannelClass getChannelClass() const;
	std::string getChannelClassName() const;
	std::string getChannelName() const;
	ChannelSubclass getChannelSubclass() const;
	void close();
	uint32_t getDeviceChannelCount(ChannelClass cls) const;
	DeviceClass getDeviceClass() const;
	std::string getDeviceClassName() const;
	DeviceID getDeviceID() const;
	std::string getDeviceLabel() const;
	void setDeviceLabel(const std::optional<std::string> &label);
	std::string getDeviceName() const;
	int64_t getDeviceSerialNumber() const;
	void setDeviceSerialNumber(int64_t serialNumber);
	std::string getDeviceSKU() const;
	int64_t getDeviceVersion() const;
	// The nearest hub above the handle as a new retained object; throws
	// wrongDevice when there is none.
	std::shared_ptr<Korvane> getHub() const;
	int64_t getHubPort() const;
	void setHubPort(int64_t hubPort);
	int64_t getHubPortCount() const;
	bool getIsHubPortDevice() const;
	bool getIsChannel() const;
	void setIsHubPortDevice(bool isHubPortDevice);
	bool getIsLocal() const;
	void setIsLocal(bool isLocal);
	bool getIsRemote() const;
	void setIsRemote(bool isRemote);
	// Opens and waits for the attachment at most timeout milliseconds
	// (infiniteTimeout: without limit).
	virtual void open(uint32_t timeout);
	// Opens and returns at once; the attachment follows.
	virtual void open();
	// The parent device as a new retained object, or null for none.
	std::shared_ptr<Korvane> getParent() const;
	std::string getServerHostname() const;
	std::string getServerName() const;
	void setServerName(const std::string &serverName);
	std::string getServerPeerName() const;
	void writeDeviceLabel(const std::string &deviceLabel);

	// The base events; the sender is the object itself.
	SimpleEvent<Korvane> attach;
	SimpleEvent<Korvane> detach;
	Event<Korvane, ErrorEventData> error;
	Event<Korvane, std::string> propertyChange;

  protected:
	// Wraps the handle; calls nothing in the C library.
	explicit KorvaneBase(KorvaneHandle handle);

	// The context of the object's C handlers (set once registered).
	void *selfCtx() const noexcept;
	// Enters the object into the context table; run once, right after the
	// shared_ptr that owns the object was made.
	void registerContext();
	// The live object of a context, or null when it is gone.
	static std::shared_ptr<KorvaneBase> fromContext(void *context) noexcept;

	// Install and remove the C handlers. A channel class overrides the pair
	// to add its own handlers to the base ones, and its destructor removes
	// its own handlers; KorvaneBase's destructor then removes the base
	// handlers (when installed) and gives the handle up: Korvane_release
	// for a retained object, Korvane_delete for an owner.
	virtual void initializeEvents();
	virtual void uninitializeEvents();
	void initializeBaseEvents();
	void uninitializeBaseEvents();

	void setRetained(bool retained) noexcept { retained_ = retained; }
	// Whether the base handlers are installed (destruction removes them).
	bool eventsInstalled() const noexcept { return eventsInstalled_; }

  private:
	friend class ManagerBase;

	static void nativeAttachHandler(KorvaneHandle handle, void *context) noexcept;
	static void nativeDetachHandler(KorvaneHandle handle, void *context) noexcept;
	static void nativeErrorHandler(
	    KorvaneHandle handle, void *context, Korvane_ErrorEventCode code, const char *description) noexcept;
	static void nativePropertyChangeHandler(KorvaneHandle handle, void *context, const char *name) noexcept;

	KorvaneHandle chandle_ = nullptr;
	bool retained_ = false;
	bool eventsInstalled_ = false;
	uintptr_t contextId_ = 0;
};

class KORVANE22PP_API Korvane : public KorvaneBase {
  public:
	~Korvane() override;

	// A retained object installs its handlers and becomes the owner of its
	// handle first, then opens.
	void open(uint32_t timeout) override;
	void open() override;

  protected:
	explicit Korvane(KorvaneHandle handle);

  private:
	void becomeOwner();
};

} // namespace korvane22

#endif // KORVANE22_HANDLE_HPP

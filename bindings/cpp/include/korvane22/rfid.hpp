// The RFID channel class: RFIDBase holds the methods and events, RFID is
// what the application creates (create()). Every method is one C call on
// the caller's thread that throws KorvaneError for a result other than
// EKORVANE_OK.
//
// The tag and tagLost events carry the tag's text and protocol, raised on a
// library thread; getTagPresent already answers for the event inside its
// handler.
#ifndef KORVANE22_RFID_HPP
#define KORVANE22_RFID_HPP

#include <cstdint>
#include <memory>
#include <string>

#include "korvane22/enums.hpp"
#include "korvane22/error.hpp"
#include "korvane22/event.hpp"
#include "korvane22/export.hpp"
#include "korvane22/handle.hpp"
#include "korvane22/rfid.h"

namespace korvane22 {

namespace detail {
struct BindingFactory;
} // namespace detail

class RFID;

class KORVANE22PP_API RFIDBase : public Korvane {
  public:
	// The payload of tag and tagLost.
	struct TagData {
		std::string tag;
		RFIDProtocol proto{};
		bool operator==(const TagData &) const = default;
	};
	// The last tag read, as getLastTag gives it.
	struct LastTag {
		std::string tagString;
		RFIDProtocol proto{};
		bool operator==(const LastTag &) const = default;
	};

	~RFIDBase() override;

	bool getAntennaEnabled() const;
	void setAntennaEnabled(bool value);
	// The last tag read since the channel attached (unknownValue before).
	LastTag getLastTag() const;
	bool getTagPresent() const;
	// Writes a tag; a text holding a 0 byte is refused (invalidArgument)
	// before any C call, since the C library would write only its part
	// before that byte.
	void write(const std::string &tagString, RFIDProtocol proto, bool lockTag);

	Event<RFID, TagData> tag;
	Event<RFID, TagData> tagLost;

  protected:
	// Creates a C channel of the class (throws when none is made).
	RFIDBase();
	// Wraps a handle the factory was given; calls nothing in the C library.
	explicit RFIDBase(KorvaneHandle handle);

	void initializeEvents() override;
	void uninitializeEvents() override;
	KorvaneRFIDHandle ch() const noexcept { return reinterpret_cast<KorvaneRFIDHandle>(chandle()); }

  private:
	void installOwnHandlers(bool install);
	static void nativeTagHandler(
	    KorvaneRFIDHandle handle, void *context, const char *tag, KorvaneRFID_Protocol protocol) noexcept;
	static void nativeTagLostHandler(
	    KorvaneRFIDHandle handle, void *context, const char *tag, KorvaneRFID_Protocol protocol) noexcept;
};

class KORVANE22PP_API RFID : public RFIDBase {
  public:
	// A new channel object that owns its C channel, its handlers installed.
	static std::shared_ptr<RFID> create();
	~RFID() override;

  protected:
	RFID();
	explicit RFID(KorvaneHandle handle);

  private:
	friend struct detail::BindingFactory;
};

} // namespace korvane22

#endif // KORVANE22_RFID_HPP

// The IR channel class: IRBase holds the methods and events, IR is what the
// application creates (create()). Every method is one C call on the
// caller's thread that throws KorvaneError for a result other than
// EKORVANE_OK.
//
// A code is carried as text, two hexadecimal digits for each byte of its
// bits (at most maxCodeBitCount bits, so at most 32 digits), with its
// description as an IRCodeInfo. The code, learn and rawData events are
// raised on a library thread: inside a code handler getLastCode already
// answers the event's code; inside a learn handler getLastLearnedCode still
// answers the code learned before.
#ifndef KORVANE22_IR_HPP
#define KORVANE22_IR_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvane22/enums.hpp"
#include "korvane22/error.hpp"
#include "korvane22/event.hpp"
#include "korvane22/export.hpp"
#include "korvane22/handle.hpp"
#include "korvane22/ir.h"
#include "korvane22/records.hpp"

namespace korvane22 {

namespace detail {
struct BindingFactory;
} // namespace detail

class IR;

class KORVANE22PP_API IRBase : public Korvane {
  public:
	// The value that stands in a raw-data list for a space too long for the
	// device to measure.
	static constexpr uint32_t rawDataLongSpace = 0xFFFFFFFF;
	// The most bits a code has.
	static constexpr int64_t maxCodeBitCount = 128;
	// The size of the longest code text with its terminating 0 byte.
	static constexpr int64_t maxCodeStringLength = 33;

	// The payload of code.
	struct CodeData {
		std::string code;
		uint32_t bitCount{};
		bool isRepeat{};
		bool operator==(const CodeData &) const = default;
	};
	// The payload of learn.
	struct LearnData {
		std::string code;
		IRCodeInfo codeInfo;
		bool operator==(const LearnData &) const = default;
	};
	// The last code received, as getLastCode gives it.
	struct LastCode {
		std::string code;
		uint32_t bitCount{};
		bool operator==(const LastCode &) const = default;
	};
	// The last code learned, as getLastLearnedCode gives it.
	struct LastLearnedCode {
		std::string code;
		IRCodeInfo codeInfo;
		bool operator==(const LastLearnedCode &) const = default;
	};

	~IRBase() override;

	// unknownValue until a code has been received since the attach.
	LastCode getLastCode() const;
	// unknownValue until a code has been learned since the attach.
	LastLearnedCode getLastLearnedCode() const;
	// The description that does not fit its C form is refused (KorvaneError
	// invalidArgument naming the field) before any C call; the code text is
	// passed as it is.
	void transmit(const std::string &code, const IRCodeInfo &codeInfo);
	void transmitRaw(const std::vector<uint32_t> &data, uint32_t carrierFrequency, double dutyCycle, uint32_t gap);
	void transmitRepeat();

	Event<IR, CodeData> code;
	Event<IR, LearnData> learn;
	Event<IR, std::vector<uint32_t>> rawData;

  protected:
	// Creates a C channel of the class (throws when none is made).
	IRBase();
	// Wraps a handle the factory was given; calls nothing in the C library.
	explicit IRBase(KorvaneHandle handle);

	void initializeEvents() override;
	void uninitializeEvents() override;
	KorvaneIRHandle ch() const noexcept { return reinterpret_cast<KorvaneIRHandle>(chandle()); }

  private:
	void installOwnHandlers(bool install);
	static void nativeCodeHandler(
	    KorvaneIRHandle handle, void *context, const char *code, uint32_t bitCount, int32_t isRepeat) noexcept;
	static void nativeLearnHandler(
	    KorvaneIRHandle handle, void *context, const char *code, KorvaneIR_CodeInfo *codeInfo) noexcept;
	static void nativeRawDataHandler(
	    KorvaneIRHandle handle, void *context, const uint32_t *data, size_t dataLen) noexcept;
};

class KORVANE22PP_API IR : public IRBase {
  public:
	// A new channel object that owns its C channel, its handlers installed.
	static std::shared_ptr<IR> create();
	~IR() override;

  protected:
	IR();
	explicit IR(KorvaneHandle handle);

  private:
	friend struct detail::BindingFactory;
};

} // namespace korvane22

#endif // KORVANE22_IR_HPP

// LCD's hand-written methods: the font cell and capacity queries, the text
// and the two bitmaps (a character's cell, a region of pixels).
//
// The C bitmap functions take no length: they read the count of bytes that
// their other arguments give (the font's cell width x height, xSize x
// ySize). Each method here checks the list against that count before any C
// call and refuses a shorter one with invalidArgument (thrown, or passed to
// the completion handler on the caller's thread); a longer one passes, the
// bytes beyond the count unread. An empty list still passes a valid
// address, so the C class's own checks give their answer.
#include <new>
#include <string>

#include "korvane22/lcd.gen.hpp"

#include "classsupport.h"

namespace korvane22 {

namespace {

// The largest cell a user font can have: each side is kept in one byte.
constexpr size_t kMaxUserCellBytes = 255 * 255;

const uint8_t *bytesOf(const std::vector<uint8_t> &bitmap) {
	static const uint8_t none = 0;
	return bitmap.empty() ? &none : bitmap.data();
}

bool isUserFont(LCDFont font) { return font == LCDFont::user1 || font == LCDFont::user2; }

std::string shortBitmap(size_t have, int64_t need, const char *what) {
	return "bitmap has " + std::to_string(have) + " bytes, " + what + " needs " + std::to_string(need);
}

// The bitmap of a character of the font as the C call may read it, or the
// code that refuses the call. A user font's cell may be changed by another
// thread between the check and the C call, so its bitmap is passed padded
// to the largest cell a user font can have: the C function never reads
// past the copy.
struct CharacterBitmap {
	KorvaneReturnCode refused = EKORVANE_OK;
	std::string text; // the binding's own refusal, else empty
	std::vector<uint8_t> padded;
	const uint8_t *bytes = nullptr;
};

CharacterBitmap characterBitmap(KorvaneLCDHandle ch, LCDFont font, const std::vector<uint8_t> &bitmap) {
	CharacterBitmap out;
	int width = 0;
	int height = 0;
	const KorvaneReturnCode res =
	    KorvaneLCD_getFontSize(ch, static_cast<Korvane_LCDFont>(rawValue(font)), &width, &height);
	if (res != EKORVANE_OK) {
		// The C call would give the same answer before reading anything.
		out.refused = res;
		return out;
	}
	const int64_t need = static_cast<int64_t>(width) * height;
	if (width > 0 && height > 0 && bitmap.size() < static_cast<size_t>(need)) {
		out.refused = EKORVANE_INVALIDARG;
		out.text = shortBitmap(bitmap.size(), need, "the font's cell");
		return out;
	}
	if (isUserFont(font) && bitmap.size() < kMaxUserCellBytes) {
		out.padded.assign(kMaxUserCellBytes, 0);
		std::copy(bitmap.begin(), bitmap.end(), out.padded.begin());
		out.bytes = out.padded.data();
	} else {
		out.bytes = bytesOf(bitmap);
	}
	return out;
}

// The xSize x ySize bytes a region's bitmap needs; 0 when a size is not
// positive (the C class refuses that region before reading anything).
int64_t regionBytes(int32_t xSize, int32_t ySize) {
	if (xSize <= 0 || ySize <= 0)
		return 0;
	return static_cast<int64_t>(xSize) * ySize;
}

} // namespace

LCDBase::FontSize LCDBase::getFontSize(LCDFont font) const {
	int width = 0;
	int height = 0;
	detail::check(KorvaneLCD_getFontSize(ch(), static_cast<Korvane_LCDFont>(rawValue(font)), &width, &height));
	return FontSize{width, height};
}

int64_t LCDBase::getMaxCharacters(LCDFont font) const {
	int count = 0;
	detail::check(KorvaneLCD_getMaxCharacters(ch(), static_cast<Korvane_LCDFont>(rawValue(font)), &count));
	return count;
}

void LCDBase::setCharacterBitmap(LCDFont font, const std::string &character, const std::vector<uint8_t> &bitmap) {
	const auto handle = ch();
	const CharacterBitmap b = characterBitmap(handle, font, bitmap);
	if (!b.text.empty())
		throw KorvaneError(ErrorCode::invalidArgument, b.text);
	detail::check(b.refused);
	detail::check(KorvaneLCD_setCharacterBitmap(
	    handle, static_cast<Korvane_LCDFont>(rawValue(font)), character.c_str(), b.bytes));
}

void LCDBase::setCharacterBitmap(LCDFont font, const std::string &character, const std::vector<uint8_t> &bitmap,
    std::function<void(ErrorCode)> completion) {
	const auto handle = ch();
	// The padded cell and the refusal's text are allocated here: a
	// completion form never throws, so a failed allocation is its result.
	CharacterBitmap b;
	try {
		b = characterBitmap(handle, font, bitmap);
	} catch (const std::bad_alloc &) {
		b = CharacterBitmap{};
		b.refused = EKORVANE_NOMEMORY;
	}
	if (b.refused != EKORVANE_OK) {
		detail::completeAtOnce(std::move(completion), static_cast<ErrorCode>(static_cast<uint32_t>(b.refused)));
		return;
	}
	const auto c_font = static_cast<Korvane_LCDFont>(rawValue(font));
	AsyncCallback::start(std::move(completion), [&](Korvane_AsyncCallback fptr, void *context) {
		KorvaneLCD_setCharacterBitmap_async(handle, c_font, character.c_str(), b.bytes, fptr, context);
	});
}

void LCDBase::writeBitmap(
    int64_t xPosition, int64_t yPosition, int64_t xSize, int64_t ySize, const std::vector<uint8_t> &bitmap) {
	const auto c_x = detail::narrowInt32(xPosition, "xPosition");
	const auto c_y = detail::narrowInt32(yPosition, "yPosition");
	const auto c_xSize = detail::narrowInt32(xSize, "xSize");
	const auto c_ySize = detail::narrowInt32(ySize, "ySize");
	const int64_t need = regionBytes(c_xSize, c_ySize);
	if (bitmap.size() < static_cast<size_t>(need))
		throw KorvaneError(ErrorCode::invalidArgument, shortBitmap(bitmap.size(), need, "xSize x ySize"));
	detail::check(KorvaneLCD_writeBitmap(ch(), c_x, c_y, c_xSize, c_ySize, bytesOf(bitmap)));
}

void LCDBase::writeBitmap(int64_t xPosition, int64_t yPosition, int64_t xSize, int64_t ySize,
    const std::vector<uint8_t> &bitmap, std::function<void(ErrorCode)> completion) {
	if (!detail::fitsInt32(xPosition) || !detail::fitsInt32(yPosition) || !detail::fitsInt32(xSize) ||
	    !detail::fitsInt32(ySize)) {
		detail::completeAtOnce(std::move(completion), ErrorCode::invalidArgument);
		return;
	}
	const auto c_x = static_cast<int32_t>(xPosition);
	const auto c_y = static_cast<int32_t>(yPosition);
	const auto c_xSize = static_cast<int32_t>(xSize);
	const auto c_ySize = static_cast<int32_t>(ySize);
	if (bitmap.size() < static_cast<size_t>(regionBytes(c_xSize, c_ySize))) {
		detail::completeAtOnce(std::move(completion), ErrorCode::invalidArgument);
		return;
	}
	const auto handle = ch();
	AsyncCallback::start(std::move(completion), [&](Korvane_AsyncCallback fptr, void *context) {
		KorvaneLCD_writeBitmap_async(handle, c_x, c_y, c_xSize, c_ySize, bytesOf(bitmap), fptr, context);
	});
}

void LCDBase::writeText(LCDFont font, int64_t xPosition, int64_t yPosition, const std::string &text) {
	const auto c_x = detail::narrowInt32(xPosition, "xPosition");
	const auto c_y = detail::narrowInt32(yPosition, "yPosition");
	detail::check(KorvaneLCD_writeText(ch(), static_cast<Korvane_LCDFont>(rawValue(font)), c_x, c_y, text.c_str()));
}

void LCDBase::writeText(LCDFont font, int64_t xPosition, int64_t yPosition, const std::string &text,
    std::function<void(ErrorCode)> completion) {
	if (!detail::fitsInt32(xPosition) || !detail::fitsInt32(yPosition)) {
		detail::completeAtOnce(std::move(completion), ErrorCode::invalidArgument);
		return;
	}
	const auto c_x = static_cast<int32_t>(xPosition);
	const auto c_y = static_cast<int32_t>(yPosition);
	const auto c_font = static_cast<Korvane_LCDFont>(rawValue(font));
	const auto handle = ch();
	AsyncCallback::start(std::move(completion), [&](Korvane_AsyncCallback fptr, void *context) {
		KorvaneLCD_writeText_async(handle, c_font, c_x, c_y, text.c_str(), fptr, context);
	});
}

} // namespace korvane22

// LogBase and Log: the C logger.
#include "korvane22/log.hpp"

#include <array>

#include "korvane22/error.hpp"

namespace korvane22 {

namespace {

// Forwards logging to the C logger, whose settings belong to the library and not to a C++ object.
// Levels cross as their raw numbers in both directions, and each C result is checked, so a failure
// reaches the caller as an exception. Only the list of sources needs more: it is read into a fixed
// array and copied out.
Korvane_LogLevel cLevel(LogLevel level) { return static_cast<Korvane_LogLevel>(rawValue(level)); }

} // namespace

// Without a destination the C library gets null, not an empty text.
void LogBase::enable(LogLevel level, const std::optional<std::string> &destination) {
	detail::check(KorvaneLog_enable(cLevel(level), destination ? destination->c_str() : nullptr));
}

void LogBase::disable() { detail::check(KorvaneLog_disable()); }

LogLevel LogBase::getLevel() {
	// The starting level only gives the variable a defined value; a failed call throws before it
	// could be returned.
	Korvane_LogLevel level = KORVANE_LOG_CRITICAL;
	detail::check(KorvaneLog_getLevel(&level));
	return static_cast<LogLevel>(static_cast<uint32_t>(level));
}

void LogBase::setLevel(LogLevel level) { detail::check(KorvaneLog_setLevel(cLevel(level))); }

void LogBase::log(LogLevel level, const std::string &source, const std::string &message) {
	detail::check(KorvaneLog_loges(cLevel(level), source.c_str(), message.c_str()));
}

void LogBase::log(LogLevel level, const std::string &message) {
	detail::check(KorvaneLog_logs(cLevel(level), message.c_str()));
}

void LogBase::rotate() { detail::check(KorvaneLog_rotate()); }

bool LogBase::isRotating() {
	int flag = 0;
	detail::check(KorvaneLog_isRotating(&flag));
	return flag != 0;
}

LogBase::Rotating LogBase::getRotating() {
	uint64_t size = 0;
	int32_t keepCount = 0;
	detail::check(KorvaneLog_getRotating(&size, &keepCount));
	return Rotating{size, keepCount};
}

void LogBase::setRotating(uint64_t size, int64_t keepCount) {
	// An out-of-range keepCount throws before the C call, so neither setting changes.
	detail::check(KorvaneLog_setRotating(size, detail::narrowInt32(keepCount, "keepCount")));
}

void LogBase::enableRotating() { detail::check(KorvaneLog_enableRotating()); }

void LogBase::disableRotating() { detail::check(KorvaneLog_disableRotating()); }

void LogBase::addSource(const std::string &source, LogLevel level) {
	detail::check(KorvaneLog_addSource(source.c_str(), cLevel(level)));
}

LogLevel LogBase::getSourceLevel(const std::string &source) {
	Korvane_LogLevel level = KORVANE_LOG_CRITICAL;
	detail::check(KorvaneLog_getSourceLevel(source.c_str(), &level));
	return static_cast<LogLevel>(static_cast<uint32_t>(level));
}

void LogBase::setSourceLevel(const std::string &source, LogLevel level) {
	detail::check(KorvaneLog_setSourceLevel(source.c_str(), cLevel(level)));
}

std::vector<std::string> Log::getSources() {
	constexpr uint32_t kMaxSources = 256;
	std::array<const char *, kMaxSources> names{};
	// Goes in as the room in the array and comes back as the number of names.
	uint32_t count = kMaxSources;
	detail::check(KorvaneLog_getSources(names.data(), &count));
	std::vector<std::string> out;
	out.reserve(count);
	// Bounded by the array as well as the count: if 300 came back, only the 256 slots would be
	// read. A null name becomes an empty string.
	for (uint32_t i = 0; i < count && i < kMaxSources; i++)
		out.emplace_back(names[i] != nullptr ? names[i] : "");
	return out;
}

} // namespace korvane22

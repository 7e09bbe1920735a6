// Log: the C library's logger as static members. Messages are written
// unchanged, never read as formats. The logger serialises its own state;
// the binding keeps none.
#ifndef KORVANE22_LOG_HPP
#define KORVANE22_LOG_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvane22/enums.hpp"
#include "korvane22/export.hpp"
#include "korvane22/log.h"

namespace korvane22 {

class KORVANE22PP_API LogBase {
  public:
	struct Rotating {
		uint64_t size = 0;
		int64_t keepCount = 0;
		bool operator==(const Rotating &) const = default;
	};

	// No destination: standard error; else a file path or the network
	// relay destination (KORVANE_LOG_NETWORK_DESTINATION[:port]).
	static void enable(LogLevel level, const std::optional<std::string> &destination = std::nullopt);
	static void disable();
	static LogLevel getLevel();
	static void setLevel(LogLevel level);
	static void log(LogLevel level, const std::string &source, const std::string &message);
	static void log(LogLevel level, const std::string &message);
	static void rotate();
	static bool isRotating();
	static Rotating getRotating();
	static void setRotating(uint64_t size, int64_t keepCount);
	static void enableRotating();
	static void disableRotating();
	static void addSource(const std::string &source, LogLevel level);
	static LogLevel getSourceLevel(const std::string &source);
	static void setSourceLevel(const std::string &source, LogLevel level);
};

class KORVANE22PP_API Log : public LogBase {
  public:
	// The names of the log sources in name order, at most 256 of them.
	static std::vector<std::string> getSources();
};

} // namespace korvane22

#endif // KORVANE22_LOG_HPP

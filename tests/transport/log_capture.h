// The library's log written to a temporary file for the length of a test,
// so a test can look for the lines a call logged.
#ifndef KORVANE_TESTS_TRANSPORT_LOG_CAPTURE_H
#define KORVANE_TESTS_TRANSPORT_LOG_CAPTURE_H

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "korvane22/log.h"
#include "util/log_internal.h"

namespace korvane_test {

class LogCapture {
  public:
	explicit LogCapture(Korvane_LogLevel level = KORVANE_LOG_DEBUG) {
		char path[] = "/tmp/korvanelogXXXXXX";
		const int fd = mkstemp(path);
		if (fd >= 0)
			close(fd);
		path_ = path;
		started_ = KorvaneLogIsInitialized() == 0;
		if (started_)
			(void)KorvaneLogInit();
		(void)KorvaneLog_enable(level, path_.c_str());
	}
	~LogCapture() {
		KorvaneLog_disable();
		if (started_)
			KorvaneLogFini();
		unlink(path_.c_str());
	}
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	// Everything logged so far; logging stops.
	std::string text() {
		KorvaneLog_disable();
		std::ifstream f(path_);
		std::stringstream ss;
		ss << f.rdbuf();
		return ss.str();
	}
	// How often the text occurs in the log (logging stops).
	int count(const std::string &needle) {
		const std::string all = text();
		int n = 0;
		for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
			n++;
		return n;
	}

  private:
	std::string path_;
	bool started_ = false;
};

} // namespace korvane_test

#endif // KORVANE_TESTS_TRANSPORT_LOG_CAPTURE_H

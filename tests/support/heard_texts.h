// Texts that handlers on other threads report (events, callbacks), kept in
// arrival order and read from the test's thread.
#ifndef KORVANE_TEST_SUPPORT_HEARD_TEXTS_H
#define KORVANE_TEST_SUPPORT_HEARD_TEXTS_H

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace korvane_test {

class HeardTexts {
  public:
	void add(const std::string &s) {
		std::lock_guard<std::mutex> g(mu_);
		items_.push_back(s);
	}
	std::vector<std::string> copy() {
		std::lock_guard<std::mutex> g(mu_);
		return items_;
	}
	bool has(const std::string &s) {
		std::lock_guard<std::mutex> g(mu_);
		return std::find(items_.begin(), items_.end(), s) != items_.end();
	}
	void clear() {
		std::lock_guard<std::mutex> g(mu_);
		items_.clear();
	}

  private:
	std::mutex mu_;
	std::vector<std::string> items_;
};

} // namespace korvane_test

#endif // KORVANE_TEST_SUPPORT_HEARD_TEXTS_H

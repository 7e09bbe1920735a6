// Shared pieces of the binding's tests: the library reset around each test,
// and dictionary channels (of local dictionary devices, the library's own
// virtual devices) wrapped by the binding's factory.
#ifndef KORVANE_TEST_BINDINGS_CPP_BINDING_FIXTURE_H
#define KORVANE_TEST_BINDINGS_CPP_BINDING_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvane22.h"
#include "korvane22/korvane22.hpp"
#include "support/eventually.h"
#include "support/served_pair.h"

namespace binding_test {

class BindingTest : public ::testing::Test {
  protected:
	void SetUp() override { Korvane_resetLibrary(); }
	void TearDown() override { Korvane_resetLibrary(); }
};

// A new dictionary channel for serial, as a binding object that holds the
// only reference to it (retained: no handler installed until it is opened).
inline std::shared_ptr<korvane22::Korvane> dictionaryChannel(int serial) {
	KorvaneDictionaryHandle ch = nullptr;
	EXPECT_EQ(KorvaneDictionary_create(&ch), EKORVANE_OK);
	auto handle = reinterpret_cast<KorvaneHandle>(ch);
	auto object = korvane22::ManagerBase::createRetainedTypedKorvane(handle);
	EXPECT_EQ(Korvane_release(&handle), EKORVANE_OK);
	object->setDeviceSerialNumber(serial);
	return object;
}

// The KorvaneError that f throws, or a failure.
inline testing::AssertionResult throwsKorvaneError(
    const std::function<void()> &f, korvane22::ErrorCode code, const std::string &text) {
	try {
		f();
	} catch (const korvane22::KorvaneError &e) {
		if (e.errorCode() == code && e.description() == text && e.what() == text)
			return testing::AssertionSuccess();
		return testing::AssertionFailure()
		       << "threw code " << korvane22::rawValue(e.errorCode()) << " \"" << e.description() << "\"";
	}
	return testing::AssertionFailure() << "threw nothing";
}

// Points a binding object at the pair's served channel and opens it
// remotely, waiting for the attach.
inline void openRemote(korvane22::Korvane &k, const korvane_test::ServedPair &pair) {
	k.setDeviceSerialNumber(pair.serialNumber());
	k.setChannel(pair.definition()->index);
	k.setIsRemote(true);
	k.open(10000);
}

// The error code f throws, or success when it throws nothing.
inline korvane22::ErrorCode thrownCode(const std::function<void()> &f) {
	try {
		f();
	} catch (const korvane22::KorvaneError &e) {
		return e.errorCode();
	}
	return korvane22::ErrorCode::success;
}

template <class X>
X &as(korvane22::Korvane &k) {
	return dynamic_cast<X &>(k);
}

// What an event handler saw, as texts in arrival order, readable from the
// test's thread.
struct Seen {
	std::mutex mu;
	std::vector<std::string> values;
	void add(std::string v) {
		std::lock_guard<std::mutex> g(mu);
		values.push_back(std::move(v));
	}
	std::vector<std::string> list() {
		std::lock_guard<std::mutex> g(mu);
		return values;
	}
	// Every value in brackets, one after the other.
	std::string joined() {
		std::lock_guard<std::mutex> g(mu);
		std::string out;
		for (const auto &x : values)
			out += "[" + x + "]";
		return out;
	}
	bool has(const std::string &v) {
		std::lock_guard<std::mutex> g(mu);
		for (const auto &x : values)
			if (x == v)
				return true;
		return false;
	}
	size_t size() {
		std::lock_guard<std::mutex> g(mu);
		return values.size();
	}
};

} // namespace binding_test

#endif // KORVANE_TEST_BINDINGS_CPP_BINDING_FIXTURE_H

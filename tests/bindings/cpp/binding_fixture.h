// Shared pieces of the binding's tests: the library reset around each test,
// and dictionary channels (of local dictionary devices, the library's own
// virtual devices) wrapped by the binding's factory.
#ifndef KORVANE_TEST_BINDINGS_CPP_BINDING_FIXTURE_H
#define KORVANE_TEST_BINDINGS_CPP_BINDING_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "korvane22.h"
#include "korvane22/korvane22.hpp"
#include "support/eventually.h"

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

} // namespace binding_test

#endif // KORVANE_TEST_BINDINGS_CPP_BINDING_FIXTURE_H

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
#include <ostream>
#include <string>
#include <vector>

#include "korvane22.h"
#include "core/korvane.h"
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

// One channel of the test row's definition (its uid) served by the
// library's own device server per test, and the binding object the test
// opens on it.
template <class Row, int Serial>
class ServedRowTest : public ::testing::TestWithParam<Row> {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	void SetUp() override {
		pair_ = std::make_unique<korvane_test::ServedPair>(this->GetParam().uid, Serial);
		ASSERT_TRUE(pair_->start());
	}
	void TearDown() override {
		object_.reset();
		pair_.reset();
	}
	// Points an object at the served channel and opens it remotely.
	void openRemote(korvane22::Korvane &k) { binding_test::openRemote(k, *pair_); }

	static constexpr int kSerial = Serial;
	std::unique_ptr<korvane_test::ServedPair> pair_;
	std::shared_ptr<korvane22::Korvane> object_;
};

// The object the Manager's factory makes of the channel under made, as its
// attach events do; made itself is let go.
inline std::shared_ptr<korvane22::Korvane> madeByTheFactory(std::shared_ptr<korvane22::Korvane> made) {
	KorvaneHandle handle = made->chandle();
	EXPECT_EQ(Korvane_retain(handle), EKORVANE_OK);
	made.reset();
	auto object = korvane22::ManagerBase::createRetainedTypedKorvane(handle);
	EXPECT_EQ(Korvane_release(&handle), EKORVANE_OK);
	return object;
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

// A device report on the served channel at an index.
using Inject = std::function<int(korvane_test::FakeDevice &, int)>;

// A row of a class table: for one channel class a getter, a setter with
// the packet it sends, an event and a refusal.
struct ClassRow {
	const char *name;
	uint32_t uid;
	korvane22::ChannelClass cls;
	std::function<std::shared_ptr<korvane22::Korvane>()> create;
	// The getter: what it answers right after the attach.
	std::function<std::string(korvane22::Korvane &)> get;
	std::string getExpected;
	// The setter: the packet it sends, and what a getter then answers
	// (none for a class that caches nothing).
	std::function<void(korvane22::Korvane &)> set;
	uint32_t setPacket;
	std::function<std::string(korvane22::Korvane &)> afterSet;
	std::string afterSetExpected;
	// The event (none for a class without events of its own): a handler
	// that reports what it got, and the device's report.
	std::function<void(korvane22::Korvane &, Seen &)> listen;
	Inject inject;
	std::string eventExpected;
	// The refusal and its code.
	std::function<void(korvane22::Korvane &)> refused;
	korvane22::ErrorCode refusedCode;
};

// Test names and failure messages show the row's class.
inline void PrintTo(const ClassRow &row, std::ostream *os) { *os << row.name; }

inline std::string classRowName(const ::testing::TestParamInfo<ClassRow> &info) { return info.param.name; }

template <int Serial>
class ClassRowTest : public ServedRowTest<ClassRow, Serial> {
  protected:
	// The device sends the row's event.
	int report(const ClassRow &row) { return row.inject(this->pair_->device(), this->pair_->servedIndex()); }

	// The row's getter, refusal, setter and event against the served
	// channel. The handler is added before the open: an object made by
	// create() has its handlers installed from its construction.
	void checkRow() {
		const ClassRow &row = this->GetParam();
		this->object_ = row.create();
		ASSERT_NE(this->object_, nullptr);
		korvane22::Korvane &k = *this->object_;
		Seen seen;
		if (row.listen)
			row.listen(k, seen);
		this->openRemote(k);
		ASSERT_TRUE(k.getAttached());
		EXPECT_EQ(k.getChannelClass(), row.cls);

		EXPECT_EQ(row.get(k), row.getExpected);
		EXPECT_EQ(thrownCode([&] { row.refused(k); }), row.refusedCode);

		if (row.set) {
			row.set(k);
			EXPECT_TRUE(this->pair_->device().waitForPackets(row.setPacket, 1, 5000));
			if (row.afterSet) {
				EXPECT_EQ(row.afterSet(k), row.afterSetExpected);
			}
		}

		if (row.inject) {
			ASSERT_EQ(report(row), EKORVANE_OK);
			EXPECT_TRUE(korvane_test::eventually([&] { return seen.has(row.eventExpected); }))
			    << "seen: " << seen.joined();
		}
	}
};

} // namespace binding_test

#endif // KORVANE_TEST_BINDINGS_CPP_BINDING_FIXTURE_H

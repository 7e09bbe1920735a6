// The binding's completion forms complete exactly once when their channel
// closes or detaches with requests pending, and release their handler
// with everything it captured.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "binding_fixture.h"
#include "core/object.h"
#include "support/fake_device.h"

namespace {

using namespace korvane22;

constexpr int kSerial = 5150;
constexpr int kCalls = 50;

// The codes the completions received.
struct Outcomes {
	std::mutex mu;
	std::vector<ErrorCode> codes;
	void add(ErrorCode code) {
		std::lock_guard<std::mutex> lock(mu);
		codes.push_back(code);
	}
	size_t size() {
		std::lock_guard<std::mutex> lock(mu);
		return codes.size();
	}
	bool all(ErrorCode code) {
		std::lock_guard<std::mutex> lock(mu);
		for (ErrorCode c : codes) {
			if (c != code)
				return false;
		}
		return true;
	}
};

class AsyncCompletionBindingTest : public binding_test::BindingTest {
  protected:
	void SetUp() override {
		BindingTest::SetUp();
		const uint32_t row = korvane_test::findRowWithChannel(KORVCONN_USB, KORVCHCLASS_DIGITALOUTPUT);
		ASSERT_NE(row, 0u);
		dev_ = std::make_unique<korvane_test::FakeDevice>(row, kSerial);
		ASSERT_EQ(dev_->attach(), 0);
		out_ = DigitalOutput::create();
		out_->setDeviceSerialNumber(kSerial);
		out_->setChannel(0);
		out_->open(5000);
	}
	void TearDown() override {
		out_.reset();
		dev_.reset();
		BindingTest::TearDown();
	}

	// Sends kCalls completion forms whose handlers capture `token`; the
	// device holds the first, the others wait behind it.
	void sendHeld(const std::shared_ptr<int> &token, Outcomes &outcomes) {
		dev_->closeGate(BP_SETSTATE);
		for (int i = 0; i < kCalls; i++)
			out_->setState(i % 2 == 0, [token, &outcomes](ErrorCode code) { outcomes.add(code); });
		ASSERT_TRUE(dev_->waitHeld(1, 5000));
		EXPECT_EQ(outcomes.size(), 0u);
		EXPECT_EQ(token.use_count(), kCalls + 1);
	}

	bool requestsIdle() { return KorvaneCKFlags(out_->chandle(), KORVANE_DISPATCHIN_FLAG) == 0; }

	std::unique_ptr<korvane_test::FakeDevice> dev_;
	std::shared_ptr<DigitalOutput> out_;
};

TEST_F(AsyncCompletionBindingTest, CloseCompletesAndReleasesEveryCompletionBeforeItReturns) {
	auto token = std::make_shared<int>(0);
	Outcomes outcomes;
	sendHeld(token, outcomes);

	out_->close();
	EXPECT_EQ(outcomes.size(), static_cast<size_t>(kCalls));
	EXPECT_TRUE(outcomes.all(ErrorCode::closed));
	EXPECT_EQ(token.use_count(), 1);

	// The answer the device held comes too late to be delivered again.
	dev_->openGate();
	ASSERT_TRUE(korvane_test::eventually([&] { return requestsIdle(); }));
	EXPECT_EQ(outcomes.size(), static_cast<size_t>(kCalls));
	EXPECT_EQ(token.use_count(), 1);

	// A completion form after the close completes at once.
	out_->setState(true, [token, &outcomes](ErrorCode code) { outcomes.add(code); });
	EXPECT_EQ(outcomes.size(), static_cast<size_t>(kCalls + 1));
	EXPECT_EQ(token.use_count(), 1);
}

TEST_F(AsyncCompletionBindingTest, DetachCompletesAndReleasesEveryCompletion) {
	auto token = std::make_shared<int>(0);
	Outcomes outcomes;
	sendHeld(token, outcomes);

	dev_->detach();
	ASSERT_TRUE(korvane_test::eventually([&] { return outcomes.size() == static_cast<size_t>(kCalls - 1); }));
	dev_->openGate();
	ASSERT_TRUE(korvane_test::eventually(
	    [&] { return outcomes.size() == static_cast<size_t>(kCalls) && token.use_count() == 1 && requestsIdle(); }));
	EXPECT_TRUE(outcomes.all(ErrorCode::notAttached));

	out_->close();
	EXPECT_EQ(outcomes.size(), static_cast<size_t>(kCalls));
	EXPECT_EQ(token.use_count(), 1);
}

} // namespace

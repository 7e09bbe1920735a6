// The hand-written methods of the sensor classes: the sonar reflections
// (whole arrays, whatever the count) and the GPS fix's date and time as one
// point in time (the date's error first; components that name no time).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "binding_fixture.h"
#include "bridge/bridgepacket.h"
#include "class/class_fixture.h"
#include "core/korvane.h"
#include "support/served_pair.h"

namespace {

using namespace korvane22;
using binding_test::thrownCode;
using korvane_test::eventually;

// What getSonarReflections puts into the entries past the count.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// The library is initialized once for the suite; the served pair is made inside the test.
class SonarTest : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
};

// Getter and event are compared with different expectations. For count 3 the getter gives 100,
// 200, 300 and then five times kNone, while the event still carries all eight distances.
TEST_F(SonarTest, BothListsKeepAllEightEntriesWhateverTheCount) {
	korvane_test::ServedPair pair(194, 6311);
	ASSERT_TRUE(pair.start());
	auto sensor = DistanceSensor::create();
	std::mutex mu;
	std::vector<DistanceSensor::SonarReflectionsUpdateData> seen;
	sensor->sonarReflectionsUpdate.addHandler(
	    [&](DistanceSensor &, const DistanceSensor::SonarReflectionsUpdateData &d) {
		    // The handler may run on a thread of the library, so it and the test's own reads of
		    // seen take the same mutex.
		    std::lock_guard<std::mutex> g(mu);
		    seen.push_back(d);
	    });
	binding_test::openRemote(*sensor, pair);

	const uint32_t dist[8] = {100, 200, 300, 400, 500, 600, 700, 800};
	const uint32_t amp[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	// Going from 3 to 0 shows that entries of the previous packet do not linger in the getter, and
	// 8 is the case with nothing to fill.
	for (uint32_t count : {3u, 0u, 8u}) {
		SCOPED_TRACE(testing::Message() << "count " << count);
		{
			std::lock_guard<std::mutex> g(mu);
			// Emptied before the packet is sent, so the wait below can only be ended by an event
			// that arrives after this point.
			seen.clear();
		}
		ASSERT_EQ(
		    pair.device().injectEvent(pair.servedIndex(), BP_SONARUPDATE, "%8U,%8U,%u", dist, amp, count), EKORVANE_OK);
		ASSERT_TRUE(eventually([&] {
			std::lock_guard<std::mutex> g(mu);
			return !seen.empty();
		}));
		const auto got = sensor->getSonarReflections();
		EXPECT_EQ(got.count, count);
		for (uint32_t i = 0; i < 8; i++) {
			EXPECT_EQ(got.distances[i], i < count ? dist[i] : kNone) << i;
			EXPECT_EQ(got.amplitudes[i], i < count ? amp[i] : kNone) << i;
		}
		// Held to the end of the pass, because event refers into the vector and a push_back could
		// move its elements.
		std::lock_guard<std::mutex> g(mu);
		// The event carries the eight entries the C library passes (here the
		// device's own, past the count too) and the count unchanged.
		const auto &event = seen.back();
		EXPECT_EQ(event.count, count);
		for (uint32_t i = 0; i < 8; i++) {
			EXPECT_EQ(event.distances[i], dist[i]) << i;
			EXPECT_EQ(event.amplitudes[i], amp[i]) << i;
		}
	}
	// The handler uses seen and mu, which are declared after sensor and would be destroyed before
	// it; releasing the sensor here turns that order round.
	sensor.reset();
}

// A GPS channel of a local fake device, wrapped by the binding's factory;
// the test hands it the device's time and date packets.
class GPSDateTimeTest : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	void SetUp() override {
		attached_ = std::make_unique<class_test::Attached>(58, 6321);
		ASSERT_NE(attached_->ch, nullptr);
		// The factory returns the base type; the cast yields null if it chose a class other than
		// GPS, and the assertion below stops the test then.
		gps_ = std::dynamic_pointer_cast<GPS>(
		    ManagerBase::createRetainedTypedKorvane(reinterpret_cast<KorvaneHandle>(attached_->ch)));
		ASSERT_NE(gps_, nullptr);
	}
	void TearDown() override {
		// The wrapper goes before the attached channel it was made from.
		gps_.reset();
		attached_.reset();
	}
	// The record must fit the type: BP_TIME is written as a time, anything else as a date. A null
	// record sends the flag 0 and no fields. Returns -1 if no packet could be made, otherwise the
	// first nonzero code or 0.
	int deliver(uint32_t type, const void *record) {
		BridgePacket *bp = nullptr;
		if (createBridgePacket(&bp, type, "%d", record != nullptr ? 1 : 0) != 0)
			return -1;
		int res = 0;
		if (record != nullptr)
			res = type == BP_TIME ? writeGPSTime(static_cast<const KorvaneGPS_Time *>(record), bp)
			                      : writeGPSDate(static_cast<const KorvaneGPS_Date *>(record), bp);
		if (res == 0)
			res = attached_->ch->bridgeInput(attached_->ch, bp);
		// Reached after a failed write too, so the packet is released on both paths.
		destroyBridgePacket(&bp);
		return res;
	}

	std::unique_ptr<class_test::Attached> attached_;
	std::shared_ptr<GPS> gps_;
};

TEST_F(GPSDateTimeTest, NeitherKnownThrowsTheDatesCodeAndAKnownDateTheTimes) {
	EXPECT_EQ(thrownCode([&] { (void)gps_->getDateAndTime(); }), ErrorCode::unknownValue);
	const KorvaneGPS_Date date{14, 3, 2018};
	ASSERT_EQ(deliver(BP_DATE, &date), EKORVANE_OK);
	// Shows that the date is known by now, so the second unknownValue comes from the missing time.
	EXPECT_NO_THROW((void)gps_->getDate());
	EXPECT_EQ(thrownCode([&] { (void)gps_->getDateAndTime(); }), ErrorCode::unknownValue);
}

TEST_F(GPSDateTimeTest, ComponentsGiveTheirPointInTimeInUTCOrNone) {
	using namespace std::chrono;
	struct Case {
		const char *what;
		// Fields run day, month, year.
		KorvaneGPS_Date date;
		// Fields run millisecond, second, minute, hour: {789, 56, 34, 12} is 12:34:56.789.
		KorvaneGPS_Time time;
		std::optional<sys_time<nanoseconds>> expected;
	} cases[] = {
	    {"a plain fix", {14, 3, 2018}, {789, 56, 34, 12},
	        sys_days{year{2018} / 3 / 14} + hours{12} + minutes{34} + seconds{56} + milliseconds{789}},
	    {"a leap day", {29, 2, 2020}, {0, 0, 0, 0}, sys_days{year{2020} / 2 / 29}},
	    {"the last millisecond of a year", {31, 12, 1999}, {999, 59, 59, 23},
	        sys_days{year{2000} / 1 / 1} - milliseconds{1}},
	    {"a day the month lacks", {29, 2, 2019}, {0, 0, 0, 0}, std::nullopt},
	    {"month 13", {1, 13, 2018}, {0, 0, 0, 0}, std::nullopt},
	    {"month 0", {1, 0, 2018}, {0, 0, 0, 0}, std::nullopt},
	    {"day 0", {0, 1, 2018}, {0, 0, 0, 0}, std::nullopt},
	    {"hour 24", {14, 3, 2018}, {0, 0, 0, 24}, std::nullopt},
	    {"a negative millisecond", {14, 3, 2018}, {-1, 0, 0, 0}, std::nullopt},
	    {"millisecond 1000", {14, 3, 2018}, {1000, 0, 0, 0}, std::nullopt},
	};
	// The cases share one channel, so both packets are sent again for each case, or a value of the
	// previous one would remain. Impossible components give an empty optional, not an exception.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(deliver(BP_DATE, &c.date), EKORVANE_OK);
		ASSERT_EQ(deliver(BP_TIME, &c.time), EKORVANE_OK);
		EXPECT_EQ(gps_->getDateAndTime(), c.expected);
	}
}

} // namespace

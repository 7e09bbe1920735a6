// The sound sensor's change trigger end to end on a simulated hub. The
// codec applies the trigger to the level it raised last, which the shell
// keeps on the channel from the hub's read thread before the event is
// queued, so a report that arrives before the last event is delivered is
// compared with that event's level and not with the class's delivered one.
// The dispatcher is held inside the first event's handler, so the reports
// after it arrive with their events still queued. A saturated report
// leaves the kept level alone.
#include <math.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "korvane22/soundsensor.h"
#include "transport/hubport_fixture.h"
#include "transport/hubport_sensor_events.h"

using namespace hubport_e2e;

namespace {

constexpr uint32_t kQZ673 = 121;
constexpr int kPort = 1;

// A band report in the 102 dB range: ten equal powers, then the range and
// saturation bytes.
Bytes bandReport(float power, uint8_t saturated = 0) {
	Bytes b = {0x92};
	uint8_t raw[4];
	memcpy(raw, &power, sizeof raw);
	for (int i = 0; i < 10; i++)
		b.insert(b.end(), raw, raw + 4);
	b.push_back(1);
	b.push_back(saturated);
	return b;
}

// The overall level of ten equal band powers in the 102 dB range: each
// band's level plus 10 dB.
double flatLevel(float power) {
	return 20.0 * log10(sqrt(static_cast<double>(power)) * 220.0 / 273.0 / pow(10.0, 0.8)) + 54.087296108049 + 10.0;
}

// The levels the channel's level handler heard. Its first call waits until
// release(): while it waits, the channel's events stay queued.
struct HeldLevels {
	std::mutex mu;
	std::condition_variable cv;
	bool released = false;
	std::vector<double> heard;

	void release() {
		std::lock_guard<std::mutex> lock(mu);
		released = true;
		cv.notify_all();
	}
	size_t size() {
		std::lock_guard<std::mutex> lock(mu);
		return heard.size();
	}
	std::vector<double> levels() {
		std::lock_guard<std::mutex> lock(mu);
		return heard;
	}
	static void onLevel(KorvaneSoundSensorHandle, void *ctx, double dB, double, double, const double *) {
		auto *h = static_cast<HeldLevels *>(ctx);
		std::unique_lock<std::mutex> lock(h->mu);
		h->heard.push_back(dB);
		h->cv.notify_all();
		h->cv.wait(lock, [h] { return h->released; });
	}
};

// Lets the handler go whatever way the test ends, and closes and deletes
// the channel when the test ended before it did, so that no handler runs
// on the test's records after they are gone.
struct Release {
	HeldLevels &held;
	KorvaneSoundSensorHandle &ch;
	~Release() {
		held.release();
		if (ch != nullptr) {
			(void)Korvane_close(&ch->header);
			(void)KorvaneSoundSensor_delete(&ch);
		}
	}
};

double lastDB(KorvaneSoundSensorHandle ch) {
	double last = -1;
	KorvaneSoundSensor_getLastDB(ch, &last);
	return last;
}

TEST_F(HubPortE2E, SoundTriggerAppliesToTheLevelRaisedLastNotTheDeliveredOne) {
	hub_->plugDevice(kPort, kQZ673);
	KorvaneSoundSensorHandle ch = nullptr;
	ASSERT_EQ(KorvaneSoundSensor_create(&ch), EKORVANE_OK);
	HeldLevels held;
	hubport_sensor_events::Recorder errors;
	ASSERT_EQ(KorvaneSoundSensor_setOnSPLChangeHandler(ch, HeldLevels::onLevel, &held), EKORVANE_OK);
	ASSERT_EQ(hubport_sensor_events::listenForErrors(ch, &errors), EKORVANE_OK);
	Release release{held, ch};
	ASSERT_TRUE(openOnPort(&ch->header, kPort, false));
	ASSERT_EQ(KorvaneSoundSensor_setSPLChangeTrigger(ch, 5.0), EKORVANE_OK);
	EXPECT_EQ(lastDB(ch), 0) << "the level kept at attach";

	// The first level is raised; its handler holds the dispatcher.
	const double first = flatLevel(1.0f);
	hub_->pushPacket(kPort, framed(0, bandReport(1.0f)));
	ASSERT_TRUE(eventually([&] { return held.size() == 1; }));
	EXPECT_NEAR(lastDB(ch), first, 1e-9);

	// 20 dB louder: raised. Then 0.8 dB louder than that: within the
	// trigger of the level raised last, though 20.8 dB from the level the
	// class was handed so far.
	const double second = flatLevel(100.0f);
	ASSERT_NEAR(flatLevel(120.0f) - second, 0.79, 0.01);
	hub_->pushPacket(kPort, framed(0, bandReport(100.0f)));
	hub_->pushPacket(kPort, framed(0, bandReport(120.0f)));
	ASSERT_TRUE(hub_->waitIdle(waitMs(5000)));
	EXPECT_NEAR(lastDB(ch), second, 1e-9);

	// Saturation raises its error and keeps the level.
	hub_->pushPacket(kPort, framed(0, bandReport(1000.0f, 1)));
	ASSERT_TRUE(hub_->waitIdle(waitMs(5000)));
	EXPECT_NEAR(lastDB(ch), second, 1e-9);

	// Delivered in order once the handler lets go: the saturation error
	// comes after every level event that was queued.
	held.release();
	ASSERT_TRUE(eventually([&] { return errors.size() == 1; }));
	const std::vector<double> heard = held.levels();
	ASSERT_EQ(heard.size(), 2u) << "a report within the trigger of the level raised last was raised";
	EXPECT_NEAR(heard[0], first, 1e-9);
	EXPECT_NEAR(heard[1], second, 1e-9);
	double dB = 0;
	EXPECT_EQ(KorvaneSoundSensor_getdB(ch, &dB), EKORVANE_OK);
	EXPECT_NEAR(dB, second, 1e-9);

	EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
	EXPECT_EQ(KorvaneSoundSensor_delete(&ch), EKORVANE_OK);
}

} // namespace

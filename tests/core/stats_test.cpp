// Statistics counters: names and order, wrap-around, and the key listing
// with its fit rules.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/stats.h"
#include "zul/zul_notice.h"

namespace {

// Exercises a set of named 32-bit counters through set, increment, decrement and read calls, and
// through a listing that writes their names into a caller's buffer, one per line. This table is
// the expected listing, so its order matters as much as its contents. The fixture starts the
// counters before a test and stops them afterwards, but values outlive a stop, so tests set a
// counter before relying on its value.
const char *const kNames[] = {
    "bridge.readthreads",
    "bridge.readthreads_ever",
    "client.tasks",
    "client.tasks_ever",
    "device.attached",
    "discovery.dispatchers",
    "discovery.listeners",
    "dispatch.desired_entries",
    "dispatch.desired_idle_dispatchers",
    "dispatch.dispatchers",
    "dispatch.dispatchers_ever",
    "dispatch.dispatchers_running",
    "dispatch.entries",
    "dispatch.max_dispatchers",
    "dispatch.max_entries",
    "server.accepttasks",
    "server.accepttasks_ever",
    "server.clienttasks",
    "server.clienttasks_ever",
    "server.keepalivetasks",
    "server.keepalivetasks_ever",
    "server.netcontrol.entrytasks",
    "server.netcontrol.entrytasks_ever",
    "spi.readthreads",
    "spi.readthreads_ever",
    "usb.readthreads",
    "usb.readthreads_ever",
};

// Joins the names from index from onward, each ended by a newline, which is the text a listing
// with ample room should give.
std::string allKeys(size_t from = 0) {
	std::string s;
	for (size_t i = from; i < sizeof kNames / sizeof kNames[0]; i++)
		s += std::string(kNames[i]) + "\n";
	return s;
}

class StatsTest : public ::testing::Test {
  protected:
	void SetUp() override { ASSERT_EQ(KorvaneStatsInit(), ZULN_OK); }
	void TearDown() override { KorvaneStatsFini(); }
};

TEST_F(StatsTest, ListsTheTwentySevenNamesInByteOrder) {
	ASSERT_EQ(sizeof kNames / sizeof kNames[0], 27u);
	char buf[65536];
	ASSERT_EQ(getKorvaneStatKeys(nullptr, buf, sizeof buf), ZULN_OK);
	EXPECT_EQ(std::string(buf), allKeys());
	ASSERT_EQ(getKorvaneStatKeys("", buf, sizeof buf), ZULN_OK);
	EXPECT_EQ(std::string(buf), allKeys());
	// Every listed name is a live counter.
	for (const char *n : kNames) {
		uint32_t v = 7;
		EXPECT_EQ(getKorvaneStat(n, &v), ZULN_OK) << n;
	}
}

TEST_F(StatsTest, KeyListingStartAndFit) {
	// The listing begins after the start name, not at it: dispatch.max_entries is index 14, so
	// allKeys(15) is expected. For the sizes, bridge.readthreads has 18 characters: 20 bytes hold
	// name, newline and terminator, 19 drop the newline, and 18 leave no room for the name. The
	// second name has 23, so both names, one newline and the terminator need 19 + 23 + 1 = 43.
	struct Case {
		const char *start;
		size_t size;
		int rc;
		std::string text;
	} cases[] = {
	    {"usb.readthreads_ever", 100, ZULN_OK, ""},
	    {"usb.readthreads", 100, ZULN_OK, "usb.readthreads_ever\n"},
	    {"dispatch.max_entries", 1000, ZULN_OK, allKeys(15)},
	    {nullptr, 20, ZULN_OK, "bridge.readthreads\n"},
	    {nullptr, 19, ZULN_OK, "bridge.readthreads"},
	    {nullptr, 18, ZULN_OK, ""},
	    {nullptr, 1, ZULN_OK, ""},
	    // A name fits, the next does not: stop after the first newline.
	    {nullptr, 43, ZULN_OK, "bridge.readthreads\nbridge.readthreads_ever"},
	    {nullptr, 42, ZULN_OK, "bridge.readthreads\n"},
	    {"no.such.counter", 100, ZULN_NOENT, "untouched"},
	};
	for (const auto &c : cases) {
		char buf[1024];
		// The prefill tells an untouched buffer, expected for an unknown start name, from one that
		// was written as an empty string.
		std::snprintf(buf, sizeof buf, "untouched");
		int rc = getKorvaneStatKeys(c.start, buf, c.size);
		EXPECT_EQ(rc, c.rc) << (c.start ? c.start : "(null)") << " size " << c.size;
		EXPECT_EQ(std::string(buf), c.text) << (c.start ? c.start : "(null)") << " size " << c.size;
	}
	// Size 0 writes nothing at all.
	char guard[4] = {'a', 'b', 'c', '\0'};
	EXPECT_EQ(getKorvaneStatKeys(nullptr, guard, 0), ZULN_OK);
	EXPECT_STREQ(guard, "abc");
}

TEST_F(StatsTest, ChangesValuesAndRefusesUnknownNames) {
	uint32_t v = 0;
	ASSERT_EQ(setKorvaneStat("device.attached", 0), ZULN_OK);
	// Decrementing zero wraps to 4294967295, and the next increment wraps back to 0.
	EXPECT_EQ(decKorvaneStat("device.attached"), ZULN_OK);
	ASSERT_EQ(getKorvaneStat("device.attached", &v), ZULN_OK);
	EXPECT_EQ(v, 4294967295u);
	EXPECT_EQ(incKorvaneStat("device.attached"), ZULN_OK);
	ASSERT_EQ(getKorvaneStat("device.attached", &v), ZULN_OK);
	EXPECT_EQ(v, 0u);
	EXPECT_EQ(setKorvaneStat("dispatch.max_entries", 32768), ZULN_OK);
	ASSERT_EQ(getKorvaneStat("dispatch.max_entries", &v), ZULN_OK);
	EXPECT_EQ(v, 32768u);

	// These include a bare prefix, an extended name and a change of case, so a lookup must match
	// the whole name exactly.
	for (const char *bad : {"device", "device.attached.x", "Device.attached", "", "zzz"}) {
		EXPECT_EQ(incKorvaneStat(bad), ZULN_NOENT) << bad;
		EXPECT_EQ(decKorvaneStat(bad), ZULN_NOENT) << bad;
		EXPECT_EQ(setKorvaneStat(bad, 1), ZULN_NOENT) << bad;
		EXPECT_EQ(getKorvaneStat(bad, &v), ZULN_NOENT) << bad;
	}
	EXPECT_EQ(incKorvaneStat(nullptr), ZULN_NOENT);
	// The unknown names changed nothing.
	ASSERT_EQ(getKorvaneStat("device.attached", &v), ZULN_OK);
	EXPECT_EQ(v, 0u);
}

TEST_F(StatsTest, ValuesSurviveARestartAndConcurrentUpdates) {
	ASSERT_EQ(setKorvaneStat("client.tasks_ever", 5), ZULN_OK);
	KorvaneStatsFini();
	// Starting again also leaves the counters running for the stop in TearDown.
	ASSERT_EQ(KorvaneStatsInit(), ZULN_OK);
	uint32_t v = 0;
	ASSERT_EQ(getKorvaneStat("client.tasks_ever", &v), ZULN_OK);
	EXPECT_EQ(v, 5u);

	ASSERT_EQ(setKorvaneStat("dispatch.entries", 0), ZULN_OK);
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([] {
			// Each round adds two and takes one away, a net gain of one, so 4 threads of 10000
			// rounds must end at exactly 40000; a lost update would show as a different total.
			for (int i = 0; i < 10000; i++) {
				incKorvaneStat("dispatch.entries");
				incKorvaneStat("dispatch.entries");
				decKorvaneStat("dispatch.entries");
			}
		});
	for (auto &t : threads)
		t.join();
	ASSERT_EQ(getKorvaneStat("dispatch.entries", &v), ZULN_OK);
	EXPECT_EQ(v, 40000u);
}

} // namespace

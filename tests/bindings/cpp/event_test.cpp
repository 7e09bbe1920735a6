// The event machinery: handler order, removal, target-action handlers,
// raises over a snapshot, and the lifetime of events and records.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvane22/event.hpp"
#include "support/eventually.h"

namespace {

using korvane22::Event;
using korvane22::Handler;
using korvane22::SimpleEvent;
using korvane22::StaticEvent;

struct Sender {
	int id = 0;
};

struct Target {
	std::vector<std::string> *log;
	void onEvent(Sender &, const int &v) { log->push_back("target " + std::to_string(v)); }
};

TEST(BindingEvent, HandlersRunInTheOrderAddedAndRemoveStopsOnlyThatOne) {
	Event<Sender, int> event;
	std::vector<std::string> log;
	Sender sender{7};
	const Handler a = event.addHandler([&](Sender &s, const int &v) { log.push_back("a" + std::to_string(s.id + v)); });
	const Handler b = event.addHandler([&](Sender &, const int &v) { log.push_back("b" + std::to_string(v)); });
	event.raise(sender, 1);
	EXPECT_EQ(log, (std::vector<std::string>{"a8", "b1"}));

	log.clear();
	a.remove();
	a.remove(); // a second time changes nothing
	event.raise(sender, 2);
	EXPECT_EQ(log, (std::vector<std::string>{"b2"}));
	EXPECT_EQ(event.eventHandlers(), (std::vector<Handler>{b}));
}

TEST(BindingEvent, RemoveHandlerOfAnotherEventChangesNothing) {
	Event<Sender, int> one;
	Event<Sender, int> other;
	int count = 0;
	one.addHandler([&](Sender &, const int &) { count++; });
	const Handler foreign = other.addHandler([](Sender &, const int &) {});
	one.removeHandler(foreign);
	one.removeHandler(Handler());
	Sender s;
	one.raise(s, 0);
	EXPECT_EQ(count, 1);
	EXPECT_EQ(other.eventHandlers().size(), 1U);
}

TEST(BindingEvent, AChangeDuringARaiseTakesEffectAtTheNextRaise) {
	Event<Sender, int> event;
	std::vector<std::string> log;
	Handler self;
	Handler later;
	self = event.addHandler([&](Sender &, const int &) {
		log.push_back("self");
		self.remove();
		event.addHandler([&](Sender &, const int &) { log.push_back("added"); });
		later.remove();
		log.push_back("self done");
	});
	later = event.addHandler([&](Sender &, const int &) { log.push_back("later"); });
	Sender s;
	event.raise(s, 0);
	// The removed handler that comes later still ran in this raise.
	EXPECT_EQ(log, (std::vector<std::string>{"self", "self done", "later"}));
	log.clear();
	event.raise(s, 0);
	EXPECT_EQ(log, (std::vector<std::string>{"added"}));
}

TEST(BindingEvent, ADestroyedTargetIsSkippedAndItsRecordStays) {
	Event<Sender, int> event;
	std::vector<std::string> log;
	auto target = std::make_shared<Target>(Target{&log});
	event.addHandler(target, &Target::onEvent);
	event.addHandler([&](Sender &, const int &v) { log.push_back("plain " + std::to_string(v)); });
	Sender s;
	event.raise(s, 1);
	EXPECT_EQ(log, (std::vector<std::string>{"target 1", "plain 1"}));
	// The event does not keep the target alive.
	std::weak_ptr<Target> weak = target;
	target.reset();
	EXPECT_TRUE(weak.expired());
	log.clear();
	event.raise(s, 2);
	EXPECT_EQ(log, (std::vector<std::string>{"plain 2"}));
	EXPECT_EQ(event.eventHandlers().size(), 2U);
}

TEST(BindingEvent, TheSameCallableTwiceRunsTwiceAndRemoveAllStopsBoth) {
	SimpleEvent<Sender> event;
	int count = 0;
	auto handler = [&](Sender &) { count++; };
	event.addHandler(handler);
	event.addHandler(handler);
	Sender s;
	event.raise(s);
	EXPECT_EQ(count, 2);
	event.removeAllHandlers();
	event.raise(s);
	EXPECT_EQ(count, 2);
}

TEST(BindingEvent, StaticEventRunsItsSetUpOnceDuringConstruction) {
	int setUps = 0;
	StaticEvent<std::string> event([&] { setUps++; });
	EXPECT_EQ(setUps, 1);
	std::string heard;
	event.addHandler([&](const std::string &p) { heard = p; });
	event.raise("payload");
	EXPECT_EQ(heard, "payload");
	EXPECT_EQ(setUps, 1);
}

// A record never keeps its event alive: the captures of the handlers go
// with the event, and a Handler kept beyond it removes nothing.
TEST(BindingEvent, RecordsDoNotKeepTheirEventAlive) {
	auto captured = std::make_shared<int>(0);
	std::weak_ptr<int> weak = captured;
	Handler kept;
	{
		Event<Sender, int> event;
		kept = event.addHandler([captured](Sender &, const int &) {});
		captured.reset();
		EXPECT_FALSE(weak.expired());
	}
	// The token still holds the record (and its captures) but no event.
	kept.remove();
	kept = Handler();
	EXPECT_TRUE(weak.expired());
}

// Handlers added and removed on one thread while another raises: each
// raise sees a whole list (run under TSan).
TEST(BindingEvent, AddingAndRemovingWhileAnotherThreadRaises) {
	Event<Sender, int> event;
	std::atomic<int> calls{0};
	std::atomic<bool> stop{false};
	event.addHandler([&](Sender &, const int &) { calls++; });
	std::thread raiser([&] {
		Sender s;
		while (!stop.load())
			event.raise(s, 1);
	});
	// The raiser is raising before the list starts changing.
	EXPECT_TRUE(korvane_test::eventually([&] { return calls.load() > 0; }));
	for (int i = 0; i < 2000; i++) {
		const Handler h = event.addHandler([&](Sender &, const int &) { calls++; });
		if (i % 2 == 0)
			h.remove();
		else
			event.removeHandler(h);
	}
	stop = true;
	raiser.join();
	EXPECT_EQ(event.eventHandlers().size(), 1U);
}

} // namespace

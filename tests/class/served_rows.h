// One row per class of a served channel opened remotely by a client of
// this library (tests/support/served_pair.h), and the steps every row
// goes through:
//
//  - the status crosses: a value of the server's channel reads the same on
//    the client right after the open;
//  - an event of the device reaches the client;
//  - a setter on the client reaches the device and comes back with its
//    result, and one the device refuses comes back with the device's code,
//    changing nothing on either side;
//  - a second network opener (a second client connection): refused for a
//    class of one network opener, else attached with the values the first
//    one's event and setter left on the server.
//
// A class whose values are not one number (texts handed out by pointer,
// values per font, byte arrays) adds its own checks and steps to its row.
#ifndef KORVANE_TEST_CLASS_SERVED_ROWS_H
#define KORVANE_TEST_CLASS_SERVED_ROWS_H

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <mutex>
#include <string>
#include <thread>

#include "core/channel.h"
#include "core/devices.h"
#include "korvane22.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/served_pair.h"

namespace served_test {

// A getter's answer.
struct Value {
	KorvaneReturnCode code;
	double value;
};

// What a client's event handler heard: how often, and the last value.
struct Heard {
	std::mutex mu;
	int count = 0;
	double last = 0;
};

inline void hear(void *ctx, double value) {
	auto *h = static_cast<Heard *>(ctx);
	std::lock_guard<std::mutex> g(h->mu);
	h->count++;
	h->last = value;
}

using Getter = Value (*)(KorvaneChannel *);
using Setter = KorvaneReturnCode (*)(KorvaneChannel *, double);
// Sets the class's handler of the row's event to hear() into the Heard.
using Listen = KorvaneReturnCode (*)(KorvaneChannel *, Heard *);
// Queues an event on the device's channel at the unique index.
using Inject = int (*)(korvane_test::FakeDevice &, int uniqueIndex);
// Readies the device before it attaches (its driver slots).
using Prepare = void (*)(korvane_test::FakeDevice &);
// Checks that a client's channel holds what the server's channel holds.
using Same = void (*)(KorvaneChannel *client, KorvaneChannel *served);
// A class's own steps on the open client channel.
using Steps = void (*)(korvane_test::ServedPair &, KorvaneChannel *client);

struct Row {
	const char *name;
	uint32_t uid;       // channel definition uid, of a USB row
	Getter status;      // a value the status carries, not 0 at open (null: none)
	Listen listen;      // the event's handler (null: the class has no event)
	Inject event;       // an event of the device
	double heard;       // the value its handler gets
	Getter cached;      // what the event leaves on the channel (null: nothing)
	uint32_t setPacket; // the setter's packet (0: the class has no setter)
	Setter set;
	Getter setValue; // what the setter leaves on the channel (null: nothing)
	double setOk;    // a value the device accepts
	double setRefused;
	// The cached value after the event when it is not what the handler got.
	double cachedValue = NAN;
	Prepare prepare = nullptr; // before the device attaches
	Same same = nullptr;       // after the open, the steps and a second open
	Steps steps = nullptr;     // after the setter, before the second opener
};

inline double cachedExpect(const Row &r) { return isnan(r.cachedValue) ? r.heard : r.cachedValue; }

inline std::ostream &operator<<(std::ostream &os, const Row &r) { return os << r.name; }

// A typed getter or setter of a class as a row's function.
#define SERVED_GET(Class, Prop, T)                                                                                     \
	[](KorvaneChannel *ch) {                                                                                           \
		T v{};                                                                                                         \
		const KorvaneReturnCode res = Class##_get##Prop(ch, &v);                                                       \
		return served_test::Value{res, static_cast<double>(v)};                                                        \
	}
#define SERVED_SET(Class, Prop, T) [](KorvaneChannel *ch, double v) { return Class##_set##Prop(ch, static_cast<T>(v)); }
// The handler of an event of one value.
#define SERVED_ON(Class, Name, T)                                                                                      \
	[](KorvaneChannel *ch, served_test::Heard *h) {                                                                    \
		return Class##_setOn##Name##Handler(                                                                           \
		    ch, [](Class##Handle, void *ctx, T v) { served_test::hear(ctx, static_cast<double>(v)); }, h);             \
	}
// An event of one value (fmt "%g", "%d", "%u").
#define SERVED_EVENT(packet, fmt, value)                                                                               \
	[](korvane_test::FakeDevice &dev, int index) { return dev.injectEvent(index, packet, fmt, value); }

// The code of the device's refusal: no step on the way makes it up.
constexpr KorvaneReturnCode kRefusal = EKORVANE_IO;

struct OpenErrors {
	std::mutex mu;
	std::string texts;
	KorvaneChannel *channel = nullptr; // the opener the handler is on, with a reference
	bool has(const char *text) {
		std::lock_guard<std::mutex> g(mu);
		return texts.find(text) != std::string::npos;
	}
};

inline void recordOpenError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *text) {
	auto *e = static_cast<OpenErrors *>(ctx);
	std::lock_guard<std::mutex> g(e->mu);
	if (code == EEKORVANE_NETWORK)
		e->texts += std::string(text != nullptr ? text : "") + "\n";
}

inline void setOpenErrorHandler(KorvaneChannel *ch, void *ctx) {
	EXPECT_EQ(Korvane_setOnErrorHandler(&ch->header, recordOpenError, ctx), EKORVANE_OK);
	KorvaneRetain(ch);
	auto *e = static_cast<OpenErrors *>(ctx);
	std::lock_guard<std::mutex> g(e->mu);
	e->channel = ch;
}

inline void expectSame(const char *what, Getter get, KorvaneChannel *client, KorvaneChannel *served) {
	const Value s = get(served);
	const Value c = get(client);
	EXPECT_EQ(s.code, EKORVANE_OK) << what << " on the server";
	EXPECT_EQ(c.code, s.code) << what;
	EXPECT_DOUBLE_EQ(c.value, s.value) << what;
}

inline bool reads(Getter get, KorvaneChannel *ch, double expected) {
	const Value v = get(ch);
	return v.code == EKORVANE_OK && v.value == expected;
}

inline void runRow(const Row &r, int serial) {
	Heard heard;       // outlive the channels of the pair
	OpenErrors errors; // (a refused opener's handler may run as it closes)
	korvane_test::ServedPair pair(r.uid, serial);
	if (r.prepare != nullptr)
		r.prepare(pair.device());
	ASSERT_TRUE(pair.start());
	KorvaneChannel *client = nullptr;
	ASSERT_EQ(pair.open(&client), EKORVANE_OK);
	KorvaneChannel *served = pair.served();
	ASSERT_NE(served, nullptr) << "the server opened no channel on its device";
	korvane_test::FakeDevice &dev = pair.device();

	// The status came across.
	if (r.status != nullptr) {
		EXPECT_NE(r.status(served).value, 0.0) << "a status value that a zeroed record would also read";
		expectSame("status value", r.status, client, served);
	}
	if (r.same != nullptr)
		r.same(client, served);

	// An event of the device travels to the client.
	if (r.listen != nullptr) {
		ASSERT_EQ(r.listen(client, &heard), EKORVANE_OK);
		ASSERT_EQ(r.event(dev, pair.servedIndex()), EKORVANE_OK);
		EXPECT_TRUE(korvane_test::eventually([&] {
			std::lock_guard<std::mutex> g(heard.mu);
			return heard.count > 0;
		})) << "the event never reached the client's handler";
		{
			std::lock_guard<std::mutex> g(heard.mu);
			EXPECT_EQ(heard.count, 1);
			EXPECT_DOUBLE_EQ(heard.last, r.heard);
		}
		if (r.cached != nullptr) {
			EXPECT_TRUE(reads(r.cached, served, cachedExpect(r)));
			expectSame("event value", r.cached, client, served);
		}
	}

	// A setter reaches the device and comes back with its result; one the
	// device refuses comes back with the device's code and changes nothing.
	if (r.setPacket != 0) {
		const int before = dev.packetCount(r.setPacket);
		EXPECT_EQ(r.set(client, r.setOk), EKORVANE_OK);
		EXPECT_EQ(dev.packetCount(r.setPacket), before + 1) << "the setter did not reach the device once";
		dev.setResult(r.setPacket, kRefusal);
		EXPECT_EQ(r.set(client, r.setRefused), kRefusal);
		EXPECT_EQ(dev.packetCount(r.setPacket), before + 2);
		dev.setResult(r.setPacket, EKORVANE_OK);
		if (r.setValue != nullptr) {
			EXPECT_TRUE(reads(r.setValue, served, r.setOk)) << "the server did not keep the accepted value";
			expectSame("set value", r.setValue, client, served);
		}
	}

	if (r.steps != nullptr) {
		r.steps(pair, client);
		if (r.same != nullptr)
			r.same(client, served);
	}

	// A second network opener.
	const KorvaneChannelAttributeDef *attr =
	    getKorvaneChannelAttributesByClass(static_cast<Korvane_ChannelClass>(pair.definition()->class_));
	ASSERT_NE(attr, nullptr);
	KorvaneChannel *second = nullptr;
	if ((attr->flags & KORVANE_CHATTR_EXCLUSIVE) != 0) {
		// The refused opener keeps trying until the server's refusal
		// (EKORVANE_ACCESS) has reached it; its close then ends its wait.
		KorvaneReturnCode secondOpen = EKORVANE_OK;
		std::thread opener([&] { secondOpen = pair.open(&second, 60000, setOpenErrorHandler, &errors); });
		const bool refused = korvane_test::eventually([&] { return errors.has("0x00000007"); });
		KorvaneChannel *refusedOpener = nullptr;
		{
			std::lock_guard<std::mutex> g(errors.mu);
			EXPECT_TRUE(refused) << errors.texts;
			refusedOpener = errors.channel;
		}
		if (refusedOpener != nullptr)
			(void)Korvane_close(&refusedOpener->header);
		opener.join();
		if (refusedOpener != nullptr)
			KorvaneRelease(&refusedOpener);
		EXPECT_NE(secondOpen, EKORVANE_OK) << "a second opener of a class of one opener was let in";
		int attached = 0;
		EXPECT_EQ(Korvane_getAttached(&client->header, &attached), EKORVANE_OK);
		EXPECT_EQ(attached, 1) << "the refused opener detached the first";
		EXPECT_EQ(pair.served(), served);
		if (r.setPacket != 0) {
			EXPECT_EQ(r.set(client, r.setOk), EKORVANE_OK) << "the first opener lost its channel";
		}
	} else {
		ASSERT_EQ(pair.open(&second), EKORVANE_OK);
		EXPECT_EQ(pair.served(), served) << "the second opener got a channel of its own";
		// Its status holds what the event and the setter left.
		if (r.status != nullptr)
			expectSame("status value", r.status, second, served);
		if (r.listen != nullptr && r.cached != nullptr) {
			EXPECT_TRUE(reads(r.cached, second, cachedExpect(r)))
			    << "the second opener's status lacks the event's value";
		}
		if (r.setPacket != 0 && r.setValue != nullptr) {
			EXPECT_TRUE(reads(r.setValue, second, r.setOk)) << "the second opener's status lacks the set value";
		}
		if (r.same != nullptr)
			r.same(second, served);
	}
}

} // namespace served_test

// One parameterised test per row of a family's table, its serial numbers
// from serialBase + the row's uid so that no two rows share a device.
#define SERVED_ROWS_TEST(Fixture, rows, serialBase)                                                                    \
	class Fixture : public ::testing::TestWithParam<served_test::Row> {                                                \
	  protected:                                                                                                       \
		static void SetUpTestSuite() { Korvane22Initialize(); }                                                        \
		static void TearDownTestSuite() { Korvane22Finalize(); }                                                       \
	};                                                                                                                 \
	TEST_P(Fixture, StatusEventsAndSettersCrossTheNetwork) {                                                           \
		served_test::runRow(GetParam(), (serialBase) + static_cast<int>(GetParam().uid));                              \
	}                                                                                                                  \
	INSTANTIATE_TEST_SUITE_P(Rows, Fixture, ::testing::ValuesIn(rows),                                                 \
	    [](const ::testing::TestParamInfo<served_test::Row> &info) { return std::string(info.param.name); })

#endif // KORVANE_TEST_CLASS_SERVED_ROWS_H

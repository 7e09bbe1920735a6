// The binding's dictionary and data adapter classes, whose methods are
// written by hand: the dictionary's entry operations, get and scan and its
// events over a local dictionary device; the data adapter's packets both
// ways over a channel served by the library's own device server on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "binding_fixture.h"
#include "core/korvane.h"
#include "keylist.h"
#include "network/netpeer.h"
#include "support/heard_texts.h"
#include "support/served_pair.h"

namespace {

using namespace korvane22;
using binding_test::throwsKorvaneError;
using korvane_test::eventually;

// Texts the handlers saw, readable from the test's thread.
using Heard = korvane_test::HeardTexts;

// Newlines only separate keys: leading, trailing and doubled ones add nothing, so "a\nb\n\nc\n"
// gives three keys, in the reply's order.
TEST(DictionaryKeyList, SplitsAtNewlinesWithoutEmptyKeys) {
	const struct {
		const char *reply;
		std::vector<std::string> keys;
	} cases[] = {
	    {"", {}},
	    {"\n\n", {}},
	    {"a\nb\n\nc\n", {"a", "b", "c"}},
	    {"\na/b\n_c", {"a/b", "_c"}},
	    {"only", {"only"}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(detail::splitKeyList(c.reply), c.keys) << c.reply;
}

// Each test gets a fresh dictionary with one open channel on it. The handlers turn every event
// into a short text: "+key=value" for an add, "~key=value" for an update and "-key" for a removal,
// so that a test can compare a whole sequence of events at once.
class DictionaryClassTest : public binding_test::BindingTest {
  protected:
	static constexpr int kSerial = 6701;
	void SetUp() override {
		BindingTest::SetUp();
		ASSERT_EQ(KorvaneDictionary_addDictionary(kSerial, "binding dictionary"), EKORVANE_OK);
		// The handlers are in place before the channel is opened, so no event can come before
		// there is something to record it.
		dict_ = Dictionary::create();
		dict_->onAdd.addHandler(
		    [this](Dictionary &, const DictionaryBase::AddData &e) { heard_.add("+" + e.key + "=" + e.value); });
		dict_->onUpdate.addHandler(
		    [this](Dictionary &, const DictionaryBase::UpdateData &e) { heard_.add("~" + e.key + "=" + e.value); });
		dict_->onRemove.addHandler([this](Dictionary &, const std::string &key) { heard_.add("-" + key); });
		dict_->setDeviceSerialNumber(kSerial);
		dict_->open(5000);
	}
	void TearDown() override {
		// The channel goes before the base class cleans up, and while heard_, which its handlers
		// write to, still exists.
		dict_.reset();
		BindingTest::TearDown();
	}
	// Every event of the requests before it has arrived once the marker's
	// own has; the events before the marker's.
	std::vector<std::string> eventsSoFar() {
		// The marker must not be in the dictionary yet: setting a held key raises an update, and
		// the wait for the add would fail.
		dict_->set("zz_marker", "m");
		EXPECT_TRUE(eventually([&] { return heard_.has("+zz_marker=m"); }));
		std::vector<std::string> e = heard_.copy();
		// The marker's add is the last text recorded, so dropping it leaves just the events the
		// test caused.
		e.pop_back();
		// The removal is awaited before the list is cleared. Otherwise "-zz_marker" could turn up
		// in the next batch, and the next call needs the marker gone.
		dict_->remove("zz_marker");
		EXPECT_TRUE(eventually([&] { return heard_.has("-zz_marker"); }));
		heard_.clear();
		return e;
	}

	Heard heard_;
	std::shared_ptr<Dictionary> dict_;
};

TEST_F(DictionaryClassTest, AMissingKeyIsNoneForGetAnErrorForUpdateAndNothingForRemove) {
	EXPECT_EQ(dict_->get("missing"), std::nullopt);
	EXPECT_TRUE(throwsKorvaneError([&] { dict_->update("missing", "v"); }, ErrorCode::noSuchEntity, "No Such Entity"));
	dict_->remove("missing");
	// The empty list shows that neither the refused update nor the removal of a missing key raised
	// an event.
	EXPECT_EQ(eventsSoFar(), std::vector<std::string>{});
	// An empty value is a value.
	dict_->set("empty", "");
	EXPECT_EQ(dict_->get("empty"), std::optional<std::string>(""));
	EXPECT_EQ(dict_->get("empty"), std::optional<std::string>(""));
}

TEST_F(DictionaryClassTest, EntryOperationsRaiseTheirEventsAndThrowTheDevicesAnswers) {
	dict_->set("b", "1");
	dict_->set("b", "2");
	dict_->add("a", "x=y z");
	dict_->update("a", "w");
	// set raises an add for a new key and an update for a held one. The value "x=y z" arrives
	// unchanged, with its equals sign and space.
	EXPECT_EQ(eventsSoFar(), (std::vector<std::string>{"+b=1", "~b=2", "+a=x=y z", "~a=w"}));
	EXPECT_TRUE(throwsKorvaneError([&] { dict_->add("b", "3"); }, ErrorCode::duplicate, "Duplicate"));
	// A key is refused when it is empty, starts with a digit, or contains a space or a dot.
	for (const char *bad : {"", "1a", "a b", "a.b"})
		EXPECT_TRUE(throwsKorvaneError([&] { dict_->set(bad, "v"); }, ErrorCode::invalidArgument, "Invalid Argument"))
		    << bad;
	// The refused add of "b" with "3" left the earlier value in place.
	EXPECT_EQ(dict_->get("b"), std::optional<std::string>("2"));
	dict_->removeAll();
	// removeAll raises one removal per key, in key order: "a" comes first although "b" was added
	// before it.
	EXPECT_EQ(eventsSoFar(), (std::vector<std::string>{"-a", "-b"}));
	EXPECT_EQ(dict_->get("b"), std::nullopt);
}

TEST_F(DictionaryClassTest, ScanListsTheKeysInOrderFromTheStartOrTheFirst) {
	EXPECT_EQ(dict_->scan(), std::vector<std::string>{});
	for (const char *k : {"b", "a", "ab", "B", "a/b"})
		dict_->add(k, "v");
	// The order is that of the character codes: "B" (66) comes before "a" (97), and "a/b" before
	// "ab" because "/" (47) is less than "b" (98).
	const std::vector<std::string> all{"B", "a", "a/b", "ab", "b"};
	EXPECT_EQ(dict_->scan(), all);
	EXPECT_EQ(dict_->scan(std::nullopt), all);
	EXPECT_EQ(dict_->scan(""), all);
	// The start key itself is left out, so a caller can pass the last key it received to go on
	// from there.
	EXPECT_EQ(dict_->scan("a"), (std::vector<std::string>{"a/b", "ab", "b"}));
	// Starting from the last key gives an empty list and no error, which is how a caller scanning
	// in steps sees the end.
	EXPECT_EQ(dict_->scan("b"), std::vector<std::string>{});
	// scan has no not-found result: a start key not held is thrown.
	EXPECT_TRUE(throwsKorvaneError([&] { (void)dict_->scan("aa"); }, ErrorCode::noSuchEntity, "No Such Entity"));
}

// 300 keys of 255 characters do not fit one reply: the first lists whole
// keys up to the buffer's 65,535 characters, the next from the last key
// received lists the rest.
TEST_F(DictionaryClassTest, ScanRepliesFillTheWholeBufferWithWholeKeys) {
	std::vector<std::string> keys;
	for (int i = 0; i < 300; i++) {
		// Counting from 1000 keeps every number at four digits, so the order of creation is also
		// the key order. Each key has 1 + 4 + 250 = 255 characters.
		const std::string n = std::to_string(1000 + i);
		keys.push_back("k" + n + std::string(250, 'x'));
		dict_->add(keys.back(), "v");
	}
	std::vector<std::string> got = dict_->scan();
	// 256 keys of 255 characters and the 255 newlines between them make 65,280 + 255 = 65,535
	// characters, exactly the buffer's limit.
	EXPECT_EQ(got.size(), 256U);
	// The second scan brings the other 44 keys. The start key is not repeated, so the two lists
	// join without a duplicate.
	const std::vector<std::string> rest = dict_->scan(got.back());
	got.insert(got.end(), rest.begin(), rest.end());
	EXPECT_EQ(got, keys);
}

// A dictionary served by the library's own device server on 127.0.0.1 and
// opened through it by two clients (two connections to the server).
class ServedDictionaryClassTest : public ::testing::Test {
  protected:
	static constexpr int kSerial = 6703;
	static void SetUpTestSuite() { Korvane22Initialize(); }
	void SetUp() override {
		ASSERT_EQ(KorvaneDictionary_addDictionary(kSerial, "served binding dictionary"), EKORVANE_OK);
		const int port = korvane_test::freePort();
		ASSERT_GT(port, 0);
		ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "dictsrv", "127.0.0.1", port, "pw", &server_), EKORVANE_OK);
		// Both entries lead to the same address and port under different names.
		ASSERT_EQ(KorvaneNet_addServer("dict-a", "127.0.0.1", port, "pw", 0), EKORVANE_OK);
		ASSERT_EQ(KorvaneNet_addServer("dict-b", "127.0.0.1", port, "pw", 0), EKORVANE_OK);
		for (auto *d : {&a_, &b_}) {
			*d = Dictionary::create();
			(*d)->setDeviceSerialNumber(kSerial);
			(*d)->setIsRemote(true);
		}
		// Only a_ listens; the tests make their changes through b_, so what is heard has passed
		// through the server.
		a_->onUpdate.addHandler(
		    [this](Dictionary &, const DictionaryBase::UpdateData &e) { heard_.add("~" + e.key + "=" + e.value); });
		a_->onAdd.addHandler(
		    [this](Dictionary &, const DictionaryBase::AddData &e) { heard_.add("+" + e.key + "=" + e.value); });
		a_->onRemove.addHandler([this](Dictionary &, const std::string &key) { heard_.add("-" + key); });
		a_->open(10000);
		b_->open(10000);
	}
	void TearDown() override {
		// Both clients close before the server stops, and the dictionary it serves is removed
		// last.
		a_.reset();
		b_.reset();
		// TearDown also runs after a failed assertion in SetUp, when the server may not have been
		// started.
		if (server_ != nullptr) {
			EXPECT_EQ(KorvaneNet_stopServer(&server_), EKORVANE_OK);
		}
		KorvaneNet_removeServer("dict-a");
		KorvaneNet_removeServer("dict-b");
		(void)KorvaneDictionary_removeDictionary(kSerial);
	}

	::KorvaneServer *server_ = nullptr;
	Heard heard_;
	std::shared_ptr<Dictionary> a_;
	std::shared_ptr<Dictionary> b_;
};

TEST_F(ServedDictionaryClassTest, AnotherClientsChangesRaiseTheEventsAndAreReadBack) {
	ASSERT_TRUE(a_->getIsRemote());
	b_->add("color", "red");
	b_->set("color", "blue");
	b_->set("shape", "");
	b_->remove("shape");
	// The removal of "shape" is the last change, so once its event is heard the whole sequence can
	// be compared.
	EXPECT_TRUE(eventually([&] { return heard_.has("-shape"); }));
	EXPECT_EQ(heard_.copy(), (std::vector<std::string>{"+color=red", "~color=blue", "+shape=", "-shape"}));
	EXPECT_EQ(a_->get("color"), std::optional<std::string>("blue"));
	EXPECT_EQ(a_->get("shape"), std::nullopt);
	EXPECT_EQ(a_->scan(), std::vector<std::string>{"color"});
	EXPECT_TRUE(throwsKorvaneError([&] { a_->add("color", "x"); }, ErrorCode::duplicate, "Duplicate"));
}

// The object is never opened, so reading and changing calls alike must throw instead of returning
// an empty result.
TEST(DictionaryClassUnattached, EveryMethodThrowsNotAttached) {
	auto d = Dictionary::create();
	const auto notAttached = [](const std::function<void()> &f) {
		return throwsKorvaneError(f, ErrorCode::notAttached, "Device not Attached");
	};
	EXPECT_TRUE(notAttached([&] { (void)d->get("k"); }));
	EXPECT_TRUE(notAttached([&] { (void)d->scan(); }));
	EXPECT_TRUE(notAttached([&] { d->set("k", "v"); }));
	EXPECT_TRUE(notAttached([&] { d->removeAll(); }));
}

// The adapter is set up for the served channel but not opened here: each test opens it when its
// handlers are ready, or leaves it closed to see the refusals.
class DataAdapterTest : public ::testing::Test {
  protected:
	static constexpr uint32_t kUid = 160;
	static constexpr int kSerial = 6702;
	static void SetUpTestSuite() { Korvane22Initialize(); }
	void SetUp() override {
		pair_ = std::make_unique<korvane_test::ServedPair>(kUid, kSerial);
		ASSERT_TRUE(pair_->start());
		adapter_ = DataAdapter::create();
		adapter_->setDeviceSerialNumber(kSerial);
		adapter_->setChannel(pair_->definition()->index);
		adapter_->setIsRemote(true);
	}
	void TearDown() override {
		// The client's channel goes before the served pair it is connected to.
		adapter_.reset();
		pair_.reset();
	}
	// Injects a data event on the served channel, as if the device had received a packet. The
	// format takes the byte count, then the bytes, then the overrun value.
	int deliver(const std::vector<uint8_t> &bytes, int32_t overrun) {
		// An empty vector may return a null data pointer, so an empty packet points at this byte
		// with a length of 0.
		const uint8_t none = 0;
		return pair_->device().injectEvent(pair_->servedIndex(), BP_DATAIN, "%*R,%d", static_cast<int>(bytes.size()),
		    bytes.empty() ? &none : bytes.data(), overrun);
	}

	std::unique_ptr<korvane_test::ServedPair> pair_;
	std::shared_ptr<DataAdapter> adapter_;
};

TEST_F(DataAdapterTest, APacketUpToTheMaximumLengthIsSentAndOneByteMoreIsRefused) {
	adapter_->open(10000);
	const uint32_t max = adapter_->getMaxPacketLength();
	EXPECT_EQ(max, 48U);
	const std::vector<uint8_t> full(max, 0x5a);
	adapter_->sendPacket(full);
	EXPECT_EQ(pair_->device().packetCount(BP_DATAOUT), 1);
	const std::vector<uint8_t> tooLong(max + 1, 0x5a);
	EXPECT_TRUE(
	    throwsKorvaneError([&] { adapter_->sendPacket(tooLong); }, ErrorCode::invalidArgument, "Invalid Argument"));
	// No bytes: a packet like any other (an empty list has no address of
	// its own).
	adapter_->sendPacket(std::vector<uint8_t>{});
	// The count went from 1 to 2 for the empty packet alone: the packet of 49 bytes never reached
	// the device.
	EXPECT_EQ(pair_->device().packetCount(BP_DATAOUT), 2);

	// The completion form: refused at once, on this thread; accepted later.
	std::mutex mu;
	std::vector<ErrorCode> codes;
	std::thread::id refusedOn;
	adapter_->sendPacket(tooLong, [&](ErrorCode c) {
		std::lock_guard<std::mutex> g(mu);
		codes.push_back(c);
		refusedOn = std::this_thread::get_id();
	});
	{
		// There is no wait here on purpose: the refusal must have been reported before sendPacket
		// returned.
		std::lock_guard<std::mutex> g(mu);
		ASSERT_EQ(codes, std::vector<ErrorCode>{ErrorCode::invalidArgument});
		EXPECT_EQ(refusedOn, std::this_thread::get_id());
	}
	adapter_->sendPacket(std::vector<uint8_t>{}, [&](ErrorCode c) {
		std::lock_guard<std::mutex> g(mu);
		codes.push_back(c);
	});
	// An accepted packet is reported later, so this one is waited for, with the lock taken anew at
	// each look.
	ASSERT_TRUE(eventually([&] {
		std::lock_guard<std::mutex> g(mu);
		return codes.size() == 2;
	}));
	std::lock_guard<std::mutex> g(mu);
	EXPECT_EQ(codes[1], ErrorCode::success);
	EXPECT_EQ(pair_->device().packetCount(BP_DATAOUT), 3);
}

TEST_F(DataAdapterTest, ReceivedPacketsArriveAsListsOfTheirOwnWithTheOverrunFlag) {
	std::mutex mu;
	std::vector<DataAdapterBase::PacketData> got;
	// The handler does not run on the test's thread, so got is shared under the mutex. p is copied
	// because the test reads it after the handler has returned.
	adapter_->packet.addHandler([&](DataAdapter &, const DataAdapterBase::PacketData &p) {
		std::lock_guard<std::mutex> g(mu);
		got.push_back(p);
	});
	adapter_->open(10000);
	ASSERT_EQ(deliver({1, 2, 0, 255}, 0), EKORVANE_OK);
	// Any overrun value other than 0 sets the flag: both 7 here and -1 below arrive as true.
	ASSERT_EQ(deliver({}, 7), EKORVANE_OK);
	ASSERT_EQ(deliver({9}, -1), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] {
		std::lock_guard<std::mutex> g(mu);
		return got.size() == 3;
	}));
	std::lock_guard<std::mutex> g(mu);
	// The lists outlive the handlers' calls.
	EXPECT_EQ(got[0], (DataAdapterBase::PacketData{{1, 2, 0, 255}, false}));
	EXPECT_EQ(got[1], (DataAdapterBase::PacketData{{}, true}));
	EXPECT_EQ(got[2], (DataAdapterBase::PacketData{{9}, true}));
}

TEST_F(DataAdapterTest, BeforeTheAttachEverySendIsRefused) {
	EXPECT_TRUE(throwsKorvaneError(
	    [&] { adapter_->sendPacket(std::vector<uint8_t>{1}); }, ErrorCode::notAttached, "Device not Attached"));
	EXPECT_TRUE(throwsKorvaneError(
	    [&] { (void)adapter_->getMaxPacketLength(); }, ErrorCode::notAttached, "Device not Attached"));
	// It starts as success so that a completion that never ran would fail the check. No wait or
	// lock is needed, as the refusal is reported on this thread during the call.
	ErrorCode code = ErrorCode::success;
	adapter_->sendPacket(std::vector<uint8_t>{1}, [&](ErrorCode c) { code = c; });
	EXPECT_EQ(code, ErrorCode::notAttached);
}

} // namespace

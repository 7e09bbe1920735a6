// The opener list of a channel the device server serves, with the fan-out
// to it and the delivery of packets that arrived from the network.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <utility>
#include <vector>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "bridge/bridgesend.h"
#include "bridge/channel_bridge.h"
#include "core/channel.h"
#include "core/channelreg.h"
#include "core/devicereg.h"
#include "core/errors.h"
#include "core/object.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enumutil.h"
#include "network/network.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_printf.h"
#include "zul/zul_time.h"

namespace {

constexpr const char *kNetLogSource = "korvane22net";

const char *bridgePacketTypeName(uint32_t type) {
	return type < BRIDGEPACKET_TYPE_COUNT ? bridgepacketinfo[type].name : "unknown packet type";
}

// Whether a packet type is re-sent to a served channel's other network
// openers once accepted (types outside the table count as reflected).
bool reflected(uint32_t packetType) {
	if (packetType >= BRIDGEPACKET_TYPE_COUNT)
		return true;
	return (bridgepacketinfo[packetType].flags & BPINFO_NOREFLECT) == 0;
}

bool connClosed(KorvaneNetConn *netConn) { return KorvaneCKFlagsNoLock(netConn, NETCONN_CLOSED) != 0; }

// The packet types a device reports to its channel, and the status a
// served channel sends its openers: a client never asks for them. Taken
// as a request, one would change the served channel's state to a value
// its device never reported, and be passed on to the other openers as if
// the device had.
bool eventPacketType(uint32_t type) {
	switch (type) {
	case BP_SETSTATUS:
	case BP_ACCELERATIONCHANGE:
	case BP_ANGULARRATEUPDATE:
	case BP_BACKEMFCHANGE:
	case BP_CODE:
	case BP_COUNTCHANGE:
	case BP_CURRENTCHANGE:
	case BP_DATA:
	case BP_DATAINTERVALCHANGE:
	case BP_DBCHANGE:
	case BP_DISTANCECHANGE:
	case BP_DUTYCYCLECHANGE:
	case BP_ERROREVENT:
	case BP_FIELDSTRENGTHCHANGE:
	case BP_FREQUENCYCHANGE:
	case BP_FREQUENCYDATA:
	case BP_HUMIDITYCHANGE:
	case BP_ILLUMINANCECHANGE:
	case BP_LEARN:
	case BP_MINDATAINTERVALCHANGE:
	case BP_PACKET:
	case BP_POSITIONCHANGE:
	case BP_POSITIONFIXSTATUSCHANGE:
	case BP_PRESSURECHANGE:
	case BP_RAWDATA:
	case BP_REPEAT:
	case BP_RESISTANCECHANGE:
	case BP_SONARUPDATE:
	case BP_SPATIALDATA:
	case BP_STATECHANGE:
	case BP_STOPPED:
	case BP_TAG:
	case BP_TAGLOST:
	case BP_TARGETPOSITIONREACHED:
	case BP_TEMPERATURECHANGE:
	case BP_TOUCHINPUTVALUECHANGE:
	case BP_VELOCITYCHANGE:
	case BP_VOLTAGECHANGE:
	case BP_VOLTAGERATIOCHANGE:
	case BP_TIME:
	case BP_DATE:
	case BP_HEADINGCHANGE:
	case BP_PROGRESSCHANGE:
	case BP_DEVICEINFO:
	case BP_SENSORCHANGE:
	case BP_DATAIN:
	case BP_BRAKINGSTRENGTHCHANGE:
	case BP_DICTIONARYADDED:
	case BP_DICTIONARYUPDATED:
	case BP_DICTIONARYREMOVED:
	case BP_PHCHANGE:
	case BP_TOUCHINPUTEND:
		return true;
	default:
		return false;
	}
}

bool hasNetworkOpener(KorvaneChannel *channel, KorvaneNetConn *conn) {
	bool found = false;
	zul_mutex_lock(&channel->netconnsLock);
	for (const KorvaneChannelNetConn *opener = channel->netconnsHead; opener != nullptr && !found;
	     opener = opener->next)
		found = opener->netConn == conn;
	zul_mutex_unlock(&channel->netconnsLock);
	return found;
}

// Each link of a connection in an opener list counts in the connection's
// open-channel counter.
void uncountOpenChannel(KorvaneNetConn *netConn) {
	if (netConn != nullptr)
		__atomic_sub_fetch(&netConn->openchannels, 1u, __ATOMIC_RELAXED);
}

// A request one client made of a served channel, passed on to the
// channel's other openers: the requester's answer (the front door's code
// and text) goes out once each of them has answered or the shared
// deadline has passed. The waits run on a thread of their own, so that the
// channel goes on with its next request meanwhile.
struct PassedOn {
	KorvaneNetConn *requester = nullptr; // one reference
	uint16_t requestId = 0;
	int code = EKORVANE_OK;
	char *text = nullptr; // a copy, or null
	uint32_t timeoutMs = WFR_DEFAULT_TIMEOUT_MS;
	std::vector<KorvaneReplyWait *> waits;
};

// Pass-ons waiting on threads of their own, server-wide. Past the bound a
// requester is answered at once and its pass-on is not waited for: a
// client that never answers cannot make the server start threads without
// end.
constexpr int kMaxPassOnWaiters = 64;
std::atomic<int> passOnWaiters{0};

char *copyText(const char *text) {
	if (text == nullptr)
		return nullptr;
	const size_t n = strlen(text) + 1;
	auto *copy = static_cast<char *>(zul_alloc(n, ZULM_SLEEP));
	ZUL_ASSERT(copy != nullptr);
	memcpy(copy, text, n);
	return copy;
}

// Waits for every reply with one deadline for all of them; a wait given up
// is closed. The replies' codes do not change the requester's answer.
void awaitReplies(PassedOn *p) {
	const uint64_t deadline = zul_gettime_usec() + static_cast<uint64_t>(p->timeoutMs) * 1000u;
	for (KorvaneReplyWait *&wait : p->waits) {
		const uint64_t now = zul_gettime_usec();
		const uint64_t leftMs = now < deadline ? (deadline - now + 999u) / 1000u : 0u;
		(void)setReplyWaitTimeout(wait, leftMs > 0 ? static_cast<uint32_t>(leftMs) : 1u);
		int code = EKORVANE_OK;
		char *text = nullptr;
		if (simpleWaitForReply(&wait, &code, &text) == EKORVANE_OK && text != nullptr)
			zul_free(text, strlen(text) + 1);
		wait = nullptr;
	}
	p->waits.clear();
}

void finishPassOn(PassedOn *p) {
	(void)sendSimpleReply(p->requester, p->requestId, p->code, p->text);
	KorvaneRelease(&p->requester);
	if (p->text != nullptr)
		zul_free(p->text, strlen(p->text) + 1);
	delete p;
}

void runPassOnWaiter(void *arg) {
	auto *p = static_cast<PassedOn *>(arg);
	awaitReplies(p);
	finishPassOn(p);
	passOnWaiters.fetch_sub(1, std::memory_order_acq_rel);
	netThreadEnded();
}

// Closes the waits unanswered (the replies that still come are dropped).
void dropWaits(PassedOn *p) {
	for (KorvaneReplyWait *&wait : p->waits) {
		cancelWaitForReply(wait);
		closeWaitForReply(&wait);
	}
	p->waits.clear();
}

// Writes the request to one opener and registers the wait for its reply
// (null when the write failed).
KorvaneReplyWait *writePassOn(BridgePacket *packet, KorvaneNetConn *netConn) {
	NetConnWriteLock(netConn);
	size_t length = netConn->payloadSize;
	int res = renderBridgePacketJSON(packet, reinterpret_cast<char *>(netConn->payload), &length);
	KorvaneReplyWait *wait = nullptr;
	if (res == EKORVANE_OK)
		res = writeRequest(nullptr, netConn, 0, KORVANE_MSG_DEVICE, KORVANE_SMSG_BRIDGEPACKET, nullptr, length, &wait);
	NetConnWriteUnlock(netConn);
	if (res != EKORVANE_OK && wait != nullptr) {
		cancelWaitForReply(wait);
		closeWaitForReply(&wait);
	}
	return res == EKORVANE_OK ? wait : nullptr;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Network openers of a served channel

void removeChannelNetworkConnections(KorvaneChannel *channel) {
	if (channel == nullptr)
		return;
	zul_mutex_lock(&channel->netconnsLock);
	KorvaneChannelNetConn *opener = channel->netconnsHead;
	channel->netconnsHead = nullptr;
	channel->netconnsTail = nullptr;
	channel->netconnscnt = 0;
	while (opener != nullptr) {
		KorvaneChannelNetConn *next = opener->next;
		loginfo_src(kNetLogSource, "%P unlinked from %P", opener->netConn, channel);
		uncountOpenChannel(opener->netConn);
		KorvaneRelease(&opener->netConn);
		zul_free(opener, sizeof *opener);
		opener = next;
	}
	zul_mutex_unlock(&channel->netconnsLock);
}

int removeChannelNetworkConnection(KorvaneChannel *channel, KorvaneNetConn *conn) {
	if (channel == nullptr || conn == nullptr)
		return EKORVANE_FAULT;
	int res = EKORVANE_NOENT;
	zul_mutex_lock(&channel->netconnsLock);
	KorvaneChannelNetConn **link = &channel->netconnsHead;
	KorvaneChannelNetConn *previous = nullptr;
	while (*link != nullptr) {
		KorvaneChannelNetConn *opener = *link;
		if (opener->netConn != conn) {
			previous = opener;
			link = &opener->next;
			continue;
		}
		*link = opener->next;
		if (channel->netconnsTail == opener)
			channel->netconnsTail = previous;
		channel->netconnscnt--;
		loginfo_src(kNetLogSource, "%P unlinked from %P (cnt=%d)", opener->netConn, channel,
		    static_cast<int>(channel->netconnscnt));
		uncountOpenChannel(opener->netConn);
		KorvaneRelease(&opener->netConn);
		zul_free(opener, sizeof *opener);
		res = EKORVANE_OK;
		break;
	}
	zul_mutex_unlock(&channel->netconnsLock);
	return res;
}

int channelHasOtherNetworkOpener(KorvaneChannel *channel, KorvaneNetConn *conn) {
	if (channel == nullptr)
		return 0;
	int other = 0;
	zul_mutex_lock(&channel->netconnsLock);
	for (const KorvaneChannelNetConn *opener = channel->netconnsHead; opener != nullptr; opener = opener->next) {
		if (opener->netConn != conn) {
			other = 1;
			break;
		}
	}
	zul_mutex_unlock(&channel->netconnsLock);
	return other;
}

void serverChannelAttachFailed(KorvaneChannel *channel, int res) {
	if (channel == nullptr || KorvaneCKFlags(channel, KORVANE_SERVERCHANNEL_FLAG) == 0)
		return;
	if (res == EKORVANE_OK)
		res = EKORVANE_NOTATTACHED;
	logerr_src(kNetLogSource, "%P: attach failed '%s': closing", channel, zul_notice_name(static_cast<uint32_t>(res)));
	// The openers still waiting for their status are taken out with
	// references; the channel is closed (its links removed) before they
	// are answered, so that an opener told of the failure is no opener any
	// more.
	std::vector<std::pair<KorvaneNetConn *, uint16_t>> waiting;
	zul_mutex_lock(&channel->netconnsLock);
	for (KorvaneChannelNetConn *opener = channel->netconnsHead; opener != nullptr; opener = opener->next) {
		if (opener->openRequestId == 0 || opener->netConn == nullptr)
			continue;
		KorvaneRetain(opener->netConn);
		waiting.emplace_back(opener->netConn, opener->openRequestId);
		opener->openRequestId = 0;
	}
	zul_mutex_unlock(&channel->netconnsLock);
	(void)Korvane_close(reinterpret_cast<KorvaneHandle>(channel));
	for (auto &w : waiting) {
		if (!connClosed(w.first))
			(void)sendSimpleReply(w.first, w.second, res, nullptr);
		KorvaneRelease(&w.first);
	}
}

namespace {

// With a null channelId the id is read here, once there is an opener.
int sendToOpeners(KorvaneChannel *channel, const uint64_t *channelId, BridgePacket *packet, KorvaneNetConn *skipConn) {
	// The openers are taken out of the list with references and sent to
	// with the list unlocked: a forwarded request waits for each client's
	// reply, and one slow client must not hold up the channel's opens,
	// closes and status replies meanwhile.
	constexpr size_t kInline = 8;
	KorvaneNetConn *inlineTargets[kInline];
	KorvaneNetConn **targets = inlineTargets;
	size_t capacity = kInline;
	size_t count = 0;
	zul_mutex_lock(&channel->netconnsLock);
	const bool anyOpener = channel->netconnsHead != nullptr;
	if (channel->netconnscnt > 0 && static_cast<size_t>(channel->netconnscnt) > kInline) {
		capacity = static_cast<size_t>(channel->netconnscnt);
		targets = static_cast<KorvaneNetConn **>(zul_alloc(capacity * sizeof *targets, ZULM_SLEEP | ZULM_ZERO));
		ZUL_ASSERT(targets != nullptr);
	}
	for (KorvaneChannelNetConn *opener = channel->netconnsHead; opener != nullptr && count < capacity;
	     opener = opener->next) {
		if (opener->netConn == skipConn || opener->netConn == nullptr || connClosed(opener->netConn))
			continue;
		KorvaneRetain(opener->netConn);
		targets[count++] = opener->netConn;
	}
	zul_mutex_unlock(&channel->netconnsLock);

	int result = EKORVANE_OK;
	if (anyOpener) {
		uint64_t id = 0;
		if (channelId != nullptr) {
			id = *channelId;
		} else {
			KorvaneAttachment at;
			(void)channelAttachment(channel, &at);
			id = at.channelId;
		}
		bridgePacketSetOpenChannelId(packet, id);
		bridgePacketSetKorvId(packet, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(channel)));
	}
	if (bridgePacketIsEvent(packet) && count > 1) {
		// An event is rendered once and goes to every opener: one whose
		// write fails keeps none of the others from getting it.
		const char *json = nullptr;
		size_t length = 0;
		const int rendered = networkRenderEvent(packet, &json, &length);
		result = rendered;
		for (size_t i = 0; i < count; i++) {
			if (rendered == EKORVANE_OK && !connClosed(targets[i])) {
				const int res = networkSendRenderedEvent(packet, json, length, targets[i]);
				if (res != EKORVANE_OK && result == EKORVANE_OK)
					result = res;
			}
			KorvaneRelease(&targets[i]);
		}
		count = 0;
	}
	for (size_t i = 0; i < count; i++) {
		if (result == EKORVANE_OK && !connClosed(targets[i]))
			result = networkSendBridgePacket(channel, packet, targets[i]);
		KorvaneRelease(&targets[i]);
	}
	if (targets != inlineTargets)
		zul_free(targets, capacity * sizeof *targets);
	return result;
}

} // namespace

int sendToNetworkConnections(KorvaneChannel *channel, BridgePacket *packet, KorvaneNetConn *skipConn) {
	if (channel == nullptr || packet == nullptr)
		return EKORVANE_FAULT;
	return sendToOpeners(channel, nullptr, packet, skipConn);
}

int sendToNetworkConnectionsWithId(
    KorvaneChannel *channel, uint64_t channelId, BridgePacket *packet, KorvaneNetConn *skipConn) {
	if (channel == nullptr || packet == nullptr)
		return EKORVANE_FAULT;
	return sendToOpeners(channel, &channelId, packet, skipConn);
}

int serverPacketAllowed(KorvaneChannel *channel, const BridgePacket *packet, KorvaneNetConn *conn) {
	if (packet == nullptr || conn == nullptr)
		return EKORVANE_FAULT;
	if (eventPacketType(packet->packetType))
		return EKORVANE_UNSUPPORTED;
	if (channel == nullptr || KorvaneCKFlags(channel, KORVANE_SERVERCHANNEL_FLAG) == 0 ||
	    !hasNetworkOpener(channel, conn))
		return EKORVANE_ACCESS;
	return EKORVANE_OK;
}

// The front door of a packet from the network, with the device server's
// access check.
static int deliverFromNetwork(KorvaneChannel *channel, BridgePacket *packet, KorvaneNetConn *connection) {
	// On the device server a client's packet reaches only a channel served
	// to that client, looked at again here, as it is delivered: the slot
	// may have changed hands since the packet was accepted.
	if (connection != nullptr && connection->conntype == NETCONNTYPE_LOCAL) {
		const int allowed = serverPacketAllowed(channel, packet, connection);
		if (allowed != EKORVANE_OK) {
			logwarn_src(kNetLogSource, "%P: %s from %P refused '%s'", channel, bridgePacketTypeName(packet->packetType),
			    connection, zul_notice_name(static_cast<uint32_t>(allowed)));
			return allowed;
		}
	}
	const int result = KorvaneChannel_bridgeInput(channel, packet);
	// The name of the usual answer is looked up once: the trace's argument
	// is worked out for every packet, whether or not the trace is on.
	static const char *const okName = Korvane_enumString("KorvaneReturnCode", EKORVANE_OK);
	logverbose_src(kNetLogSource, "bridgeInput(%P) == %s", channel,
	    result == EKORVANE_OK ? okName : Korvane_enumString("KorvaneReturnCode", result));
	return result;
}

int channelDeliverBridgePacket(
    KorvaneChannel *channel, BridgePacket *packet, KorvaneNetConn *connection, uint32_t forward) {
	if (channel == nullptr || packet == nullptr)
		return EKORVANE_FAULT;
	const int result = deliverFromNetwork(channel, packet, connection);
	if (result != EKORVANE_OK)
		return result;
	if (forward != 0 && reflected(packet->packetType))
		(void)sendToNetworkConnections(channel, packet, connection);
	return EKORVANE_OK;
}

int channelAnswerBridgePacket(
    KorvaneChannel *channel, BridgePacket *packet, KorvaneNetConn *connection, uint32_t forward, uint16_t requestId) {
	if (channel == nullptr || packet == nullptr || connection == nullptr)
		return EKORVANE_FAULT;
	const int result = deliverFromNetwork(channel, packet, connection);
	if (result != EKORVANE_OK || forward == 0 || !reflected(packet->packetType) ||
	    channelHasOtherNetworkOpener(channel, connection) == 0)
		return sendSimpleReply(connection, requestId, result, packet->replyString);

	// Passed on as it came, as a request, to every other opener at once;
	// the waits for their replies share one deadline.
	auto *p = new PassedOn;
	KorvaneRetain(connection);
	p->requester = connection;
	p->requestId = requestId;
	p->code = result;
	p->text = copyText(packet->replyString);
	if (packet->packetType == BP_SENDFIRMWARE)
		p->timeoutMs = KORVANE_FIRMWARE_REPLY_TIMEOUT_MS;
	std::vector<KorvaneNetConn *> targets;
	zul_mutex_lock(&channel->netconnsLock);
	for (KorvaneChannelNetConn *opener = channel->netconnsHead; opener != nullptr; opener = opener->next) {
		if (opener->netConn == connection || opener->netConn == nullptr || connClosed(opener->netConn))
			continue;
		KorvaneRetain(opener->netConn);
		targets.push_back(opener->netConn);
	}
	zul_mutex_unlock(&channel->netconnsLock);
	bridgePacketSetOpenChannelId(packet, getChannelId(channel));
	bridgePacketSetKorvId(packet, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(channel)));
	for (KorvaneNetConn *&target : targets) {
		if (!connClosed(target)) {
			KorvaneReplyWait *wait = writePassOn(packet, target);
			if (wait != nullptr)
				p->waits.push_back(wait);
		}
		KorvaneRelease(&target);
	}

	if (!p->waits.empty()) {
		if (passOnWaiters.fetch_add(1, std::memory_order_acq_rel) < kMaxPassOnWaiters) {
			zul_task task;
			netThreadCreating();
			if (zul_task_create(&task, runPassOnWaiter, p) == 0)
				return EKORVANE_OK;
			netThreadEnded();
		}
		passOnWaiters.fetch_sub(1, std::memory_order_acq_rel);
		logwarn_src(kNetLogSource, "%P: too many requests passed on wait for replies: answering at once", channel);
		dropWaits(p);
	}
	finishPassOn(p);
	return EKORVANE_OK;
}

} // extern "C"

// What the lifecycle tests look at in the channel registry, and the
// channels they open.
#ifndef KORVANE_TESTS_CORE_LIFECYCLE_FIXTURE_H
#define KORVANE_TESTS_CORE_LIFECYCLE_FIXTURE_H

#include <gtest/gtest.h>

#include <utility>

#include "core/channel.h"
#include "core/channelreg.h"
#include "core/devices.h"
#include "core/object.h"
#include "korvane22/library.h"

namespace korvane_test {

// How often the channel is linked in the registry and how long the list
// is, walking at most 256 links (a list that loops stops there).
inline std::pair<int, int> registryLinks(const KorvaneChannel *ch) {
	int mine = 0;
	int length = 0;
	KorvaneReadLockChannels();
	for (const KorvaneChannel *r = korvaneChannels; r != nullptr && length < 256; r = r->listNext) {
		length++;
		if (r == ch)
			mine++;
	}
	KorvaneUnlockChannels();
	return {mine, length};
}

// A digital output handle for the serial number and index, not open yet.
inline KorvaneChannel *newOutput(int serial, int index) {
	KorvaneChannel *ch = nullptr;
	EXPECT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_DIGITALOUTPUT), EKORVANE_OK);
	if (ch != nullptr) {
		ch->openInfo->serialNumber = serial;
		ch->openInfo->channel = index;
	}
	return ch;
}

// Deletes the handle (closing it) and clears the variable.
inline void deleteChannel(KorvaneChannel **ch) {
	if (*ch == nullptr)
		return;
	KorvaneHandle h = &(*ch)->header;
	*ch = nullptr;
	EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
}

inline bool isOpen(KorvaneChannel *ch) { return KorvaneCKFlags(ch, KORVANE_OPEN_FLAG) != 0; }

} // namespace korvane_test

#endif

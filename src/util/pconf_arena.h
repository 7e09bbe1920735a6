// Arena of a parsed configuration tree. The JSON parser carves the entries
// it makes, their keys and their string values from a few large blocks
// instead of taking a block for each: entry records from the front of a
// block, texts from its back.
//
// An arena counts the entries carved from it that are still alive; its
// blocks go when the last of them is released, wherever those entries are
// by then (a merge grafts them into another document, taking their arena
// along). Only the parser carves: every addition or change made later takes
// blocks of its own, so a document that is edited in a loop never grows its
// arena; what a removal or a changed value leaves in it stays until the
// arena's last entry goes.
#ifndef KORVANE_UTIL_PCONF_ARENA_H
#define KORVANE_UTIL_PCONF_ARENA_H

#include <stddef.h>
#include <stdint.h>

#include "util/pconf.h"

// One block of an arena; the carved bytes follow the header. Entry records
// (sizes multiples of 8) are carved from the front, texts from the back.
struct pconfarenablock {
	pconfarenablock *prev;
	size_t size; // bytes after the header
};

struct pconfarena {
	char *front;                   // next entry record of the newest block
	char *back;                    // first carved text of the newest block
	struct pconfarenablock *block; // the newest block; each links the one before
	size_t live;                   // entries carved and not yet released
	size_t blocksize;              // size of the next block to take
};

// A new arena whose first block holds about hint bytes. The creator holds
// it (as if it were an entry) until it calls _pconf_arena_unhold.
pconfarena *_pconf_arena_create(size_t hint);
// Drops the creator's hold: the arena goes now when no entry of it is alive
// (a parse that carved nothing, or a failed one whose document went),
// otherwise with its last entry.
void _pconf_arena_unhold(pconfarena *a);
// Marks the document, just parsed into the arena, as holding nothing but
// the arena's entries below its root (the release then frees the arena's
// blocks without visiting the entries). Called before _pconf_arena_unhold.
void _pconf_arena_adopt(pconf *pc, pconfarena *a);
// Takes a new block able to hold size bytes (the inline carvers' slow path).
void _pconf_arena_grow(pconfarena *a, size_t size);

// A zeroed entry record of the type, counted alive. With a keysize other
// than 0 the entry's key gets keysize bytes right after the record, where
// the member-set walks that compare keys find it on the record's lines.
inline pconfentry *_pconf_arena_entry(pconfarena *a, int type, size_t keysize) {
	const size_t size = sizeof(pconfentry) + ((keysize + 7) & ~size_t{7});
	if (static_cast<size_t>(a->back - a->front) < size)
		_pconf_arena_grow(a, size);
	pconfentry *e = reinterpret_cast<pconfentry *>(a->front);
	a->front += size;
	*e = pconfentry{};
	e->type = type;
	e->arena = a;
	if (keysize > 0) {
		e->key = reinterpret_cast<char *>(e + 1);
		e->store = PCONF_STORE_KEY;
	}
	a->live++;
	return e;
}

// size bytes for a text.
inline char *_pconf_arena_text(pconfarena *a, size_t size) {
	if (static_cast<size_t>(a->back - a->front) < size)
		_pconf_arena_grow(a, size);
	a->back -= size;
	return a->back;
}

// Inserts a keyed entry into a block or an array, counting it; ZULN_DUP
// (changing nothing) when the container holds the key.
int _pconf_insert(pconfentry *container, pconfentry *entry);

#endif // KORVANE_UTIL_PCONF_ARENA_H

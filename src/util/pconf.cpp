// The configuration tree: documents of typed entries addressed by dotted
// printf-style paths. The members of a container live in an intrusive
// red-black tree ordered by the byte order of their keys.
#include "util/pconf.h"

#include <string.h>

#include <algorithm>

#include <charconv>
#include <cstdint>
#include <limits>

#include "util/json.h"
#include "util/pconf_arena.h"
#include "util/poison.h"
#include "zul/zul_base.h"
#include "zul/zul_notice.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"

namespace {

// Limits for the regular block size chosen in _pconf_arena_create. A single request larger than
// that size still gets a block of its own length in _pconf_arena_grow.
constexpr size_t ARENA_MINBLOCK = 4096;
constexpr size_t ARENA_MAXBLOCK = 256 * 1024;

// Makes b the current block and sets front and back to the two ends of its free space. The older
// block stays linked through prev so that arena_free can reach it, but what was left free in it is
// not used any more.
void arena_use(pconfarena *a, pconfarenablock *b) {
	b->prev = a->block;
	a->block = b;
	a->front = reinterpret_cast<char *>(b + 1);
	a->back = a->front + b->size;
}

pconfarenablock *arena_block(size_t size) {
	// Header and payload are one allocation: the payload starts at b + 1, and size counts the
	// payload alone. Code that frees the block has to add the header again.
	pconfarenablock *b =
	    static_cast<pconfarenablock *>(zul_alloc(sizeof(pconfarenablock) + size, ZULM_SLEEP | ZULM_PAGE));
	b->prev = nullptr;
	b->size = size;
	return b;
}

void arena_free(pconfarena *a) {
	pconfarenablock *b = a->block;
	while (b != nullptr) {
		// prev is read before the block goes. The payload is unpoisoned first, because arena_drop
		// may have poisoned parts of it and the memory returns to the general allocator.
		pconfarenablock *prev = b->prev;
		KORVANE_UNPOISON(b + 1, b->size);
		zul_free(b, sizeof(pconfarenablock) + b->size);
		b = prev;
	}
	zul_free(a, sizeof(pconfarena));
}

// An entry of the arena is released: its record (and the texts carved with
// it) stay until the arena goes with its last entry.
void arena_drop(pconfentry *e) {
	// The arena pointer and both texts are read before the record itself is poisoned; after that e
	// may not be touched.
	pconfarena *a = e->arena;
	if ((e->store & PCONF_STORE_KEY) != 0 && e->key != nullptr)
		KORVANE_POISON(e->key, strlen(e->key) + 1);
	if ((e->store & PCONF_STORE_STR) != 0 && e->type == PCONF_STRING && e->value.str != nullptr)
		KORVANE_POISON(e->value.str, strlen(e->value.str) + 1);
	KORVANE_POISON(e, sizeof(pconfentry));
	ZUL_ASSERT(a->live > 0);
	// live counts the entries not yet released plus the creator's hold, so the last one to go
	// frees the blocks together with everything carved from them.
	if (--a->live == 0)
		arena_free(a);
}

constexpr int32_t RB_BLACK = 0;
constexpr int32_t RB_RED = 1;

bool is_container(const pconfentry *e) { return e->type == PCONF_BLOCK || e->type == PCONF_ARRAY; }

// Byte-wise comparison of two keys, bytes taken as unsigned.
int keycmp(const char *a, const char *b) {
	// Taking the bytes as unsigned puts characters above 0x7f after ASCII. A key that is a prefix
	// of another sorts first, as its terminating 0 is the smallest byte. Digits compare as text:
	// "10" comes before "2".
	const unsigned char *pa = reinterpret_cast<const unsigned char *>(a);
	const unsigned char *pb = reinterpret_cast<const unsigned char *>(b);
	while (*pa != 0 && *pa == *pb) {
		pa++;
		pb++;
	}
	return static_cast<int>(*pa) - static_cast<int>(*pb);
}

char *copy_text(const char *s) { return zul_strdup(s); }

void free_text(char *s) {
	if (s != nullptr)
		zul_free(s, ZUL_UNKNOWN_SIZE);
}

// A copy of the first max characters of s (s has len characters), made
// straight into its own block.
char *copy_cut(const char *s, size_t len, size_t max) {
	// Two limits apply, the caller's max and the longest path. The text is cut silently, and the
	// copy is a separate block that free_text releases.
	size_t n = len < max ? len : max;
	if (n >= PCONF_PATH_MAX)
		n = PCONF_PATH_MAX - 1;
	char *copy = static_cast<char *>(zul_alloc(n + 1, ZULM_SLEEP | ZULM_PAGE));
	memcpy(copy, s, n);
	copy[n] = '\0';
	return copy;
}

// ---- red-black tree of members ---------------------------------------

void rotate_left(pconfentry *&root, pconfentry *x) {
	// y, the right child, takes x's place, and y's left subtree, whose keys lie between x and y,
	// becomes x's right subtree, so the key order holds. x must have a right child. root is a
	// reference since x may be the root.
	pconfentry *y = x->right;
	x->right = y->left;
	if (y->left != nullptr)
		y->left->parent = x;
	y->parent = x->parent;
	if (x->parent == nullptr)
		root = y;
	else if (x == x->parent->left)
		x->parent->left = y;
	else
		x->parent->right = y;
	y->left = x;
	x->parent = y;
}

void rotate_right(pconfentry *&root, pconfentry *x) {
	// The mirror image of rotate_left: x must have a left child, and that child's right subtree
	// moves over to x.
	pconfentry *y = x->left;
	x->left = y->right;
	if (y->right != nullptr)
		y->right->parent = x;
	y->parent = x->parent;
	if (x->parent == nullptr)
		root = y;
	else if (x == x->parent->right)
		x->parent->right = y;
	else
		x->parent->left = y;
	y->right = x;
	x->parent = y;
}

pconfentry *rb_find(const pconfentry *container, const char *key) {
	// Valid for blocks and arrays alone; callers check the type before they come here. The descent
	// uses the same comparison as rb_insert, so both follow the same path for a key.
	pconfentry *n = container->value.entries.root;
	while (n != nullptr) {
		int c = keycmp(key, n->key);
		if (c == 0)
			return n;
		n = c < 0 ? n->left : n->right;
	}
	return nullptr;
}

// Inserts z (which carries a key); returns false, changing nothing, when a
// member with that key exists.
bool rb_insert(pconfentry *container, pconfentry *z) {
	// A reference into the container, so that rotations which replace the root update the
	// container directly.
	pconfentry *&root = container->value.entries.root;
	pconfentry *parent = nullptr;
	pconfentry *n = root;
	// Keeps the result of the last comparison, which tells on which side of parent the new node
	// belongs.
	int c = 0;
	while (n != nullptr) {
		parent = n;
		c = keycmp(z->key, n->key);
		if (c == 0)
			return false;
		n = c < 0 ? n->left : n->right;
	}
	z->parent = parent;
	z->left = z->right = nullptr;
	// A red node leaves the number of black nodes on every path unchanged. The one rule it can
	// break is that a red node has no red parent, and the loop below repairs that.
	z->color = RB_RED;
	if (parent == nullptr)
		root = z;
	else if (c < 0)
		parent->left = z;
	else
		parent->right = z;

	while ((parent = z->parent) != nullptr && parent->color == RB_RED) {
		// The grandparent exists: parent is red, and the root is black whenever an insertion
		// starts.
		pconfentry *gp = parent->parent;
		if (parent == gp->left) {
			pconfentry *uncle = gp->right;
			// With a red uncle, recolouring is enough here: both children of gp become black and
			// gp red. That may put two reds in a row higher up, so the loop goes on from gp.
			if (uncle != nullptr && uncle->color == RB_RED) {
				uncle->color = RB_BLACK;
				parent->color = RB_BLACK;
				gp->color = RB_RED;
				z = gp;
				continue;
			}
			// z is an inner grandchild. Rotating the parent first puts the two red nodes in one
			// line, which the rotation of gp needs; z and parent then swap roles.
			if (z == parent->right) {
				rotate_left(root, parent);
				z = parent;
				parent = z->parent;
			}
			// Parent becomes the black top of this subtree with z and gp as its red children. The
			// black count is as before, and the loop ends as z now has a black parent.
			parent->color = RB_BLACK;
			gp->color = RB_RED;
			rotate_right(root, gp);
		} else {
			// The same three cases with left and right exchanged.
			pconfentry *uncle = gp->left;
			if (uncle != nullptr && uncle->color == RB_RED) {
				uncle->color = RB_BLACK;
				parent->color = RB_BLACK;
				gp->color = RB_RED;
				z = gp;
				continue;
			}
			if (z == parent->left) {
				rotate_right(root, parent);
				z = parent;
				parent = z->parent;
			}
			parent->color = RB_BLACK;
			gp->color = RB_RED;
			rotate_left(root, gp);
		}
	}
	// The root may be red here, either as the first node of the tree or after the recolouring step
	// reached it.
	root->color = RB_BLACK;
	return true;
}

// Missing children count as black leaves, which lets the erase code ask about a null child without
// a special case.
bool is_black(const pconfentry *n) { return n == nullptr || n->color == RB_BLACK; }

// Repairs the tree after a black node was taken out: paths through x are one black node short. x
// may be null, so its parent is passed separately. A red x ends the loop at once, as painting it
// black makes up the shortage.
void rb_erase_fixup(pconfentry *&root, pconfentry *parent, pconfentry *x) {
	while (is_black(x) && x != root) {
		if (parent->left == x) {
			// The sibling w cannot be null: the paths on x's side lack a black node that those on
			// w's side still have.
			pconfentry *w = parent->right;
			// A red sibling has black children. This rotation makes one of them the new sibling,
			// so the cases below can rely on a black w.
			if (w->color == RB_RED) {
				w->color = RB_BLACK;
				parent->color = RB_RED;
				rotate_left(root, parent);
				w = parent->right;
			}
			// No red node is near enough to help. Making w red shortens its side as well, so the
			// shortage now belongs to the parent and the loop moves up one level.
			if (is_black(w->left) && is_black(w->right)) {
				w->color = RB_RED;
				x = parent;
				parent = x->parent;
			} else {
				// The red child of w is the one nearer to x. This rotation turns it into the
				// farther position, which the final step requires.
				if (is_black(w->right)) {
					if (w->left != nullptr)
						w->left->color = RB_BLACK;
					w->color = RB_RED;
					rotate_right(root, w);
					w = parent->right;
				}
				// w takes over the parent's place and colour, and the parent joins x's side as an
				// extra black node. The far red child turns black to replace w on its own side, so
				// all counts match again.
				w->color = parent->color;
				parent->color = RB_BLACK;
				if (w->right != nullptr)
					w->right->color = RB_BLACK;
				rotate_left(root, parent);
				// Setting x to the root makes the last statement of the function blacken the root,
				// not the node that was short.
				x = root;
				break;
			}
		} else {
			// The mirror case for x on the right, with the sibling on the left.
			pconfentry *w = parent->left;
			if (w->color == RB_RED) {
				w->color = RB_BLACK;
				parent->color = RB_RED;
				rotate_right(root, parent);
				w = parent->left;
			}
			if (is_black(w->left) && is_black(w->right)) {
				w->color = RB_RED;
				x = parent;
				parent = x->parent;
			} else {
				if (is_black(w->left)) {
					if (w->right != nullptr)
						w->right->color = RB_BLACK;
					w->color = RB_RED;
					rotate_left(root, w);
					w = parent->left;
				}
				w->color = parent->color;
				parent->color = RB_BLACK;
				if (w->left != nullptr)
					w->left->color = RB_BLACK;
				rotate_right(root, parent);
				x = root;
				break;
			}
		}
	}
	// x is null here when the erased node was the last one of the tree.
	if (x != nullptr)
		x->color = RB_BLACK;
}

// Replaces the child link that pointed at old by nw.
void replace_child(pconfentry *&root, pconfentry *parent, pconfentry *old, pconfentry *nw) {
	// Changes the downward link alone. Callers set the parent pointer of nw themselves, as nw may
	// be null.
	if (parent == nullptr)
		root = nw;
	else if (parent->left == old)
		parent->left = nw;
	else
		parent->right = nw;
}

void rb_erase(pconfentry *container, pconfentry *z) {
	pconfentry *&root = container->value.entries.root;
	pconfentry *child;
	pconfentry *parent;
	int32_t color;
	// With at most one child, that child moves up into z's place. color records the colour that
	// disappears from the tree, and parent the node below which it is missing.
	if (z->left == nullptr || z->right == nullptr) {
		child = z->left != nullptr ? z->left : z->right;
		parent = z->parent;
		color = z->color;
		if (child != nullptr)
			child->parent = parent;
		replace_child(root, parent, z, child);
	} else {
		// Splice out the successor and put it in z's place.
		pconfentry *s = z->right;
		while (s->left != nullptr)
			s = s->left;
		// The successor has no left child, so its right child, possibly null, can take its place.
		child = s->right;
		parent = s->parent;
		// The colour lost is that of s at its old position, since s later takes on z's colour. It
		// has to be saved before that.
		color = s->color;
		if (child != nullptr)
			child->parent = parent;
		replace_child(root, parent, s, child);
		// When s is z's own right child, child ends up directly below s, so the repair must start
		// from s and not from z, which is leaving the tree.
		if (s->parent == z)
			parent = s;
		s->left = z->left;
		// If s was z's right child, replace_child has already put child into z->right, so this
		// gives s its own former child back rather than a link to itself.
		s->right = z->right;
		s->parent = z->parent;
		s->color = z->color;
		replace_child(root, z->parent, z, s);
		s->left->parent = s;
		// The right side can be empty when s was z's right child and had no child. Otherwise this
		// also corrects the parent of a child that was pointed at z above.
		if (s->right != nullptr)
			s->right->parent = s;
	}
	// Taking out a red node changes no black count, so the repair is needed for a black one alone.
	if (color == RB_BLACK)
		rb_erase_fixup(root, parent, child);
	z->left = z->right = z->parent = nullptr;
}

pconfentry *leftmost(pconfentry *n) {
	if (n == nullptr)
		return nullptr;
	while (n->left != nullptr)
		n = n->left;
	return n;
}

// ---- entries -----------------------------------------------------------

void free_members(pconfentry *n);

void free_entry(pconfentry *e) {
	// Releases the entry with everything below it but does not unlink it from its container.
	// Members go first, then the texts that have blocks of their own, and the record last. Texts
	// marked in store were carved from the arena and must not be given to free_text.
	if (is_container(e)) {
		free_members(e->value.entries.root);
		e->value.entries.root = nullptr;
		e->cnt = 0;
	} else if (e->type == PCONF_STRING && (e->store & PCONF_STORE_STR) == 0) {
		free_text(e->value.str);
	}
	if ((e->store & PCONF_STORE_KEY) == 0)
		free_text(e->key);
	if (e->arena != nullptr)
		arena_drop(e);
	else
		zul_free(e, sizeof(pconfentry));
}

// Releases a whole member tree (no rebalancing: every node goes).
void free_members(pconfentry *n) {
	while (n != nullptr) {
		// Recursion covers the left side and the loop the right side. The right link is read
		// before free_entry, since the node is gone or poisoned afterwards.
		free_members(n->left);
		pconfentry *right = n->right;
		free_entry(n);
		n = right;
	}
}

// Inserts e into container; false when the key exists.
bool attach(pconfentry *container, pconfentry *e) {
	// Keeps cnt equal to the number of nodes in the tree. On a duplicate key nothing is changed
	// and e still belongs to the caller.
	if (!rb_insert(container, e))
		return false;
	container->cnt++;
	return true;
}

void detach(pconfentry *container, pconfentry *e) {
	// e must be a member of this very container. It is unlinked but not freed, so the caller still
	// has to release it.
	ZUL_ASSERT(container->cnt > 0);
	rb_erase(container, e);
	container->cnt--;
}

// Formats a path. Returns its length, or -1 when it has 512 characters or
// more (or no format was given).
int format_path(char (&buf)[PCONF_PATH_MAX], const char *fmt, va_list va) {
	if (fmt == nullptr)
		return -1;
	int n = zul_vsnprintf(buf, sizeof(buf), fmt, va);
	// A result at or above the buffer size means the text was cut. It is refused, since a
	// shortened path could name a different entry.
	if (n < 0 || n >= PCONF_PATH_MAX)
		return -1;
	// A formatted NUL ends the path.
	return static_cast<int>(strnlen(buf, sizeof(buf)));
}

// Resolves text[0..len) component by component from the root. In create
// mode missing components become empty blocks. A trailing dot adds no
// component; an empty text is the one component "".
int walk(const pconf *pc, const char *text, size_t len, bool create, pconfentry **out) {
	// For "a.b.c" the rounds look up "a", "b" and "c", each in the entry found before. An empty
	// component in the middle, as in "a..b", is looked up as the key "".
	pconfentry *cur = pc->root;
	size_t pos = 0;
	for (;;) {
		size_t dot = pos;
		while (dot < len && text[dot] != '.')
			dot++;
		// True at the end of the text and also when just a dot is left: for "a.b." the dot is at 3
		// and the length is 4, so "b" is the last component.
		bool last = dot >= len || dot + 1 == len;
		// A scalar on the way has no members. The check must come before rb_find, which reads the
		// member tree without looking at the type.
		if (!is_container(cur))
			return ZULN_NOENT;
		char key[PCONF_LOOKUP_KEYMAX + 1];
		// Over-long components are cut to the lookup limit rather than refused.
		size_t klen = dot - pos;
		if (klen > PCONF_LOOKUP_KEYMAX)
			klen = PCONF_LOOKUP_KEYMAX;
		memcpy(key, text + pos, klen);
		key[klen] = '\0';
		pconfentry *m = rb_find(cur, key);
		if (m == nullptr) {
			if (!create)
				return ZULN_NOENT;
			// The entry is linked at once, so blocks created for the first components stay in the
			// document even if the caller fails later.
			m = _pconf_newentry(PCONF_BLOCK, key);
			m->inarray = cur->type == PCONF_ARRAY;
			attach(cur, m);
		}
		cur = m;
		if (last)
			break;
		pos = dot + 1;
	}
	*out = cur;
	return 0;
}

// Creating needs both the caller's request and the document's PCONF_CREATEMISSING flag; with
// either one absent, a missing component is an error.
bool create_mode(const pconf *pc, int create) { return create != 0 && (pc->flags & PCONF_CREATEMISSING) != 0; }

int lookupv(const pconf *pc, int create, pconfentry **out, const char *fmt, va_list va) {
	if (pc == nullptr || out == nullptr || fmt == nullptr)
		return ZULN_FAULT;
	char path[PCONF_PATH_MAX];
	int n = format_path(path, fmt, va);
	// An over-long path is ZULN_INVALARG here, while addv and pconf_removev answer ZULN_NOSPC for
	// it.
	if (n < 0)
		return ZULN_INVALARG;
	if (n == 0)
		return ZULN_NOENT; // no component names nothing
	return walk(pc, path, static_cast<size_t>(n), create_mode(pc, create), out);
}

const pconfentry *findv(const pconf *pc, const char *fmt, va_list va) {
	pconfentry *e = nullptr;
	// A null document, a bad path and a missing entry all become null here, so the getters return
	// their default in each of these cases.
	if (lookupv(pc, 0, &e, fmt, va) != 0)
		return nullptr;
	return e;
}

// The document may change from here: its release walks its entries.
void changing(pconf *pc) { pc->arena = nullptr; }

// The addition common to every pconf_add form: resolves the parent (in
// create mode), cuts the key and inserts a new entry of the type. On
// ZULN_DUP *existing receives the member that holds the key.
int addv(pconf *pc, int type, pconfentry **added, pconfentry **existing, const char *fmt, va_list va) {
	if (pc == nullptr || fmt == nullptr)
		return ZULN_FAULT;
	// pc->arena permits pconf_release to drop the blocks without visiting entries, which holds
	// just as long as the tree is as parsed. Forgetting it loses no memory: arena entries carry
	// their own arena pointer, and the last one released frees the arena. It is done before the
	// path is checked, so a failed addition costs the shortcut too.
	changing(pc);
	char path[PCONF_PATH_MAX];
	int n = format_path(path, fmt, va);
	if (n < 0)
		return ZULN_NOSPC;
	// The last dot separates parent and new key: "a.b.c" adds "c" to the entry "a.b". Without a
	// dot the root is the parent.
	const char *dot = static_cast<const char *>(memrchr(path, '.', static_cast<size_t>(n)));
	pconfentry *parent = pc->root;
	const char *key = path;
	if (dot != nullptr) {
		int rc = walk(pc, path, static_cast<size_t>(dot - path), create_mode(pc, 1), &parent);
		if (rc != 0)
			return rc;
		key = dot + 1;
	}
	// The direct parent is a scalar. A scalar further up the path has already given ZULN_NOENT in
	// walk.
	if (!is_container(parent))
		return ZULN_INVAL;
	char k[PCONF_ADD_KEYMAX + 1];
	// The key is cut before the search, to the same limit as in _pconf_newentry, so a duplicate is
	// found by the key as it would be stored.
	size_t klen = strlen(key);
	if (klen > PCONF_ADD_KEYMAX)
		klen = PCONF_ADD_KEYMAX;
	memcpy(k, key, klen);
	k[klen] = '\0';
	pconfentry *m = rb_find(parent, k);
	if (m != nullptr) {
		if (existing != nullptr)
			*existing = m;
		return ZULN_DUP;
	}
	pconfentry *e = _pconf_newentry(type, k);
	e->inarray = parent->type == PCONF_ARRAY;
	// The result can be ignored, as rb_find has just shown that the key is free. The value is
	// still zero, and the caller fills it in.
	attach(parent, e);
	*added = e;
	return 0;
}

// Gives a scalar entry a type and value; a string value is copied.
// The new text is copied before the old one goes: it may be the old one.
// A string carved from the entry's arena is left there, and the new value
// takes a block of its own, whatever the new type.
void set_value(pconfentry *e, int type, const pconfvalue &v) {
	// Remembers the old text if it has its own block. This must be worked out before value, type
	// and store change below.
	char *old = e->type == PCONF_STRING && (e->store & PCONF_STORE_STR) == 0 ? e->value.str : nullptr;
	e->value = pconfvalue{};
	if (type == PCONF_STRING)
		e->value.str = copy_text(v.str != nullptr ? v.str : "");
	else
		e->value = v;
	e->type = type;
	// A new string has its own block, so the mark for carved text must go; with it still set,
	// free_entry would leave the copy unreleased.
	e->store &= static_cast<uint16_t>(~PCONF_STORE_STR);
	free_text(old);
}

// Double to integer with truncation toward zero, saturating where the
// value does not fit (and 0 for NaN), so that no conversion is undefined.
int64_t dbl_to_i64(double d) {
	// NaN is the one value that differs from itself.
	if (d != d)
		return 0;
	// 2^63 is exact as a double, whereas the largest int64_t is not; hence >= here and a strict
	// comparison for the lower bound, which is exact.
	if (d >= 9223372036854775808.0)
		return std::numeric_limits<int64_t>::max();
	if (d < -9223372036854775808.0)
		return std::numeric_limits<int64_t>::min();
	return static_cast<int64_t>(d);
}

uint64_t dbl_to_u64(double d) {
	if (d != d)
		return 0;
	// Negative values go through the signed conversion and wrap: -1.0 gives 18446744073709551615,
	// and -0.5 gives 0.
	if (d < 0)
		return static_cast<uint64_t>(dbl_to_i64(d));
	if (d >= 18446744073709551616.0)
		return std::numeric_limits<uint64_t>::max();
	return static_cast<uint64_t>(d);
}

// Plain ASCII arithmetic, so the result does not depend on the locale.
int ascii_lower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// True when text begins with word (ASCII case ignored).
bool starts_with_nocase(const char *text, const char *word) {
	// Text alone is lowered, so word has to be given in lower case.
	for (; *word != '\0'; word++, text++) {
		if (*text == '\0' || ascii_lower(static_cast<unsigned char>(*text)) != *word)
			return false;
	}
	return true;
}

bool equals_nocase(const char *text, const char *word) {
	size_t n = strlen(word);
	return strlen(text) == n && starts_with_nocase(text, word);
}

void put_text(char *buf, size_t size, const char *s, size_t len) {
	// With size 0 there is no room even for the terminator, and buf may be null. Otherwise the
	// text is cut to fit and terminated, with no sign to the caller that it was cut.
	if (size == 0)
		return;
	size_t n = len < size - 1 ? len : size - 1;
	memcpy(buf, s, n);
	buf[n] = '\0';
}

} // namespace

// ---- library-internal --------------------------------------------------

pconfentry *_pconf_newentry(int type, const char *key) {
	// The zero fill is relied upon: it gives an empty member tree, a count of 0, no arena and no
	// store marks, so free_entry treats the record and its texts as separate blocks.
	pconfentry *e = static_cast<pconfentry *>(zul_alloc(sizeof(pconfentry), ZULM_SLEEP | ZULM_PAGE | ZULM_ZERO));
	e->type = type;
	// The root has no key, and neither has an entry meant for an array, which _pconf_addtoentry
	// numbers itself.
	if (key != nullptr)
		e->key = copy_cut(key, strlen(key), PCONF_ADD_KEYMAX);
	return e;
}

int _pconf_addtoentry(pconfentry *parent, pconfentry *entry) {
	if (parent == nullptr || entry == nullptr)
		return ZULN_FAULT;
	if (parent->type == PCONF_BLOCK) {
		// A block member is found by its key alone, and rb_insert reads the key without a null
		// check.
		ZUL_ASSERT_TEXT(entry->key != nullptr, "block member without a key");
		if (!attach(parent, entry))
			return ZULN_DUP;
		return 0;
	}
	if (parent->type == PCONF_ARRAY) {
		ZUL_ASSERT_TEXT(entry->key == nullptr, "array member with a key");
		// The key of an array member is the member count in decimal, so the first three are "0",
		// "1" and "2". The tree orders them as text, which places "10" between "1" and "2".
		char idx[16];
		*std::to_chars(idx, idx + sizeof(idx) - 1, parent->cnt).ptr = '\0';
		entry->key = copy_text(idx);
		// Can fail after a removal, since the remaining members keep their keys: with "0" taken
		// from "0", "1", "2" the count is 2, and "2" is still in use.
		if (!attach(parent, entry)) {
			// Gives the entry back as it came, without a key, so that the caller can release it or
			// try again.
			free_text(entry->key);
			entry->key = nullptr;
			return ZULN_DUP;
		}
		return 0;
	}
	return ZULN_INVAL;
}

// The parse's insertion, one per member: the descent and the rebalancing
// are inlined here rather than called.
__attribute__((flatten)) int _pconf_insert(pconfentry *container, pconfentry *entry) {
	return attach(container, entry) ? 0 : ZULN_DUP;
}

void _pconf_arena_adopt(pconf *pc, pconfarena *a) {
	// One that holds nothing but its creator's hold goes at the unhold.
	if (a->live > 1)
		pc->arena = a;
}

pconfarena *_pconf_arena_create(size_t hint) {
	pconfarena *a = static_cast<pconfarena *>(zul_alloc(sizeof(pconfarena), ZULM_SLEEP | ZULM_PAGE | ZULM_ZERO));
	// The hint is limited first and then rounded down to a multiple of 16. A hint of 100 gives
	// 4096, 5000 gives 4992, and 1000000 gives 262144.
	const size_t size = std::clamp(hint, ARENA_MINBLOCK, ARENA_MAXBLOCK) & ~size_t{15};
	a->blocksize = size;
	// While the arena is being filled, this hold keeps it alive even if the entries carved so far
	// are released again. It ends with _pconf_arena_unhold.
	a->live = 1; // the creator's hold
	arena_use(a, arena_block(size));
	return a;
}

void _pconf_arena_grow(pconfarena *a, size_t size) {
	// Entry records stay aligned: a block's size is a multiple of 16 and
	// texts are carved from the other end.
	const size_t need = (size + 15) & ~size_t{15};
	arena_use(a, arena_block(std::max(a->blocksize, need)));
}

void _pconf_arena_unhold(pconfarena *a) {
	// Ends the creator's hold. If entries are still alive the arena stays, and arena_drop frees it
	// with the last of them, unless pconf_release discards it whole.
	ZUL_ASSERT(a->live > 0);
	if (--a->live == 0)
		arena_free(a);
}

void _pconf_freeentry(pconfentry *entry) {
	// The entry must not be linked into a container any more, as the container would keep a
	// pointer to it.
	if (entry != nullptr)
		free_entry(entry);
}

pconfentry *_pconf_first(const pconfentry *container) {
	// Null for a null pointer, a scalar or an empty container, so a loop with _pconf_next can
	// start from the result without checking the type.
	if (container == nullptr || !is_container(container))
		return nullptr;
	return leftmost(container->value.entries.root);
}

pconfentry *_pconf_next(const pconfentry *e) {
	// The next key in order is the leftmost one of the right subtree. Without such a subtree it is
	// the first ancestor reached from its left side; null is returned after the last member.
	// rb_erase clears the links, so fetch the next member before removing e.
	if (e->right != nullptr)
		return leftmost(e->right);
	const pconfentry *n = e;
	while (n->parent != nullptr && n == n->parent->right)
		n = n->parent;
	return n->parent;
}

// ---- exported ------------------------------------------------------------

extern "C" {

int korvaneentrycompare(const pconfentry *a, const pconfentry *b) {
	// A missing key counts as the empty text, which allows the root to be compared too.
	return keycmp(a->key != nullptr ? a->key : "", b->key != nullptr ? b->key : "");
}

int pconf_create(pconf **out) {
	if (out == nullptr)
		return ZULN_FAULT;
	pconf *pc = static_cast<pconf *>(zul_alloc(sizeof(pconf), ZULM_SLEEP | ZULM_PAGE | ZULM_ZERO));
	// The root is a block without a key. The zero-filled flags mean that missing components are
	// not created until pconf_setcreatemissing turns that on.
	pc->root = _pconf_newentry(PCONF_BLOCK, nullptr);
	*out = pc;
	return 0;
}

int pconf_setcreatemissing(pconf *pc, int on) {
	if (pc == nullptr)
		return ZULN_FAULT;
	if (on)
		pc->flags |= PCONF_CREATEMISSING;
	else
		pc->flags &= ~PCONF_CREATEMISSING;
	return 0;
}

int pconf_release(pconf **pcp) {
	if (pcp == nullptr || *pcp == nullptr)
		return ZULN_FAULT;
	pconf *pc = *pcp;
	*pcp = nullptr;
	// Set by _pconf_arena_adopt and cleared by the calls that may change the tree. The live count
	// is not consulted here, since all entries go at once.
	if (pc->arena != nullptr) {
		// As parsed: the root holds nothing but the arena's entries, which
		// go with their blocks, unvisited.
		zul_free(pc->root, sizeof(pconfentry));
		arena_free(pc->arena);
	} else if (pc->root != nullptr) {
		// The ordinary way: every entry is visited, and those from an arena are counted off until
		// the last one frees its blocks.
		free_entry(pc->root);
	}
	zul_free(pc, sizeof(pconf));
	return 0;
}

int pconf_merge(pconf *pc, pconf **pc2p, const char *key, const char *fmt, ...) {
	if (pc == nullptr || pc2p == nullptr || *pc2p == nullptr || fmt == nullptr)
		return ZULN_FAULT;
	pconf *pc2 = *pc2p;
	// Grafting the root below itself would make a cycle, and freeing pc2 would free the target
	// document.
	if (pc2 == pc)
		return ZULN_INVAL; // a document cannot hold itself
	changing(pc);
	pconfentry *target = nullptr;
	va_list va;
	va_start(va, fmt);
	// An empty path is ZULN_NOENT here, so the root itself cannot be the target by way of an empty
	// path.
	int rc = lookupv(pc, 0, &target, fmt, va);
	va_end(va);
	if (rc != 0)
		return rc;
	// The root entry of the second document becomes the new member, so its whole tree moves
	// without being copied.
	pconfentry *graft = pc2->root;
	if (target->type == PCONF_BLOCK) {
		if (key == nullptr)
			return ZULN_FAULT;
		// Tested before the key is copied, so on a duplicate both documents keep their contents
		// and the caller still owns pc2.
		if (rb_find(target, key) != nullptr)
			return ZULN_DUP;
		graft->key = copy_text(key);
		attach(target, graft);
	} else if (target->type == PCONF_ARRAY) {
		// The array gives the graft its number as a key. On failure the root is keyless again and
		// the second document remains usable.
		rc = _pconf_addtoentry(target, graft);
		if (rc != 0)
			return rc;
		graft->inarray = 1;
	} else {
		// Nothing can be grafted onto a scalar; the caller keeps the document.
		return ZULN_INVAL;
	}
	// Just the outer record of pc2 is freed. Entries that came from its arena keep that arena
	// alive through its live count, so dropping the pointer with pc2 is enough.
	pc2->root = nullptr;
	zul_free(pc2, sizeof(pconf));
	*pc2p = nullptr;
	return 0;
}

int pconf_removev(pconf *pc, const char *fmt, va_list va) {
	if (pc == nullptr || fmt == nullptr)
		return ZULN_FAULT;
	changing(pc);
	char path[PCONF_PATH_MAX];
	int n = format_path(path, fmt, va);
	if (n < 0)
		return ZULN_NOSPC;
	const char *dot = static_cast<const char *>(memrchr(path, '.', static_cast<size_t>(n)));
	if (dot == nullptr)
		return ZULN_INVALARG; // members of the root cannot be removed
	pconfentry *parent = nullptr;
	int rc = walk(pc, path, static_cast<size_t>(dot - path), false, &parent);
	if (rc != 0)
		return rc;
	// The path up to the last dot leads to a scalar, which has no members to remove.
	if (!is_container(parent))
		return ZULN_INVALARG;
	pconfentry *m = rb_find(parent, dot + 1);
	if (m == nullptr)
		return ZULN_NOENT;
	// Unlinking must come first, as free_entry leaves the container's links and count alone. In an
	// array the other members keep their numbers.
	detach(parent, m);
	free_entry(m);
	return 0;
}

// As with the other variadic forms here, the work is done by the form that takes a va_list, and
// this one sets the list up and ends it.
int pconf_remove(pconf *pc, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int rc = pconf_removev(pc, fmt, va);
	va_end(va);
	return rc;
}

// The entry handed out may be changed by the caller.
int pconf_getentryv(pconf *pc, int create, pconfentry **out, const char *fmt, va_list va) {
	// Done before the lookup, because the caller gets a pointer through which the tree can be
	// altered unnoticed. The null check is needed as changing writes to pc; lookupv then reports
	// the null document.
	if (pc != nullptr)
		changing(pc);
	return lookupv(pc, create, out, fmt, va);
}

int pconf_getentry(pconf *pc, int create, pconfentry **out, const char *fmt, ...) {
	if (pc != nullptr)
		changing(pc);
	va_list va;
	va_start(va, fmt);
	int rc = lookupv(pc, create, out, fmt, va);
	va_end(va);
	return rc;
}

int pconf_getcount(const pconf *pc, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	const pconfentry *e = findv(pc, fmt, va);
	va_end(va);
	// -1 means that nothing was found. An empty container gives 0, as does a scalar, whose count
	// stays at the zero it was created with.
	return e == nullptr ? -1 : e->cnt;
}

const char *pconf_getentryname(const pconf *pc, int index, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	const pconfentry *e = findv(pc, fmt, va);
	va_end(va);
	if (e == nullptr || !is_container(e) || index < 0 || index >= e->cnt)
		return nullptr;
	// Steps through the members in key order, so listing a container by rising index costs
	// quadratic time. For an array the index is the position in that order: with eleven members,
	// index 2 gives "10". The name returned belongs to the entry and lasts no longer than it.
	const pconfentry *m = _pconf_first(e);
	for (int i = 0; i < index && m != nullptr; i++)
		m = _pconf_next(m);
	return m == nullptr ? nullptr : m->key;
}

// An entry of any type counts, including one that holds null.
int pconf_existsv(const pconf *pc, const char *fmt, va_list va) { return findv(pc, fmt, va) != nullptr; }

int pconf_exists(const pconf *pc, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int r = pconf_existsv(pc, fmt, va);
	va_end(va);
	return r;
}

int pconf_isblockv(const pconf *pc, const char *fmt, va_list va) {
	const pconfentry *e = findv(pc, fmt, va);
	return e != nullptr && e->type == PCONF_BLOCK;
}

int pconf_isblock(const pconf *pc, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int r = pconf_isblockv(pc, fmt, va);
	va_end(va);
	return r;
}

int pconf_isarrayv(const pconf *pc, const char *fmt, va_list va) {
	const pconfentry *e = findv(pc, fmt, va);
	return e != nullptr && e->type == PCONF_ARRAY;
}

int pconf_isarray(const pconf *pc, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int r = pconf_isarrayv(pc, fmt, va);
	va_end(va);
	return r;
}

int pconf_tostring(const pconf *pc, char *buf, size_t size, const char *fmt, ...) {
	// A null buffer is accepted together with size 0; put_text then writes nothing and the call
	// merely tells whether the path can be resolved.
	if (buf == nullptr && size > 0)
		return ZULN_FAULT;
	pconfentry *e = nullptr;
	va_list va;
	va_start(va, fmt);
	int rc = lookupv(pc, 0, &e, fmt, va);
	va_end(va);
	if (rc != 0)
		return rc;
	char num[400];
	size_t n;
	switch (e->type) {
	case PCONF_BLOCK:
		put_text(buf, size, "<block>", 7);
		return 0;
	case PCONF_ARRAY:
		put_text(buf, size, "<array>", 7);
		return 0;
	case PCONF_STRING:
		put_text(buf, size, e->value.str, strlen(e->value.str));
		return 0;
	case PCONF_NUMBER:
		n = static_cast<size_t>(_json_fmtdouble(num, sizeof(num), 'f', e->value.num));
		break;
	// std::to_chars writes no terminator. The length comes from the end pointer it returns, and
	// put_text adds the terminator.
	case PCONF_U64:
		n = static_cast<size_t>(std::to_chars(num, num + sizeof(num), e->value.u64).ptr - num);
		break;
	case PCONF_I64:
		n = static_cast<size_t>(std::to_chars(num, num + sizeof(num), e->value.i64).ptr - num);
		break;
	case PCONF_BOOL:
		n = static_cast<size_t>(std::to_chars(num, num + sizeof(num), e->value.b).ptr - num);
		break;
	case PCONF_NULL:
		put_text(buf, size, "<null>", 6);
		return 0;
	default:
		return ZULN_ERR;
	}
	put_text(buf, size, num, n);
	return 0;
}

// ---- typed getters -------------------------------------------------------

uint32_t pconf_getu32v(const pconf *pc, uint32_t def, const char *fmt, va_list va) {
	const pconfentry *e = findv(pc, fmt, va);
	if (e == nullptr)
		return def;
	// Numbers are converted, a null entry gives 0, and strings and containers give the default; a
	// text such as "12" is not parsed here.
	switch (e->type) {
	case PCONF_NUMBER:
		// Truncates to 64 bits and keeps the low 32: -1.5 gives 4294967295, and 4294967298.0 gives
		// 2.
		return static_cast<uint32_t>(dbl_to_i64(e->value.num));
	case PCONF_U64:
		return static_cast<uint32_t>(e->value.u64);
	case PCONF_I64:
		return static_cast<uint32_t>(e->value.i64);
	case PCONF_BOOL:
		return static_cast<uint32_t>(e->value.b);
	case PCONF_NULL:
		return 0;
	default:
		return def;
	}
}

uint32_t pconf_getu32(const pconf *pc, uint32_t def, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	uint32_t r = pconf_getu32v(pc, def, fmt, va);
	va_end(va);
	return r;
}

int32_t pconf_get32v(const pconf *pc, int32_t def, const char *fmt, va_list va) {
	const pconfentry *e = findv(pc, fmt, va);
	if (e == nullptr)
		return def;
	switch (e->type) {
	case PCONF_NUMBER:
		// The low 32 bits are read as a signed value, so 3000000000.0 gives -1294967296.
		return static_cast<int32_t>(static_cast<uint32_t>(dbl_to_i64(e->value.num)));
	case PCONF_U64:
		return static_cast<int32_t>(static_cast<uint32_t>(e->value.u64));
	case PCONF_I64:
		return static_cast<int32_t>(static_cast<uint32_t>(e->value.i64));
	case PCONF_BOOL:
		return e->value.b;
	case PCONF_NULL:
		return 0;
	default:
		return def;
	}
}

int32_t pconf_get32(const pconf *pc, int32_t def, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int32_t r = pconf_get32v(pc, def, fmt, va);
	va_end(va);
	return r;
}

uint64_t pconf_getu64v(const pconf *pc, uint64_t def, const char *fmt, va_list va) {
	const pconfentry *e = findv(pc, fmt, va);
	if (e == nullptr)
		return def;
	switch (e->type) {
	case PCONF_NUMBER:
		// Unlike the 32-bit getters this covers the full unsigned range; a negative number wraps
		// as in dbl_to_u64.
		return dbl_to_u64(e->value.num);
	case PCONF_U64:
		return e->value.u64;
	case PCONF_I64:
		return static_cast<uint64_t>(e->value.i64);
	case PCONF_BOOL:
		return static_cast<uint64_t>(static_cast<int64_t>(e->value.b));
	case PCONF_NULL:
		return 0;
	default:
		return def;
	}
}

uint64_t pconf_getu64(const pconf *pc, uint64_t def, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	uint64_t r = pconf_getu64v(pc, def, fmt, va);
	va_end(va);
	return r;
}

int64_t pconf_get64v(const pconf *pc, int64_t def, const char *fmt, va_list va) {
	const pconfentry *e = findv(pc, fmt, va);
	if (e == nullptr)
		return def;
	switch (e->type) {
	case PCONF_NUMBER:
		return dbl_to_i64(e->value.num);
	case PCONF_U64:
		// Values of 2^63 and above turn negative: the largest uint64_t gives -1.
		return static_cast<int64_t>(e->value.u64);
	case PCONF_I64:
		return e->value.i64;
	case PCONF_BOOL:
		return e->value.b;
	case PCONF_NULL:
		return 0;
	default:
		return def;
	}
}

int64_t pconf_get64(const pconf *pc, int64_t def, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int64_t r = pconf_get64v(pc, def, fmt, va);
	va_end(va);
	return r;
}

double pconf_getdblv(const pconf *pc, double def, const char *fmt, va_list va) {
	const pconfentry *e = findv(pc, fmt, va);
	if (e == nullptr)
		return def;
	switch (e->type) {
	case PCONF_NUMBER:
		return e->value.num;
	case PCONF_U64:
		// A double holds integers exactly up to 2^53. Beyond that the result is rounded, so
		// 9007199254740993 becomes 9007199254740992.
		return static_cast<double>(e->value.u64);
	case PCONF_I64:
		return static_cast<double>(e->value.i64);
	case PCONF_BOOL:
		return e->value.b;
	case PCONF_NULL:
		return 0.0;
	default:
		return def;
	}
}

double pconf_getdbl(const pconf *pc, double def, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	double r = pconf_getdblv(pc, def, fmt, va);
	va_end(va);
	return r;
}

int pconf_getboolv(const pconf *pc, int def, const char *fmt, va_list va) {
	const pconfentry *e = findv(pc, fmt, va);
	if (e == nullptr)
		return def;
	switch (e->type) {
	case PCONF_NUMBER:
		// Any fraction counts as true, so 0.5 gives 1. NaN does too, since it is unequal to 0.
		return e->value.num != 0.0;
	case PCONF_U64:
		return e->value.u64 != 0;
	case PCONF_I64:
		return e->value.i64 != 0;
	case PCONF_BOOL:
		// Handed back as stored. pconf_addbool does not reduce its value to 0 or 1, so test the
		// result for zero instead of comparing it with 1.
		return e->value.b;
	case PCONF_NULL:
		return 0;
	default:
		return def;
	}
}

int pconf_getbool(const pconf *pc, int def, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int r = pconf_getboolv(pc, def, fmt, va);
	va_end(va);
	return r;
}

const char *pconf_getstrv(const pconf *pc, const char *def, const char *fmt, va_list va) {
	const pconfentry *e = findv(pc, fmt, va);
	// A null entry gives the default here, while the numeric getters turn it into 0.
	if (e == nullptr || e->type != PCONF_STRING)
		return def;
	// Points into the entry and is not a copy: it must not be used once the value is changed or
	// the document released.
	return e->value.str;
}

const char *pconf_getstr(const pconf *pc, const char *def, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	const char *r = pconf_getstrv(pc, def, fmt, va);
	va_end(va);
	return r;
}

// ---- additions -----------------------------------------------------------

int pconf_addblockv(pconf *pc, const char *fmt, va_list va) {
	pconfentry *e = nullptr;
	return addv(pc, PCONF_BLOCK, &e, nullptr, fmt, va);
}

int pconf_addblock(pconf *pc, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int rc = pconf_addblockv(pc, fmt, va);
	va_end(va);
	return rc;
}

int pconf_addarrayv(pconf *pc, const char *fmt, va_list va) {
	pconfentry *e = nullptr;
	return addv(pc, PCONF_ARRAY, &e, nullptr, fmt, va);
}

int pconf_addarray(pconf *pc, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int rc = pconf_addarrayv(pc, fmt, va);
	va_end(va);
	return rc;
}

int pconf_addstrv(pconf *pc, const char *val, const char *fmt, va_list va) {
	// Refused before the entry is made, so that no string entry with a null text is left behind.
	if (val == nullptr)
		return ZULN_FAULT;
	pconfentry *e = nullptr;
	int rc = addv(pc, PCONF_STRING, &e, nullptr, fmt, va);
	// addv leaves the string null, and code such as pconf_tostring reads it without a check, so
	// the copy has to follow at once.
	if (rc == 0)
		e->value.str = copy_text(val);
	return rc;
}

int pconf_addstr(pconf *pc, const char *val, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int rc = pconf_addstrv(pc, val, fmt, va);
	va_end(va);
	return rc;
}

int pconf_addnumv(pconf *pc, double val, const char *fmt, va_list va) {
	pconfentry *e = nullptr;
	int rc = addv(pc, PCONF_NUMBER, &e, nullptr, fmt, va);
	if (rc == 0)
		e->value.num = val;
	return rc;
}

int pconf_addnum(pconf *pc, double val, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int rc = pconf_addnumv(pc, val, fmt, va);
	va_end(va);
	return rc;
}

int pconf_addboolv(pconf *pc, int val, const char *fmt, va_list va) {
	pconfentry *e = nullptr;
	int rc = addv(pc, PCONF_BOOL, &e, nullptr, fmt, va);
	if (rc == 0)
		e->value.b = val;
	return rc;
}

int pconf_addbool(pconf *pc, int val, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int rc = pconf_addboolv(pc, val, fmt, va);
	va_end(va);
	return rc;
}

int pconf_addiv(pconf *pc, int64_t val, const char *fmt, va_list va) {
	pconfentry *e = nullptr;
	int rc = addv(pc, PCONF_I64, &e, nullptr, fmt, va);
	if (rc == 0)
		e->value.i64 = val;
	return rc;
}

int pconf_addi(pconf *pc, int64_t val, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int rc = pconf_addiv(pc, val, fmt, va);
	va_end(va);
	return rc;
}

int pconf_adduv(pconf *pc, uint64_t val, const char *fmt, va_list va) {
	pconfentry *e = nullptr;
	int rc = addv(pc, PCONF_U64, &e, nullptr, fmt, va);
	if (rc == 0)
		e->value.u64 = val;
	return rc;
}

int pconf_addu(pconf *pc, uint64_t val, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int rc = pconf_adduv(pc, val, fmt, va);
	va_end(va);
	return rc;
}

int pconf_addv(pconf *pc, const char *text, const char *fmt, va_list va) {
	pconfentry *e = nullptr;
	// The entry starts out as null and gets its type after the addition has succeeded. An existing
	// key is an error here; pconf_set is the form that overwrites.
	int rc = addv(pc, PCONF_NULL, &e, nullptr, fmt, va);
	if (rc != 0)
		return rc;
	int type = PCONF_NULL;
	pconfvalue v{};
	pconf_detecttype(text, &type, &v);
	set_value(e, type, v);
	return 0;
}

int pconf_add(pconf *pc, const char *text, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int rc = pconf_addv(pc, text, fmt, va);
	va_end(va);
	return rc;
}

int pconf_setv(pconf *pc, const char *text, const char *fmt, va_list va) {
	pconfentry *e = nullptr;
	pconfentry *existing = nullptr;
	int rc = addv(pc, PCONF_NULL, &e, &existing, fmt, va);
	// The key exists already. A scalar is overwritten and may change its type: setting "12" over a
	// string leaves a U64 entry. Containers are refused, as their members would be lost.
	if (rc == ZULN_DUP) {
		if (is_container(existing))
			return ZULN_INVAL;
		e = existing;
	} else if (rc != 0) {
		return rc;
	}
	int type = PCONF_NULL;
	pconfvalue v{};
	pconf_detecttype(text, &type, &v);
	set_value(e, type, v);
	return 0;
}

int pconf_set(pconf *pc, const char *text, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int rc = pconf_setv(pc, text, fmt, va);
	va_end(va);
	return rc;
}

int pconf_updatev(pconf *pc, const char *text, const char *fmt, va_list va) {
	if (text == nullptr)
		return ZULN_FAULT;
	pconfentry *e = nullptr;
	int rc = lookupv(pc, 0, &e, fmt, va);
	if (rc != 0)
		return rc;
	changing(pc);
	pconfvalue v{};
	// Unlike pconf_set, an update keeps the entry's type and converts the text to it. The result
	// goes into a local value, so a text that does not fit leaves the old value in place.
	rc = pconf_cast(text, e->type, &v);
	if (rc != 0)
		return rc;
	set_value(e, e->type, v);
	return 0;
}

int pconf_update(pconf *pc, const char *text, const char *fmt, ...) {
	va_list va;
	va_start(va, fmt);
	int rc = pconf_updatev(pc, text, fmt, va);
	va_end(va);
	return rc;
}

// ---- conversions ---------------------------------------------------------

int pconf_detecttype(const char *text, int *type, pconfvalue *val) {
	int t = PCONF_STRING;
	pconfvalue v{};
	uint64_t u = 0;
	int64_t i = 0;
	char *end = nullptr;
	double d = 0;
	// The order decides the type: a text that both integer parsers accept becomes U64, and the
	// signed form is left for the rest. Numbers come before the words true and false, and whatever
	// matches nothing is a string.
	if (text == nullptr) {
		t = PCONF_NULL;
	} else if (zul_strtou64(text, 0, &u) == 0) {
		t = PCONF_U64;
		v.u64 = u;
	} else if (zul_strto64(text, 0, &i) == 0) {
		t = PCONF_I64;
		v.i64 = i;
	} else if (d = _json_strtod(text, &end), end != text) {
		t = PCONF_NUMBER;
		v.num = d;
	} else if (equals_nocase(text, "true") || equals_nocase(text, "false")) {
		t = PCONF_BOOL;
		v.b = equals_nocase(text, "true") ? 1 : 0;
	} else {
		// Borrows the caller's text without copying it. set_value makes the copy, so v must not
		// outlive text.
		v.str = const_cast<char *>(text);
	}
	if (type != nullptr)
		*type = t;
	if (val != nullptr)
		*val = v;
	return 0;
}

int pconf_cast(const char *text, int type, pconfvalue *val) {
	if (val == nullptr)
		return ZULN_FAULT;
	// Relies on PCONF_BLOCK and PCONF_NULL being the lowest and highest of the type values.
	if (type < PCONF_BLOCK || type > PCONF_NULL)
		return ZULN_ERR;
	if (type == PCONF_BLOCK || type == PCONF_ARRAY)
		return ZULN_INVAL;
	// Handled before the null check on text, as a null entry needs no text and ignores one that is
	// given.
	if (type == PCONF_NULL) {
		*val = pconfvalue{};
		return 0;
	}
	if (text == nullptr)
		return ZULN_FAULT;
	// Filled in locally and stored at the very end, so the caller's value is untouched when a
	// conversion fails.
	pconfvalue v{};
	switch (type) {
	case PCONF_STRING:
		v.str = const_cast<char *>(text);
		break;
	case PCONF_NUMBER: {
		char *end = nullptr;
		v.num = _json_strtod(text, &end);
		if (end == text)
			return ZULN_INVALARG;
		break;
	}
	case PCONF_U64:
		if (zul_strtou64(text, 0, &v.u64) != 0)
			return ZULN_INVALARG;
		break;
	case PCONF_I64:
		if (zul_strto64(text, 0, &v.i64) != 0)
			return ZULN_INVALARG;
		break;
	case PCONF_BOOL:
		// A prefix is enough here, so "TRUE1" gives 1, while pconf_detecttype wants the whole
		// word.
		if (starts_with_nocase(text, "true")) {
			v.b = 1;
		} else if (starts_with_nocase(text, "false")) {
			v.b = 0;
		} else {
			int32_t i = 0;
			if (zul_strto32(text, 0, &i) != 0)
				return ZULN_INVALARG;
			// Any other integer is reduced to 0 or 1, so "2" is stored as 1.
			v.b = i != 0;
		}
		break;
	}
	*val = v;
	return 0;
}

} // extern "C"

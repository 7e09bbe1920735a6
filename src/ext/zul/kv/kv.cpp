// kv entities and containers: an ordered dictionary of text keys and text
// values with typed getters and namespaces.

#include "zul/kv.h"

#include "zul/zul_base.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"

// Implements an ordered dictionary as a doubly linked list of heap entities, plus a list of named
// child containers, behind a C interface. Keyed operations search with lookup, which walks the
// list from its head; typed getters then convert the stored text at each call and fall back to the
// caller's default. Writers go through setValue or appendEntity, so insertion order is kept and
// the tail pointer and count stay in step. Containers own their entities and namespaces, entities
// own their key and value text, and kvfree releases the whole tree.
#define KV_NOTICE(iop, code, ...) zul_iop_addnotice((iop), nullptr, (code), __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// The zero flag matters: newEntity and newkv set a few fields and rely on the rest, links and
// flags included, starting out as null or 0.
constexpr uint32_t kAllocFlags = ZULM_SLEEP | ZULM_PAGE | ZULM_ZERO;

char *copyText(const char *s) { return s != nullptr ? zul_strdup(s) : nullptr; }

void freeText(char *s) {
  if (s != nullptr)
    zul_free(s, ZUL_UNKNOWN_SIZE);
}

// Takes over key and value without copying, so callers pass heap text that freeText may release
// later. The entity is not linked to a container yet.
kvent *newEntity(int type, char *key, char *value) {
  auto *ent = static_cast<kvent *>(zul_alloc(sizeof(kvent), kAllocFlags));
  ent->type = static_cast<int8_t>(type);
  ent->key = key;
  ent->value = value;
  return ent;
}

// entstail holds the address of the pointer that ends the list: &k->ents while it is empty,
// otherwise the last entity's next field. Storing through it therefore sets the head or extends
// the chain without a special case. As it can point into the kv itself, a kv must not be moved or
// copied bytewise.
void appendEntity(kv *k, kvent *ent) {
  ent->next = nullptr;
  ent->prevnext = k->entstail;
  *k->entstail = ent;
  k->entstail = &ent->next;
  k->count++;
}

// prevnext is the address of whichever pointer leads to this entity, so removal needs no search
// for the predecessor. When the last entity goes, the tail falls back to that address; for a sole
// entity this is &k->ents again, the empty state. The entity must be in this very list, and the
// caller still has to free it.
void unlinkEntity(kv *k, kvent *ent) {
  if (ent->next != nullptr)
    ent->next->prevnext = ent->prevnext;
  else
    k->entstail = ent->prevnext;
  *ent->prevnext = ent->next;
  ent->next = nullptr;
  ent->prevnext = nullptr;
  k->count--;
}

// Linear search from the head, so with duplicate keys the earliest entity wins. The case flag is
// read at each call: if "Port" and then "port" were stored and the flag is switched on afterwards,
// both spellings find "Port". A null container or key counts as not found.
kvent *lookup(const kv *k, const char *key) {
  if (k == nullptr || key == nullptr)
    return nullptr;
  const bool nocase = (k->flags & KV_FLAG_CASEINSENSITIVE) != 0;
  for (kvent *e = k->ents; e != nullptr; e = e->next)
    if ((nocase ? zul_strcasecmp(e->key, key) : zul_strcmp(e->key, key)) == 0)
      return e;
  return nullptr;
}

// Owns value from the moment of the call: it ends up in the entity or is freed on refusal, so
// callers need no cleanup. The key is only borrowed and is copied.
int makeEntity(kvent **out, int type, const char *key, char *value) {
  if (out == nullptr || key == nullptr) {
    freeText(value);
    if (out != nullptr)
      *out = nullptr;
    return ZULN_INVALARG;
  }
  *out = newEntity(type, copyText(key), value);
  return 0;
}

// Sets the value of the key, or appends a string entity for it.
void setValue(kv *k, const char *key, const char *val) {
  // An existing entity keeps its type and its place in the order; only its text changes. An
  // integer entity set to "abc" remains an integer entity holding "abc".
  if (kvent *e = lookup(k, key); e != nullptr)
    kvent_setvalue(e, val);
  else
    appendEntity(k, newEntity(KVENT_STRING, copyText(key), copyText(val)));
}

// The text is formatted completely before setValue releases the old one, so the arguments may
// point at the current value of the same key, as when appending to it.
int formatValue(zul_iop *iop, kv *k, const char *key, const char *fmt, va_list va) {
  char *text = nullptr;
  zul_vasprintf(&text, nullptr, fmt, va);
  setValue(k, key, text);
  freeText(text);
  (void)iop;
  return 0;
}

} // namespace

extern "C" {

// ---- entities ----

KORVANE_API int mkkvent(kvent **out, const char *key) { return makeEntity(out, KVENT_TOKEN, key, nullptr); }

KORVANE_API int mkkvent_str(kvent **out, const char *key, const char *value) {
  return makeEntity(out, KVENT_STRING, key, key != nullptr ? copyText(value) : nullptr);
}

KORVANE_API int mkkvent_tkn(kvent **out, const char *key, const char *word) {
  char trimmed[KV_TOKEN_VALUE_MAX + 1];
  // The trimming works in a local buffer, so t may not outlive this call, and the entity gets its
  // own copy.
  const char *t = zul_strtrim(word, trimmed, sizeof trimmed);
  return makeEntity(out, KVENT_TOKEN, key, key != nullptr ? copyText(t) : nullptr);
}

KORVANE_API int mkkvent_int(kvent **out, const char *key, int32_t value) {
  char text[16];
  // The longest result, "-2147483648", takes 11 characters and a terminator, which fits in 16.
  zul_snprintf(text, sizeof text, "%d", value);
  return makeEntity(out, KVENT_INT, key, key != nullptr ? copyText(text) : nullptr);
}

// Stores the number as given instead of reducing it to 0 or 1: 5 is kept as "5", and kvent_getbool
// later returns 5.
KORVANE_API int mkkvent_bool(kvent **out, const char *key, int32_t value) {
  char text[16];
  zul_snprintf(text, sizeof text, "%d", value);
  return makeEntity(out, KVENT_BOOL, key, key != nullptr ? copyText(text) : nullptr);
}

// Adopts key and value.  Refused (nothing adopted) without a key.
KORVANE_API int mkkvent_kv(kvent **out, int type, char *key, char *value) {
  // Unlike makeEntity, a refusal here leaves key and value with the caller, who must still free
  // them.
  if (out == nullptr || key == nullptr) {
    if (out != nullptr)
      *out = nullptr;
    return ZULN_INVALARG;
  }
  *out = newEntity(type, key, value);
  return 0;
}

// Does not touch list links, so an entity inside a container has to be unlinked first or freed as
// part of dropping the whole list. The caller's pointer is set to null, which makes a second call
// through it harmless.
KORVANE_API void kventfree(kvent **entp) {
  if (entp == nullptr || *entp == nullptr)
    return;
  kvent *e = *entp;
  freeText(e->value);
  freeText(e->key);
  zul_free(e, sizeof(kvent));
  *entp = nullptr;
}

KORVANE_API void kvent_setvalue(kvent *ent, const char *value) {
  if (ent == nullptr)
    return;
  char *copy = copyText(value); // copy first: value may be the old text
  freeText(ent->value);
  ent->value = copy;
}

KORVANE_API const char *kvent_getkey(const kvent *ent) { return ent != nullptr ? ent->key : nullptr; }

// The pointer belongs to the entity and dies with the next kvent_setvalue or kventfree.
KORVANE_API const char *kvent_getstrc(const kvent *ent) { return ent != nullptr ? ent->value : nullptr; }

// A null entity or null value yields an empty string and still returns 0, so the result cannot
// tell a missing value from an empty one.
KORVANE_API int kvent_getstr(const kvent *ent, char *buf, size_t size) {
  if (buf == nullptr || size == 0)
    return 0;
  zul_strlcpy(buf, (ent != nullptr && ent->value != nullptr) ? ent->value : "", size);
  return 0;
}

// The default covers a null entity, a null value and text that does not convert, so callers cannot
// distinguish these. The three getters below follow the same pattern for their own width.
KORVANE_API uint64_t kvent_getui64(const kvent *ent, uint64_t def) {
  uint64_t v;
  if (ent == nullptr || ent->value == nullptr || zul_strtou64(ent->value, 0, &v) != 0)
    return def;
  return v;
}

KORVANE_API uint32_t kvent_getui32(const kvent *ent, uint32_t def) {
  uint32_t v;
  if (ent == nullptr || ent->value == nullptr || zul_strtou32(ent->value, 0, &v) != 0)
    return def;
  return v;
}

KORVANE_API int64_t kvent_geti64(const kvent *ent, int64_t def) {
  int64_t v;
  if (ent == nullptr || ent->value == nullptr || zul_strto64(ent->value, 0, &v) != 0)
    return def;
  return v;
}

KORVANE_API int32_t kvent_geti32(const kvent *ent, int32_t def) {
  int32_t v;
  if (ent == nullptr || ent->value == nullptr || zul_strto32(ent->value, 0, &v) != 0)
    return def;
  return v;
}

// The default applies only when there is no value at all. Text that is neither "true", "yes" nor a
// number gives 0, which is how "false" and "no" work without being named. Numbers come back
// unchanged, so "2" returns 2; test for nonzero rather than for 1.
KORVANE_API int32_t kvent_getbool(const kvent *ent, int32_t def) {
  if (ent == nullptr || ent->value == nullptr)
    return def;
  if (zul_strcasecmp(ent->value, "true") == 0 || zul_strcasecmp(ent->value, "yes") == 0)
    return 1;
  int32_t v;
  if (zul_strto32(ent->value, 0, &v) != 0)
    return 0;
  return v;
}

KORVANE_API int kvent_gettext(const kvent *ent, char *buf, uint32_t size, uint32_t *len) {
  if (len != nullptr)
    *len = 0;
  if (ent == nullptr)
    return ZULN_INVALARG;
  // With no buffer the size is forced to 0, so nothing is written but the needed length is still
  // computed for len.
  if (buf == nullptr)
    size = 0;
  int n;
  switch (ent->type) {
  case KVENT_STRING:
    n = zul_snprintf(buf, size, "%s=\"%s\"", ent->key, ent->value);
    break;
  case KVENT_BOOL:
    n = zul_snprintf(buf, size, kvent_getbool(ent, 0) ? "%s=true" : "%s=false", ent->key);
    break;
  default:
    n = zul_snprintf(buf, size, "%s=%s", ent->key, ent->value);
    break;
  }
  if (n < 0)
    n = 0;
  if (len != nullptr)
    *len = static_cast<uint32_t>(n);
  // n excludes the terminator, so n equal to size is already too long. With size 8, "ab=true" (7)
  // fits and "ab=false" (8) gives ZULN_NOSPC. A pure length query, having size 0, also returns
  // ZULN_NOSPC, with len filled in.
  return static_cast<uint32_t>(n) >= size ? ZULN_NOSPC : 0;
}

// ---- containers ----

KORVANE_API int newkv(kv **out) {
  if (out == nullptr)
    return ZULN_INVALARG;
  auto *k = static_cast<kv *>(zul_alloc(sizeof(kv), kAllocFlags));
  k->magic = KV_MAGIC;
  // Empty lists have their tails aimed at their own heads; the append routines store through
  // these, so they must be set before anything is added.
  k->entstail = &k->ents;
  k->nsstail = &k->nss;
  *out = k;
  return 0;
}

// A null name leaves the container unnamed, and kvaddnamespacekv will refuse it.
KORVANE_API int newkv_ns(kv **out, const char *name) {
  int rc = newkv(out);
  if (rc == 0)
    (*out)->name = copyText(name);
  return rc;
}

KORVANE_API void kvfree(kv **kvp) {
  if (kvp == nullptr || *kvp == nullptr)
    return;
  kv *k = *kvp;
  freeText(k->name);
  k->name = nullptr;
  // Namespaces are freed recursively. The successor is read first, because kvfree releases ns and
  // sets the loop variable to null.
  for (kv *ns = k->nss; ns != nullptr;) {
    kv *next = ns->nsnext;
    kvfree(&ns);
    ns = next;
  }
  for (kvent *e = k->ents; e != nullptr;) {
    kvent *next = e->next;
    kventfree(&e);
    e = next;
  }
  k->magic = 0;
  zul_free(k, sizeof(kv));
  *kvp = nullptr;
}

// Counts only the container's own entities; those in its namespaces are counted there.
KORVANE_API int32_t kvcount(const kv *k) { return k != nullptr ? k->count : 0; }

KORVANE_API void kvsetcaseinsensitive(kv *k, int32_t on) {
  if (k == nullptr)
    return;
  if (on)
    k->flags |= KV_FLAG_CASEINSENSITIVE;
  else
    k->flags &= ~KV_FLAG_CASEINSENSITIVE;
}

// The entity handed out stays owned by the container: do not free it, and do not use it after
// kvremove or kvfree. On a miss *out is null.
KORVANE_API int kvgetentity(kv *k, zul_iop *iop, const char *key, kvent **out) {
  if (out == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "return pointer is null");
  *out = lookup(k, key);
  if (*out == nullptr)
    return KV_NOTICE(iop, ZULN_NOENT, "no such entity '%s'", key);
  return 0;
}

KORVANE_API int kvhasvalue(const kv *k, const char *key) { return lookup(k, key) != nullptr ? 1 : 0; }

// When the key is missing buf is left untouched, whereas an entity with a null value writes an
// empty string.
KORVANE_API int kvgetstr(kv *k, zul_iop *iop, const char *key, char *buf, size_t size) {
  const kvent *e = lookup(k, key);
  if (e == nullptr)
    return KV_NOTICE(iop, ZULN_NOENT, "no such entry '%s'", key);
  return kvent_getstr(e, buf, size);
}

// The default stands in for a missing key only; an entity whose value is null returns null. The
// text stays owned by the container and is invalid once the value is set again or the entity is
// removed.
KORVANE_API const char *kvgetstrc(const kv *k, const char *key, const char *def) {
  const kvent *e = lookup(k, key);
  return e != nullptr ? e->value : def;
}

KORVANE_API uint64_t kvgetui64(const kv *k, const char *key, uint64_t def) {
  const kvent *e = lookup(k, key);
  return e != nullptr ? kvent_getui64(e, def) : def;
}

KORVANE_API uint32_t kvgetui32(const kv *k, const char *key, uint32_t def) {
  const kvent *e = lookup(k, key);
  return e != nullptr ? kvent_getui32(e, def) : def;
}

KORVANE_API int64_t kvgeti64(const kv *k, const char *key, int64_t def) {
  const kvent *e = lookup(k, key);
  return e != nullptr ? kvent_geti64(e, def) : def;
}

KORVANE_API int32_t kvgeti32(const kv *k, const char *key, int32_t def) {
  const kvent *e = lookup(k, key);
  return e != nullptr ? kvent_geti32(e, def) : def;
}

KORVANE_API int32_t kvgetbool(const kv *k, const char *key, int32_t def) {
  const kvent *e = lookup(k, key);
  return e != nullptr ? kvent_getbool(e, def) : def;
}

// Refuses a null value and an existing key, where kvset stores an empty string and overwrites.
KORVANE_API int kvadd(kv *k, zul_iop *iop, const char *key, const char *val) {
  if (k == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "kv is null");
  if (key == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "key is null");
  if (val == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "val is null");
  if (lookup(k, key) != nullptr)
    return KV_NOTICE(iop, ZULN_EXIST, "'%s' already exists", key);
  appendEntity(k, newEntity(KVENT_STRING, copyText(key), copyText(val)));
  return 0;
}

KORVANE_API int kvvaadd(kv *k, zul_iop *iop, const char *key, const char *fmt, va_list va) {
  if (k == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "kv is null");
  if (key == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "key is null");
  if (fmt == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "fmt is null");
  if (lookup(k, key) != nullptr)
    return KV_NOTICE(iop, ZULN_EXIST, "'%s' already exists", key);
  // The key is known to be absent here, so setValue inside formatValue takes its append branch and
  // creates a string entity.
  return formatValue(iop, k, key, fmt, va);
}

KORVANE_API int kvvadd(kv *k, zul_iop *iop, const char *key, const char *fmt, ...) {
  va_list va;
  va_start(va, fmt);
  const int rc = kvvaadd(k, iop, key, fmt, va);
  va_end(va);
  return rc;
}

KORVANE_API int kvset(kv *k, zul_iop *iop, const char *key, const char *val) {
  if (k == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "kv is null");
  if (key == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "key is null");
  setValue(k, key, val != nullptr ? val : "");
  return 0;
}

KORVANE_API int kvvaset(kv *k, zul_iop *iop, const char *key, const char *fmt, va_list va) {
  if (k == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "kv is null");
  if (key == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "key is null");
  if (fmt == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "fmt is null");
  return formatValue(iop, k, key, fmt, va);
}

KORVANE_API int kvvset(kv *k, zul_iop *iop, const char *key, const char *fmt, ...) {
  va_list va;
  va_start(va, fmt);
  const int rc = kvvaset(k, iop, key, fmt, va);
  va_end(va);
  return rc;
}

KORVANE_API int kvremove(kv *k, zul_iop *iop, const char *key) {
  kvent *e = lookup(k, key);
  if (e == nullptr)
    return KV_NOTICE(iop, ZULN_NOENT, "no such entity '%s'", key);
  // Unlinking comes first because it reads the entity's links to repair its neighbours; after
  // kventfree those links are gone.
  unlinkEntity(k, e);
  kventfree(&e);
  return 0;
}

KORVANE_API const char *kvgetnamespace(const kv *k) {
  return (k != nullptr && k->name != nullptr) ? k->name : "";
}

// Returns 0 whether or not a match exists, so callers must test *out. Names compare
// case-sensitively whatever the container's flag says, and the first match in list order wins.
KORVANE_API int kvgetnamespacekv(kv *k, const char *name, kv **out) {
  if (out == nullptr)
    return 0;
  *out = nullptr;
  if (k == nullptr || name == nullptr)
    return 0;
  for (kv *ns = k->nss; ns != nullptr; ns = ns->nsnext)
    if (ns->name != nullptr && zul_strcmp(ns->name, name) == 0) {
      *out = ns;
      break;
    }
  return 0;
}

// The container takes over ns, as kvfree will release it, so the caller must not free it or add it
// elsewhere. Duplicate names are accepted; since ns goes to the front, kvgetnamespacekv finds the
// newest one.
KORVANE_API int kvaddnamespacekv(kv *k, zul_iop *iop, kv *ns) {
  if (k == nullptr || ns == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "null kv");
  if (ns->name == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "kv namespace name not set");
  // The old head must learn that its predecessor pointer is now ns->nsnext. With no old head, ns
  // is also the last element, so the tail moves to its nsnext field.
  ns->nsnext = k->nss;
  if (k->nss != nullptr)
    k->nss->nsprevnext = &ns->nsnext;
  else
    k->nsstail = &ns->nsnext;
  k->nss = ns;
  ns->nsprevnext = &k->nss;
  return 0;
}

} // extern "C"

// The text form of a kv: a hand-written scanner, a small table-driven
// parser that hands every complete statement or namespace header to a
// reduce callback, the reduce action that builds kv entities and
// namespaces, and the file reader and writer.

#include <atomic>
#include <string>
#include <string_view>

#include "zul/kv.h"
#include "zul/zul_base.h"
#include "zul/zul_file.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"

// Converts between kv containers and their text form. For reading, kv_loadf or newkvbuf hands text
// to parse, which calls scan for a token at a time, follows the state table and calls kv_reduce
// whenever a statement or header is complete; kv_reduce then appends to the container or to its
// current namespace, k->curns. For writing, kv_write emits the container's own entries, then each
// namespace under its header, and refuses or quotes what the scanner would read back differently.
// Scanner limits and writer checks therefore have to change together. Apart from the trace level,
// parsing state lives in the call and the target container.
#define KV_NOTICE(iop, code, ...) zul_iop_addnotice((iop), nullptr, (code), __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// ---- parser table ----

struct Rule {
  // A token of this kind in the owning state moves the parser to state next; a nonzero reduces
  // means the tokens gathered so far form a complete unit for the callback.
  uint32_t kind;
  uint32_t next;
  uint32_t reduces;
};

// Closes each rule list, because parse walks a list until it meets this kind. No real token kind
// may have this value.
constexpr uint32_t kEnd = 0xFFFFFFFFu;

// State 0 expects a key or a header, state 1 the separator, state 2 a value. For "a = 5", TOKEN
// leads 0 to 1, EQUAL leads 1 to 2, and INT leads back to 0 and reduces with three tokens. A
// header reduces at once with one. Newlines play no part: "a=1 b=2" on one line is two statements,
// and one statement may span several lines.
constexpr Rule _state0[] = {{KVTOK_TOKEN, 1, 0}, {KVTOK_NAMESPACE, 0, 1}, {kEnd, kEnd, kEnd}};
constexpr Rule _state1[] = {{KVTOK_EQUAL, 2, 0}, {kEnd, kEnd, kEnd}};
constexpr Rule _state2[] = {{KVTOK_TOKEN, 0, 1}, {KVTOK_STRING, 0, 1}, {KVTOK_INT, 0, 1},
                            {KVTOK_TRUE, 0, 1},  {KVTOK_FALSE, 0, 1}, {kEnd, kEnd, kEnd}};
constexpr const Rule *_states[] = {_state0, _state1, _state2};

// Trace level of the parser, raised by setparsedebug.
std::atomic<int32_t> parseDebug{0};

constexpr uint32_t kAllocFlags = ZULM_SLEEP | ZULM_PAGE | ZULM_ZERO;

// Sizes of the scanner's work buffers: a word or an integer keeps at most
// kWorkSize - 1 characters, a string kWorkSize - 3, a namespace name
// kNameSize - 1.
constexpr size_t kWorkSize = 1024;
constexpr size_t kNameSize = 64;

// Digits and "-" are left out because they start an integer, so "9lives" is not one word but the
// integer 9 followed by a word.
constexpr bool isWordStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '%' || c == '@' || c == '_';
}
constexpr bool isWordChar(unsigned char c) {
  return isWordStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/';
}
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

void freeText(char *s) {
  if (s != nullptr)
    zul_free(s, ZUL_UNKNOWN_SIZE);
}

// Stores a copy of text as the token's text.
void setTokenText(scanresult *tok, std::string_view text) {
  auto *p = static_cast<char *>(zul_alloc(text.size() + 1, kAllocFlags));
  text.copy(p, text.size());
  p[text.size()] = '\0';
  tok->text = p;
  tok->size = static_cast<uint32_t>(text.size() + 1);
}

// Frees whatever text points to, so a token must have gone through initscanresult before its first
// use here.
void clearToken(scanresult *tok) {
  if (tok->text != nullptr)
    zul_free(tok->text, tok->size);
  tok->text = nullptr;
  tok->size = 0;
  tok->type = 0;
  tok->ival = 0;
}

// Consumes one character, keeping line and column.
void advance(scanstate *ss) {
  if (*ss->cursor == '\n') {
    ss->line++;
    ss->column = 0;
  } else {
    ss->column++;
  }
  ss->cursor++;
}

int scanWord(zul_iop *iop, scanstate *ss, scanresult *tok) {
  const char *start = ss->cursor;
  size_t n = 0;
  while (isWordChar(static_cast<unsigned char>(start[n]))) {
    // The test sits inside the loop, so a word of exactly 1023 characters passes and the 1024th
    // word character triggers the error.
    if (n == kWorkSize - 1)
      return KV_NOTICE(iop, ZULN_INVAL, "token is too large");
    n++;
  }
  ss->cursor += n;
  // Adding n directly is right because no word character is a newline.
  ss->column += static_cast<int32_t>(n);
  const std::string_view word(start, n);
  // The keywords match in any letter case but only as whole words: "TRUE" is a keyword, "trueish"
  // a plain token. Keyword tokens carry no text.
  if (word.size() == 4 && zul_strncasecmp(start, "true", 4) == 0) {
    tok->type = KVTOK_TRUE;
  } else if (word.size() == 5 && zul_strncasecmp(start, "false", 5) == 0) {
    tok->type = KVTOK_FALSE;
  } else {
    tok->type = KVTOK_TOKEN;
    setTokenText(tok, word);
  }
  return 0;
}

int scanInteger(zul_iop *iop, scanstate *ss, scanresult *tok) {
  const char *start = ss->cursor;
  size_t n = 1; // "-" or a digit
  // Scanning stops at the first non-digit without complaint. In "1.5" the integer is 1, and the
  // next scan then fails on the ".".
  while (isDigit(static_cast<unsigned char>(start[n]))) {
    if (n == kWorkSize - 1)
      return KV_NOTICE(iop, ZULN_INVAL, "integer is too large");
    n++;
  }
  ss->cursor += n;
  ss->column += static_cast<int32_t>(n);
  const std::string digits(start, n);
  int64_t value = 0;
  if (int rc = zul_strto64(digits.c_str(), 10, &value); rc != 0) {
    // The notice carries the conversion's own error code, while the return value tells parse that
    // this is a syntax error.
    KV_NOTICE(iop, static_cast<uint32_t>(rc), "invalid integer '%s'", digits.c_str());
    return KVSCAN_SYNTAX;
  }
  tok->type = KVTOK_INT;
  tok->ival = value;
  return 0;
}

// Either quote character opens a string, and only the same one closes it, so the other may appear
// inside unescaped. Raw newlines are allowed and counted by advance.
int scanString(zul_iop *iop, scanstate *ss, scanresult *tok) {
  const char quote = *ss->cursor;
  advance(ss);
  std::string text;
  for (;;) {
    char c = *ss->cursor;
    if (c == '\0')
      break;
    if (c == quote) {
      advance(ss);
      tok->type = KVTOK_STRING;
      setTokenText(tok, text);
      return 0;
    }
    if (c == '\\') {
      advance(ss);
      c = *ss->cursor;
      // Checked before the switch so that break leaves the for loop; within the switch it would
      // only leave the switch, and the later advance would run past the end.
      if (c == '\0')
        break;
      switch (c) {
      case 'a': c = '\a'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'v': c = '\v'; break;
      default: break; // the character itself, backslash and quotes included
      }
    }
    // The closing quote is tested earlier in the loop, so 1021 characters followed by a quote are
    // accepted. A 1022nd character ends the loop and reports the same error as a missing quote. An
    // escape counts as one character.
    if (text.size() == kWorkSize - 3)
      break;
    text.push_back(c);
    advance(ss);
  }
  KV_NOTICE(iop, ZULN_INVAL, "string does not terminate");
  return KVSCAN_SYNTAX;
}

int scanNamespace(zul_iop *iop, scanstate *ss, scanresult *tok) {
  advance(ss); // "["
  const char *start = ss->cursor;
  size_t n = 0;
  for (;;) {
    const char c = *ss->cursor;
    if (c == ']')
      break;
    // The bracket is tested first, so 63 characters followed by "]" are accepted. A header must
    // close on its own line. Characters are taken literally, spaces included, with no escapes.
    if (c == '\0' || c == '\n' || n == kNameSize - 1) {
      KV_NOTICE(iop, ZULN_INVAL, "bad namespace: line %d+%d", ss->line, ss->column);
      return KVSCAN_SYNTAX;
    }
    advance(ss);
    n++;
  }
  advance(ss); // "]"
  if (*ss->cursor == '\n')
    advance(ss);
  tok->type = KVTOK_NAMESPACE;
  setTokenText(tok, std::string_view(start, n));
  return 0;
}

void appendEntity(kv *k, kvent *ent) {
  ent->next = nullptr;
  ent->prevnext = k->entstail;
  *k->entstail = ent;
  k->entstail = &ent->next;
  k->count++;
}

// Adds at the end, keeping the order of the headers in the text, so a later kv_write puts them out
// in that order. kvaddnamespacekv inserts at the front instead.
void appendNamespace(kv *k, kv *ns) {
  ns->nsnext = nullptr;
  ns->nsprevnext = k->nsstail;
  *k->nsstail = ns;
  k->nsstail = &ns->nsnext;
}

// ---- writer helpers ----

// Whether a key or a bare value reads back as this very word: a bare word
// that is neither "true" nor "false".
bool isBareWord(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max || !isWordStart(static_cast<unsigned char>(s[0])))
    return false;
  for (const char c : s)
    if (!isWordChar(static_cast<unsigned char>(c)))
      return false;
  return !((s.size() == 4 && zul_strncasecmp(s.data(), "true", 4) == 0) ||
           (s.size() == 5 && zul_strncasecmp(s.data(), "false", 5) == 0));
}

// Whether an integer value reads back as this very text: the decimal form
// of a signed 32-bit value.
bool isCanonicalInt(const char *s) {
  int32_t v;
  if (s == nullptr || !(isDigit(static_cast<unsigned char>(s[0])) || s[0] == '-') || zul_strto32(s, 10, &v) != 0)
    return false;
  char text[16];
  zul_snprintf(text, sizeof text, "%d", v);
  return zul_strcmp(text, s) == 0;
}

// The value in double quotes, with the escapes the reader decodes.
std::string quoted(const char *value) {
  std::string out = "\"";
  // A null value is written as "", the same as an empty one. Inside the double quotes a single
  // quote needs no escape.
  for (const char *p = value != nullptr ? value : ""; *p; p++) {
    switch (*p) {
    case '\\': out += "\\\\"; break;
    case '"': out += "\\\""; break;
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default: out += *p; break;
    }
  }
  out += '"';
  return out;
}

// Formats an entity's line.  Values that would not read back as written
// (a string with quotes or control characters, a non-canonical integer, a
// bare value that is no bare word) are written quoted and escaped, so a
// value can never spill into a statement of its own.
char *entityLine(const kvent *e) {
  char *line = nullptr;
  switch (e->type) {
  case KVENT_STRING:
    zul_asprintf(&line, nullptr, "%s=%s\n", e->key, quoted(e->value).c_str());
    break;
  case KVENT_BOOL:
    zul_asprintf(&line, nullptr, (e->value != nullptr && zul_strcmp(e->value, "0") == 0) ? "%s=false\n" : "%s=true\n",
                 e->key);
    break;
  default: {
    const bool bare = e->type == KVENT_INT ? isCanonicalInt(e->value)
                                           : (e->value != nullptr && isBareWord(e->value, KV_TOKEN_VALUE_MAX));
    if (bare)
      zul_asprintf(&line, nullptr, "%s=%s\n", e->key, e->value);
    else
      zul_asprintf(&line, nullptr, "%s=%s\n", e->key, quoted(e->value).c_str());
    break;
  }
  }
  return line;
}

int writeEntities(zul_iop *iop, zul_file *f, const kv *k) {
  for (const kvent *e = k->ents; e != nullptr; e = e->next) {
    // A key the reader would not take back as this key (it could read as
    // a header, a comment or a second statement) is refused.
    if (!isBareWord(e->key != nullptr ? e->key : "", KV_WORD_MAX))
      return KV_NOTICE(iop, ZULN_INVAL, "cannot write entry '%s': the key is not a bare word", e->key);
    char *line = entityLine(e);
    const int rc = zul_file_write(nullptr, f, line, zul_strlen(line));
    // Released before the result is looked at, so both outcomes free it.
    freeText(line);
    if (rc != 0)
      return KV_NOTICE(iop, ZULN_IO, "failed to write entry '%s'", e->key);
  }
  return 0;
}

// Opens path for writing, emptying an existing file and creating a missing
// one with an exclusive create, so that a file made meanwhile by someone
// else is emptied too and never written over in part.
int openForWrite(zul_file **f, const char *path) {
  int rc = ZULN_NOENT;
  // A second round is needed when the file is missing at the first open but exists by the time of
  // the exclusive create: that create gives ZULN_EXIST and the next truncating open normally
  // succeeds. Two rounds bound the retries; if both lose the race, ZULN_EXIST is returned.
  for (int attempt = 0; attempt < 2; attempt++) {
    rc = zul_file_open(nullptr, f, ZUL_FILE_WRITE | ZUL_FILE_TRUNC, "%s", path);
    if (rc != ZULN_NOENT)
      return rc;
    rc = zul_file_open(nullptr, f, ZUL_FILE_WRITE | ZUL_FILE_CREATE | ZUL_FILE_EXCL, "%s", path);
    if (rc != ZULN_EXIST)
      return rc;
  }
  return rc;
}

} // namespace

extern "C" {

// ---- scanner ----

KORVANE_API void setscanstate(scanstate *ss, const char *text, uint32_t length) {
  if (ss == nullptr)
    return;
  size_t n = 0;
  if (text != nullptr)
    n = length == 0 ? zul_strlen(text) : zul_strnlen(text, length);
  ss->buf = static_cast<char *>(zul_alloc(n + 1, kAllocFlags));
  for (size_t i = 0; i < n; i++)
    ss->buf[i] = text[i];
  ss->buf[n] = '\0';
  ss->bufsize = static_cast<uint32_t>(n + 1);
  ss->cursor = ss->buf;
  ss->line = 1;
  ss->column = 0;
  ss->state = 0;
}

KORVANE_API void freescanstate(scanstate *ss) {
  if (ss == nullptr)
    return;
  if (ss->buf != nullptr)
    zul_free(ss->buf, ss->bufsize);
  ss->buf = nullptr;
  ss->bufsize = 0;
  ss->cursor = nullptr;
}

// Does not free anything: it is meant for raw storage, whereas finiscanresult releases a token
// that has been used.
KORVANE_API void initscanresult(scanresult *tok) {
  if (tok == nullptr)
    return;
  tok->type = 0;
  tok->text = nullptr;
  tok->ival = 0;
  tok->size = 0;
}

KORVANE_API void finiscanresult(scanresult *tok) {
  if (tok != nullptr)
    clearToken(tok);
}

// Reuses tok by freeing its previous text first, so text wanted beyond the next scan into the same
// token must be copied. Returns 0 with a token, KVSCAN_END at the end, or an error. In the switch,
// continue skips blanks and comments and starts over, while the default's break falls through to
// the word and integer tests.
KORVANE_API int scan(zul_iop *iop, scanstate *ss, scanresult *tok) {
  clearToken(tok);
  for (;;) {
    const unsigned char c = static_cast<unsigned char>(*ss->cursor);
    switch (c) {
    case '\0':
      return KVSCAN_END;
    case ' ':
    case '\t':
    case '\r':
    case '\n':
      advance(ss);
      continue;
    case '#':
      // Moves the cursor directly because line and column are set in one go below, newline
      // included.
      while (*ss->cursor != '\0' && *ss->cursor != '\n')
        ss->cursor++;
      if (*ss->cursor == '\n')
        ss->cursor++;
      ss->line++;
      ss->column = 0;
      continue;
    // Both separators give the same token kind, so "a: 1" and "a = 1" parse alike; the writer uses
    // "=".
    case '=':
    case ':':
      advance(ss);
      tok->type = KVTOK_EQUAL;
      return 0;
    case '"':
    case '\'':
      return scanString(iop, ss, tok);
    case '[':
      return scanNamespace(iop, ss, tok);
    default:
      break;
    }
    if (isWordStart(c))
      return scanWord(iop, ss, tok);
    if (c == '-' || isDigit(c))
      return scanInteger(iop, ss, tok);
    KV_NOTICE(iop, ZULN_INVAL, "invalid scan state: line %d+%d char [%c]", ss->line, ss->column, c);
    return KVSCAN_SYNTAX;
  }
}

KORVANE_API const char *scantoken(uint32_t kind) {
  switch (kind) {
  case KVTOK_TOKEN: return "TOKEN";
  case KVTOK_STRING: return "STRING";
  case KVTOK_INT: return "INT";
  case KVTOK_TRUE: return "TRUE";
  case KVTOK_FALSE: return "FALSE";
  case KVTOK_EQUAL: return "EQUAL";
  default: return "unknown";
  }
}

KORVANE_API void printscanresult(const scanresult *tok) {
  if (tok == nullptr)
    return;
  switch (tok->type) {
  case KVTOK_TOKEN: zul_printf("token [%s]", tok->text); break;
  case KVTOK_STRING: zul_printf("string [%s]", tok->text); break;
  case KVTOK_INT: zul_printf("integer [%d]", static_cast<int>(tok->ival)); break;
  case KVTOK_TRUE: zul_printf("[TRUE]"); break;
  case KVTOK_FALSE: zul_printf("[FALSE]"); break;
  case KVTOK_EQUAL: zul_printf("[=]"); break;
  case KVTOK_NAMESPACE: zul_printf("namespace [%s]", tok->text); break;
  default: zul_printf("unknown [%d]", static_cast<int>(tok->type)); break;
  }
}

// Each call raises the level by one and returns the new value; there is no way here to lower it.
// Level 1 prints tokens and transitions, level 2 also every rule compared. Relaxed order suffices
// since no other data depends on the counter.
KORVANE_API int32_t setparsedebug(void) { return parseDebug.fetch_add(1, std::memory_order_relaxed) + 1; }

// ---- parser ----

KORVANE_API int parse(zul_iop *iop, const char *text, uint32_t length, kv_reducefn reduce, void *ctx) {
  scanstate ss;
  scanresult toks[KV_PARSE_TOKENS];
  setscanstate(&ss, text, length);
  // scan starts by clearing its token, which would free an uninitialised pointer without this.
  for (auto &t : toks)
    initscanresult(&t);
  // Read once, so a level raised during a parse takes effect from the next one.
  const int32_t debug = parseDebug.load(std::memory_order_relaxed);
  int rc = 0;
  int cur = 0;
  for (;;) {
    scanresult *tok = &toks[cur];
    const int src = scan(iop, &ss, tok);
    if (src == KVSCAN_END)
      break;
    if (src != 0) {
      // KVSCAN_SYNTAX is internal to the scanner and is translated for callers; other codes, such
      // as the one for an oversized word, pass through.
      rc = src == KVSCAN_SYNTAX ? ZULN_ERR : src;
      break;
    }
    if (debug >= 1) {
      printscanresult(tok);
      zul_printf("\n");
    }
    const Rule *match = nullptr;
    for (const Rule *r = _states[ss.state]; r->kind != kEnd; r++) {
      if (debug >= 2)
        zul_printf("%d: %d vs %d  => %d\n", ss.state, static_cast<int>(tok->type), static_cast<int>(r->kind),
                   static_cast<int>(r->next));
      if (r->kind == tok->type) {
        match = r;
        break;
      }
    }
    if (match == nullptr) {
      // Only word tokens show their text; the other kinds are named by scantoken, as keywords and
      // separators have none.
      rc = KV_NOTICE(iop, ZULN_INVAL, "parse error: line %d+%d unexpected token [%s] in state %u", ss.line,
                     ss.column + 1, tok->type == KVTOK_TOKEN ? tok->text : scantoken(tok->type),
                     static_cast<unsigned>(ss.state));
      break;
    }
    if (debug >= 1)
      zul_printf("accept %d => %d%s\n", ss.state, static_cast<int>(match->next), match->reduces ? " (reduces)" : "");
    ss.state = static_cast<int32_t>(match->next);
    // Counts the tokens of the current unit. The longest path through the table is key, separator,
    // value, so cur indexes at most slot 2 before the reduction resets it.
    cur++;
    if (match->reduces) {
      if (reduce != nullptr) {
        // The callback only borrows the tokens: the next round overwrites slot 0 and the end of
        // parse frees them all, so anything kept must be copied.
        if (int r = reduce(iop, &ss, toks, ctx); r != 0) {
          rc = KV_NOTICE(iop, static_cast<uint32_t>(r), "reduce() failed");
          break;
        }
      }
      cur = 0;
    }
  }
  for (auto &t : toks)
    finiscanresult(&t);
  freescanstate(&ss);
  return rc;
}

KORVANE_API int kv_reduce(zul_iop *iop, scanstate *ss, scanresult *tokens, void *ctx) {
  (void)ss;
  kv *k = static_cast<kv *>(ctx);
  // ctx arrives untyped from parse, so the magic number is checked before the container is
  // changed.
  if (k == nullptr || k->magic != KV_MAGIC)
    return KV_NOTICE(iop, ZULN_INVALARG, "private is not a kv");
  if (tokens[0].type == KVTOK_NAMESPACE) {
    kv *ns = nullptr;
    newkv_ns(&ns, tokens[0].text != nullptr ? tokens[0].text : "");
    appendNamespace(k, ns);
    // Later statements go to this namespace until the next header. A repeated header creates a
    // second namespace of the same name, and kvgetnamespacekv finds the first.
    k->curns = ns;
    return 0;
  }
  const char *key = tokens[0].text;
  const scanresult &val = tokens[2];
  kvent *ent = nullptr;
  switch (val.type) {
  case KVTOK_TOKEN: mkkvent_tkn(&ent, key, val.text); break;
  case KVTOK_STRING: mkkvent_str(&ent, key, val.text); break;
  // Keeps the low 32 bits of the 64-bit integer, read as signed: 4294967295 is stored as "-1".
  case KVTOK_INT: mkkvent_int(&ent, key, static_cast<int32_t>(static_cast<uint32_t>(val.ival))); break;
  case KVTOK_TRUE: mkkvent_bool(&ent, key, 1); break;
  case KVTOK_FALSE: mkkvent_bool(&ent, key, 0); break;
  default: break;
  }
  // Stays null for a value kind not listed above or when the entity maker refuses its arguments.
  if (ent == nullptr)
    return KV_NOTICE(iop, ZULN_INVAL, "unexpected statement");
  // Appends without looking for the key, so "a=1" followed by "a=2" leaves two entities: kvcount
  // gives 2 and the getters see 1.
  appendEntity(k->curns != nullptr ? k->curns : k, ent);
  return 0;
}

// ---- reading ----

KORVANE_API int kv_loadf(kv *k, zul_iop *iop, const char *path) {
  if (k == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "kv is null");
  // The old entities go before the path is even checked, so a failed load does not bring them
  // back. Head and tail are reset afterwards, since the tail would otherwise point into a freed
  // entity.
  for (kvent *e = k->ents; e != nullptr;) {
    kvent *next = e->next;
    kventfree(&e);
    e = next;
  }
  k->ents = nullptr;
  k->entstail = &k->ents;
  k->count = 0;
  if (path == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "null path");
  uint64_t size = 0;
  if (int rc = zul_file_getsizex(nullptr, &size, "%s", path); rc != 0)
    return KV_NOTICE(iop, static_cast<uint32_t>(rc), "failed to stat() '%s'", path);
  // A file of exactly KV_FILE_MAX bytes is refused as well, because the buffer has that size and
  // one byte is needed for the terminator.
  if (size >= KV_FILE_MAX)
    return KV_NOTICE(iop, ZULN_NOSPC, "%llu-byte kv file '%s' is too large (limit %u)",
                     static_cast<unsigned long long>(size), path, KV_FILE_MAX);
  zul_file *f = nullptr;
  if (zul_file_open(nullptr, &f, ZUL_FILE_READ, "%s", path) != 0)
    return KV_NOTICE(iop, ZULN_NOENT, "failed to open file '%s'", path);
  auto *buf = static_cast<char *>(zul_alloc(KV_FILE_MAX, ZULM_SLEEP | ZULM_PAGE));
  uint64_t got = KV_FILE_MAX - 1;
  int rc = zul_file_read(nullptr, f, buf, &got);
  if (rc == ZULN_EOF) {
    rc = 0; // an empty file
  } else if (rc != 0) {
    rc = KV_NOTICE(iop, ZULN_IO, "failed to read file");
  } else {
    // The buffer is not zeroed when allocated, so the terminator must be set by hand. It also
    // serves a read of 0 bytes, where parse takes length 0 as "measure the text".
    buf[got] = '\0';
    rc = parse(iop, buf, static_cast<uint32_t>(got), kv_reduce, k);
    if (rc != 0) {
      KV_NOTICE(iop, static_cast<uint32_t>(rc), "failed to parse file");
      KV_NOTICE(iop, static_cast<uint32_t>(rc), "failed to parse file '%s'", path);
    }
  }
  zul_free(buf, KV_FILE_MAX);
  zul_file_close(nullptr, &f);
  return rc;
}

KORVANE_API int kv_read(kv **out, zul_iop *iop, const char *path) {
  if (out == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "return pointer is null");
  kv *k = nullptr;
  newkv(&k);
  const int rc = kv_loadf(k, iop, path);
  if (rc != 0) {
    // kvfree sets k to null, so on failure the caller receives null and has nothing to free.
    kvfree(&k);
    KV_NOTICE(iop, static_cast<uint32_t>(rc), "failed to parse kv from %s", path);
  }
  *out = k;
  return rc;
}

KORVANE_API int kv_vread(kv **out, zul_iop *iop, const char *fmt, ...) {
  if (fmt == nullptr) {
    if (out != nullptr)
      *out = nullptr;
    return KV_NOTICE(iop, ZULN_INVALARG, "null path");
  }
  char *path = nullptr;
  va_list va;
  va_start(va, fmt);
  zul_vasprintf(&path, nullptr, fmt, va);
  va_end(va);
  const int rc = kv_read(out, iop, path);
  freeText(path);
  return rc;
}

// Unlike kv_read, a parse failure leaves the container in *out, holding whatever was read before
// the error, and the caller has to free it in both cases.
KORVANE_API int newkvbuf(kv **out, zul_iop *iop, const char *text) {
  if (out == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "return pointer is null");
  newkv(out);
  const int rc = parse(iop, text, 0, kv_reduce, *out);
  if (rc != 0)
    KV_NOTICE(iop, static_cast<uint32_t>(rc), "failed to parse kv buf");
  return rc;
}

// ---- writing ----

KORVANE_API int kv_write(kv *k, zul_iop *iop, const char *path) {
  if (k == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "kv is null");
  if (path == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "null path");
  zul_file *f = nullptr;
  if (openForWrite(&f, path) != 0)
    return KV_NOTICE(iop, ZULN_NOENT, "failed to open file '%s'", path);
  // The container's own entries must precede the first header: the reader assigns every statement
  // after a header to that namespace, so written later they would change owner.
  int rc = writeEntities(iop, f, k);
  for (const kv *ns = k->nss; rc == 0 && ns != nullptr; ns = ns->nsnext) {
    const char *name = ns->name != nullptr ? ns->name : "";
    // A name the reader would not take back ("]" or a newline in it, or
    // too long) is refused rather than written as a different header.
    if (zul_strlen(name) > KV_NAMESPACE_MAX || zul_strchrc(name, ']') != nullptr ||
        zul_strchrc(name, '\n') != nullptr) {
      rc = KV_NOTICE(iop, ZULN_INVAL, "cannot write namespace '%s'", name);
      break;
    }
    char header[128];
    const int n = zul_snprintf(header, sizeof header, "[%s]\n", name);
    // Limits the length to what is in the buffer, should the formatted header be longer than it.
    // "[abc]\n" gives 6 bytes.
    const size_t len = n < static_cast<int>(sizeof header) ? static_cast<size_t>(n) : sizeof header - 1;
    if (zul_file_write(nullptr, f, header, len) != 0) {
      rc = KV_NOTICE(iop, ZULN_IO, "failed to write namespace kv");
      break;
    }
    // A failure here ends the loop through its rc == 0 condition, so the file is still closed
    // below.
    if ((rc = writeEntities(iop, f, ns)) != 0)
      KV_NOTICE(iop, static_cast<uint32_t>(rc), "failed to write namespace kv");
  }
  zul_file_close(nullptr, &f);
  return rc;
}

// The path is formatted from va and freed here. va is used up by the call, and ending it is left
// to whoever started it, as kv_vwrite does.
KORVANE_API int kv_vawrite(kv *k, zul_iop *iop, const char *fmt, va_list va) {
  if (fmt == nullptr)
    return KV_NOTICE(iop, ZULN_INVALARG, "null path");
  char *path = nullptr;
  zul_vasprintf(&path, nullptr, fmt, va);
  const int rc = kv_write(k, iop, path);
  freeText(path);
  return rc;
}

KORVANE_API int kv_vwrite(kv *k, zul_iop *iop, const char *fmt, ...) {
  va_list va;
  va_start(va, fmt);
  const int rc = kv_vawrite(k, iop, fmt, va);
  va_end(va);
  return rc;
}

} // extern "C"

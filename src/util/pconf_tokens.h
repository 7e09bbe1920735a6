// The configuration tree's JSON tokenizer.
#ifndef KORVANE_UTIL_PCONF_TOKENS_H
#define KORVANE_UTIL_PCONF_TOKENS_H

#include <stddef.h>

#include "util/json.h"

// Tokenizes text[0..len) (ending early at a NUL) into at most max tokens
// exactly as jsmn_parse does on a fresh parser in strict mode with parent
// links: the same count or error code, and on success the same tokens. It
// keeps its place in registers rather than in a parser record that every
// token write may alias, and steps over the plain characters of strings and
// primitives with a table. Texts of INT_MAX characters or more go to
// jsmn_parse itself.
int _pconf_tokenize(const char *text, size_t len, jsmntok_t *toks, unsigned max);

#endif // KORVANE_UTIL_PCONF_TOKENS_H

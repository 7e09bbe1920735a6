// The one definition of the JSON tokenizer (jsmn is a single header; every
// other file includes it for declarations only). Strict mode and parent
// links come from the build, identically for every file.
#undef JSMN_HEADER
#include <jsmn.h>

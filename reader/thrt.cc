// PLACEHOLDER: replaced by the real implementation.
#include "reader/internal.h"
const char* havrel_feed_name(const havrel_snapshot*, uint32_t) { return nullptr; }

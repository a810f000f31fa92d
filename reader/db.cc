// PLACEHOLDER: replaced by the real implementation.
#include "reader/internal.h"
const char* havrel_strerror(int) { return "unknown status"; }
const char* havrel_version(void) { return "1.3.0"; }
int havrel_open(havrel_db**, const havrel_options*, char*, size_t) { return HAVREL_E_ARGUMENT; }
int havrel_reload(havrel_db*, uint32_t*, char*, size_t) { return HAVREL_E_ARGUMENT; }
void havrel_close(havrel_db*) {}
void havrel_get_stats(const havrel_snapshot*, havrel_stats* out) { if (out) *out = {}; }
int havrel_skip_private(const havrel_db*) { return 0; }

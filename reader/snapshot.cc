// PLACEHOLDER: replaced by the real implementation.
#include "reader/internal.h"
havrel_reader* havrel_reader_new(havrel_db*) { return nullptr; }
const havrel_snapshot* havrel_reader_enter(havrel_reader*) { return nullptr; }
void havrel_reader_leave(havrel_reader*) {}
void havrel_reader_free(havrel_reader*) {}
void havrel_reclaim(havrel_db*) {}

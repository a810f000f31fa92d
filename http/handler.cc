// PLACEHOLDER: replaced by the real implementation.
#include "http/handler.h"
havrel_reader* thread_reader() noexcept { return nullptr; }
void free_reader_registry() {}

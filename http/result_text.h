// Renders a lookup result straight to JSON text, byte for byte what
// serialising result_object's tree gives, without building the tree. A batch
// of a thousand mostly unlisted values spends most of its time allocating
// and freeing small JSON objects otherwise.
#ifndef ZAVOZER_HTTP_RESULT_TEXT_H
#define ZAVOZER_HTTP_RESULT_TEXT_H

#include <stddef.h>

#include <string>

#include "http/api_key.h"
#include "reader/havrel.h"

// Appends the result object of one value to `out`. `prevalence`, when
// given, is what havrel_prevalence returned for the value (a batch looked
// it up already) and `prevalence_status` its status; otherwise it is looked
// up here when needed. May throw std::bad_alloc; the caller catches it.
void append_result_text(std::string* out, const havrel_snapshot* snapshot,
                        const api_key& key, int unmarked_tlp, const char* text,
                        size_t length, const havrel_result& result, int status,
                        const havrel_prevalence_result* prevalence = nullptr,
                        int prevalence_status = 0);

#endif  // ZAVOZER_HTTP_RESULT_TEXT_H

// The two status endpoints: "/v1/health" (no key) and "/v1/db".
#ifndef ZAVOZER_HTTP_STATUS_H
#define ZAVOZER_HTTP_STATUS_H

#include <stddef.h>

#include "http/context.h"
#include "http/handler.h"
#include "reader/havrel.h"

struct fjson_object;

// Whether the service has its database; sends its own reply.
mhd_result health(server_context& server, MHD_Connection* connection) noexcept;

// Version, generation and per-file statistics; sends its own reply and
// stores the status that went out in *sent for the access log.
mhd_result db_status(server_context& server, MHD_Connection* connection,
                     unsigned* sent) noexcept;

// The "/v1/db" reply for one statistics record, as an object (null when out
// of memory) and as the same bytes written directly (false when they do not
// fit in `size` or the version text would need escaping).
fjson_object* db_object(const havrel_stats& stats) noexcept;
bool db_text(const havrel_stats& stats, char* buffer, size_t size,
             size_t* length) noexcept;

#endif  // ZAVOZER_HTTP_STATUS_H

// The two status endpoints: "/v1/health" (no key) and "/v1/db".
#ifndef ZAVOZER_HTTP_STATUS_H
#define ZAVOZER_HTTP_STATUS_H

#include "http/handler.h"

// Whether the service has its database; sends its own reply.
mhd_result health(MHD_Connection* connection) noexcept;

// Version, generation and per-file statistics; sends its own reply and
// stores the status that went out in *sent for the access log.
mhd_result db_status(MHD_Connection* connection, unsigned* sent) noexcept;

#endif  // ZAVOZER_HTTP_STATUS_H

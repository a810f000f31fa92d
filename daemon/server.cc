// PLACEHOLDER: replaced by the real implementation.
#include "daemon/server.h"
void prepare_listener() {}
void start_server() {}
void stop_server() {}
void release_tls() {}

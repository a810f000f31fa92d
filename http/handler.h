// Request handling: the libmicrohttpd callbacks, authentication and
// routing. Each callback takes the server context (context.h) as its
// closure. begin_request is the URI callback: it makes the per-request
// record that the other callbacks find in their context pointer.
#ifndef ZAVOZER_HTTP_HANDLER_H
#define ZAVOZER_HTTP_HANDLER_H

#include <microhttpd.h>
#include <stdarg.h>
#include <stddef.h>

#if MHD_VERSION >= 0x00097002
using mhd_result = enum MHD_Result;
#else
using mhd_result = int;
#endif

void* begin_request(void* cls, const char* uri,
                    MHD_Connection* connection) noexcept;
mhd_result access_handler(void* cls, MHD_Connection* connection,
                          const char* url, const char* method,
                          const char* version, const char* upload_data,
                          size_t* upload_data_size, void** con_cls) noexcept;
void request_completed(void* cls, MHD_Connection* connection, void** con_cls,
                       MHD_RequestTerminationCode toe) noexcept;
void http_logger(void* cls, const char* fmt, va_list ap) noexcept;
size_t keep_escapes(void* cls, MHD_Connection* connection, char* s) noexcept;

#endif  // ZAVOZER_HTTP_HANDLER_H

// The libuv calls of the event channel, declared here rather than taken from uv.h.
#pragma once

#include <cstddef>

// Node-API's headers (node-api-headers) carry no uv.h, and a board's Node.js may be installed
// without its C headers; the functions themselves are exported by every Node.js binary. libuv
// keeps the ABI of these calls, and the value of UV_ASYNC, across its 1.x releases. Handles are
// only ever touched through these functions, in memory of the size uv_handle_size() gives, so
// nothing here depends on the layout of libuv's structures.
extern "C" {
struct uv_loop_s;
struct uv_handle_s;
struct uv_async_s;

int uv_async_init(uv_loop_s *loop, uv_async_s *async, void (*callback)(uv_async_s *async));
int uv_async_send(uv_async_s *async);
void uv_close(uv_handle_s *handle, void (*callback)(uv_handle_s *handle));
void uv_ref(uv_handle_s *handle);
void uv_unref(uv_handle_s *handle);
size_t uv_handle_size(int type);
void uv_handle_set_data(uv_handle_s *handle, void *data);
void *uv_handle_get_data(const uv_handle_s *handle);
}

namespace uvloop {
// uv_handle_type's UV_ASYNC.
constexpr int kAsyncHandle = 1;
} // namespace uvloop

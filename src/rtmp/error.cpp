#include "rtmp/error.hpp"

namespace velvane::rtmp {

std::string_view name(Error error) noexcept {
  switch (error) {
    case Error::bad_version: return "bad_version";
    case Error::handshake_done: return "handshake_done";
    case Error::bad_chunk_size: return "bad_chunk_size";
    case Error::unknown_chunk_stream: return "unknown_chunk_stream";
    case Error::too_many_chunk_streams: return "too_many_chunk_streams";
    case Error::message_too_large: return "message_too_large";
    case Error::buffer_limit: return "buffer_limit";
    case Error::bad_control: return "bad_control";
    case Error::bad_amf: return "bad_amf";
    case Error::amf_too_deep: return "amf_too_deep";
    case Error::bad_command: return "bad_command";
    case Error::too_many_requests: return "too_many_requests";
    case Error::unknown_request: return "unknown_request";
    case Error::state: return "state";
  }
  return "unknown";
}

}  // namespace velvane::rtmp

// Feeds arbitrary bytes to the web listener's request handling as a client's request
// text, and to its listen-address parser as a --web-listen value. The reply must always
// be a whole HTTP reply whose declared length matches its body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const SnapshotSource source = [] {
        BoardSnapshot b;
        b.chains.emplace_back();
        return b;
    };
    const std::string reply = web_response(text, source);
    if (reply.rfind("HTTP/1.1 ", 0) != 0) std::abort();
    const size_t head_end = reply.find("\r\n\r\n");
    const size_t len_at = reply.find("Content-Length: ");
    if (head_end == std::string::npos || len_at == std::string::npos) std::abort();
    const bool head = text.substr(0, 5) == "HEAD ";
    if (!head &&
        std::strtoul(reply.c_str() + len_at + 16, nullptr, 10) != reply.size() - head_end - 4)
        std::abort();

    const std::string address(text);
    ListenAddress out;
    if (parse_listen_address(address.c_str(), &out) && (out.port < 0 || out.port > 65535))
        std::abort();
    return 0;
}

// Feeds any bytes to the API's request handling as a peer would send them: the reply must
// always be built, and in the JSON form it must parse.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/api.h"
#include "base/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ApiServer* server = [] {
        opt_log_level = 0;
        return new ApiServer(ApiSettings{});
    }();
    const std::string request(reinterpret_cast<const char*>(data), size);
    const std::string reply(server->answer(request, 'R'));
    // A JSON reply (the request starts with '{') is either empty of parts or an object.
    if (!request.empty() && request[0] == '{') {
        json_error_t err;
        json_t* root = json_loads(reply.c_str(), 0, &err);
        if (!root || !json_is_object(root)) std::abort();
        json_decref(root);
    }
    return 0;
}

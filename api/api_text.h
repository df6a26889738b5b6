// What the API's own files share to write reply text: JSON and plain escaping, the size of
// a formatted number, and the command list of the read-only group.
#pragma once

#include <string>

// "%f" of the largest double fits.
constexpr int kApiNumberBuf = 512;

// Appends `text` as a quoted JSON string: '"' and '\' get a backslash, control characters
// become \u00XX so that the reply always parses.
void api_add_quoted(std::string& out, const char* text);
// Appends `text` with a backslash before each of , = | and \.
void api_plain_escape(std::string& out, const char* text);
// The text of group slot 'R': every non-privileged command, each followed by '|', after a
// leading '|'.
const std::string& api_read_only_group();

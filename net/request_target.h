#pragma once

// The request target's encoding. A target carries two kinds of text that no
// one checked for us: the server address's own part, as the user typed it,
// and a field value from the server (a file name). Each is percent-encoded
// by its own rule, with the one encoder below.

#include <string>
#include <string_view>

enum class HexCase { Upper, Lower };

// What a percent-encoding replaces, and the case of the hex digits it
// writes in their place.
struct PercentEncoding {
    bool (*escapes)(unsigned char byte);
    HexCase hex_case;
};

// The address's part: only what would end the request line or start a
// header (the C0 controls, the blank, DEL), in upper case; UTF-8 letters
// and text that merely looks encoded ("%41") go as the address holds them.
extern const PercentEncoding kLineSafe;

// A field value: the line breaks, the blank and what would end or split the
// query ("%", "&", "+", "/", "?"), in lower case; every other byte as it is.
extern const PercentEncoding kFieldValue;

void append_percent_encoded(std::string& out, std::string_view text, const PercentEncoding& encoding);

#pragma once

// The request target, the text between "GET " and " HTTP/1.1":
//
//   target  = base service
//   base    = "/"                           no path, straight to the server
//           | "http://" host ":" port "/"   no path, through a proxy
//           | path "~"                      a path, straight to the server
//           | url "~"                       a path, through a proxy
//   service = "project" ("~" | "/") method "?" field *("&" field)
//   field   = name "=" value
//
// The server finds the service by the one "~" we write: after the
// address's path when it has one, else after "project". The base is the
// user's text and the values may be the server's; each is percent-encoded
// by its own rule, with the one encoder below.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class HexCase { Upper, Lower };

// What a percent-encoding replaces, and the case of the hex digits it
// writes in their place.
struct PercentEncoding {
    bool (*escapes)(unsigned char byte);
    HexCase hex_case;
};

// The base: only what would end the request line or start a header (the
// C0 controls, the blank, DEL), in upper case; UTF-8 letters and text that
// merely looks encoded ("%41") go as the address holds them.
extern const PercentEncoding kLineSafe;

// A field value: the line breaks, the blank and what would end or split the
// query ("%", "&", "+", "/", "?"), in lower case; every other byte as it is.
extern const PercentEncoding kFieldValue;

void append_percent_encoded(std::string& out, std::string_view text, const PercentEncoding& encoding);

// Where the request goes, as the base needs it; the texts in UTF-8.
struct TargetAddress {
    bool absolute_form = false; // plain HTTP through a proxy: the target names the server
    std::string host_port;      // "host:port"
    std::string path;           // the address's own path, empty when it has none
    std::string url;            // the whole address, for the absolute form with a path
};

// What the request asks of the service. The values go as given: a caller
// encodes a value it does not trust with kFieldValue.
struct ServiceCall {
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
};

// The whole target of `call`.
std::string request_target(const TargetAddress& address, const ServiceCall& call);

// The whole target around a service part its caller wrote itself
// ("project~ClientFiles?…", "project/…" after a path), for the tests and
// tools that speak to the server directly.
std::string request_target(const TargetAddress& address, std::string_view service);

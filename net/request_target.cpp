/*
 * Builds the target of a GET request. The base comes from the address and is percent-encoded with
 * kLineSafe, then the service text is appended. For a ServiceCall, that text is "project" with a
 * separator, the method, and the fields joined by "?" and "&", all without further encoding. One
 * encoder serves both escape rules, each a predicate with a hex case.
 */
#include "net/request_target.h"

namespace {

bool ends_line(unsigned char b)
{
    return b <= 0x20 || b == 0x7F;
}

bool splits_field(unsigned char b)
{
    switch (b) {
    case '\n': case '\r': case ' ': case '%': case '&': case '+': case '/': case '?':
        return true;
    default:
        return false;
    }
}

} // namespace

const PercentEncoding kLineSafe { ends_line, HexCase::Upper };
const PercentEncoding kFieldValue { splits_field, HexCase::Lower };

void append_percent_encoded(std::string& out, std::string_view text, const PercentEncoding& encoding)
{
    const char* hex = encoding.hex_case == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (encoding.escapes(b)) {
            out += '%';
            // The high nibble comes first, then the low one: under kFieldValue a line feed, 0x0A,
            // becomes "%0a".
            out += hex[b >> 4];
            out += hex[b & 0xF];
        } else {
            out += c;
        }
    }
}

std::string request_target(const TargetAddress& address, std::string_view service)
{
    std::string target;
    target.reserve(1024);
    if (address.path.empty())
        append_percent_encoded(target, address.absolute_form ? "http://" + address.host_port + '/' : "/", kLineSafe);
    else
        append_percent_encoded(target, (address.absolute_form ? address.url : address.path) + '~', kLineSafe);
    target += service;
    return target;
}

std::string request_target(const TargetAddress& address, const ServiceCall& call)
{
    // With a path, the base already ends in "~", so "/" follows "project". Without one, "project~"
    // carries the only "~".
    std::string target = request_target(address, address.path.empty() ? "project~" : "project/");
    target += call.method;
    char separator = '?';
    for (const auto& field : call.fields) {
        target += separator;
        target += field.first;
        target += '=';
        target += field.second;
        separator = '&';
    }
    return target;
}

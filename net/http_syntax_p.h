#pragma once

// The pieces of HTTP's grammar that the reply head reader and the exchange
// share.

#include <cctype>
#include <cstddef>
#include <optional>

inline bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

inline bool is_digit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// A status line, from the start of `text`:
//
//   status-line = *<not white space> 1*<white space> code [SP] reason
//   code        = 1*DIGIT
//   reason      = the rest, up to the first CR LF or the end of `text`
//
// White space is whatever isspace() takes (in the C locale SP, HT, VT, FF,
// CR, LF), and the first word is not looked at: "FOO 200 x" and
// "HTTP/1.1\t\v200 OK" are both read as 200, by design. Nothing when there
// is no code or it does not fit in an unsigned long. A code of other than
// three digits is still a code: the caller judges it by its value, as it
// judges any other.
struct StatusLine {
    unsigned long code = 0;
    // Offsets into `text`.
    size_t reason_begin = 0;
    size_t reason_end = 0;
};
std::optional<StatusLine> parse_status_line(const char* text, size_t size);

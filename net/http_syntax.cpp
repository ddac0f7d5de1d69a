/*
 * Parses a status line by hand. It skips the first word and the white space after it, builds the
 * code from its digits with an overflow check, then finds the reason's span up to the first CR LF.
 */
#include "net/http_syntax_p.h"

#include <climits>

std::optional<StatusLine> parse_status_line(const char* text, size_t size)
{
    size_t i = 0;
    while (i < size && !is_space(text[i]))
        ++i;
    while (i < size && is_space(text[i]))
        ++i;
    if (i >= size || !is_digit(text[i]))
        return std::nullopt;
    StatusLine line;
    for (; i < size && is_digit(text[i]); ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Stops before code * 10 + digit could pass ULONG_MAX.
        if (line.code > (ULONG_MAX - digit) / 10)
            return std::nullopt;
        line.code = line.code * 10 + digit;
    }
    line.reason_end = i;
    while (line.reason_end < size && !(text[line.reason_end] == '\r' && line.reason_end + 1 < size
                                       && text[line.reason_end + 1] == '\n'))
        ++line.reason_end;
    // Only one SP is dropped. A code followed at once by CR LF gives an empty reason.
    line.reason_begin = i < line.reason_end && text[i] == ' ' ? i + 1 : i;
    return line;
}

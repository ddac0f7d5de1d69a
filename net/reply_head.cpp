#include "net/reply_head_p.h"

#include "net/http_syntax_p.h"

#include <cctype>
#include <cstring>

ReplyHead::ReplyHead(LineEnds line_ends)
    : line_ends_(line_ends)
{
}

ReplyHead::Verdict ReplyHead::read(const char* bytes, size_t size)
{
    if (verdict_ != Verdict::Incomplete)
        return verdict_;
    const bool head_found = find_blank_line(bytes, size);
    if (!status_read_) {
        const std::optional<size_t> end = status_line_end(bytes, size, head_found);
        if (end && !read_status_line(bytes, *end))
            return verdict_ = Verdict::Malformed;
    }
    if (!head_found)
        return verdict_;
    read_fields(bytes);
    return verdict_ = Verdict::Complete;
}

bool ReplyHead::find_blank_line(const char* bytes, size_t size)
{
    for (;; ++offset_) {
        size_t end = 0;
        switch (blank_line_at(bytes, size, offset_, &end)) {
        case Match::NeedMore:
            return false;
        case Match::Yes:
            lines_end_ = offset_;
            offset_ = end;
            return true;
        case Match::No:
            break;
        }
    }
}

// Whether the line end of the head's last line, and the blank line after
// it, begin at `at`; `end` is then just past them.
ReplyHead::Match ReplyHead::blank_line_at(const char* bytes, size_t size, size_t at, size_t* end) const
{
    if (line_ends_ == LineEnds::Crlf) {
        // Looked at only once all four bytes are in, so the search stops
        // short of the last three.
        if (at + 4 > size)
            return Match::NeedMore;
        if (std::memcmp(bytes + at, "\r\n\r\n", 4) != 0)
            return Match::No;
        *end = at + 4;
        return Match::Yes;
    }
    size_t i = at;
    for (int line_end = 0; line_end < 2; ++line_end) {
        if (i < size && bytes[i] == '\r')
            ++i;
        if (i >= size)
            return Match::NeedMore;
        if (bytes[i] != '\n')
            return Match::No;
        ++i;
    }
    *end = i;
    return Match::Yes;
}

std::optional<size_t> ReplyHead::status_line_end(const char* bytes, size_t size, bool head_found)
{
    if (line_ends_ == LineEnds::Crlf)
        return head_found ? std::optional<size_t>(lines_end_) : std::nullopt;
    const void* line_feed
        = status_scan_ < size ? std::memchr(bytes + status_scan_, '\n', size - status_scan_) : nullptr;
    if (!line_feed) {
        status_scan_ = size;
        return std::nullopt;
    }
    const size_t at = static_cast<size_t>(static_cast<const char*>(line_feed) - bytes);
    return at > 0 && bytes[at - 1] == '\r' ? at - 1 : at;
}

// Where the field line from `start` ends, before its line end; at `limit`
// when it has none before it.
size_t ReplyHead::field_line_end(const char* bytes, size_t start, size_t limit) const
{
    if (line_ends_ == LineEnds::Crlf) {
        size_t end = start;
        while (end < limit && bytes[end] != '\0' && !(bytes[end] == '\r' && bytes[end + 1] == '\n'))
            ++end;
        return end;
    }
    const void* line_feed = std::memchr(bytes + start, '\n', limit - start);
    if (!line_feed)
        return limit;
    const size_t at = static_cast<size_t>(static_cast<const char*>(line_feed) - bytes);
    return at > start && bytes[at - 1] == '\r' ? at - 1 : at;
}

// Where the next line begins, after the line end at `at`.
size_t ReplyHead::after_line_end(const char* bytes, size_t at) const
{
    if (line_ends_ == LineEnds::Crlf)
        return at + 2;
    return at + (bytes[at] == '\r' ? 2 : 1);
}

bool ReplyHead::read_status_line(const char* bytes, size_t size)
{
    status_read_ = true;
    // status() and the socket hold 0 for no status: a line that says 0 is
    // refused as one without a number is, so that it fails with a cause.
    const std::optional<StatusLine> line = parse_status_line(bytes, size);
    if (!line || line->code == 0)
        return false;
    status_ = line->code;
    reason_.assign(bytes + line->reason_begin, line->reason_end - line->reason_begin);
    fields_begin_ = after_line_end(bytes, line->reason_end);
    return true;
}

void ReplyHead::read_fields(const char* bytes)
{
    for (size_t start = fields_begin_; start < lines_end_;) {
        const size_t end = field_line_end(bytes, start, lines_end_);
        const std::string line(bytes + start, end - start);
        const size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        fields_.emplace(std::move(name), colon == std::string::npos ? std::string() : line.substr(colon + 1));
        start = after_line_end(bytes, end);
    }
}

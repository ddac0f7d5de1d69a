#pragma once

// The head of a reply, read from the bytes received so far:
//
//   head        = status-line *(field-line) blank-line
//   status-line = as parse_status_line reads it (http_syntax_p.h), its
//                 code not 0
//   field-line  = name [":" value] EOL    name lower-cased; of two fields
//                                         of one name, the first is kept
//   blank-line  = EOL
//
// Peers end their lines in one of two ways, and each caller names the one
// it reads (LineEnds). The rule decides where the head ends, where the
// status line ends and where each field line ends:
//
//   Crlf      EOL = CR LF. The head ends at the first CR LF CR LF, and it
//             is read only then: the white space before the status code may
//             span lines, so the status line's end is known no earlier. A
//             NUL ends a field line too, and the byte after it goes with it.
//   CrlfOrLf  EOL = [CR] LF. The first line is the status line, judged as
//             soon as it has ended; the head ends at the first empty line
//             after it.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

enum class LineEnds { Crlf, CrlfOrLf };

class ReplyHead {
public:
    enum class Verdict { Incomplete, Complete, Malformed };

    explicit ReplyHead(LineEnds line_ends);

    // `bytes` holds all of the reply received so far: what the last call
    // saw, perhaps with more after it, wherever it lies now. Nothing after
    // the blank line is looked at. Complete and Malformed are final.
    [[nodiscard]] Verdict read(const char* bytes, size_t size);

    // Set once the status line is read; a Malformed head may have none.
    unsigned long status() const { return status_; }
    const std::string& reason() const { return reason_; }
    // Set once the head is Complete.
    const std::map<std::string, std::string>& fields() const { return fields_; }
    // While the blank line is looked for, no blank line begins before
    // offset(): the next read searches on from there, so one split across
    // two reads is still found. Once it is found, the offset just past it,
    // where the body begins.
    size_t offset() const { return offset_; }
    // Once the blank line is found (for Crlf, whenever the verdict is in):
    // where the head's last line ends, before its line end.
    size_t lines_end() const { return lines_end_; }

private:
    enum class Match { No, NeedMore, Yes };
    bool find_blank_line(const char* bytes, size_t size);
    Match blank_line_at(const char* bytes, size_t size, size_t at, size_t* end) const;
    std::optional<size_t> status_line_end(const char* bytes, size_t size, bool head_found);
    size_t field_line_end(const char* bytes, size_t start, size_t limit) const;
    size_t after_line_end(const char* bytes, size_t at) const;
    bool read_status_line(const char* bytes, size_t size);
    void read_fields(const char* bytes);

    LineEnds line_ends_;
    Verdict verdict_ = Verdict::Incomplete;
    bool status_read_ = false;
    unsigned long status_ = 0;
    std::string reason_;
    std::map<std::string, std::string> fields_;
    size_t fields_begin_ = 0;
    size_t status_scan_ = 0;
    size_t offset_ = 0;
    size_t lines_end_ = 0;
};

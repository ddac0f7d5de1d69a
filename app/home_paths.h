#pragma once

#include <QtGlobal>

#include <string>
#include <unordered_map>

// Where paths below a home folder lead, and what may be written there. Every
// symbolic link on the way is followed, the last one included (a link there,
// even a dangling one, is what an open for writing would follow); parts that
// do not exist yet are taken as they stand. The folders and links an unpack
// is about to make are planned here first and count as made, so that an
// archive is judged against the home folder as it will be once it is
// unpacked, whatever the order in which its links are made.
//
// Paths are absolute, in the file system's own bytes.
class HomePaths {
public:
    // What resolving the paths of one archive may look up, in bytes of the
    // paths looked up: ten thousand fonts below a deep home folder need
    // about 3 MiB, while links that wind through ".." can make every entry
    // cost megabytes.
    static constexpr qint64 kMaxLookupBytes = qint64(16) << 20;
    // Links followed within one path: the kernel's own limit.
    static constexpr int kMaxLinkHops = 40;

    enum class Kind { Missing, Folder, Link, Other };

    HomePaths(const std::string& home, const std::string& install_folder);

    // Home and the install folder resolve.
    bool valid() const { return valid_; }
    // The lookup limit was reached; every later resolve fails.
    bool exhausted() const { return looked_up_ > kMaxLookupBytes; }
    const std::string& home() const { return home_; }
    const std::string& home_real() const { return home_real_; }

    // Where `path` leads. False for a loop of links, a path longer than the
    // system takes, an unreadable link, or the lookup limit.
    [[nodiscard]] bool resolve(const std::string& path, std::string* real);
    // The same for `path` taken from the resolved folder `base_real` (an
    // absolute `path` from the root).
    [[nodiscard]] bool resolve_in(const std::string& base_real, const std::string& path, std::string* real);
    // Below home (or home itself) and not in the install folder, whose files
    // the file list alone decides.
    bool lands_well(const std::string& real) const;
    // Where the entry `relative` (to home) lands, when it lands well.
    [[nodiscard]] bool destination(const std::string& relative, std::string* real);
    // Whether a link in `holder` (as the archive names it, and resolved) to
    // `target` leads well, judged both as the names read (so that no tool
    // that takes ".." as text is led out) and as the links lead. Every step
    // of the target before its last must be a folder, on disk or planned,
    // never a link or a missing name: a folder is never replaced by a link,
    // so what the link names cannot change when later links are made or
    // replaced, and with every link's own end judged here, no chain of
    // links can come to leave home.
    [[nodiscard]] bool link_leads_well(const std::string& holder, const std::string& holder_real,
                                       const std::string& target);

    // What is at `real` itself, not followed; what is planned first.
    Kind kind_at(const std::string& real);
    // The target of the link at `real` (empty when there is none).
    std::string link_at(const std::string& real);

    // The folder `real` and its missing parents below home will be made.
    // False when something other than a folder stands on the way.
    [[nodiscard]] bool plan_folders(const std::string& real);
    // A link to `target` will be made at `real`, replacing what is there.
    void plan_link(const std::string& real, const std::string& target);

private:
    struct Node {
        Kind kind = Kind::Missing;
        std::string target;     // links only
        bool readable = true;   // a link whose target could be read
    };

    const Node& node(const std::string& path);
    bool charge(size_t bytes);
    bool steps_are_folders(const std::string& holder_real, const std::string& target);

    std::string home_;
    std::string home_real_;
    std::string install_real_;
    bool valid_ = false;
    qint64 looked_up_ = 0;
    std::unordered_map<std::string, Node> planned_;
    std::unordered_map<std::string, Node> disk_;
};

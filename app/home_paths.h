#pragma once

#include <QtGlobal>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

// Where paths below a home folder lead, and what may be written there. Every
// symbolic link on the way is followed, the last one included; parts that
// do not exist yet are taken as they stand. The folders and links an unpack
// is about to make are planned here first and count as made, so that an
// archive is judged against the home folder as it will be once it is
// unpacked.
//
// Paths are absolute, in the file system's own bytes.
class HomePaths {
public:
    // What resolving the paths of one archive may look up, in bytes of the
    // paths looked up. An entry's folder is walked once, however many
    // entries it holds: ten thousand fonts and links eight folders below a
    // 130-byte home path need about 8 MiB, while links that wind through ".."
    // can make every link target cost megabytes.
    static constexpr qint64 kMaxLookupBytes = qint64(16) << 20;
    // Links followed within one path: the kernel's own limit.
    static constexpr int kMaxLinkHops = 40;

    // Other: neither file, folder nor link (a FIFO, a socket, a device).
    enum class Kind { Missing, Folder, Link, File, Other };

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
    // Where the entry `relative` (to home, without "..") lands, when it
    // lands well. Its folders are resolved once for all entries below them,
    // until a link is planned where a walk has been.
    [[nodiscard]] bool destination(const std::string& relative, std::string* real);
    // Whether a link in `holder` (as the archive names it, and resolved) to
    // `target` leads well, against the home as planned now:
    // - as the names read, inside home, so that no tool that takes ".." as
    //   text is led out;
    // - a ".." only while every step before it is a folder (on disk, or
    //   planned: an unpack makes every planned folder before its first
    //   link). A link or a missing name may come to lead elsewhere once a
    //   later archive makes or replaces it, and a ".." after it could then
    //   climb anywhere; steps down from it stay below wherever it leads;
    // - its end, every link followed, inside home, outside the install
    //   folder, and neither home itself nor a folder that holds the install
    //   folder, so that a link through this one reaches only what lies
    //   below an end that was judged.
    // A folder is never replaced by a link, so with every link judged so
    // when it is made, none can come to leave home as later links are made
    // or replaced, as long as the user's own links below home stay as they
    // are and none of them leads out of home, into the install folder or to
    // a folder that holds either.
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
    // The links planned so far are not: the planned folders stay, so that
    // the links can be planned again one by one, each judged as it will be
    // made.
    void forget_links();

private:
    struct Node {
        Kind kind = Kind::Missing;
        std::string target;     // links only
        bool readable = true;   // a link whose target could be read
    };

    const Node& node(const std::string& path);
    bool charge(size_t bytes);
    bool climbs_only_through_folders(const std::string& holder_real, const std::string& target);
    bool resolve_entry(std::string_view relative, std::string* real);

    std::string home_;
    std::string home_real_;
    std::string install_real_;
    bool valid_ = false;
    qint64 looked_up_ = 0;
    std::unordered_map<std::string, Node> planned_;
    std::unordered_map<std::string, Node> disk_;
    // Where entries' names below home, and their folders, lead; and every
    // path those walks found no folder at: a link planned at one of them
    // may change any of the walks.
    std::unordered_map<std::string, std::string> entries_;
    std::unordered_set<std::string> walked_;
    bool recording_ = false;
};

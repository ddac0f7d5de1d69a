/*
 * Resolves paths below a home folder the way the kernel would, following every link, by walking
 * one part at a time over lstat results cached in `disk_` and overlaid by the folders and links
 * planned in `planned_`. Every lookup is charged to a byte budget, and once it is spent every
 * resolve fails. Entry folders resolved through `destination` are cached in `entries_`, and
 * `plan_link` drops that cache when a link is planned on a path one of those walks passed.
 * `link_leads_well` combines a lexical check, a folders-only climb and a full resolve of the
 * target.
 */
#include "app/home_paths.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Pushes the parts of `path` so that the first part comes off the back
// first. They point into `path`, which must outlive them.
void push_parts(const std::string& path, std::vector<std::string_view>* pending)
{
    // Works back from the end so the last part is pushed first; empty parts from doubled or
    // trailing slashes are skipped: "a//b/" pushes "b" then "a", so "a" is at the back.
    size_t end = path.size();
    while (end > 0) {
        const size_t slash = path.rfind('/', end - 1);
        const size_t start = slash == std::string::npos ? 0 : slash + 1;
        if (end > start)
            pending->push_back(std::string_view(path).substr(start, end - start));
        if (slash == std::string::npos)
            break;
        end = slash;
    }
}

// Compared part by part: /tmp/x/home-evil is not below /tmp/x/home.
bool is_within(const std::string& path, const std::string& folder)
{
    // Any other folder must match as a prefix ending exactly at a separator.
    if (folder == "/")
        return true;
    return path.compare(0, folder.size(), folder) == 0
        && (path.size() == folder.size() || path[folder.size()] == '/');
}

// "." and ".." taken as text, the way a name reads.
std::string lexical(const std::string& path)
{
    // The result is always absolute and ".." never climbs above the root: "/a/../../b" gives "/b".
    std::vector<std::string_view> pending;
    push_parts(path, &pending);
    std::vector<std::string_view> kept;
    while (!pending.empty()) {
        const std::string_view part = pending.back();
        pending.pop_back();
        if (part == ".")
            continue;
        if (part == "..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string out;
    for (const std::string_view part : kept) {
        out += '/';
        out += part;
    }
    return out.empty() ? std::string("/") : out;
}

} // namespace

// `home_` is kept as given, for the lexical check in `link_leads_well`.
HomePaths::HomePaths(const std::string& home, const std::string& install_folder)
    : home_(home)
{
    valid_ = resolve(home, &home_real_) && resolve(install_folder, &install_real_);
}

bool HomePaths::charge(size_t bytes)
{
    // Keeps adding after the limit is passed; reaching the limit exactly still counts as within
    // it.
    looked_up_ += static_cast<qint64>(bytes);
    return !exhausted();
}

const HomePaths::Node& HomePaths::node(const std::string& path)
{
    charge(path.size());
    // Planned folders and links shadow the disk; disk results are cached, so each path is looked
    // at with lstat at most once and later changes on disk are not seen.
    if (const auto planned = planned_.find(path); planned != planned_.end())
        return planned->second;
    if (const auto known = disk_.find(path); known != disk_.end())
        return known->second;
    Node found;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            found.kind = Kind::Link;
            char target[PATH_MAX];
            const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
            // A target that fills the whole buffer may be cut short, so it counts as unreadable.
            found.readable = length >= 0 && static_cast<size_t>(length) < sizeof target;
            if (found.readable)
                found.target.assign(target, static_cast<size_t>(length));
        } else if (S_ISDIR(st.st_mode)) {
            found.kind = Kind::Folder;
        } else {
            found.kind = S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
        }
    }
    // The returned reference stays valid across later inserts, since unordered_map never moves its
    // elements.
    return disk_.emplace(path, std::move(found)).first->second;
}

bool HomePaths::resolve(const std::string& path, std::string* real)
{
    return resolve_in(std::string(), path, real);
}

bool HomePaths::resolve_in(const std::string& base_real, const std::string& path, std::string* real)
{
    // Parts still to walk, the next at the back; they point into `path` and
    // into link targets held by the nodes, which stay where they are.
    std::vector<std::string_view> pending;
    push_parts(path, &pending);
    const bool absolute = !path.empty() && path.front() == '/';
    // With an empty base, a relative path is walked from the root.
    std::string done = absolute || base_real == "/" ? std::string() : base_real;
    // Where `done` ended before each of its parts, for "..".
    std::vector<size_t> starts;
    // Base "/h/u" gives starts [0, 2]; a ".." then cuts `done` back to "/h".
    for (size_t slash = done.find('/'); slash != std::string::npos; slash = done.find('/', slash + 1))
        starts.push_back(slash);
    int hops = 0;
    while (!pending.empty()) {
        const std::string_view part = pending.back();
        pending.pop_back();
        // Each part costs a byte, so long chains of link targets also drain the budget.
        if (!charge(1))
            return false;
        if (part == ".")
            continue;
        // A ".." at the root stays at the root.
        if (part == "..") {
            if (!starts.empty()) {
                done.resize(starts.back());
                starts.pop_back();
            }
            continue;
        }
        const size_t start = done.size();
        done += '/';
        done += part;
        if (done.size() >= PATH_MAX)
            return false;
        const Node& at = node(done);
        if (exhausted())
            return false;
        // Only set while resolving an entry; these paths are what a later planned link could
        // change.
        if (recording_ && at.kind != Kind::Folder)
            walked_.insert(done);
        // The link's own name is dropped and its target's parts go on top of `pending`, walked
        // from the link's folder, or from the root when absolute. Hops are counted over the whole
        // resolve.
        if (at.kind == Kind::Link) {
            if (!at.readable || ++hops > kMaxLinkHops)
                return false;
            done.resize(start);
            if (!at.target.empty() && at.target.front() == '/') {
                done.clear();
                starts.clear();
            }
            push_parts(at.target, &pending);
            continue;
        }
        // Not pushed for links, so a ".." after a target climbs from where the target led.
        starts.push_back(start);
    }
    *real = done.empty() ? std::string("/") : done;
    return true;
}

bool HomePaths::lands_well(const std::string& real) const
{
    return is_within(real, home_real_) && !is_within(real, install_real_);
}

bool HomePaths::destination(const std::string& relative, std::string* real)
{
    return resolve_entry(relative, real) && lands_well(*real);
}

// An entry's folders, resolved once, lead every entry below them: the
// nearest one known is looked up, and only the parts below it are walked.
bool HomePaths::resolve_entry(std::string_view relative, std::string* real)
{
    // "a/" and "a" then share one cache key.
    while (!relative.empty() && relative.back() == '/')
        relative.remove_suffix(1);
    std::string at = home_real_;
    size_t from = 0;
    // Looks for the longest prefix already resolved, stepping back one slash at a time and
    // charging each probe its length.
    for (size_t end = relative.size(); end > 0;) {
        if (!charge(end))
            return false;
        if (const auto known = entries_.find(std::string(relative.substr(0, end))); known != entries_.end()) {
            at = known->second;
            from = end;
            break;
        }
        const size_t slash = relative.rfind('/', end - 1);
        end = slash == std::string_view::npos ? 0 : slash;
    }
    // The remaining parts are walked one at a time, each from the last result, and every prefix is
    // cached as written.
    while (from < relative.size()) {
        const size_t start = relative.find_first_not_of('/', from);
        const size_t end = std::min(relative.find('/', start), relative.size());
        std::string next;
        recording_ = true;
        const bool resolved = resolve_in(at, std::string(relative.substr(start, end - start)), &next);
        recording_ = false;
        if (!resolved)
            return false;
        at = std::move(next);
        entries_.emplace(std::string(relative.substr(0, end)), at);
        from = end;
    }
    *real = at;
    return !exhausted();
}

bool HomePaths::climbs_only_through_folders(const std::string& holder_real, const std::string& target)
{
    std::vector<std::string_view> pending;
    push_parts(target, &pending);
    const bool absolute = !target.empty() && target.front() == '/';
    // Made of folders only while `folders` holds, so a parent step is the
    // text's own.
    std::string done = absolute || holder_real == "/" ? std::string() : holder_real;
    // Once a part is not a folder, later parts are no longer looked up, but any later ".."
    // refuses.
    bool folders = true;
    for (; !pending.empty(); pending.pop_back()) {
        const std::string_view part = pending.back();
        if (!charge(1))
            return false;
        if (part == ".")
            continue;
        if (part == "..") {
            if (!folders)
                return false;
            // "/h/a" becomes "/h"; on an empty `done` rfind gives npos and the size stays 0.
            done.resize(std::min(done.size(), done.rfind('/')));
            continue;
        }
        if (!folders)
            continue;
        done += '/';
        done += part;
        if (done.size() >= PATH_MAX)
            return false;
        folders = node(done).kind == Kind::Folder;
    }
    return !exhausted();
}

bool HomePaths::link_leads_well(const std::string& holder, const std::string& holder_real,
                                const std::string& target)
{
    const bool absolute = !target.empty() && target.front() == '/';
    // Judged against home as given, not resolved; a relative target is read from the holder's
    // name.
    if (!is_within(lexical(absolute ? target : holder + '/' + target), lexical(home_)))
        return false;
    std::string real;
    return climbs_only_through_folders(holder_real, target) && resolve_in(holder_real, target, &real)
        && lands_well(real) && real != home_real_ && !is_within(install_real_, real);
}

HomePaths::Kind HomePaths::kind_at(const std::string& real)
{
    return node(real).kind;
}

std::string HomePaths::link_at(const std::string& real)
{
    const Node& at = node(real);
    return at.kind == Kind::Link ? at.target : std::string();
}

bool HomePaths::plan_folders(const std::string& real)
{
    // Nothing outside home is planned.
    if (!is_within(real, home_real_))
        return true;
    // A folder's parents are folders already.
    if (kind_at(real) == Kind::Folder)
        return true;
    // Visits each slash boundary past home: with home "/h" and real "/h/a/b", "/h/a" and "/h/a/b"
    // are checked and planned where missing.
    for (size_t end = home_real_.size() + 1; end <= real.size(); ++end) {
        if (end < real.size() && real[end] != '/')
            continue;
        const std::string folder = real.substr(0, end);
        if (folder.size() <= home_real_.size())
            continue;
        const Kind kind = kind_at(folder);
        if (kind == Kind::Missing)
            planned_[folder] = Node{Kind::Folder, std::string(), true};
        else if (kind != Kind::Folder)
            return false;
    }
    return true;
}

void HomePaths::plan_link(const std::string& real, const std::string& target)
{
    // Replaces any plan or disk state at `real`; a cached walk that passed `real` may now lead
    // elsewhere, so every cached entry is dropped.
    planned_[real] = Node{Kind::Link, target, true};
    if (walked_.count(real) != 0) {
        entries_.clear();
        walked_.clear();
    }
}

void HomePaths::forget_links()
{
    // Only link plans go; the caches may have followed those links, so they are cleared too.
    for (auto it = planned_.begin(); it != planned_.end();)
        it = it->second.kind == Kind::Link ? planned_.erase(it) : std::next(it);
    entries_.clear();
    walked_.clear();
}

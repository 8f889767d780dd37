/*
 * Decides whether a group belongs to one user alone by asking the system's user and group
 * databases. It compares the user's primary group, then reads the group's member list, and last
 * walks the passwd entries, since a user whose primary group it is need not appear in that list.
 */
#include "platform/user_groups.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tevlo::platform {

namespace {

// Reads a passwd or group entry through its reentrant call, growing the
// buffer while the entry does not fit. False when there is no such entry.
template <class Entry, class Call>
bool read_entry(Entry& entry, std::vector<char>& buffer, Call call) {
    buffer.resize(4096);
    for (;;) {
        Entry* found = nullptr;
        const int rc = call(&entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles from 4096 bytes up to 16 MiB; an entry that still does not fit counts
        // as not found.
        if (rc == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return rc == 0 && found != nullptr;
    }
}

}  // namespace

bool is_private_group_of(gid_t gid, uid_t uid) {
    passwd owner{};
    std::vector<char> owner_buffer;
    if (!read_entry(owner, owner_buffer,
                    [uid](passwd* e, char* b, std::size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); }))
        return false;
    if (owner.pw_gid != gid) return false;
    group grp{};
    // The group needs its own buffer: owner.pw_name points into owner_buffer and is still compared
    // below.
    std::vector<char> group_buffer;
    if (!read_entry(grp, group_buffer,
                    [gid](group* e, char* b, std::size_t n, group** r) { return ::getgrgid_r(gid, e, b, n, r); }))
        return false;
    for (char** member = grp.gr_mem; member && *member; ++member)
        if (std::strcmp(*member, owner.pw_name) != 0) return false;
    // Every user whose primary group it is.
    bool alone = true;
    ::setpwent();
    passwd other{};
    std::vector<char> other_buffer(4096);
    for (;;) {
        passwd* found = nullptr;
        const int rc = ::getpwent_r(&other, other_buffer.data(), other_buffer.size(), &found);
        if (rc == ERANGE && other_buffer.size() < (std::size_t{1} << 24)) {
            other_buffer.resize(other_buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found) break;
        // A second account name with the same uid counts as the same user.
        if (other.pw_gid == gid && other.pw_uid != uid) {
            alone = false;
            break;
        }
    }
    ::endpwent();
    return alone;
}

}  // namespace tevlo::platform

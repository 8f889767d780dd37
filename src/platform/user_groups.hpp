#pragma once
// Who a file's group is: the question behind accepting group write on a
// file or folder of a user whose distribution gives each user a private
// group (and a umask of 002).
#include <sys/types.h>

namespace tevlo::platform {

// Whether group `gid` is the private group of user `uid`: that user's own
// (primary) group, with no other member, neither by its member list nor as
// another user's primary group. False when either cannot be looked up.
bool is_private_group_of(gid_t gid, uid_t uid);

}  // namespace tevlo::platform

// Writers of one user's keychain take turns, across processes.
//
// gnome-keyring, handed several CreateItem calls for the same attributes at once, registers one
// item path twice ("asked to register item ..., but it's already registered") and has been seen
// to abort on it, taking every secret of the session offline. Our writers (add, update, remove)
// therefore queue on an exclusive lock of a file in the user's private runtime folder; readers
// never wait. The turn is given up when the holder goes away, a killed process included.
//
// Rules kept here:
//  1. The lock lives only in a folder of this user that nobody else can enter (the runtime
//     folder: ours, mode 0700 or stricter); elsewhere there are no turns, and writes go ahead.
//  2. The lock file is opened without following links and must be a regular file of ours.
//  3. Waiting for a turn ends by the caller's deadline.
#pragma once

#include <chrono>

#include "platform/foundation/unique_fd.h"

namespace tavlen::keychain {

class WriteTurn {
 public:
  // Waits for the turn until the deadline. False: another writer kept it past the deadline.
  bool take(std::chrono::steady_clock::time_point deadline);

 private:
  platform::UniqueFd lock_;
};

}  // namespace tavlen::keychain

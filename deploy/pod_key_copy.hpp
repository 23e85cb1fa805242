// The init step's copy of the peers' shared key: Kubernetes mounts a Secret with a mode
// its group may read (under fsGroup it adds group-read whatever defaultMode says), and the
// server refuses such a key file; so the init step copies the key into a memory-backed
// volume as a file of mode 0400 owned by the pod's user, which "peer_key" then names.
#pragma once

#include <string>

#include "base/result.hpp"

namespace deploy {

// Copies the file `from` to `to` as a file of mode 0400 owned by this process's user,
// replacing any file there (a restarted init step writes it again); a reader never sees
// half of it, as it is written beside `to` first (`to`.partial) and then renamed. Fails
// at "read" (the system's error opening or reading `from`), "open", "write" or "rename"
// (the system's error on the copy), leaving `to` as it was.
base::Result<void> copyPeerKey(const std::string& from, const std::string& to);

}  // namespace deploy

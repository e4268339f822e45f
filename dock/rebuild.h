// One run of the Dock bookmark rebuilder (RebuildManagedDockBookmarks::main, defined in
// rebuild.cc), and the services it is handed.
#pragma once

#include "dock/rebuild_managed_dock_bookmarks.h"
#include "platform/bookmark/bookmarks.h"
#include "platform/fs/files.h"

namespace tavlen::dock {

// The services a run uses; the real program passes the machine's own.
struct RebuildManagedDockBookmarks::Platform {
  fs::Files& files;
  bookmark::Bookmarks& bookmarks;
};

}  // namespace tavlen::dock

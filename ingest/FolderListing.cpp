#include "ingest/FolderListing.h"

#include <set>
#include <system_error>

namespace mindloom {

namespace fs = std::filesystem;

FolderContents listFolder(const fs::path& folder) {
  // A listing that fails part-way is opened again this often before the rest of it is given up.
  constexpr int kListingRetries = 3;
  struct Listing {
    fs::path folder;
    fs::directory_iterator entries;
    std::set<fs::path> seen;  // names given so far, skipped when the listing is opened again
    int retries = 0;
  };
  FolderContents contents;
  const auto unlisted = [&](const fs::path& path, const std::error_code& error) {
    contents.unlisted.push_back({path, "could not be listed: " + error.message()});
  };
  std::error_code error;
  // One listing per open folder, the innermost last: a subfolder is listed as soon as it is
  // met, so the files come depth first, in each folder's listing order.
  std::vector<Listing> listings;
  listings.push_back({folder, fs::directory_iterator(folder, error), {}, 0});
  if (error) {
    unlisted(folder, error);
    return contents;
  }
  while (!listings.empty()) {
    Listing& listing = listings.back();
    if (listing.entries == fs::directory_iterator()) {
      listings.pop_back();
      continue;
    }
    const fs::directory_entry entry = *listing.entries;
    listing.entries.increment(error);
    if (error) {
      unlisted(listing.folder, error);
      error.clear();
      listing.entries = ++listing.retries <= kListingRetries ? fs::directory_iterator(listing.folder, error)
                                                             : fs::directory_iterator();
      if (error) {
        listing.entries = fs::directory_iterator();
        error.clear();
      }
    }
    if (!listing.seen.insert(entry.path().filename()).second) continue;  // given before a reopening
    if (entry.path().filename().string().starts_with('.')) continue;     // hidden, with all inside
    const fs::file_status status = entry.symlink_status(error);
    if (error) {
      unlisted(entry.path(), error);
      error.clear();
      continue;
    }
    if (fs::is_regular_file(status)) {
      contents.files.push_back(entry.path());
    } else if (fs::is_directory(status)) {
      fs::directory_iterator subfolder(entry.path(), error);
      if (error) {
        unlisted(entry.path(), error);
        error.clear();
        continue;
      }
      listings.push_back({entry.path(), std::move(subfolder), {}, 0});
    }
  }
  return contents;
}

}  // namespace mindloom

// A program folder for the whole-process benchmarks that run a search with
// ps5x-run: the shipped archives packed from the content folder (as the
// content tests pack them) and a user source list whose one source is a
// feed.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"

namespace ps5x::bench {

// Packs html, ws, res and images from contentDir with pakBinary into folder
// (which ends with "/"), and a user.pak whose one source is a feed at url
// (employer and place from job:company and job:location); false when packing
// failed.
inline bool MakeFeedProgramFolder(const std::string& folder, const std::string& url, const std::string& pakBinary,
                                  const std::string& contentDir) {
  namespace fs = std::filesystem;
  fs::create_directories(folder + "user-src");
  for (const char* archive : {"html", "ws", "res", "images"}) {
    if (!RunChild({pakBinary, "pack", contentDir + "/" + archive, folder + archive + ".pak"}).ok) return false;
  }
  const std::string sources =
      "sources[0].id=bench\r\nsources[0].name=Benchmark feed\r\nsources[0].kind=feed\r\n"
      "sources[0].script=ws\\feed.ws\r\nsources[0].url=" +
      url +
      "?q={what}&l={where}\r\n"
      "sources[0].company=job:company\r\nsources[0].place=job:location\r\nsources[0].on=1\r\n";
  if (!(std::ofstream(folder + "user-src/sources", std::ios::binary) << sources)) return false;
  const bool packed = RunChild({pakBinary, "pack", folder + "user-src", folder + "user.pak"}).ok;
  fs::remove_all(folder + "user-src");
  return packed;
}

}  // namespace ps5x::bench

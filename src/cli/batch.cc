#include "cli/batch.h"

#include <vector>

#include "cli/output_name.h"
#include "convert/convert.h"
#include "disk/disk.h"
#include "disk/file_id_set.h"
#include "messages.h"
#include "pcx/pcx.h"
#include "write_message.h"

int runBatch(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    say(msg::kUsage);
    return 0;
  }
  const std::string& KCFFile = args[0];
  InFile paletteFile;
  if (readKCF(KCFFile.c_str(), paletteFile) != 0) return 0;
  headerInit();

  // The files this run has written, by identity: two spellings of one
  // output are one file. A set, so that a batch of many pictures costs
  // each one look-up, not one a picture written before it.
  FileIdSet written;
  written.reserve(args.size());
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& filein = args[i];
    std::string fileout = outputName(filein);
    FileId old;
    const bool exists = fileIdentity(fileout.c_str(), old) == 0;
    FileId now;
    // The palette stays open all run, so the conversion sees it among the
    // inputs its output must not replace.
    const int status = convertCELPic(filein.c_str(), fileout.c_str(), exists ? &old : nullptr, now);
    if (status == 0) {
      // Once replaced, the old file is no longer this run's output: its
      // identity may go to a new file that this run did not write.
      if (exists && written.erase(old)) say(fileout.c_str(), msg::kWrittenTwice);
      written.insert(now);
    }
    say(filein.c_str(), status == 0 ? msg::kConverted : msg::kNotConverted);
    endPictureReport(status == 0);
  }
  say(msg::kDone);
  return 0;
}

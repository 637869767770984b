/*
 * Checks outputName against a table of picture arguments and expected PCX names. Each case passes
 * the separator rule itself, so both kinds of path are tested on every host.
 */
#include "cli/output_name.h"

#include <gtest/gtest.h>

TEST(OutputName, DerivedFromPictureArgument) {
  struct Case {
    const char* in;
    bool windows;
    const char* want;
  } cases[] = {
      {"a.cel", false, "a.pcx"},
      {"A.CEL", false, "A.pcx"},
      {"a.b.cel", false, "a.pcx"},
      {"x.ce2", false, "x.pcx"},
      {"./a.cel", false, "./a.pcx"},
      {"../pics/a.b.cel", false, "../pics/a.pcx"},
      {"/abs/dir.v2/pic.cel", false, "/abs/dir.v2/pic.pcx"},
      {"noext", false, "noext.pcx"},
      {"pics/noext", false, "pics/noext.pcx"},
      {"averyverylongpicturename.cel", false, "averyverylongpicturename.pcx"},
      {"..\\a.cel", false, "..\\a.pcx"},  // here a backslash is part of the file name
      {".one.cel", false, ".one.pcx"},
      {"..x.y.cel", false, "..x.pcx"},
      {"pics/.two.cel", false, "pics/.two.pcx"},
      {"...", false, "....pcx"},
      {"..\\.x.cel", true, "..\\.x.pcx"},
      {"..\\a.cel", true, "..\\a.pcx"},
      {"C:pic.cel", true, "C:pic.pcx"},
      {"C:\\old.dir\\pic.cel", true, "C:\\old.dir\\pic.pcx"},
      {"pics/sub\\x.y.cel", true, "pics/sub\\x.pcx"},
  };
  // A mismatch does not stop the loop, and the streamed argument tells which case failed. "..."
  // has no stem after its dots, so it is kept whole and gains ".pcx".
  for (const Case& c : cases) EXPECT_EQ(outputName(c.in, c.windows), c.want) << c.in;
}

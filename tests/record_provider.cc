// A stand-in provider application: records the arguments and the profile variable it was
// started with into the file named by RECORD_TO, one "arg\t..." line per argument and one
// "env\t..." line, then exits 0.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* to = std::getenv("RECORD_TO");
  if (!to)
    return 3;
  FILE* f = std::fopen(to, "w");
  if (!f)
    return 4;
  for (int i = 0; i < argc; ++i)
    std::fprintf(f, "arg\t%s\n", argv[i]);
  const char* profile = std::getenv("CODEX_ELECTRON_USER_DATA_PATH");
  std::fprintf(f, "env\t%s\n", profile ? profile : "(unset)");
  return std::fclose(f) == 0 ? 0 : 5;
}
